#include "language/matching.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <memory>
#include <string>

#include "language/number_text.h"
#include "language/unicode_classes.h"
#include "support/fatal_error.h"

namespace tavix {

namespace {

std::string pcre2_message(int error) {
  PCRE2_UCHAR message[256];
  if (pcre2_get_error_message(error, message, sizeof message) < 0) {
    return "PCRE2 error " + std::to_string(error);
  }
  return std::string(reinterpret_cast<const char*>(message));
}

// ---- Pattern pieces ---------------------------------------------------------
// The grammar is written with \w, \s, \d and \b; here they are spelled out as
// the language defines them (unicode_classes.h).

std::string word() { return "[" + std::string(kWordClass) + "]"; }
std::string space() { return "[" + std::string(kSpaceClass) + "]"; }
std::string digit() { return "[" + std::string(kDigitClass) + "]"; }
// Word characters, white space and commas: the inside of an argument list.
std::string argument_char() {
  return "[" + std::string(kWordClass) + std::string(kSpaceClass) + ",]";
}
std::string word_boundary() {
  std::string w = word();
  return "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
}

// A run of word characters that must be followed by a non-word character
// ("(", white space, a full stop). Backtracking into such a run cannot help,
// and a start inside the run reaches the same end and fails the same way, so
// the run is taken possessively and a failed attempt skips past it. This
// changes no result but keeps a search linear in long words (and clear of
// PCRE2's match limit).
std::string predicate_run() { return word() + "++(*SKIP)"; }
// An argument list; its class excludes ")", so possessive is exact.
std::string argument_list() { return "\\(" + argument_char() + "++\\)"; }

std::string atom_pattern() { return "(?<atom>" + predicate_run() + "(" + argument_list() + ")?)"; }
std::string probability_pattern() {
  return "P\\((?<probability>[01][.]" + digit() + "+)\\)";
}
std::string body_pattern() { return "(?<body>.+)"; }
std::string topic_pattern() { return "\"(?<topic>(?:\\/" + word() + "+)+)\""; }
std::string dtype_pattern() { return "(?<dtype>Probability|Density|Number|Boolean)"; }

constexpr std::size_t kUnset = SIZE_MAX;

}  // namespace

// ---- Match and Matcher ------------------------------------------------------

std::optional<std::string_view> Match::group(std::string_view name) const {
  size_t number = matcher_->group_number(name);
  if (2 * number + 1 >= offsets_.size()) return std::nullopt;
  size_t begin = offsets_[2 * number];
  size_t end = offsets_[2 * number + 1];
  if (begin == kUnset || end == kUnset) return std::nullopt;
  return subject_.substr(begin, end - begin);
}

Matcher::Matcher(std::string_view pattern) {
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
      pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
  if (!context) fatal("out of memory for a PCRE2 compile context");
  // A full stop matches anything but LF, whatever PCRE2 was built with.
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_UTF,
                        &error, &offset, context.get());
  if (code_ == nullptr) {
    fatal("pattern does not compile at offset " + std::to_string(offset) + ": " +
          pcre2_message(error));
  }
}

Matcher::~Matcher() { pcre2_code_free(code_); }

size_t Matcher::group_number(std::string_view name) const {
  std::string zero_terminated(name);
  int number =
      pcre2_substring_number_from_name(code_, reinterpret_cast<PCRE2_SPTR>(zero_terminated.c_str()));
  if (number < 0) fatal("no capture group named '" + zero_terminated + "'");
  return static_cast<size_t>(number);
}

std::optional<Match> Matcher::search_checked(std::string_view subject, size_t start,
                                             bool check_utf) const {
  if (start > subject.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code_, nullptr), &pcre2_match_data_free);
  if (!data) fatal("out of memory for PCRE2 match data");
  int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                       check_utf ? 0 : PCRE2_NO_UTF_CHECK, data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  // A resource limit or invalid UTF-8 must not pass for "no match": that
  // would silently drop or reinterpret statements.
  if (rc < 0) fatal("pattern search failed: " + pcre2_message(rc));
  Match match;
  match.matcher_ = this;
  match.subject_ = subject;
  uint32_t pairs = pcre2_get_ovector_count(data.get());
  const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data.get());
  match.offsets_.resize(2 * static_cast<size_t>(pairs));
  for (size_t i = 0; i < 2 * static_cast<size_t>(pairs); ++i) {
    match.offsets_[i] = vector[i] == PCRE2_UNSET ? kUnset : static_cast<size_t>(vector[i]);
  }
  return match;
}

std::optional<Match> Matcher::search(std::string_view subject, size_t start) const {
  return search_checked(subject, start, true);
}

std::vector<Match> Matcher::find_all(std::string_view subject) const {
  std::vector<Match> matches;
  size_t start = 0;
  bool check_utf = true;  // the first search validates the whole subject
  while (auto match = search_checked(subject, start, check_utf)) {
    check_utf = false;
    size_t end = match->end();
    bool empty = end == match->start();
    matches.push_back(std::move(*match));
    if (!empty) {
      start = end;
    } else if (end < subject.size()) {
      start = end + decode_utf8(subject, end).length;
    } else {
      break;
    }
  }
  return matches;
}

std::string Matcher::replace_all(std::string_view subject, std::string_view replacement) const {
  std::string out;
  out.reserve(subject.size());
  size_t copied = 0;
  for (const Match& match : find_all(subject)) {
    out.append(subject.substr(copied, match.start() - copied));
    out.append(replacement);
    copied = match.end();
  }
  out.append(subject.substr(copied));
  return out;
}

// ---- The matchers -------------------------------------------------------------

const Matcher& literal_matcher() {
  static const Matcher matcher("(?<literal>(not" + space() + "+)?" + word() + "+(\\(" +
                               argument_char() + "+\\))?)");
  return matcher;
}

const Matcher& categorical_source_matcher() {
  static const Matcher matcher("\\{(?<categories>[^}]++)(*SKIP)\\}" + space() + "+<-" + space() +
                               "+source\\(" + topic_pattern() + "," + space() +
                               "+Categorical\\)\\.");
  return matcher;
}

const Matcher& rule_matcher() {
  static const Matcher matcher(atom_pattern() + "(" + space() + "+<-" + space() + "+" +
                               probability_pattern() + ")?(" + space() + "+if" + space() + "+" +
                               body_pattern() + ")?\\.");
  return matcher;
}

const Matcher& source_matcher() {
  static const Matcher matcher(atom_pattern() + space() + "+<-" + space() + "+source\\(" +
                               topic_pattern() + "," + space() + "+" + dtype_pattern() +
                               "\\)\\.");
  return matcher;
}

const Matcher& target_matcher() {
  static const Matcher matcher(atom_pattern() + space() + "+->" + space() + "+target\\(" +
                               topic_pattern() + "\\)\\.");
  return matcher;
}

const Matcher& comparison_matcher() {
  static const Matcher matcher("(?<comp_atom>" + predicate_run() + "(?:" + argument_list() +
                               ")?)" + space() + "+(?<comp_op>[<>])" + space() +
                               "+(?<comp_threshold>[+-]?" + digit() + "+(?:\\." + digit() +
                               "+)?)");
  return matcher;
}

const Matcher& and_matcher() {
  static const Matcher matcher(word_boundary() + "and" + word_boundary());
  return matcher;
}

// ---- Statements -----------------------------------------------------------------

std::optional<std::string_view> ModelLines::next() {
  while (!finished_) {
    std::string_view line;
    size_t line_feed = model_.find('\n', position_);
    if (line_feed == std::string_view::npos) {
      line = model_.substr(position_);
      position_ = model_.size();
      finished_ = true;
    } else {
      line = model_.substr(position_, line_feed - position_);
      position_ = line_feed + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    // A "#" starts a comment even inside a quoted topic.
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    line = trim_white_space(line);
    if (!line.empty()) return line;
  }
  return std::nullopt;
}

std::vector<std::string> split_statements(std::string_view text) {
  // Byte-wise is enough: "." and the ASCII digits are single bytes that never
  // occur inside a multi-byte UTF-8 sequence.
  std::vector<std::string> statements;
  size_t begin = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '.') continue;
    if (i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') continue;
    std::string_view piece = trim_white_space(text.substr(begin, i + 1 - begin));
    if (!piece.empty()) statements.emplace_back(piece);
    begin = i + 1;
  }
  return statements;
}

std::vector<std::string> model_statements(std::string_view model) {
  std::string joined;
  joined.reserve(model.size());
  ModelLines lines(model);
  bool first = true;
  while (auto line = lines.next()) {
    if (!first) joined.push_back(' ');
    joined.append(*line);
    first = false;
  }
  return split_statements(joined);
}

std::optional<std::string> CategoryPieces::next() {
  while (!finished_) {
    size_t comma = text_.find(',', position_);
    std::string_view piece;
    if (comma == std::string_view::npos) {
      piece = text_.substr(position_);
      position_ = text_.size();
      finished_ = true;
    } else {
      piece = text_.substr(position_, comma - position_);
      position_ = comma + 1;
    }
    piece = trim_white_space(piece);
    if (!piece.empty()) return std::string(piece);
  }
  return std::nullopt;
}

// ---- Parsers ----------------------------------------------------------------------

std::optional<CategoricalSourceRecord> categorical_source_parse(std::string_view statement) {
  auto match = categorical_source_matcher().search(statement);
  if (!match) return std::nullopt;
  CategoricalSourceRecord record;
  CategoryPieces pieces(match->group("categories").value_or(std::string_view()));
  while (auto category = pieces.next()) record.categories.push_back(std::move(*category));
  record.topic = std::string(match->group("topic").value_or(std::string_view()));
  return record;
}

std::optional<SourceRecord> source_parse(std::string_view statement) {
  auto match = source_matcher().search(statement);
  if (!match) return std::nullopt;
  auto data_type = data_type_from_keyword(match->group("dtype").value_or(std::string_view()));
  if (!data_type) return std::nullopt;  // the pattern admits only the four keywords
  return SourceRecord{std::string(match->group("atom").value_or(std::string_view())),
                      std::string(match->group("topic").value_or(std::string_view())),
                      *data_type};
}

std::optional<SourceRecord> target_parse(std::string_view statement) {
  auto match = target_matcher().search(statement);
  if (!match) return std::nullopt;
  return SourceRecord{std::string(match->group("atom").value_or(std::string_view())),
                      std::string(match->group("topic").value_or(std::string_view())),
                      DataType::Probability};
}

namespace {

std::string comparison_name(std::string_view comp_atom, double threshold, char op,
                            bool variables) {
  if (!variables) return comparison_atom_name(comp_atom, threshold, op);
  std::string name =
      variable_comparison_atom_name(atom_predicate(comp_atom), threshold, op) + "(";
  if (auto arguments = atom_arguments(comp_atom)) {
    for (size_t i = 0; i < arguments->size(); ++i) {
      if (i > 0) name += ", ";
      name += (*arguments)[i];
    }
  }
  name += ")";
  return name;
}

}  // namespace

std::optional<RuleRecord> rule_parse(std::string_view statement) {
  auto match = rule_matcher().search(statement);
  if (!match) return std::nullopt;
  RuleRecord record;
  std::string_view body = match->group("body").value_or(std::string_view());

  // Each comparison is replaced in a working copy by its generated name, so
  // that the literal scan below sees it as one atom. The copy is built front
  // to back, which keeps many comparisons in one body linear.
  std::string working;
  working.reserve(body.size());
  size_t copied = 0;
  for (const Match& comparison : comparison_matcher().find_all(body)) {
    std::string_view comp_atom = comparison.group("comp_atom").value_or(std::string_view());
    std::string_view op_text = comparison.group("comp_op").value_or(std::string_view());
    auto threshold =
        parse_decimal(comparison.group("comp_threshold").value_or(std::string_view()));
    // Digits other than ASCII ones, or a magnitude beyond any double, give no
    // threshold and no name: the statement is refused as a whole.
    if (!threshold || op_text.size() != 1) return std::nullopt;
    char op = op_text[0];
    bool variables = has_variables(comp_atom);
    std::string name = comparison_name(comp_atom, *threshold, op, variables);
    working.append(body.substr(copied, comparison.start() - copied));
    working.append(name);
    copied = comparison.end();
    record.comparisons.push_back(
        ComparisonRecord{*threshold, std::string(comp_atom), std::move(name), op, variables});
  }
  working.append(body.substr(copied));

  std::string without_and = and_matcher().replace_all(working, " ");
  for (const Match& literal : literal_matcher().find_all(without_and)) {
    record.literals.emplace_back(literal.group("literal").value_or(std::string_view()));
  }

  if (auto probability = match->group("probability")) {
    record.probability = parse_decimal(*probability);
  }
  record.head = std::string(match->group("atom").value_or(std::string_view()));
  record.text = std::string(statement);
  return record;
}

}  // namespace tavix
