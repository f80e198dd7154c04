#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "circuit/export.h"
#include "circuit_probe.h"
#include "scoped_path.h"

namespace tavix {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
using Probe = ReactiveCircuitProbe;

const std::string kHead =
    "digraph ReactiveCircuit {\n"
    "    node [color=\"chartreuse3\" margin=0 penwidth=2];\n"
    "    edge [color=\"gray25\" penwidth=2];\n";

// A LogProb circuit of one entry per value with one leaf per probability.
ReactiveCircuit with_leaves(const std::vector<double>& ps) {
  ReactiveCircuit c = ReactiveCircuit::create(1);
  for (size_t i = 0; i < ps.size(); ++i) {
    Result<uint32_t> leaf = c.add_leaf(Semiring::LogProb, Vector{ps[i]}, 0.0, "l" + std::to_string(i));
    if (!leaf.ok()) ADD_FAILURE() << leaf.refusal().message;
  }
  return c;
}

AlgebraicCircuit record_with(std::vector<Factor> factors, std::vector<std::vector<uint32_t>> rows) {
  AlgebraicCircuit record = AlgebraicCircuit::create(1);
  for (uint32_t i = 0; i < factors.size(); ++i) {
    (factors[i].kind == FactorKind::L ? record.leaf_factors : record.m_factors)[factors[i].id] = i;
  }
  record.factors = std::move(factors);
  record.rows = std::move(rows);
  return record;
}

// Node 1 is the parent of node 0 through edge 0, which holds `value`.
ReactiveCircuit one_edge(Vector value) {
  ReactiveCircuit c = ReactiveCircuit::create(1);
  ReactiveCircuit::Graph& graph = Probe::structure(c);
  graph.add_node(record_with({}, {}));
  graph.add_node(record_with({{FactorKind::M, 0}}, {{0}}));
  graph.add_edge(1, 0, std::move(value));
  return c;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavix-export-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

using testing::ScopedPath;

// Shell scripts named dot and gvpack in a folder of their own.
void write_stand_in(const TempDir& bin, const std::string& name, const std::string& body) {
  const std::string script = bin / name;
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
}

TEST(CircuitToDot, EmptyCircuit) {
  EXPECT_EQ(circuit_to_dot(ReactiveCircuit::create(1)), kHead + "}\n");
}

TEST(CircuitToDot, NodeLabelsNameTargetsAndEveryFactor) {
  ReactiveCircuit c = with_leaves({0.5, 0.5});
  ASSERT_TRUE(c.add_sum_product({{1, 0}, {1}}, "/t").ok());  // node 0: factors L1 L0
  // Node 1 is no target, and lists factors that no row uses.
  ReactiveCircuit::Graph& graph = Probe::structure(c);
  graph.add_node(record_with({{FactorKind::L, 0}, {FactorKind::M, 3}, {FactorKind::L, 1}}, {{0}}));
  // Node 2 has no factors and two tokens, written in the map's order.
  Probe::target_nodes(c)["a"] = graph.add_node(record_with({}, {}));
  Probe::target_nodes(c)["b"] = 2;
  Probe::drop_layers(c);

  const std::string nodes =
      "    0 [shape=\"circle\" label=\"P(/t) = ΣΠ\\nL1 L0\"];\n"
      "    1 [shape=\"circle\" label=\"P() = ΣΠ\\nL0 M3 L1\"];\n";
  const std::string text = circuit_to_dot(c);
  const std::string ab = kHead + nodes + "    2 [shape=\"circle\" label=\"P(ab) = ΣΠ\\n\"];\n}\n";
  const std::string ba = kHead + nodes + "    2 [shape=\"circle\" label=\"P(ba) = ΣΠ\\n\"];\n}\n";
  EXPECT_TRUE(text == ab || text == ba) << text;
}

TEST(CircuitToDot, TokensAreEscapedInsideTheLabel) {
  // A quote would end the label and a backslash join with what follows; both
  // are escaped, every other byte stays as it is.
  struct Case {
    std::string token;
    std::string shown;
  };
  const Case cases[] = {
      {"/rain/alert", "/rain/alert"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\b)", R"(a\\b)"},
      {R"(end\)", R"(end\\)"},
      {R"("] ; x [label=")", R"(\"] ; x [label=\")"},
      {R"(\")", R"(\\\")"},
      // A line feed stays; an escape of Graphviz's own (\N, the node's name)
      // is shown as written.
      {R"(ΣΠ\N)" "\n", R"(ΣΠ\\N)" "\n"},
  };
  for (const Case& c : cases) {
    ReactiveCircuit circuit = with_leaves({0.5});
    ASSERT_TRUE(circuit.add_sum_product({{0}}, c.token).ok());
    EXPECT_EQ(circuit_to_dot(circuit),
              kHead + "    0 [shape=\"circle\" label=\"P(" + c.shown + ") = ΣΠ\\nL0\"];\n}\n")
        << c.token;
  }
}

TEST(CircuitGraphsToDot, TheCircuitThenEveryNodesRecordGraph) {
  ReactiveCircuit c = with_leaves({0.5, 0.5, 0.5});
  ASSERT_TRUE(c.add_sum_product({{0, 1}, {1}}, "/a").ok());
  ASSERT_TRUE(c.add_sum_product({{2, 0}}, "/b").ok());
  EXPECT_EQ(circuit_graphs_to_dot(c),
            kHead +
                "    0 [shape=\"circle\" label=\"P(/a) = ΣΠ\\nL0 L1\"];\n"
                "    1 [shape=\"circle\" label=\"P(/b) = ΣΠ\\nL2 L0\"];\n"
                "}\n"
                "digraph AlgebraicCircuit {\n  node [shape=record];\n"
                "  matrix [label=\"{L0·L1 | L1}\" shape=record];\n}\n"
                "digraph AlgebraicCircuit {\n  node [shape=record];\n"
                "  matrix [label=\"{L2·L0}\" shape=record];\n}\n");
  EXPECT_EQ(circuit_graphs_to_dot(ReactiveCircuit::create(1)), kHead + "}\n");
}

TEST(CircuitToDot, EdgeShowsTheStoredValueBeforeAndAfterAnUpdate) {
  ReactiveCircuit c = with_leaves({0.5});
  ASSERT_TRUE(c.add_sum_product({{0}}, "/child").ok());  // node 0
  ReactiveCircuit::Graph& graph = Probe::structure(c);
  const uint32_t parent = graph.add_node(AlgebraicCircuit::create(1));  // node 1
  // A new edge holds the semiring's zero: ln 0 under LogProb.
  const uint32_t edge = graph.add_edge(parent, 0, Vector{-kInf});
  AlgebraicCircuit& record = *graph.node(parent);
  algebraic_add_row(record, {algebraic_m_factor(record, edge)});
  Probe::target_nodes(c)["/root"] = parent;
  Probe::drop_layers(c);
  Probe::rebuild_parents(c);
  c.invalidate_all();

  const std::string nodes =
      "    0 [shape=\"circle\" label=\"P(/child) = ΣΠ\\nL0\"];\n"
      "    1 [shape=\"circle\" label=\"P(/root) = ΣΠ\\nM0\"];\n";
  EXPECT_EQ(circuit_to_dot(c),
            kHead + nodes + "    1 -> 0 [label=\"M0=-inf\" decorate=\"true\"];\n}\n");
  ASSERT_TRUE(c.update(Semiring::LogProb).ok());
  // The child delivers ln 0.5 = -0.6931...
  EXPECT_EQ(circuit_to_dot(c),
            kHead + nodes + "    1 -> 0 [label=\"M0=-0.69\" decorate=\"true\"];\n}\n");
}

TEST(CircuitToDot, EdgeValuesInFixedNotationWithTwoDecimals) {
  struct Case {
    Vector value;
    const char* label;
  };
  const Case cases[] = {
      {Vector{-0.6931}, "M0=-0.69"},
      {Vector{2.5}, "M0=2.50"},
      {Vector{0.0}, "M0=0.00"},
      {Vector{-0.0}, "M0=-0.00"},
      {Vector{-0.004}, "M0=-0.00"},
      // Halfway cases round as printf rounds the exact binary value: 0.125
      // and 0.375 are exact and go to the even digit; 0.005 lies a little
      // above 0.005 and goes up.
      {Vector{0.125}, "M0=0.12"},
      {Vector{0.375}, "M0=0.38"},
      {Vector{0.005}, "M0=0.01"},
      {Vector{1e20}, "M0=100000000000000000000.00"},
      {Vector{kInf}, "M0=inf"},
      {Vector{-kInf}, "M0=-inf"},
      {Vector{std::nan("")}, "M0=NaN"},
      {Vector{-std::nan("")}, "M0=NaN"},
      // Only entry 0 is shown, whatever the width (a ProbGradient value).
      {Vector{0.25, 7.0, -1.0}, "M0=0.25"},
  };
  const std::string nodes =
      "    0 [shape=\"circle\" label=\"P() = ΣΠ\\n\"];\n"
      "    1 [shape=\"circle\" label=\"P() = ΣΠ\\nM0\"];\n";
  for (const Case& c : cases) {
    EXPECT_EQ(circuit_to_dot(one_edge(c.value)),
              kHead + nodes + "    1 -> 0 [label=\"" + c.label + "\" decorate=\"true\"];\n}\n");
  }
}

TEST(CircuitToDot, EdgeWithoutValueIsFatal) {
  EXPECT_THROW((void)circuit_to_dot(one_edge(Vector{})), FatalError);
}

TEST(CircuitToDot, FreedSlotsAreSkippedAndReusedIndicesShown) {
  // Nodes 0..3 with edges 0: 0->1, 1: 0->2, 2: 2->3. Removing nodes 1 and 3
  // frees edges 0 and 2; a new node then takes slot 3 and a new edge slot 2,
  // the most recently freed of each, as a lift does when it adds a node
  // below a root.
  ReactiveCircuit c = ReactiveCircuit::create(1);
  ReactiveCircuit::Graph& graph = Probe::structure(c);
  for (int i = 0; i < 4; ++i) graph.add_node(record_with({}, {}));
  graph.add_edge(0, 1, Vector{0.0});
  graph.add_edge(0, 2, Vector{-1.0});
  graph.add_edge(2, 3, Vector{0.0});
  graph.remove_node(1);
  graph.remove_node(3);
  ASSERT_EQ(graph.add_node(record_with({{FactorKind::L, 0}}, {{0}})), 3u);
  ASSERT_EQ(graph.add_edge(0, 3, Vector{-kInf}), 2u);
  *graph.node(0) = record_with({{FactorKind::M, 1}, {FactorKind::M, 2}}, {{0}, {1}});
  Probe::target_nodes(c)["/t"] = 0;

  EXPECT_EQ(circuit_to_dot(c), kHead +
                                   "    0 [shape=\"circle\" label=\"P(/t) = ΣΠ\\nM1 M2\"];\n"
                                   "    2 [shape=\"circle\" label=\"P() = ΣΠ\\n\"];\n"
                                   "    3 [shape=\"circle\" label=\"P() = ΣΠ\\nL0\"];\n"
                                   "    0 -> 2 [label=\"M1=-1.00\" decorate=\"true\"];\n"
                                   "    0 -> 3 [label=\"M2=-inf\" decorate=\"true\"];\n"
                                   "}\n");
}

TEST(WriteDotFile, WritesTheTextAndReplacesAnyEarlierFile) {
  TempDir dir;
  const std::string path = dir / "graph.dot";
  {
    std::ofstream earlier(path);
    earlier << std::string(4096, 'x');  // longer than the new text
  }
  ReactiveCircuit c = with_leaves({0.5});
  ASSERT_TRUE(c.add_sum_product({{0}}, "/t").ok());
  ASSERT_TRUE(write_dot_file(circuit_to_dot(c), path).ok());
  EXPECT_EQ(read_file(path), kHead + "    0 [shape=\"circle\" label=\"P(/t) = ΣΠ\\nL0\"];\n}\n");
}

TEST(WriteDotFile, Refusals) {
  TempDir dir;
  struct Case {
    std::string path;
    Refusal::Kind kind;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {dir / "missing/graph.dot", Refusal::Kind::Os, ENOENT, "No such file or directory (os error 2)"},
      {dir / "", Refusal::Kind::Os, EISDIR, "Is a directory (os error 21)"},
      {dir / std::string("a\0b", 3), Refusal::Kind::Value, 0, "embedded null byte"},
  };
  for (const Case& c : cases) {
    Status status = write_dot_file(kHead + "}\n", c.path);
    ASSERT_FALSE(status.ok()) << c.message;
    EXPECT_EQ(status.refusal().kind, c.kind) << c.message;
    EXPECT_EQ(status.refusal().os_code, c.code) << c.message;
    EXPECT_EQ(status.refusal().message, c.message);
  }
  // The path up to the NUL names another file, which stays untouched.
  EXPECT_FALSE(std::filesystem::exists(dir / "a"));
}

TEST(GraphvizRuns, AFailedProgramLeavesTheFileAsTheEarlierStepsLeftIt) {
  // What a failed program printed on standard output never reaches the file.
  const std::string fails = "echo printed; echo 'Error: bad input ' >&2; echo second >&2; exit 1";
  const std::string killed = "echo printed; kill -KILL $$";
  const std::string packs = "echo packed";
  const std::string graphs = kHead + "}\ndigraph AlgebraicCircuit {\n}\n";
  struct Case {
    const char* what;
    std::string dot;
    std::string gvpack;
    bool combined;
    bool keep_dot;
    std::string message;
    std::string content;  // of the SVG path; it held "earlier" before the call
  };
  const Case cases[] = {
      {"dot fails, no DOT file of its own", fails, packs, false, false,
       "Failed to run graphviz!: dot exited with status 1: Error: bad input", kHead + "}\n"},
      {"dot fails, keeping the DOT file", fails, packs, false, true,
       "Failed to run graphviz!: dot exited with status 1: Error: bad input", "earlier"},
      {"dot killed", killed, packs, false, false, "Failed to run graphviz!: dot was killed by signal 9",
       kHead + "}\n"},
      {"gvpack fails", "echo rendered", fails, true, false,
       "Failed to run graphviz!: gvpack exited with status 1: Error: bad input", graphs},
      {"gvpack fails silently", "echo rendered", "exit 4", true, false,
       "Failed to run graphviz!: gvpack exited with status 4", graphs},
      {"dot fails after gvpack", fails, packs, true, false,
       "Failed to run graphviz!: dot exited with status 1: Error: bad input", "packed\n"},
      {"dot killed after gvpack", killed, packs, true, false,
       "Failed to run graphviz!: dot was killed by signal 9", "packed\n"},
      // The error line is quoted, wherever it stands; warnings often come first.
      {"dot warns, then fails", "echo 'Warning: odd' >&2; echo 'Error: bad input' >&2; exit 2", packs, false,
       false, "Failed to run graphviz!: dot exited with status 2: Error: bad input", kHead + "}\n"},
      {"dot reports an error with status 0", "echo printed; echo 'Warning: odd' >&2; echo 'Error: bad input' >&2",
       packs, false, true, "Failed to run graphviz!: dot reported an error: Error: bad input", "earlier"},
      {"gvpack reports an error with status 0", "echo rendered", "echo packed; echo 'Error: bad input' >&2", true,
       false, "Failed to run graphviz!: gvpack reported an error: Error: bad input", graphs},
      // A circuit with nodes always draws something.
      {"dot prints nothing", "echo 'Warning: odd' >&2", packs, false, false,
       "Failed to run graphviz!: dot wrote nothing on its standard output", kHead + "}\n"},
      {"gvpack prints nothing", "echo rendered", "exit 0", true, false,
       "Failed to run graphviz!: gvpack wrote nothing on its standard output", graphs},
      {"dot prints nothing after gvpack", "exit 0", packs, true, false,
       "Failed to run graphviz!: dot wrote nothing on its standard output", "packed\n"},
  };
  for (const Case& c : cases) {
    TempDir bin;
    TempDir dir;
    write_stand_in(bin, "dot", c.dot);
    write_stand_in(bin, "gvpack", c.gvpack);
    const std::string path = dir / "picture.svg";
    {
      std::ofstream earlier(path);
      earlier << "earlier";
    }
    Status status;
    {
      ScopedPath search(bin / "");
      status = c.combined ? write_combined_svg({graphs, true}, path) : write_svg({kHead + "}\n", true}, path, c.keep_dot);
    }
    ASSERT_FALSE(status.ok()) << c.what;
    EXPECT_EQ(status.refusal().kind, Refusal::Kind::Runtime) << c.what;
    EXPECT_EQ(status.refusal().message, c.message) << c.what;
    EXPECT_EQ(read_file(path), c.content) << c.what;
    EXPECT_EQ(std::filesystem::exists(path + ".dot"), c.keep_dot) << c.what;
    if (c.keep_dot) {
      EXPECT_EQ(read_file(path + ".dot"), kHead + "}\n") << c.what;
    }
  }
}

TEST(GraphvizRuns, OutputOfStatusZeroIsTakenByteForByte) {
  // What standard error says does not matter then; a NUL and a missing
  // final line feed stay; a device takes the output without being forced
  // to storage (it cannot be).
  TempDir bin;
  TempDir dir;
  write_stand_in(bin, "gvpack", "printf ''; echo 'Warning: nothing to pack' >&2");
  write_stand_in(bin, "dot", "printf 'a\\0b'");
  ScopedPath search(bin / "");
  const std::string path = dir / "combined.svg";
  ASSERT_TRUE(write_combined_svg({kHead + "}\n", false}, path).ok());
  EXPECT_EQ(read_file(path), std::string("a\0b", 3));
  ASSERT_TRUE(write_svg({kHead + "}\n", false}, path, false).ok());
  EXPECT_EQ(read_file(path), std::string("a\0b", 3));
  EXPECT_TRUE(write_combined_svg({kHead + "}\n", false}, "/dev/null").ok());
  EXPECT_TRUE(write_svg({kHead + "}\n", false}, "/dev/null", false).ok());
}

TEST(GraphvizRuns, NoOutputFailsOnlyForAGraphWithNodesInAFile) {
  // A circuit without nodes may render to nothing, and so may any picture
  // whose file gives back nothing of what was written to it (/dev/null).
  TempDir bin;
  TempDir dir;
  write_stand_in(bin, "gvpack", "exit 0");
  write_stand_in(bin, "dot", "exit 0");
  ScopedPath search(bin / "");
  const std::string path = dir / "picture.svg";
  struct Case {
    const char* what;
    bool has_nodes;
    std::string path;
    bool ok;
  };
  const Case cases[] = {
      {"empty circuit", false, path, true},
      {"circuit with nodes", true, path, false},
      {"circuit with nodes, to a device", true, "/dev/null", true},
  };
  for (const Case& c : cases) {
    Status svg = write_svg({kHead + "}\n", c.has_nodes}, c.path, false);
    EXPECT_EQ(svg.ok(), c.ok) << c.what << ": " << svg.refusal().message;
    Status combined = write_combined_svg({kHead + "}\n", c.has_nodes}, c.path);
    EXPECT_EQ(combined.ok(), c.ok) << c.what << ": " << combined.refusal().message;
  }
}

TEST(WriteDotFile, OsRefusalsNameTheFile) {
  TempDir dir;
  const std::string missing = dir / "missing/picture.svg";
  const struct {
    const char* what;
    Status status;
    std::string path;
  } cases[] = {
      {"dot file", write_dot_file(kHead + "}\n", missing), missing},
      {"svg", write_svg({kHead + "}\n", true}, missing, false), missing},
      {"svg keeping the DOT file", write_svg({kHead + "}\n", true}, missing, true), missing + ".dot"},
      {"combined", write_combined_svg({kHead + "}\n", true}, missing), missing},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status.ok()) << c.what;
    EXPECT_EQ(c.status.refusal().os_code, ENOENT) << c.what;
    EXPECT_EQ(c.status.refusal().os_path, c.path) << c.what;
  }
}

// A thread writing the DOT text into a FIFO, which waits in open for a
// reader, with a handler for SIGUSR1 that lets the signal interrupt it.
class FifoExport {
 public:
  FifoExport(const std::string& path, OnSignal on_signal) : path_(path) {
    struct sigaction action = {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);  // and no SA_RESTART
    sigaction(SIGUSR1, &action, &old_);
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    thread_ = std::thread([this, on_signal] {
      tid_ = gettid();
      status_ = write_dot_file(kHead + "}\n", path_, on_signal);
      done_ = true;
    });
  }
  ~FifoExport() {
    // A reader lets an export that still waits go through.
    if (!done_) reader();
    thread_.join();
    if (reader_ >= 0) close(reader_);
    sigaction(SIGUSR1, &old_, nullptr);
  }

  // Waits until the thread waits in the kernel for a reader (true), or has
  // ended (false); nullopt when the kernel does not show where it waits.
  std::optional<bool> wait_until_opening() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool shown = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done_) return false;
      if (const int tid = tid_; tid != 0) {
        const std::string where = read_file("/proc/self/task/" + std::to_string(tid) + "/wchan");
        if (where == "wait_for_partner") return true;
        shown = shown || (!where.empty() && where != "0");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!shown) return std::nullopt;
    ADD_FAILURE() << "the export never waited for a reader";
    return false;
  }
  void interrupt() { pthread_kill(thread_.native_handle(), SIGUSR1); }
  // Whether the export ends by itself within the deadline.
  bool ends() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done_;
  }
  int reader() {
    if (reader_ < 0) reader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    return reader_;
  }
  const Status& status() const { return status_; }

 private:
  std::string path_;
  struct sigaction old_ = {};
  std::atomic<int> tid_{0};
  std::atomic<bool> done_{false};
  Status status_;
  int reader_ = -1;
  std::thread thread_;
};

TEST(WriteDotFile, ASignalWhileOpeningStopsOnlyWhenAskedTo) {
  TempDir dir;
  {
    const std::string path = dir / "stopped.fifo";
    FifoExport exporting(path, OnSignal::Stop);
    const std::optional<bool> waiting = exporting.wait_until_opening();
    if (!waiting) GTEST_SKIP() << "the kernel does not show where a thread waits";
    ASSERT_TRUE(*waiting);
    exporting.interrupt();
    ASSERT_TRUE(exporting.ends()) << "the export went on waiting for a reader";
    ASSERT_FALSE(exporting.status().ok());
    EXPECT_TRUE(interrupted_by_signal(exporting.status().refusal()));
    EXPECT_EQ(exporting.status().refusal().os_code, EINTR);
    EXPECT_EQ(exporting.status().refusal().os_path, path);
  }
  {
    FifoExport exporting(dir / "retried.fifo", OnSignal::Retry);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(exporting.wait_until_opening(), true);
      exporting.interrupt();
    }
    ASSERT_EQ(exporting.wait_until_opening(), true);
    const int reader = exporting.reader();
    ASSERT_TRUE(exporting.ends());
    EXPECT_TRUE(exporting.status().ok()) << exporting.status().refusal().message;
    char text[256];
    const ssize_t got = read(reader, text, sizeof text);
    EXPECT_EQ(std::string(text, got > 0 ? static_cast<size_t>(got) : 0), kHead + "}\n");
  }
}

}  // namespace
}  // namespace tavix
