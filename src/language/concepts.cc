/*
 * Implements the text operations on atoms and the generated names built from them. Names come from
 * the atom text through sanitize_identifier, then trim_underscores, then a fixed suffix.
 * Comparisons with variables are matched against ground atoms through atom_predicate and
 * atom_arguments, and the results are renamed with comparison_atom_name. Predicates that start
 * with the generated prefix mark compiler-made atoms, which keep_undeclared_atom refuses.
 */
#include "language/concepts.h"

#include <string>

#include "language/number_text.h"
#include "language/unicode_classes.h"

namespace tavix {

namespace {

// Starts every variable comparison predicate, and keep_undeclared_atom relies on it to tell
// generated literals apart from domain literals.
constexpr std::string_view kGeneratedPrefix = "tavix_";

// Cuts at every comma and trims each piece of white space.
std::vector<std::string> split_trimmed(std::string_view text) {
  // "a,,b" gives "a", "", "b". An empty text gives one empty piece, and a trailing comma gives a
  // trailing empty piece.
  std::vector<std::string> pieces;
  size_t begin = 0;
  while (true) {
    size_t comma = text.find(',', begin);
    std::string_view piece =
        text.substr(begin, comma == std::string_view::npos ? std::string_view::npos
                                                            : comma - begin);
    pieces.emplace_back(trim_white_space(piece));
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return pieces;
}

// Any operator other than '<' reads as "gt".
std::string_view op_word(char op) { return op == '<' ? "lt" : "gt"; }

}  // namespace

std::optional<DataType> data_type_from_keyword(std::string_view keyword) {
  if (keyword == "Probability") return DataType::Probability;
  if (keyword == "Density") return DataType::Density;
  if (keyword == "Number") return DataType::Number;
  if (keyword == "Boolean") return DataType::Boolean;
  if (keyword == "Categorical") return DataType::Categorical;
  return std::nullopt;
}

std::string atom_predicate(std::string_view atom) {
  return std::string(atom.substr(0, atom.find('(')));
}

std::string strip_not_prefix(std::string_view literal) {
  while (literal.starts_with("not ")) literal.remove_prefix(4);
  return std::string(literal);
}

std::optional<std::vector<std::string>> atom_arguments(std::string_view atom) {
  size_t open = atom.find('(');
  if (open == std::string_view::npos) return std::nullopt;
  // The last ")" is used while commas are cut without regard to nesting: f(g(a),b) gives "g(a)"
  // and "b", but f(g(a,b)) gives "g(a" and "b)".
  size_t close = atom.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  // A ")" before the first "(" leaves nothing between them.
  if (close < open) return std::vector<std::string>{std::string()};
  return split_trimmed(atom.substr(open + 1, close - open - 1));
}

bool has_variables(std::string_view atom) {
  size_t open = atom.find('(');
  // Without parentheses, a bare atom such as X counts as a variable.
  if (open == std::string_view::npos) return starts_uppercase(atom);
  // Up to, not including, the atom's last character (its closing
  // parenthesis); when "(" is itself the last character nothing is left.
  std::string_view inner =
      open + 1 < atom.size() ? atom.substr(open + 1, atom.size() - open - 2) : std::string_view();
  for (const std::string& piece : split_trimmed(inner)) {
    if (!piece.empty() && starts_uppercase(piece)) return true;
  }
  return false;
}

std::string sanitize_identifier(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Utf8Char ch = decode_utf8(text, i);
    // Each character that is not alphanumeric, of any byte length, becomes a single "_":
    // temp(room1) becomes temp_room1_.
    if (ch.valid && is_alphanumeric(ch.code_point)) {
      out.append(text.substr(i, ch.length));
    } else {
      out.push_back('_');
    }
    i += ch.length;
  }
  return out;
}

std::string trim_underscores(std::string_view text) {
  size_t begin = text.find_first_not_of('_');
  // An empty or all-underscore text gives an empty string.
  if (begin == std::string_view::npos) return std::string();
  size_t end = text.find_last_not_of('_');
  // For example _temp_room1_ becomes temp_room1.
  return std::string(text.substr(begin, end - begin + 1));
}

std::string threshold_text(double value) {
  std::string text = shortest_positional(value);
  // Only ASCII digits, letters (inf, nan), "." and "-" occur here.
  for (char& c : text) {
    // For example 20.5 gives "20.5", which becomes 20_5.
    bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!keep) c = '_';
  }
  return text;
}

std::string comparison_atom_name(std::string_view atom, double threshold, char op) {
  // For temp(room1) with 30 and '>', this gives temp_room1_gt_30.
  std::string name = trim_underscores(sanitize_identifier(atom));
  name += '_';
  name += op_word(op);
  name += '_';
  name += threshold_text(threshold);
  return name;
}

std::string variable_comparison_atom_name(std::string_view predicate, double threshold,
                                          char op) {
  // The predicate is not sanitised, so temp with 18 and '<' gives tavix_temp_lt_18.
  std::string name(kGeneratedPrefix);
  name += predicate;
  name += '_';
  name += op_word(op);
  name += '_';
  name += threshold_text(threshold);
  return name;
}

std::string cause_atom_name(std::string_view head, std::uint32_t counter) {
  // For wet(room1) with counter 0, this gives wet_room1_cause_0.
  return trim_underscores(sanitize_identifier(head)) + "_cause_" + std::to_string(counter);
}

std::string cause_predicate_name(std::string_view head, std::uint32_t counter) {
  // Only the predicate is used; the caller appends the head's arguments.
  return trim_underscores(sanitize_identifier(atom_predicate(head))) + "_cause_" +
         std::to_string(counter);
}

std::optional<ComparisonRecord> comparison_instantiate(const ComparisonRecord& comparison,
                                                       std::string_view atom) {
  if (!comparison.has_variables) return std::nullopt;
  if (atom_predicate(comparison.comp_atom) != atom_predicate(atom)) return std::nullopt;
  auto pattern = atom_arguments(comparison.comp_atom);
  auto ground = atom_arguments(atom);
  // When either side lacks an argument list, only the predicates are compared.
  if (pattern && ground) {
    if (pattern->size() != ground->size()) return std::nullopt;
    for (size_t i = 0; i < pattern->size(); ++i) {
      const std::string& argument = (*pattern)[i];
      // An argument that does not start uppercase, "_" included, must match exactly: temp(R)
      // matches temp(room1) and gives temp_room1_lt_18.
      if (starts_uppercase(argument)) continue;  // a variable matches anything
      if (argument != (*ground)[i]) return std::nullopt;
    }
  }
  ComparisonRecord instance;
  instance.threshold = comparison.threshold;
  instance.comp_atom = std::string(atom);
  instance.name = comparison_atom_name(atom, comparison.threshold, comparison.op);
  instance.op = comparison.op;
  // The ground copy has no variables, so instantiating it again returns nothing.
  instance.has_variables = false;
  return instance;
}

void predicate_name_set(const std::vector<SourceRecord>& sources, TextSet& predicates) {
  // Several sources over one predicate add a single entry.
  for (const SourceRecord& source : sources) predicates.insert(atom_predicate(source.atom));
}

bool keep_undeclared_atom(const TextSet& source_predicates, std::string_view literal) {
  // The predicate is read after stripping "not ", so "not rain(X)" checks rain.
  std::string predicate = atom_predicate(strip_not_prefix(literal));
  return !source_predicates.contains(predicate) && !predicate.starts_with(kGeneratedPrefix);
}

}  // namespace tavix
