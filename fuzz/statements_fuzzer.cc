// Fuzzes the statement cutting and the four statement parsers with arbitrary
// model texts. Beyond crashes and sanitizer reports, it checks what every
// later compile step relies on:
//  - statements are trimmed, end with their full stop, hold no line feed and
//    no comment, and every other full stop in them precedes an ASCII digit;
//  - cutting is stable: the statements joined with blanks cut into the same
//    statements, and line feeds written as CR LF change nothing;
//  - every parser that accepts a statement gives a record that the statement
//    holds, with finite numbers, a topic that starts with "/" and categories
//    that are trimmed and free of commas and closing braces;
//  - generated comparison names are made of letters, digits and "_" (ground)
//    or begin with the generated prefix (with variables), and every threshold
//    reads back from the name's number text bit for bit.
// A fatal error is accepted only for a statement that is not valid UTF-8: the
// matchers refuse such text as a broken invariant (a Python str never
// reaches the compile in that form).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "language/concepts.h"
#include "language/matching.h"
#include "language/number_text.h"
#include "language/unicode_classes.h"
#include "support/fatal_error.h"

namespace tavix::fuzz {
namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string join_with_blanks(const std::vector<std::string>& statements) {
  std::string joined;
  for (const std::string& statement : statements) {
    if (!joined.empty()) joined += ' ';
    joined += statement;
  }
  return joined;
}

std::string with_crlf(std::string_view model) {
  std::string out;
  out.reserve(model.size() + model.size() / 8);
  for (char c : model) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

void check_cutting(std::string_view model, const std::vector<std::string>& statements) {
  for (const std::string& statement : statements) {
    require(!statement.empty(), "empty statement", model);
    require(trim_white_space(statement) == statement, "statement not trimmed", statement);
    require(statement.back() == '.', "statement does not end with its full stop", statement);
    require(!contains(statement, "\n"), "line feed inside a statement", statement);
    require(!contains(statement, "#"), "comment text inside a statement", statement);
    for (size_t i = 0; i + 1 < statement.size(); ++i) {
      if (statement[i] != '.') continue;
      const char next = statement[i + 1];
      require(next >= '0' && next <= '9', "a full stop inside a statement ends none", statement);
    }
  }
  require(model_statements(join_with_blanks(statements)) == statements,
          "statements joined with blanks cut differently", model);
  require(model_statements(with_crlf(model)) == statements, "CR LF line ends cut differently",
          model);
}

bool is_name_char(std::string_view name, size_t position, size_t* length) {
  const Utf8Char ch = decode_utf8(name, position);
  *length = ch.length;
  return ch.valid && (ch.code_point == '_' || is_alphanumeric(ch.code_point));
}

void check_ground_name(std::string_view name, std::string_view statement) {
  require(!name.empty(), "empty comparison name", statement);
  size_t i = 0;
  while (i < name.size()) {
    size_t length = 1;
    require(is_name_char(name, i, &length), "comparison name holds a character other than "
                                            "letters, digits and _", statement);
    i += length;
  }
}

// The name's number text is the shortest decimal of the threshold with "_"
// for the minus sign and the full stop; undoing that must give the threshold
// back exactly, sign of zero included.
void check_threshold_text(double threshold, std::string_view statement) {
  std::string decimal = threshold_text(threshold);
  size_t i = 0;
  if (std::signbit(threshold)) {
    require(decimal.size() > 1 && decimal[0] == '_', "negative threshold text lacks its sign",
            statement);
    decimal[0] = '-';
    i = 1;
  }
  size_t points = 0;
  for (; i < decimal.size(); ++i) {
    if (decimal[i] == '_') {
      decimal[i] = '.';
      ++points;
    } else {
      require(decimal[i] >= '0' && decimal[i] <= '9', "threshold text holds a non-digit",
              statement);
    }
  }
  require(points <= 1, "threshold text holds more than one point", statement);
  const std::optional<double> back = parse_decimal(decimal);
  require(back.has_value(), "threshold text does not read back", statement);
  require(*back == threshold && std::signbit(*back) == std::signbit(threshold),
          "threshold text reads back as another number", statement);
}

void check_source(const SourceRecord& record, std::string_view statement, bool target) {
  require(!record.atom.empty(), "source or target without atom", statement);
  require(contains(statement, record.atom), "atom not in its statement", statement);
  require(record.topic.size() > 1 && record.topic.front() == '/', "topic without leading /",
          statement);
  require(contains(statement, "\"" + record.topic + "\""), "topic not in its statement",
          statement);
  require(record.data_type != DataType::Categorical, "source record holds Categorical",
          statement);
  if (target) {
    require(record.data_type == DataType::Probability, "target record not Probability",
            statement);
  }
}

void check_categorical(const CategoricalSourceRecord& record, std::string_view statement) {
  require(record.topic.size() > 1 && record.topic.front() == '/', "topic without leading /",
          statement);
  for (const std::string& category : record.categories) {
    require(!category.empty(), "empty category", statement);
    require(trim_white_space(category) == category, "category not trimmed", statement);
    require(!contains(category, ",") && !contains(category, "}"),
            "category holds a comma or a closing brace", statement);
    require(contains(statement, category), "category not in its statement", statement);
  }
}

void check_rule(const RuleRecord& record, std::string_view statement) {
  require(record.text == statement, "rule text differs from its statement", statement);
  require(!record.head.empty(), "rule without head", statement);
  require(contains(statement, record.head), "head not in its statement", statement);
  if (record.probability) {
    // The pattern admits a 0 or 1, a point and digits.
    require(*record.probability >= 0.0 && *record.probability < 2.0,
            "probability outside what its pattern admits", statement);
  }
  for (const std::string& literal : record.literals) {
    require(!literal.empty(), "empty literal", statement);
    require(trim_white_space(literal) == literal, "literal not trimmed", statement);
    require(literal != "and", "the word and became a literal", statement);
  }
  for (const ComparisonRecord& comparison : record.comparisons) {
    require(comparison.op == '<' || comparison.op == '>', "comparison operator", statement);
    require(std::isfinite(comparison.threshold), "threshold not finite", statement);
    require(contains(statement, comparison.comp_atom), "compared atom not in its statement",
            statement);
    check_threshold_text(comparison.threshold, statement);
    if (comparison.has_variables) {
      require(comparison.name.starts_with("tavix_") && comparison.name.ends_with(")"),
              "name of a comparison with variables", statement);
    } else {
      check_ground_name(comparison.name, statement);
    }
  }
}

void check_statement(std::string_view statement) {
  if (auto categorical = categorical_source_parse(statement)) {
    check_categorical(*categorical, statement);
  }
  if (auto source = source_parse(statement)) check_source(*source, statement, false);
  if (auto target = target_parse(statement)) check_source(*target, statement, true);
  if (auto rule = rule_parse(statement)) check_rule(*rule, statement);
}

}  // namespace
}  // namespace tavix::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavix::fuzz::keep_reports();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavix;
  const std::string_view model(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> statements = model_statements(model);
  fuzz::check_cutting(model, statements);
  for (const std::string& statement : statements) {
    try {
      fuzz::check_statement(statement);
    } catch (const FatalError& error) {
      if (is_valid_utf8(statement)) fuzz::broken("fatal error: " + error.message(), statement);
    }
  }
  return 0;
}
