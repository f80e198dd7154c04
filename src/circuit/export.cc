#include "circuit/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Creates (or empties) the file at `path` for writing. Opening a FIFO waits
// for its reader; a signal meanwhile opens again or, when the caller asked
// to hear of it, ends the export with EINTR.
Result<OwnedFd> create_file(const std::string& path, OnSignal on_signal) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR && on_signal == OnSignal::Retry);
  if (fd < 0) return os_refusal(errno, path);
  return OwnedFd(fd);
}

Status write_all(const OwnedFd& file, std::string_view text, const std::string& path) {
  while (!text.empty()) {
    const ssize_t written = ::write(file.get(), text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_refusal(errno, path);
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

// Whether the open file is a regular one: only such a file gives back, to
// a program that reads its path, what was written to it. A device or a
// FIFO (/dev/null) does not.
Result<bool> is_regular(const OwnedFd& file, const std::string& path) {
  struct stat status;
  if (::fstat(file.get(), &status) != 0) return os_refusal(errno, path);
  return S_ISREG(status.st_mode);
}

// Forces what was written through to the storage device. Only a regular
// file has one: a device or a pipe refuses fsync (EINVAL), and what was
// written to it has already gone where it goes.
Status sync(const OwnedFd& file, const std::string& path) {
  Result<bool> regular = is_regular(file, path);
  if (!regular) return regular.refusal();
  if (!regular.value()) return {};
  while (::fsync(file.get()) != 0) {
    if (errno != EINTR) return os_refusal(errno, path);
  }
  return {};
}

Status close_file(OwnedFd& file, const std::string& path) {
  Status closed = file.close();
  if (closed) return closed;
  return os_refusal(closed.refusal().os_code, path);
}

// Creates the file at `path`, writes `text` and, when `forced`, forces it
// through to the storage device. The open file is handed back for closing.
Result<OwnedFd> write_new_file(const std::string& path, std::string_view text, bool forced,
                               OnSignal on_signal) {
  Result<OwnedFd> file = create_file(path, on_signal);
  if (!file) return file;
  if (Status written = write_all(file.value(), text, path); !written) return written.refusal();
  if (forced) {
    if (Status synced = sync(file.value(), path); !synced) return synced.refusal();
  }
  return file;
}

Status refuse_nul(const std::string& path) {
  // The system would read the path only up to the NUL: another file.
  if (path.find('\0') != std::string::npos) return Refusal::value("embedded null byte");
  return {};
}

// What a Graphviz program printed on its standard output for the file at
// `path`, when it succeeded. A program that failed says why on its standard
// error, and that goes into the refusal. Graphviz begins each error line
// with "Error:", often after warnings, so that line is quoted wherever it
// stands; a program that failed without one has its first line quoted. One
// that exits with status 0 but reports an error has failed all the same:
// gvpack does so when it cannot read one of its graphs, packs the graphs
// before it and stops, and that picture would silently lack the rest.
// Graphviz draws something for every graph that has a node, so no output
// for one (`expects_output`: the file it reads holds such a graph) is a
// failure too.
Result<std::string> run_graphviz(const char* program, const char* option, const std::string& path,
                                 bool expects_output) {
  constexpr std::string_view kFailed = "Failed to run graphviz!: ";
  std::string file_argument = path.starts_with('-') ? "./" + path : path;
  Result<ProgramRun> run = run_capturing_output(program, {option, std::move(file_argument)}, "Error:");
  if (!run) return Refusal::runtime(std::string(kFailed) + run.refusal().message);
  std::string what;
  if (!run->succeeded()) {
    what = run->ending();
    const std::string reason =
        run->marked_error_line.empty() ? run->first_error_line() : run->marked_error_line;
    if (!reason.empty()) what += ": " + reason;
  } else if (!run->marked_error_line.empty()) {
    what = "reported an error: " + run->marked_error_line;
  } else if (expects_output && run->output.empty()) {
    what = "wrote nothing on its standard output";
  } else {
    return std::move(run->output);
  }
  return Refusal::runtime(fmt::format("{}{} {}", kFailed, program, what));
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

DotPicture circuit_picture(const ReactiveCircuit& circuit) {
  return {circuit_to_dot(circuit), circuit.structure().node_count() > 0};
}

DotPicture circuit_graphs_picture(const ReactiveCircuit& circuit) {
  return {circuit_graphs_to_dot(circuit), circuit.structure().node_count() > 0};
}

bool interrupted_by_signal(const Refusal& refusal) {
  return refusal.kind == Refusal::Kind::Os && refusal.os_code == EINTR;
}

Status write_dot_file(std::string_view dot_text, const std::string& path, OnSignal on_signal) {
  if (Status checked = refuse_nul(path); !checked) return checked;
  Result<OwnedFd> file = write_new_file(path, dot_text, false, on_signal);
  if (!file) return file.refusal();
  return close_file(file.value(), path);
}

Status write_svg(const DotPicture& picture, const std::string& path, bool keep_dot, OnSignal on_signal) {
  if (Status checked = refuse_nul(path); !checked) return checked;
  const std::string dot_path = keep_dot ? path + ".dot" : path;
  Result<OwnedFd> dot_file = write_new_file(dot_path, picture.text, false, on_signal);
  if (!dot_file) return dot_file.refusal();
  Result<bool> regular = is_regular(dot_file.value(), dot_path);
  if (!regular) return regular.refusal();
  if (Status closed = close_file(dot_file.value(), dot_path); !closed) return closed;
  Result<std::string> svg = run_graphviz("dot", "-Tsvg", dot_path, picture.has_nodes && regular.value());
  if (!svg) return svg.refusal();
  Result<OwnedFd> file = write_new_file(path, svg.value(), true, on_signal);
  if (!file) return file.refusal();
  return close_file(file.value(), path);
}

Status write_combined_svg(const DotPicture& picture, const std::string& path, OnSignal on_signal) {
  if (Status checked = refuse_nul(path); !checked) return checked;
  // Each stage replaces the file's content. The three handles stay open to
  // the end and are closed newest first.
  Result<OwnedFd> stacked = write_new_file(path, picture.text, true, on_signal);
  if (!stacked) return stacked.refusal();
  Result<bool> regular = is_regular(stacked.value(), path);
  if (!regular) return regular.refusal();
  const bool expects_output = picture.has_nodes && regular.value();
  Result<std::string> packed_text = run_graphviz("gvpack", "-u", path, expects_output);
  if (!packed_text) return packed_text.refusal();
  Result<OwnedFd> packed = write_new_file(path, packed_text.value(), true, on_signal);
  if (!packed) return packed.refusal();
  Result<std::string> svg_text = run_graphviz("dot", "-Tsvg", path, expects_output);
  if (!svg_text) return svg_text.refusal();
  Result<OwnedFd> svg = write_new_file(path, svg_text.value(), true, on_signal);
  if (!svg) return svg.refusal();
  for (OwnedFd* file : {&svg.value(), &packed.value(), &stacked.value()}) {
    if (Status closed = close_file(*file, path); !closed) return closed;
  }
  return {};
}

}  // namespace tavix
