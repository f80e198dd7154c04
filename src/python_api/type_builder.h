// Classes as declarative tables: a ClassSpec names the class, its doc string,
// its method rows and its constructor; its type object is built from that
// description on first use and kept for the process.
#pragma once

#include <span>

#include "python_api/method_desc.h"
#include "python_api/py_error.h"

namespace tavix::py {

// One row of a method table.
struct MethodRow {
  const MethodDesc* desc;
  int flags;  // METH_* calling convention
  void (*function)();  // the trampoline, cast back by the interpreter per `flags`
};

struct ClassSpec {
  const char* name;  // the class name; the type is "builtins.<name>"
  const char* doc;   // the stored doc string
  std::span<const MethodRow> methods;
  newfunc constructor;  // null: instantiation from Python is refused
  size_t basic_size;
  destructor dealloc;
  PyTypeObject* type = nullptr;  // the built type object, kept for the process
};

// The class's type object (borrowed, kept for the process): built on first
// use; a failure to build is returned and nothing is kept.
Outcome<PyTypeObject*> type_object(ClassSpec& spec);

// The same for callers that cannot go on without the type: a failure is
// reported through the unraisable-exception hook and is then the fatal error
// "failed to create type object for `<name>`".
PyTypeObject* required_type_object(ClassSpec& spec);

}  // namespace tavix::py
