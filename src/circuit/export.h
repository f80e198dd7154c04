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
// (the system's message and errno); whatever was written before stays. Only
// a regular file is forced to the storage device; a device or a pipe (such
// as /dev/null) cannot be and is written without it. A path holding a NUL
// is refused (Value "embedded null byte") before any file is touched. A
// Graphviz program that cannot be started is a Runtime refusal "Failed to
// run graphviz!: " and the reason; one that exits with a status other than 0
// or is killed by a signal is a Runtime refusal "Failed to run graphviz!: ",
// its name, how it ended ("exited with status 1", "was killed by signal 9")
// and, when it wrote any, ": " and the first line of its standard error.
// One that exits with status 0 but reports an error on its standard error
// (a line beginning "Error:", as gvpack does when it cannot read a graph and
// packs only those before it) is refused the same way, with that line.
// Either way its output is not written: the files keep what the earlier
// steps wrote. Any other program that exits with status 0 has its standard
// output, possibly empty, taken byte for byte as the file's content. A path
// beginning with "-" reaches the programs as "./" and the path, so that they
// read it as a file and not as an option.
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

// Writes `dot_text` to `path`. The file is not forced to the storage device.
Status write_dot_file(std::string_view dot_text, const std::string& path);

// Writes `dot_text` to `path` + ".dot" when `keep_dot`, else to `path`
// itself; runs `dot -Tsvg` on it and writes its output to `path`, forced to
// the storage device. No file is removed: with `keep_dot` both remain. A
// failure to write the DOT file runs no program; when `dot` fails, `path`
// holds the DOT text (without `keep_dot`) or is left as it was.
Status write_svg(std::string_view dot_text, const std::string& path, bool keep_dot);

// Writes `graphs` (circuit_graphs_to_dot) to `path`, packs them into one
// graph with `gvpack -u`, renders the packed text with `dot -Tsvg`, each
// program's output replacing the file's content, each content forced to the
// storage device. The file ends up with the SVG. A failure at any step ends
// the call there, running no later program: when `gvpack` fails the file
// holds `graphs`, when `dot` fails it holds what `gvpack` printed.
Status write_combined_svg(std::string_view graphs, const std::string& path);

}  // namespace tavix
