// Running an external program and collecting what it prints. The program is
// started from an argument vector, never through a shell, so no argument is
// ever read as shell syntax.
#pragma once

#include <string>
#include <vector>

#include "support/result.h"

namespace tavix {

// Runs `program`, looked up on the search path (PATH as the process's
// environment holds it at the time of the call) unless it contains a "/",
// with `arguments` after the program name. The child's standard input and
// standard error are the null device, and it starts with the default action
// for SIGPIPE and no blocked signals whatever the caller has. Returns
// everything the child wrote on its standard output, read to the end before
// the child is waited for; its exit status is not examined. An Os refusal
// (the system's message and errno) when the program cannot be started, or
// when its output cannot be read (the child is reaped all the same).
// Blocks the calling thread until the child has ended.
Result<std::string> run_capturing_output(const std::string& program,
                                         const std::vector<std::string>& arguments);

}  // namespace tavix
