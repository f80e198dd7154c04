/*
 * Converts Python arguments into C++ values, and C++ results back into Python objects. Each
 * conversion returns either the value or a PyError. That error is either fetched from the pending
 * exception or built lazily, with a message worded like the interpreter's. Sequence conversions
 * share for_each_item and to_list, which reserve from the reported length and stop at the first
 * element that fails. The output helpers pass each new Python object through checked.
 */
#include "python_api/conversions.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <span>

#include <fmt/format.h>

namespace tavix::py {
namespace {

PyError cannot_cast(PyObject* object, const char* target) {
  return PyError::lazy(PyExc_TypeError,
                       fmt::format("'{}' object cannot be cast as '{}'", object_type_name(object), target));
}

// Iterates a sequence argument, refusing a str and any non-sequence; calls
// `element` for each item until it returns false (its error in `error`).
template <typename Element>
std::optional<PyError> for_each_item(PyObject* object, size_t* capacity, Element&& element) {
  // A str is itself a sequence, so it is refused before the sequence check; otherwise "abc" would
  // be read as three items.
  if (PyUnicode_Check(object)) {
    return PyError::lazy(PyExc_TypeError, "a str is not accepted as a sequence");
  }
  if (!PySequence_Check(object)) return cannot_cast(object, "Sequence");
  const Py_ssize_t length = PySequence_Size(object);
  // A length that cannot be computed is not an error. The exception is cleared and iteration goes
  // on with no reservation hint.
  if (length < 0) {
    PyErr_Clear();
    *capacity = 0;
  } else {
    *capacity = static_cast<size_t>(length);
  }
  PyRef iterator = PyRef::steal(PyObject_GetIter(object));
  if (!iterator) return PyError::fetch();
  while (true) {
    PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
    // PyIter_Next returns null both at the end and on error; only a pending exception tells the
    // two apart.
    if (!item) {
      if (PyErr_Occurred() != nullptr) return PyError::fetch();
      return std::nullopt;
    }
    if (auto error = element(item.get())) return error;
  }
}

template <typename T, typename Convert>
Outcome<std::vector<T>> to_list(PyObject* object, Convert convert) {
  std::vector<T> out;
  size_t capacity = 0;
  bool reserved = false;
  auto error = for_each_item(object, &capacity, [&](PyObject* item) -> std::optional<PyError> {
    // Reserving inside the first callback means an empty sequence never reserves, and the capacity
    // already set by for_each_item is used.
    if (!reserved) {
      out.reserve(capacity);
      reserved = true;
    }
    Outcome<T> value = convert(item);
    if (!value.ok()) return std::move(value.error());
    out.push_back(std::move(value.value()));
    return std::nullopt;
  });
  if (error) return std::move(*error);
  return out;
}

}  // namespace

std::string object_type_name(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  if (name) {
    const char* text = PyUnicode_AsUTF8(name.get());
    if (text != nullptr) return text;
  }
  PyErr_Clear();
  return "<failed to extract type name>";
}

Outcome<size_t> to_size(PyObject* object) {
  // Non-int objects go through __index__, so a float is refused with the interpreter's TypeError.
  // A negative value fails in PyLong_AsUnsignedLongLong with OverflowError.
  PyRef integer = PyLong_Check(object) ? PyRef::borrow(object) : PyRef::steal(PyNumber_Index(object));
  if (!integer) return PyError::fetch();
  const unsigned long long value = PyLong_AsUnsignedLongLong(integer.get());
  // -1 is also the error sentinel, so only a pending exception marks a failure.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
    return PyError::fetch();
  }
  // This can only trigger where size_t is narrower than unsigned long long.
  if (value > std::numeric_limits<size_t>::max()) {
    return PyError::lazy(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<size_t>(value);
}

Outcome<std::string> to_text(PyObject* object) {
  if (!PyUnicode_Check(object)) return cannot_cast(object, "str");
  Py_ssize_t length = 0;
  // A str holding a lone surrogate cannot be encoded as UTF-8; its pending error is returned.
  const char* text = PyUnicode_AsUTF8AndSize(object, &length);
  if (text == nullptr) return PyError::fetch();
  return std::string(text, static_cast<size_t>(length));
}

// Accepts only bool and NumPy's boolean scalar type. The NumPy type is recognised by its module
// and name, without importing NumPy, and its truth value comes from the type's nb_bool slot. An
// int such as 1 is refused.
Outcome<bool> to_flag(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  PyTypeObject* type = Py_TYPE(object);
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  PyRef name = PyRef::steal(PyType_GetName(type));
  const char* module_text = module && PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8(module.get()) : nullptr;
  const char* name_text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
  // Errors from the name lookups are cleared. A failed lookup only means the object is not taken
  // as a NumPy bool.
  PyErr_Clear();
  if (module_text != nullptr && name_text != nullptr && std::strcmp(module_text, "numpy") == 0 &&
      (std::strcmp(name_text, "bool_") == 0 || std::strcmp(name_text, "bool") == 0)) {
    auto truth = reinterpret_cast<inquiry>(PyType_GetSlot(type, Py_nb_bool));
    PyErr_Clear();
    if (truth == nullptr) {
      return PyError::lazy(PyExc_TypeError,
                           fmt::format("object of type '{}' does not define a '__bool__' conversion",
                                       object_type_name(object)));
    }
    const int result = truth(object);
    if (result < 0) return PyError::fetch();
    return result != 0;
  }
  return cannot_cast(object, "bool");
}

Outcome<double> to_float(PyObject* object) {
  // Exact floats are read directly. Anything else goes through PyFloat_AsDouble, where -1.0
  // together with a pending exception signals failure.
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred() != nullptr) return PyError::fetch();
  return value;
}

namespace {

// The ValueError of a float argument that a conversion refuses: what is
// wrong, then the value as Python writes it ("0.0", "-1e-30", "nan").
PyError bad_float_value(std::string_view what, double value) {
  // The buffer from PyOS_double_to_string is freed with PyMem_Free once the message is built.
  char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
  if (text == nullptr) return PyError::fetch();
  std::string message = fmt::format("{}, not {}", what, text);
  PyMem_Free(text);
  return PyError::bad_argument_value(std::move(message));
}

}  // namespace

Outcome<Timestamp> to_timestamp(PyObject* object) {
  Outcome<double> seconds = to_float(object);
  if (!seconds.ok()) return std::move(seconds.error());
  // NaN and both infinities are refused. For example, float('inf') gives a ValueError ending ",
  // not inf".
  if (!std::isfinite(seconds.value())) return bad_float_value("must be a finite number", seconds.value());
  return Timestamp{seconds.value()};
}

Outcome<Frequency> to_frequency(PyObject* object) {
  Outcome<double> frequency = to_float(object);
  if (!frequency.ok()) return std::move(frequency.error());
  Result<CheckedFrequency> checked = check_frequency(frequency.value());
  // The text alone, as the conversion of a period words it: it names
  // neither the argument nor the value.
  if (!checked) return PyError::from_refusal(checked.refusal());
  return Frequency{checked.value()};
}

Outcome<FsPath> to_fs_path(PyObject* object) {
  // os.fspath first, as open() does: its type, not the caller's object's,
  // is the type in which errors name the file. Raises TypeError for any
  // other type.
  PyRef path = PyRef::steal(PyOS_FSPath(object));
  if (!path) return PyError::fetch();
  PyObject* converted = nullptr;
  // Raises ValueError for a NUL.
  if (PyUnicode_FSConverter(path.get(), &converted) == 0) return PyError::fetch();
  PyRef bytes = PyRef::steal(converted);
  // PyUnicode_FSConverter hands back a new bytes object, which `bytes` owns and releases.
  return FsPath{std::string(PyBytes_AS_STRING(bytes.get()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.get()))),
                PyBytes_Check(path.get()) ? PyError::FileName::Bytes : PyError::FileName::Str};
}

Outcome<std::vector<double>> to_float_list(PyObject* object) {
  return to_list<double>(object, to_float);
}

Outcome<std::vector<std::vector<double>>> to_float_lists(PyObject* object) {
  return to_list<std::vector<double>>(object, to_float_list);
}

Outcome<std::vector<std::string>> to_text_list(PyObject* object) {
  return to_list<std::string>(object, to_text);
}

// A list of products, each a list of non-negative indices. A str at either level is refused by
// for_each_item.
Outcome<SumProductArg> to_sum_product(PyObject* object) {
  return to_list<std::vector<size_t>>(
      object, [](PyObject* product) { return to_list<size_t>(product, to_size); });
}

Outcome<Gradients> to_gradients(PyObject* object) {
  if (!PyDict_Check(object)) return cannot_cast(object, "dict");
  const Py_ssize_t size = PyDict_Size(object);
  Gradients out;
  out.reserve(static_cast<size_t>(size));
  Py_ssize_t position = 0;
  Py_ssize_t remaining = size;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (true) {
    // The size is rechecked before each step, and the number of entries is bounded by the starting
    // size. A dict changed mid-walk therefore ends in a fatal error instead of skipping or
    // repeating entries.
    if (PyDict_Size(object) != size) fatal("dictionary changed size during iteration");
    if (!PyDict_Next(object, &position, &key, &value)) break;
    if (remaining == 0) fatal("dictionary keys changed during iteration");
    --remaining;
    // Converting may run Python code that changes the dict: hold both.
    PyRef held_key = PyRef::borrow(key);
    PyRef held_value = PyRef::borrow(value);
    Outcome<std::string> text = to_text(held_key.get());
    if (!text.ok()) return std::move(text.error());
    Outcome<double> number = to_float(held_value.get());
    if (!number.ok()) return std::move(number.error());
    out.insert_or_assign(std::move(text.value()), number.value());
  }
  return out;
}

Outcome<PyRef> to_python(NoneResult) { return PyRef::borrow(Py_None); }

Outcome<PyRef> to_python(PyRef object) { return object; }

Outcome<PyRef> to_python(size_t value) { return checked(PyLong_FromSize_t(value)); }

// PyList_SET_ITEM takes over each float's reference, hence release(); it fills the slots that
// PyList_New left empty.
PyRef float_list(const Vector& values) {
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
  for (size_t i = 0; i < values.size(); ++i) {
    PyObject* entry = checked(PyFloat_FromDouble(values[i])).release();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry);
  }
  return list;
}

Vector to_vector(const std::vector<double>& values) {
  return Vector(std::span<const double>(values.data(), values.size()));
}

std::optional<double> seconds_of(const std::optional<Timestamp>& timestamp) {
  if (!timestamp) return std::nullopt;
  return timestamp->seconds;
}

// Only A to Z are lowered. Every other byte, including those of UTF-8 sequences, passes through
// unchanged.
std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Each token becomes a str key mapped to a new list of floats. A failed insertion returns the
// pending error.
Outcome<PyRef> to_python(const TextMap<Vector>& values) {
  PyRef dict = checked(PyDict_New());
  for (const auto& [token, vector] : values) {
    PyRef key = checked(PyUnicode_FromStringAndSize(token.data(), static_cast<Py_ssize_t>(token.size())));
    PyRef list = float_list(vector);
    if (PyDict_SetItem(dict.get(), key.get(), list.get()) < 0) return PyError::fetch();
  }
  return dict;
}

}  // namespace tavix::py
