// The verbose progress of a compile. It goes to the process's standard output
// itself, not through any embedding interpreter's stream, and is flushed at
// once so that the lines of every compile step come out in order.
#pragma once

#include <string_view>

namespace tavix {

void print_progress(std::string_view text);

}  // namespace tavix
