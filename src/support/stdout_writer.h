// The system's own output lines (compile progress, adapt levels). They go to
// the process's standard output, file descriptor 1, not through any embedding
// interpreter's stream, each text in one write, so that the lines of every
// step come out whole and in order before the call that printed them returns.
#pragma once

#include <string_view>

namespace tavix {

// Writes text to file descriptor 1, retrying after interruptions and partial
// writes; anything buffered in C's stdout is flushed first. A failing write
// (a closed descriptor) drops the rest silently: output is never an error.
void write_stdout(std::string_view text) noexcept;

}  // namespace tavix
