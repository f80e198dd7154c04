/*
 * Hands the error to raise_fatal, then writes it out as unraisable.
 */
#include "python_api/class_object.h"

namespace tavix::py {

void report_unraisable_fatal(const FatalError& error, PyObject* self) noexcept {
  raise_fatal(error);
  PyErr_WriteUnraisable(self);
}

}  // namespace tavix::py
