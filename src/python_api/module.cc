// The module's initialisation: one module per process, created by the first
// interpreter that imports it and filled with the classes in their order.
#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>

#include "python_api/method_frame.h"
#include "python_api/py_error.h"
#include "python_api/py_ref.h"
#include "python_api/reactive_circuit_class.h"
#include "python_api/shared_vector_class.h"
#include "python_api/tavix_class.h"
#include "python_api/type_builder.h"
#include "python_api/writer_classes.h"

namespace tavix::py {
namespace {

// The classes in registration order.
ClassSpec* const* registered_classes(size_t* count) {
  static ClassSpec* const classes[] = {
      &tavix_class(),           &reactive_circuit_class(), &shared_vector_class(),
      &probability_writer_class(), &density_writer_class(), &number_writer_class(),
      &boolean_writer_class(),  &categorical_writer_class(),
  };
  *count = std::size(classes);
  return classes;
}

std::atomic<int64_t> owner_interpreter{-1};
PyObject* module_cell = nullptr;  // one reference kept for the process
std::mutex module_init;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tavix",  // m_name
    "",       // m_doc
    0,        // m_size: no per-module state
    nullptr,  // m_methods: no module-level functions
    nullptr, nullptr, nullptr, nullptr,
};

// Puts the class into the module: its type object, its name appended to
// __all__, the attribute of that name.
std::optional<PyError> register_class(PyObject* module, ClassSpec& spec) {
  Outcome<PyTypeObject*> type = type_object(spec);
  if (!type.ok()) return std::move(type.error());
  PyRef name = checked(PyUnicode_FromString(spec.name));
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyError::fetch();
    PyErr_Clear();
    all = checked(PyList_New(0));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return PyError::fetch();
  } else if (!PyList_Check(all.get())) {
    return PyError::lazy(PyExc_TypeError, "the module's __all__ is not a list");
  }
  if (PyList_Append(all.get(), name.get()) < 0) fatal("could not append __name__ to __all__");
  if (PyObject_SetAttr(module, name.get(), reinterpret_cast<PyObject*>(type.value())) < 0) {
    return PyError::fetch();
  }
  return std::nullopt;
}

std::optional<PyError> module_exec(PyObject* module) {
  PyRef held = PyRef::borrow(module);
  size_t count = 0;
  ClassSpec* const* classes = registered_classes(&count);
  for (size_t i = 0; i < count; ++i) {
    if (auto error = register_class(module, *classes[i])) return error;
  }
  return std::nullopt;
}

Outcome<PyRef> init_module() {
  const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return PyError::fetch();
  int64_t expected = -1;
  if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    return PyError::lazy(PyExc_ImportError,
                         "tavix does not support sub-interpreters: it can only be imported "
                         "in the first interpreter that imported it");
  }
  if (module_cell != nullptr) return PyRef::borrow(module_cell);

  {
    ReleaseGil released;  // a thread initialising meanwhile may need the interpreter lock
    module_init.lock();
  }
  std::lock_guard<std::mutex> hold(module_init, std::adopt_lock);
  if (module_cell != nullptr) return PyRef::borrow(module_cell);
  PyRef module = PyRef::steal(PyModule_Create2(&module_def, 1013));
  if (!module) return PyError::fetch();
  if (auto error = module_exec(module.get())) return std::move(*error);
  module_cell = PyRef::borrow(module.get()).release();
  return module;
}

}  // namespace
}  // namespace tavix::py

PyMODINIT_FUNC PyInit_tavix() {
  return tavix::py::guarded([] { return tavix::py::init_module(); });
}
