/*
 * Builds the Python dicts for unpacked gradients: named_values_dict makes a str-to-float dict, and
 * target_gradients_dict nests one per target under "gradients" beside its "probability". A failed
 * insertion returns the fetched Python error.
 */
#include "python_api/gradient_results.h"

#include <string_view>

namespace tavix::py {
namespace {

// Sized by the view's length, since a string_view need not end in a NUL.
PyRef text(std::string_view value) {
  return checked(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

}  // namespace

Outcome<PyRef> named_values_dict(const NamedValues& values) {
  PyRef dict = checked(PyDict_New());
  for (const auto& [name, value] : values) {
    PyRef key = text(name);
    PyRef number = checked(PyFloat_FromDouble(value));
    if (PyDict_SetItem(dict.get(), key.get(), number.get()) < 0) return PyError::fetch();
  }
  return dict;
}

Outcome<PyRef> target_gradients_dict(const TargetGradients& targets) {
  PyRef dict = checked(PyDict_New());
  for (const auto& [token, target] : targets) {
    PyRef inner = checked(PyDict_New());
    PyRef probability = checked(PyFloat_FromDouble(target.probability));
    if (PyDict_SetItemString(inner.get(), "probability", probability.get()) < 0) return PyError::fetch();
    Outcome<PyRef> gradients = named_values_dict(target.gradients);
    if (!gradients.ok()) return std::move(gradients.error());
    if (PyDict_SetItemString(inner.get(), "gradients", gradients.value().get()) < 0) return PyError::fetch();
    PyRef key = text(token);
    // Entries follow the order of `targets`; a repeated token overwrites the earlier entry, as
    // dict assignment does.
    if (PyDict_SetItem(dict.get(), key.get(), inner.get()) < 0) return PyError::fetch();
  }
  return dict;
}

}  // namespace tavix::py
