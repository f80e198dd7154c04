#include "circuit/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/os_error.h"
#include "support/owned_fd.h"
#include "support/subprocess.h"

namespace tavix {
namespace {

// An edge value in fixed notation with two decimals, rounded as printf
// rounds, without the locale's decimal point. Infinities read "inf" and
// "-inf", a NaN "NaN".
std::string edge_value_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[400];  // the largest double has 309 digits before the point
  const auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  if (error != std::errc()) fatal("an edge value did not fit its text buffer");
  return std::string(buffer, end);
}

std::string factor_texts(const AlgebraicCircuit& record) {
  std::string out;
  for (size_t i = 0; i < record.factors.size(); ++i) {
    if (i > 0) out += ' ';
    const Factor& f = record.factors[i];
    out += fmt::format("{}{}", f.kind == FactorKind::L ? 'L' : 'M', f.id);
  }
  return out;
}

// Text from outside (a target token) inside a DOT string: a quote would end
// the string and let the rest be read as attributes, a backslash would join
// with what follows. Graphviz reads "\\" back as one backslash in a label.
void append_dot_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
}

// Creates (or empties) the file at `path` for writing.
Result<OwnedFd> create_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return os_refusal(errno);
  return OwnedFd(fd);
}

Status write_all(const OwnedFd& file, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(file.get(), text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_refusal(errno);
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

// Forces what was written through to the storage device. Only a regular
// file has one: a device or a pipe refuses fsync (EINVAL), and what was
// written to it has already gone where it goes.
Status sync(const OwnedFd& file) {
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return os_refusal(errno);
  if (!S_ISREG(status.st_mode)) return {};
  while (::fsync(file.get()) != 0) {
    if (errno != EINTR) return os_refusal(errno);
  }
  return {};
}

// Creates the file at `path`, writes `text` and, when `forced`, forces it
// through to the storage device. The open file is handed back for closing.
Result<OwnedFd> write_new_file(const std::string& path, std::string_view text, bool forced) {
  Result<OwnedFd> file = create_file(path);
  if (!file) return file;
  if (Status written = write_all(file.value(), text); !written) return written.refusal();
  if (forced) {
    if (Status synced = sync(file.value()); !synced) return synced.refusal();
  }
  return file;
}

Status refuse_nul(const std::string& path) {
  // The system would read the path only up to the NUL: another file.
  if (path.find('\0') != std::string::npos) return Refusal::value("embedded null byte");
  return {};
}

// The first line of a Graphviz program's standard error that reports an
// error: Graphviz starts each with "Error:". Empty when there is none.
std::string graphviz_error_line(std::string_view error_output) {
  constexpr std::string_view kMark = "Error:";
  for (size_t start = 0; start < error_output.size();) {
    const size_t end = std::min(error_output.find('\n', start), error_output.size());
    const std::string_view line = error_output.substr(start, end - start);
    if (line.starts_with(kMark)) return std::string(line.substr(0, line.find_last_not_of(" \t\r") + 1));
    start = end + 1;
  }
  return {};
}

// What a Graphviz program printed on its standard output for the file at
// `path`, when it succeeded. A program that failed says why on its standard
// error, and that goes into the refusal: the first line there for one that
// exited with another status than 0 or was killed, the first error line for
// one that exited with status 0 all the same. gvpack does the latter when it
// cannot read one of its graphs: it packs the graphs before it and stops,
// and that picture would silently lack the rest.
Result<std::string> run_graphviz(const char* program, const char* option, const std::string& path) {
  constexpr std::string_view kFailed = "Failed to run graphviz!: ";
  std::string file_argument = path.starts_with('-') ? "./" + path : path;
  Result<ProgramRun> run = run_capturing_output(program, {option, std::move(file_argument)});
  if (!run) return Refusal::runtime(std::string(kFailed) + run.refusal().message);
  const std::string reason =
      run->succeeded() ? graphviz_error_line(run->error_output) : run->first_error_line();
  if (run->succeeded() && reason.empty()) return std::move(run->output);
  std::string message = fmt::format("{}{} {}", kFailed, program, run->ending());
  if (!reason.empty()) message += ": " + reason;
  return Refusal::runtime(std::move(message));
}

}  // namespace

std::string circuit_to_dot(const ReactiveCircuit& circuit) {
  // Every token of a node, concatenated in the order the map yields them.
  std::unordered_map<uint32_t, std::string> tokens;
  for (const auto& [token, node] : circuit.target_nodes()) tokens[node] += token;

  std::string out =
      "digraph ReactiveCircuit {\n"
      "    node [color=\"chartreuse3\" margin=0 penwidth=2];\n"
      "    edge [color=\"gray25\" penwidth=2];\n";
  for (uint32_t node : circuit.structure().node_indices()) {
    const AlgebraicCircuit* record = circuit.structure().node(node);
    const auto named = tokens.find(node);
    out += fmt::format("    {} [shape=\"circle\" label=\"P(", node);
    if (named != tokens.end()) append_dot_escaped(out, named->second);
    // "\\n" is Graphviz's line break inside a label; the capitals are sigma
    // and pi, U+03A3 and U+03A0.
    out += fmt::format(") = \xce\xa3\xce\xa0\\n{}\"];\n", factor_texts(*record));
  }
  for (uint32_t edge : circuit.structure().edge_indices()) {
    const auto view = circuit.structure().edge(edge);
    if (view->value->empty()) fatal(fmt::format("ReactiveCircuit edge {} holds no value!", edge));
    out += fmt::format("    {} -> {} [label=\"M{}={}\" decorate=\"true\"];\n", view->parent, view->child,
                       edge, edge_value_text((*view->value)[0]));
  }
  out += "}\n";
  return out;
}

std::string circuit_graphs_to_dot(const ReactiveCircuit& circuit) {
  std::string graphs = circuit_to_dot(circuit);
  for (uint32_t node : circuit.structure().node_indices()) {
    graphs += algebraic_to_dot(*circuit.structure().node(node));
  }
  return graphs;
}

Status write_dot_file(std::string_view dot_text, const std::string& path) {
  if (Status checked = refuse_nul(path); !checked) return checked;
  Result<OwnedFd> file = write_new_file(path, dot_text, false);
  if (!file) return file.refusal();
  return file->close();
}

Status write_svg(std::string_view dot_text, const std::string& path, bool keep_dot) {
  if (Status checked = refuse_nul(path); !checked) return checked;
  const std::string dot_path = keep_dot ? path + ".dot" : path;
  if (Status written = write_dot_file(dot_text, dot_path); !written) return written;
  Result<std::string> svg = run_graphviz("dot", "-Tsvg", dot_path);
  if (!svg) return svg.refusal();
  Result<OwnedFd> file = write_new_file(path, svg.value(), true);
  if (!file) return file.refusal();
  return file->close();
}

Status write_combined_svg(std::string_view graphs, const std::string& path) {
  if (Status checked = refuse_nul(path); !checked) return checked;
  // Each stage replaces the file's content. The three handles stay open to
  // the end and are closed newest first.
  Result<OwnedFd> stacked = write_new_file(path, graphs, true);
  if (!stacked) return stacked.refusal();
  Result<std::string> packed_text = run_graphviz("gvpack", "-u", path);
  if (!packed_text) return packed_text.refusal();
  Result<OwnedFd> packed = write_new_file(path, packed_text.value(), true);
  if (!packed) return packed.refusal();
  Result<std::string> svg_text = run_graphviz("dot", "-Tsvg", path);
  if (!svg_text) return svg_text.refusal();
  Result<OwnedFd> svg = write_new_file(path, svg_text.value(), true);
  if (!svg) return svg.refusal();
  for (OwnedFd* file : {&svg.value(), &packed.value(), &stacked.value()}) {
    if (Status closed = file->close(); !closed) return closed;
  }
  return {};
}

}  // namespace tavix
