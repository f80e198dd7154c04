// The statement grammar of the Tavix rule language: cutting a model text into
// statements, the shared compiled patterns (matchers) and the parsers of the
// four statement forms.
//
// Patterns run on PCRE2 in UTF mode with leftmost-first backtracking search.
// The grammar's word, digit and space classes are Unicode-aware by their own
// definitions (see unicode_classes.h), not PCRE2's UCP ones. Any PCRE2 result
// other than "match" or "no match" (a resource limit, invalid UTF-8) is a
// fatal error, never read as "no match".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "language/concepts.h"

typedef struct pcre2_real_code_8 pcre2_code_8;

namespace tavix {

class Matcher;

// One match of a Matcher in a subject text. Views into the subject: the
// subject must outlive the Match.
class Match {
 public:
  // Byte offsets of the whole match in the subject.
  size_t start() const { return offsets_[0]; }
  size_t end() const { return offsets_[1]; }

  // The text of a named group; nothing when the group took no part in the
  // match. An unknown group name is a fatal error (a programming fault).
  std::optional<std::string_view> group(std::string_view name) const;

 private:
  friend class Matcher;
  const Matcher* matcher_ = nullptr;
  std::string_view subject_;
  std::vector<size_t> offsets_;  // start/end pairs, SIZE_MAX when unset
};

// A compiled pattern, immutable after construction and safe to search from
// any number of threads at once (match data is made per call).
class Matcher {
 public:
  // Compiles in UTF mode with LF as the only newline. A pattern that does not
  // compile is a fatal error.
  explicit Matcher(std::string_view pattern);
  ~Matcher();
  Matcher(const Matcher&) = delete;
  Matcher& operator=(const Matcher&) = delete;

  // The leftmost-first match starting at or after byte offset `start`.
  std::optional<Match> search(std::string_view subject, size_t start = 0) const;

  // Successive non-overlapping matches, each search beginning where the
  // previous match ended.
  std::vector<Match> find_all(std::string_view subject) const;

  // Every match of find_all replaced by `replacement` (taken literally).
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  friend class Match;
  std::optional<Match> search_checked(std::string_view subject, size_t start,
                                      bool check_utf) const;
  size_t group_number(std::string_view name) const;

  pcre2_code_8* code_ = nullptr;
};

// The seven matchers of the language, each compiled once per process on
// first use (thread-safe) and shared read-only afterwards.
const Matcher& literal_matcher();
const Matcher& categorical_source_matcher();
const Matcher& rule_matcher();
const Matcher& source_matcher();
const Matcher& target_matcher();
const Matcher& comparison_matcher();
const Matcher& and_matcher();

// Iterator over the kept lines of a model text: a line ends at LF (a CR right
// before it belongs to the line end), is cut at its first "#", trimmed of
// Unicode White_Space, and skipped when empty. The views point into the
// model text, which must outlive the iterator.
class ModelLines {
 public:
  explicit ModelLines(std::string_view model) : model_(model) {}
  // The next kept line, or nothing at the end.
  std::optional<std::string_view> next();

 private:
  std::string_view model_;
  size_t position_ = 0;
  bool finished_ = false;
};

// The statements of a text: a full stop ends a statement unless an ASCII
// digit 0-9 follows it; the full stop belongs to the statement; each is
// trimmed and dropped when empty; text after the last ending full stop is
// dropped.
std::vector<std::string> split_statements(std::string_view text);

// The kept lines of a model joined with one blank, cut by split_statements.
std::vector<std::string> model_statements(std::string_view model);

// Iterator over the categories text of a categorical source (the text between
// the braces): pieces cut at commas, trimmed, empty ones skipped.
class CategoryPieces {
 public:
  explicit CategoryPieces(std::string_view categories) : text_(categories) {}
  // The next category, or nothing at the end.
  std::optional<std::string> next();

 private:
  std::string_view text_;
  size_t position_ = 0;
  bool finished_ = false;
};

// The parsers search their pattern anywhere in the statement (text before and
// after the match is ignored) and yield nothing when it is not found. The
// compile offers a statement to them in the order categorical source, source,
// target, rule; the first record decides.
std::optional<CategoricalSourceRecord> categorical_source_parse(std::string_view statement);
std::optional<SourceRecord> source_parse(std::string_view statement);
// data_type is always Probability.
std::optional<SourceRecord> target_parse(std::string_view statement);
// Also nothing when a comparison threshold does not convert to a finite
// double (non-ASCII decimal digits, or a magnitude beyond the double range):
// such a statement is dropped. A probability that does not convert leaves
// `probability` absent.
std::optional<RuleRecord> rule_parse(std::string_view statement);

}  // namespace tavix
