// Parsing a call's arguments into one slot per parameter, by position and by
// name, with the refusals in this order: too many positional arguments, each
// keyword in turn, missing required arguments.
#pragma once

#include <optional>

#include "python_api/method_desc.h"
#include "python_api/py_error.h"

namespace tavix::py {

// Vectorcall form. `slots` has desc.params.size() entries, set to borrowed
// references or null for a parameter not given.
std::optional<PyError> parse_fastcall(const MethodDesc& desc, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);

// Tuple-and-dict form (constructors); `kwargs` may be null.
std::optional<PyError> parse_tuple_dict(const MethodDesc& desc, PyObject* args,
                                        PyObject* kwargs, PyObject** slots);

}  // namespace tavix::py
