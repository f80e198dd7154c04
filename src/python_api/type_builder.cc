/*
 * Builds a Python heap type from a ClassSpec table, copying its name, method rows and doc strings
 * into storage that lives for the process because the type object points into it. type_object
 * caches the built type in the spec so later calls reuse it, and required_type_object reports a
 * build failure and then raises a fatal error.
 */
#include "python_api/type_builder.h"

#include <deque>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tavix::py {
namespace {

// What a type object points into: its name, method table and doc strings.
// Kept for the process, as the type objects are.
struct TypeStorage {
  std::string qualified_name;
  std::deque<std::string> docs;
  std::vector<PyMethodDef> methods;
};

Outcome<PyTypeObject*> build_type_object(const ClassSpec& spec) {
  auto* storage = new TypeStorage();  // lives as long as the type
  storage->qualified_name = std::string("builtins.") + spec.name;
  for (const MethodRow& row : spec.methods) {
    // The docs are kept in a deque so earlier strings stay in place as more are added, because
    // each PyMethodDef keeps a pointer to its doc string's characters.
    const std::string& doc = storage->docs.emplace_back(row.desc->doc_string());
    storage->methods.push_back(PyMethodDef{row.desc->name, reinterpret_cast<PyCFunction>(row.function),
                                           row.flags, doc.c_str()});
  }
  // The all-null entry ends the method table for the interpreter, and it is pushed before data()
  // is taken below, so the vector does not reallocate afterwards.
  storage->methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});

  std::vector<PyType_Slot> slots = {
      {Py_tp_doc, const_cast<char*>(spec.doc)},
      {Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)},
      {Py_tp_methods, storage->methods.data()},
  };
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (spec.constructor != nullptr) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor)});
  } else {
    flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  }
  slots.push_back({0, nullptr});

  PyType_Spec type_spec = {storage->qualified_name.c_str(), static_cast<int>(spec.basic_size), 0,
                           flags, slots.data()};
  PyObject* type = PyType_FromSpec(&type_spec);
  if (type == nullptr) {
    delete storage;
    return PyError::fetch();
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace

Outcome<PyTypeObject*> type_object(ClassSpec& spec) {
  if (spec.type != nullptr) return spec.type;
  Outcome<PyTypeObject*> built = build_type_object(spec);
  // Only a successful build is cached, so after a failure the next call tries to build again.
  if (built.ok()) spec.type = built.value();
  return built;
}

PyTypeObject* required_type_object(ClassSpec& spec) {
  Outcome<PyTypeObject*> type = type_object(spec);
  if (type.ok()) return type.value();
  std::move(type.error()).restore();
  PyErr_WriteUnraisable(nullptr);
  fatal(fmt::format("failed to create type object for `{}`", spec.name));
}

}  // namespace tavix::py
