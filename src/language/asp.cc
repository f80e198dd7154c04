#include "language/asp.h"

#include <clingo.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/stdout_writer.h"
#include "language/unicode_classes.h"
#include "support/fatal_error.h"

namespace tavix {
namespace {

// clingo_show_type_atoms: every atom true in the model.
constexpr clingo_show_type_bitset_t kShowAtoms = 4;
// Every selection together with the complement flag: the atoms false in it.
constexpr clingo_show_type_bitset_t kShowComplement = 63;

const char* error_code_name(clingo_error_t code) {
  switch (code) {
    case clingo_error_success: return "Success";
    case clingo_error_runtime: return "Runtime";
    case clingo_error_logic: return "Logic";
    case clingo_error_bad_alloc: return "BadAlloc";
    case clingo_error_unknown: return "Unknown";
    default: return nullptr;
  }
}

// The error the last clingo call on this thread left behind, with the text
// naming the failed call. Must be read before any further clingo call.
std::string solver_error(std::string_view failed_call) {
  const clingo_error_t code = clingo_error_code();
  const char* raw = clingo_error_message();
  std::string message;
  if (raw == nullptr) {
    message = "Ooops, original error message is null.";
  } else if (!is_valid_utf8(raw)) {
    message = "Ooops, original error message was no valid utf8 string.";
  } else {
    message = raw;
  }
  const char* name = error_code_name(code);
  if (name == nullptr) {
    std::fprintf(stderr, "clingo reported the unrecognised error code %d\n", static_cast<int>(code));
    name = "Unknown";
  }
  std::string text = "Call to ";
  text += failed_call;
  text += "() failed, error code ";
  text += name;
  text += ": ";
  text += message;
  return text;
}

[[noreturn]] void solver_failure(std::string_view what, std::string_view failed_call) {
  std::string message(what);
  message += ": ";
  message += solver_error(failed_call);
  fatal(std::move(message));
}

struct ControlFree {
  void operator()(clingo_control_t* control) const { clingo_control_free(control); }
};
using Control = std::unique_ptr<clingo_control_t, ControlFree>;

// Owns an open solve handle. Closing it is the only way to free it, so the
// destructor closes a handle still open when a failure unwinds the solve;
// its result is of no use then.
class SolveHandle {
 public:
  explicit SolveHandle(clingo_solve_handle_t* handle) : handle_(handle) {}
  SolveHandle(const SolveHandle&) = delete;
  SolveHandle& operator=(const SolveHandle&) = delete;
  ~SolveHandle() {
    if (handle_ != nullptr) clingo_solve_handle_close(handle_);
  }

  clingo_solve_handle_t* get() const { return handle_; }

  // Closes the handle once; false when clingo reports a failure, whose error
  // is then pending for this thread.
  bool close() { return clingo_solve_handle_close(std::exchange(handle_, nullptr)); }

 private:
  clingo_solve_handle_t* handle_;
};

// External functions (@name(...)) are the only reason clingo calls back
// while grounding; the generated programs use none, so nothing is supplied.
bool no_external_functions(const clingo_location_t*, const char*, const clingo_symbol_t*, size_t,
                           void*, clingo_symbol_callback_t, void*) {
  return true;
}

std::string symbol_text(clingo_symbol_t symbol) {
  size_t size = 0;
  if (!clingo_symbol_to_string_size(symbol, &size)) {
    std::fputs("Call to clingo_symbol_to_string_size() failed\n", stderr);
    solver_failure("Failed to render a clingo symbol as text", "clingo_symbol_to_string_size");
  }
  // The size counts the terminating NUL.
  std::string text(size, '\0');
  if (size == 0 || !clingo_symbol_to_string(symbol, text.data(), size)) {
    std::fputs("Call to clingo_symbol_to_string() failed\n", stderr);
    solver_failure("Failed to render a clingo symbol as text", "clingo_symbol_to_string");
  }
  text.pop_back();
  return text;
}

// Fills `symbols` with the model's symbols of the selection; the buffer is
// reused from model to model.
void model_symbols(const clingo_model_t* model, clingo_show_type_bitset_t show,
                   std::string_view what, std::vector<clingo_symbol_t>& symbols) {
  size_t size = 0;
  if (!clingo_model_symbols_size(model, show, &size)) {
    solver_failure(what, "clingo_model_symbols_size");
  }
  symbols.resize(size);
  if (!clingo_model_symbols(model, show, symbols.data(), symbols.size())) {
    solver_failure(what, "clingo_model_symbols");
  }
}

// A literal's number and whether the caller keeps it.
struct LiteralNumber {
  uint32_t id;
  bool kept;
};

// The literal numbers of the symbols met so far in one solve, and their
// texts. Every model names the same atoms again, and clingo renders a symbol
// through two calls and a stream, so each symbol is rendered once, each
// literal text held once and the filter asked once per literal; clingo
// interns symbols, so equal handles are equal terms.
class SymbolLiterals {
 public:
  SymbolLiterals(std::vector<std::string>& texts, const LiteralFilter& keep)
      : texts_(texts), keep_(keep) {}

  // The symbol as a positive literal.
  LiteralNumber positive(clingo_symbol_t symbol) {
    auto found = positive_.find(symbol);
    if (found != positive_.end()) return found->second;
    return positive_.emplace(symbol, add(symbol_text(symbol))).first->second;
  }

  // The symbol as a negative literal: "-" before it, except that the negation
  // of an atom that is itself written with "-" cancels it.
  LiteralNumber negative(clingo_symbol_t symbol) {
    auto found = negative_.find(symbol);
    if (found != negative_.end()) return found->second;
    std::string text = texts_[positive(symbol).id];
    if (!text.empty() && text.front() == '-') {
      text.erase(0, 1);
    } else {
      text.insert(0, 1, '-');
    }
    return negative_.emplace(symbol, add(std::move(text))).first->second;
  }

  const std::string& text(uint32_t id) const { return texts_[id]; }

 private:
  LiteralNumber add(std::string text) {
    const bool kept = keep_(text);
    texts_.push_back(std::move(text));
    return {static_cast<uint32_t>(texts_.size() - 1), kept};
  }

  std::vector<std::string>& texts_;
  const LiteralFilter& keep_;
  std::unordered_map<clingo_symbol_t, LiteralNumber> positive_;
  std::unordered_map<clingo_symbol_t, LiteralNumber> negative_;
};

// Reads each model into its kept literal numbers: the true atoms in the
// solver's order, then the negations of the false ones. The buffers are
// reused from model to model.
class ModelReader {
 public:
  ModelReader(std::vector<std::string>& texts, const LiteralFilter& keep)
      : literals_(texts, keep) {}

  // The kept literal numbers of `model`; with `verbose`, also writes its
  // "Found stable model" block, which shows every literal.
  const std::vector<uint32_t>& read(const clingo_model_t* model, bool verbose) {
    model_symbols(model, kShowAtoms, "Failed to retrieve positive symbols in the model.",
                  positive_);
    model_symbols(model, kShowComplement, "Failed to retrieve complementary symbols in the model.",
                  negative_);
    kept_.clear();
    shown_.clear();
    for (clingo_symbol_t symbol : positive_) take(literals_.positive(symbol), verbose);
    for (clingo_symbol_t symbol : negative_) take(literals_.negative(symbol), verbose);
    if (verbose) {
      write_stdout("Found stable model: " + clause_debug_text(shown_) + "\n");
    }
    return kept_;
  }

 private:
  void take(LiteralNumber literal, bool verbose) {
    if (literal.kept) kept_.push_back(literal.id);
    if (verbose) shown_.push_back(literals_.text(literal.id));
  }

  SymbolLiterals literals_;
  std::vector<clingo_symbol_t> positive_;
  std::vector<clingo_symbol_t> negative_;
  std::vector<uint32_t> kept_;
  DnfClause shown_;
};

void append_hex(std::string& out, uint32_t value) {
  char digits[16];
  const int length = std::snprintf(digits, sizeof digits, "%x", static_cast<unsigned>(value));
  out.append(digits, static_cast<size_t>(length));
}

// Appends `text` in double quotes with the escapes of a debug string: a
// backslash before " and \, \n \r \t \0 for those characters, \u{hex} for any
// other control character, and \x{hex} for a byte that is no valid UTF-8.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const Utf8Char ch = decode_utf8(text, i);
    if (!ch.valid) {
      out += "\\x{";
      append_hex(out, static_cast<unsigned char>(text[i]));
      out += '}';
      ++i;
      continue;
    }
    const uint32_t code = ch.code_point;
    switch (code) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
          out += "\\u{";
          append_hex(out, code);
          out += '}';
        } else {
          out.append(text.substr(i, ch.length));
        }
    }
    i += ch.length;
  }
  out += '"';
}

}  // namespace

std::string clause_debug_text(const DnfClause& clause) {
  if (clause.empty()) return "[]";
  std::string out = "[\n";
  for (const std::string& literal : clause) {
    out += "    ";
    append_quoted(out, literal);
    out += ",\n";
  }
  out += ']';
  return out;
}

NumberedClauses solve_asp_clauses(std::string_view program, bool verbose,
                                  const LiteralFilter& keep) {
  const char* const arguments[] = {"--models=0"};
  clingo_control_t* raw_control = nullptr;
  if (!clingo_control_new(arguments, 1, nullptr, nullptr, 0, &raw_control)) {
    solver_failure("Failed creating Clingo control.", "clingo_control_new");
  }
  Control control(raw_control);

  // clingo takes the program as one NUL-terminated text: a NUL inside would
  // silently cut it short, so such a text is refused instead.
  if (const size_t nul = program.find('\0'); nul != std::string_view::npos) {
    fatal("Failed to add ASP to Clingo.: the program text holds a NUL character at byte " +
          std::to_string(nul));
  }
  const std::string text(program);
  if (!clingo_control_add(control.get(), "base", nullptr, 0, text.c_str())) {
    solver_failure("Failed to add ASP to Clingo.", "clingo_control_add");
  }

  const char* base = nullptr;
  if (!clingo_add_string("base", &base) || base == nullptr) {
    fatal(solver_error("clingo_add_string"));
  }
  const clingo_part_t parts[] = {{base, nullptr, 0}};
  if (!clingo_control_ground(control.get(), parts, 1, no_external_functions, nullptr)) {
    solver_failure("Failed to ground the ASP with Clingo.", "clingo_control_ground");
  }

  clingo_solve_handle_t* raw_handle = nullptr;
  if (!clingo_control_solve(control.get(), clingo_solve_mode_yield, nullptr, 0, nullptr, nullptr,
                            &raw_handle) ||
      raw_handle == nullptr) {
    solver_failure("Failed retrieving solve handle from Clingo control.", "clingo_control_solve");
  }
  // Declared after the control, so it is closed before the control is freed.
  SolveHandle handle(raw_handle);

  NumberedClauses clauses;
  ModelReader reader(clauses.literals, keep);
  while (true) {
    if (!clingo_solve_handle_resume(handle.get())) {
      solver_failure("Failed resume on solve handle.", "clingo_solve_handle_resume");
    }
    const clingo_model_t* model = nullptr;
    if (!clingo_solve_handle_model(handle.get(), &model)) {
      fatal("Error: " + solver_error("clingo_solve_handle_model"));
    }
    if (model == nullptr) break;
    const std::vector<uint32_t>& clause = reader.read(model, verbose);
    clauses.clauses.emplace_back(clause.begin(), clause.end());
  }
  if (!handle.close()) {
    solver_failure("Failed to close solve handle.", "clingo_solve_handle_close");
  }
  return clauses;
}

}  // namespace tavix
