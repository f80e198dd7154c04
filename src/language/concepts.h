// Records of the Tavix rule language and the text operations on atoms that
// every compile step shares, including the atom names the compiler invents
// for comparisons and probabilistic rules. Every name made here ends up as a
// leaf, channel or ASP atom name, so all callers must build names through
// these functions only.
//
// Texts are UTF-8 byte strings with explicit lengths (a model text may hold
// NUL). Character tests work on Unicode scalar values; a byte that does not
// start a valid UTF-8 sequence counts as one character of its own that is
// neither white space, uppercase nor alphanumeric.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/text_map.h"

namespace tavix {

// The data type of a source. The numeric values are stable: other layers
// switch on them.
enum class DataType : std::uint8_t {
  Probability = 0,
  Density = 1,
  Number = 2,
  Boolean = 3,
  Categorical = 4,
};

// The DataType of a source keyword, compared exactly ("Probability",
// "Density", "Number", "Boolean", "Categorical"); nothing for any other text.
std::optional<DataType> data_type_from_keyword(std::string_view keyword);

// One source statement; also the shape of a target record (then data_type is
// always Probability). A record made by source_parse never holds Categorical.
struct SourceRecord {
  std::string atom;   // as written, argument list included: temp(room1)
  std::string topic;  // between the quotes, leading "/" included: /sensors/temp
  DataType data_type = DataType::Probability;

  bool operator==(const SourceRecord&) const = default;
};

// One categorical source statement.
struct CategoricalSourceRecord {
  std::vector<std::string> categories;  // trimmed, empty ones left out, duplicates kept
  std::string topic;

  bool operator==(const CategoricalSourceRecord&) const = default;
};

// One comparison of a rule body, such as temp(R) < 18.
struct ComparisonRecord {
  double threshold = 0.0;
  std::string comp_atom;  // the compared atom as written: temp or temp(R)
  std::string name;       // generated atom name: temp_gt_25_5, tavix_temp_lt_18(R)
  char op = '<';          // '<' or '>'
  bool has_variables = false;

  bool operator==(const ComparisonRecord&) const = default;
};

// One rule statement.
struct RuleRecord {
  std::optional<double> probability;  // the value written as P(...)
  std::string head;                   // head atom as written
  // Body literals in body order; "not" and the white space after it are kept
  // as written; a comparison stands here under its generated name.
  std::vector<std::string> literals;
  std::vector<ComparisonRecord> comparisons;  // in body order, repeats kept
  std::string text;                           // the whole statement as parsed

  bool operator==(const RuleRecord&) const = default;
};

// One distinct comparison of a Number or Density source. `name` is the
// comparison's generated atom name, which is also the name of its value leaf
// and of its channel.
struct ComparisonChannel {
  double threshold = 0.0;
  bool greater = false;  // the operator was '>'
  std::string name;

  bool operator==(const ComparisonChannel&) const = default;
};

// ---- Atom operations -------------------------------------------------------

// The text before the first "(", or the whole atom when it has none.
std::string atom_predicate(std::string_view atom);

// The literal with every leading "not " (n, o, t, one U+0020) removed.
std::string strip_not_prefix(std::string_view literal);

// The pieces between the first "(" and the last ")", cut at every comma and
// trimmed of white space; empty pieces stay. Nothing when the atom lacks
// either parenthesis.
std::optional<std::vector<std::string>> atom_arguments(std::string_view atom);

// With a "(": whether some non-empty trimmed piece of the text between the
// first "(" and the atom's last character begins with an uppercase character.
// Without one: whether the atom itself begins with an uppercase character.
bool has_variables(std::string_view atom);

// Every alphanumeric character (Alphabetic, or general category Nd, Nl, No)
// stays; every other character becomes one "_".
std::string sanitize_identifier(std::string_view text);

// The text without its leading and trailing "_".
std::string trim_underscores(std::string_view text);

// The shortest decimal text that reads back as `value`, written positionally
// (no exponent, whole numbers without fraction, "-" for negative values and
// for -0.0), with every character that is not a letter or digit replaced by
// "_": 20.5 -> 20_5, 18.0 -> 18, -3.25 -> _3_25, 1e21 -> 1 and 21 zeros.
// Infinities and NaN (which no parsed threshold holds) give inf, _inf, nan.
std::string threshold_text(double value);

// trim_underscores(sanitize_identifier(atom)) + "_" + ("lt" | "gt") + "_" +
// threshold_text(threshold); "lt" when op is '<', "gt" otherwise.
std::string comparison_atom_name(std::string_view atom, double threshold, char op);

// "tavix_" + predicate (not sanitised) + "_" + ("lt" | "gt") + "_" +
// threshold_text(threshold).
std::string variable_comparison_atom_name(std::string_view predicate, double threshold,
                                          char op);

// trim_underscores(sanitize_identifier(head)) + "_cause_" + counter.
std::string cause_atom_name(std::string_view head, std::uint32_t counter);

// trim_underscores(sanitize_identifier(atom_predicate(head))) + "_cause_" +
// counter.
std::string cause_predicate_name(std::string_view head, std::uint32_t counter);

// The ground copy of a comparison with variables for one ground atom, or
// nothing when the comparison has no variables, the predicates differ, or
// (both having argument lists) the lists differ in length or in a position
// where the comparison's argument is not a variable.
std::optional<ComparisonRecord> comparison_instantiate(const ComparisonRecord& comparison,
                                                       std::string_view atom);

// Inserts the atom_predicate of every source's atom into `predicates`.
void predicate_name_set(const std::vector<SourceRecord>& sources, TextSet& predicates);

// Whether a body literal, looked at through strip_not_prefix, has a predicate
// that names no declared source and does not begin with the generated prefix
// "tavix_".
bool keep_undeclared_atom(const TextSet& source_predicates, std::string_view literal);

}  // namespace tavix
