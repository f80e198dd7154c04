// Circuits written out for people to look at: the Graphviz DOT text of a
// circuit, and SVG pictures rendered from it by the Graphviz programs `dot`
// and `gvpack`, found on the search path. Export reads the circuit and
// changes nothing in it; it is the same under every semiring. The caller
// holds the circuit's lock for the whole call, the programs' runs included.
//
// Every file is opened for writing, created when missing and emptied when
// present. A failure to create, write, flush or close one is an Os refusal
// (the system's message and errno); whatever was written before stays. Only
// a regular file is forced to the storage device; a device or a pipe (such
// as /dev/null) cannot be and is written without it. A path holding a NUL
// is refused (Value "embedded null byte") before any file is touched. A
// Graphviz program that cannot be started is a Runtime refusal "Failed to
// run graphviz!: " and the reason; one that starts but fails is no error:
// its standard output, possibly empty, becomes the file's content.
// A path beginning with "-" reaches the programs as "./" and the path, so
// that they read it as a file and not as an option.
#pragma once

#include <string>

#include "circuit/reactive.h"
#include "support/result.h"

namespace tavix {

// The DOT text of the circuit: every live node (ascending index) as a circle
// labelled with the tokens of its targets and its factor table, every live
// edge (ascending index) labelled with the first entry of its value in
// stored form, to two decimals. A token's '"' and '\' are escaped as '\"'
// and '\\', so no token can end its label. An edge value without entries
// is fatal.
std::string circuit_to_dot(const ReactiveCircuit& circuit);

// Writes circuit_to_dot to `path`, built before the file is touched. The file
// is not forced to the storage device.
Status write_dot_file(const ReactiveCircuit& circuit, const std::string& path);

// Writes the DOT text to `path` + ".dot" when `keep_dot`, else to `path`
// itself; runs `dot -Tsvg` on it and writes its output to `path`, forced to
// the storage device. No file is removed: with `keep_dot` both remain. A
// failure to write the DOT file runs no program.
Status write_svg(const ReactiveCircuit& circuit, const std::string& path, bool keep_dot);

// Writes the DOT text followed by the record graph of every live node to
// `path`, packs the graphs into one with `gvpack -u`, renders the packed text
// with `dot -Tsvg`, each program's output replacing the file's content, each
// content forced to the storage device. The file ends up with the SVG. A
// failure at any step ends the call there, running no later program.
Status write_combined_svg(const ReactiveCircuit& circuit, const std::string& path);

}  // namespace tavix
