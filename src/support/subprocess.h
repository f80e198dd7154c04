// Running an external program and collecting what it prints. The program is
// started from an argument vector, never through a shell, so no argument is
// ever read as shell syntax.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace tavix {

// What a program that was started printed, and how it ended.
struct ProgramRun {
  // How much of standard error is kept: enough for the messages a program
  // prints before it gives up, not a whole log.
  static constexpr size_t kErrorKept = 4096;

  std::string output;        // everything written on standard output, byte for byte
  std::string error_output;  // the first kErrorKept bytes written on standard error
  // The first line of all of standard error that begins with the mark the
  // run was asked to look for, up to kErrorKept bytes of it, without its
  // line break and trailing white space; empty when there is none.
  std::string marked_error_line;
  int wait_status = 0;  // as waitpid reports it

  // The program exited with status 0.
  bool succeeded() const;
  // "exited with status 3" or "was killed by signal 9".
  std::string ending() const;
  // The first line of error_output that holds more than white space, without
  // its line break and trailing white space; empty when there is none.
  std::string first_error_line() const;
};

// Runs `program`, looked up on the search path (PATH as the process's
// environment holds it at the time of the call) unless it contains a "/",
// with `arguments` after the program name. When `error_mark` is not empty,
// the whole of standard error is searched for the first line beginning with
// it (ProgramRun::marked_error_line), however much comes before. The child's standard input is the
// null device, and it starts with the default action for SIGPIPE and no
// blocked signals whatever the caller has. Its standard output and standard
// error are read together until both end, so that neither pipe fills and
// stops the child; standard error beyond kErrorKept bytes is read and
// dropped. The child is waited for afterwards. When its ending cannot be
// learnt (the process ignores SIGCHLD, so the system reaps its children
// itself), it counts as exit status 0, as Python's subprocess counts it.
// An Os refusal with the errno when the program cannot be started, "dot
// could not be started: " and the system's text (such as "No such file or
// directory (os error 2)"), or when its output cannot be read, "dot's output
// could not be read: " and the text (the child is reaped all the same).
// Blocks the calling thread until the child has ended.
Result<ProgramRun> run_capturing_output(const std::string& program,
                                        const std::vector<std::string>& arguments,
                                        std::string_view error_mark = {});

}  // namespace tavix
