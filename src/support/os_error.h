// The refusal for a failed operating-system call, worded the way the system
// reports every such failure: the system's message for the error code
// followed by " (os error N)", with the code kept for OSError's errno.
#pragma once

#include <string>

#include "support/result.h"

namespace tavix {

// "No such file or directory (os error 2)" for ENOENT.
std::string os_error_text(int code);

// An Os refusal carrying os_error_text(code) and the code, for a failure
// that concerns no file in particular.
Refusal os_refusal(int code);

// The same for a failure on the file at `path`, which the refusal names.
Refusal os_refusal(int code, std::string path);

}  // namespace tavix
