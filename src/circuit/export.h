// Circuits written out for people to look at: the Graphviz DOT text of a
// circuit, and SVG pictures rendered from it by the Graphviz programs `dot`
// and `gvpack`, found on the search path. Export reads the circuit and
// changes nothing in it; it is the same under every semiring.
//
// The texts are taken from the circuit while its caller holds the circuit's
// lock; the files are written and the programs run from the texts alone,
// with no lock held, so that a slow render, a program that never ends or a
// path that blocks on open (a FIFO) stops only the calling thread. The
// picture shows the circuit as it was when its text was taken.
//
// Every file is opened for writing, created when missing and emptied when
// present. A failure to create, write, flush or close one is an Os refusal
// (the system's message, errno and the file's path); whatever was written
// before stays. Only a regular file is forced to the storage device; a
// device or a pipe (such as /dev/null) cannot be and is written without it.
// A path holding a NUL is refused (Value "embedded null byte") before any
// file is touched.
//
// A Graphviz program that fails is a Runtime refusal "Failed to run
// graphviz!: " followed by its name and what went wrong:
//   - it cannot be started: "could not be started: " and the system's text;
//   - it exits with a status other than 0 or is killed by a signal: how it
//     ended ("exited with status 1", "was killed by signal 9") and, when it
//     wrote any, ": " and the first line of its standard error that begins
//     "Error:" or, without one, its first line;
//   - it exits with status 0 but reports an error (a line beginning
//     "Error:", as gvpack does when it cannot read a graph and packs only
//     those before it): "reported an error: " and that line;
//   - it exits with status 0 but prints nothing for a circuit that has a
//     node, of which Graphviz always draws something: "wrote nothing on its
//     standard output".
// Either way its output is not written: the files keep what the earlier
// steps wrote. Any other program that exits with status 0 has its standard
// output taken byte for byte as the file's content. A path beginning with
// "-" reaches the programs as "./" and the path, so that they read it as a
// file and not as an option.
//
// A signal that interrupts the open of a file (a FIFO waits there for its
// reader) opens it again, unless the caller asked to hear of it (OnSignal):
// the export then ends with the Os refusal of EINTR, before it has written
// anything to that file, so that a caller with signal handlers to run can
// run them and start the export again. Writes and flushes go on through
// signals either way: starting again after part of a text went to a reader
// would give it that part twice.
//
// None of this is serialised here: two exports that write one path at the
// same time mix their files. The caller makes exports of one circuit take
// turns (SharedCircuitCell::exports).
#pragma once

#include <string>
#include <string_view>

#include "circuit/reactive.h"
#include "support/result.h"

namespace tavix {

// The DOT text of the circuit: every live node (ascending index) as a circle
// labelled with the tokens of its targets and its factor table, every live
// edge (ascending index) labelled with the first entry of its value in
// stored form, to two decimals. A token's '"' and '\' are escaped as '\"'
// and '\\', so no token can end its label. An edge value without entries
// is fatal. The caller holds the circuit's lock.
std::string circuit_to_dot(const ReactiveCircuit& circuit);

// circuit_to_dot followed by the record graph of every live node (ascending
// index): the graphs that write_combined_svg packs into one picture. The
// caller holds the circuit's lock.
std::string circuit_graphs_to_dot(const ReactiveCircuit& circuit);

// What a picture is rendered from, taken from the circuit under its lock.
struct DotPicture {
  std::string text;        // circuit_to_dot, or circuit_graphs_to_dot for the combined picture
  bool has_nodes = false;  // the circuit has a node, so Graphviz must draw something
};

// What an export does when a signal interrupts the open of one of its files.
enum class OnSignal {
  Retry,  // open again
  Stop,   // end the export with the Os refusal of EINTR
};

// Whether an export ended because a signal interrupted it (OnSignal::Stop).
bool interrupted_by_signal(const Refusal& refusal);

// The picture of circuit_to_dot, and the combined one of
// circuit_graphs_to_dot. The caller holds the circuit's lock.
DotPicture circuit_picture(const ReactiveCircuit& circuit);
DotPicture circuit_graphs_picture(const ReactiveCircuit& circuit);

// Writes `dot_text` to `path`. The file is not forced to the storage device.
Status write_dot_file(std::string_view dot_text, const std::string& path,
                      OnSignal on_signal = OnSignal::Retry);

// Writes the picture's text to `path` + ".dot" when `keep_dot`, else to
// `path` itself; runs `dot -Tsvg` on it and writes its output to `path`,
// forced to the storage device. No file is removed: with `keep_dot` both
// remain. A failure to write the DOT file runs no program; when `dot`
// fails, `path` holds the DOT text (without `keep_dot`) or is left as it was.
Status write_svg(const DotPicture& picture, const std::string& path, bool keep_dot,
                 OnSignal on_signal = OnSignal::Retry);

// Writes the picture's graphs (circuit_graphs_picture) to `path`, packs them
// into one graph with `gvpack -u`, renders the packed text with `dot -Tsvg`,
// each program's output replacing the file's content, each content forced
// to the storage device. The file ends up with the SVG. A failure at any
// step ends the call there, running no later program: when `gvpack` fails
// the file holds the graphs, when `dot` fails it holds what `gvpack` printed.
Status write_combined_svg(const DotPicture& picture, const std::string& path,
                          OnSignal on_signal = OnSignal::Retry);

}  // namespace tavix
