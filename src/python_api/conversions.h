// Conversions between Python objects and the values that method bodies take
// and return. Each argument type names its conversion: a body declaring a
// parameter of that type gets the argument converted that way.
//
//   size_t                                  size (through __index__)
//   std::string                             text
//   std::optional<std::string>              None or text
//   bool                                    flag (bool, numpy bool)
//   double                                  float
//   Timestamp                               finite float (seconds)
//   Frequency                               float with a period (sends per second)
//   FsPath                                  str, bytes or os.PathLike (a file's path)
//   std::optional<Timestamp>                None or finite float
//   std::vector<double>                     list of floats
//   std::vector<std::vector<double>>        list of lists of floats
//   std::vector<std::string>                list of texts
//   std::optional<std::vector<std::string>> None or list of texts
//   Gradients                               dict of str to float
//   SumProductArg                           sequence of sequences of sizes
//   Defaulted<T, V>                         as T; V when left out
//
// Sequences are taken by iteration; a str is never taken as a sequence.
// Errors carry no parameter name: the method frame adds it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "channels/timed_writer.h"
#include "python_api/py_error.h"
#include "support/text_map.h"
#include "support/vector.h"

namespace tavix::py {

using Gradients = TextMap<double>;
// Products of leaf indices, each index still in the platform size type.
using SumProductArg = std::vector<std::vector<size_t>>;

// A time in seconds since the UNIX epoch, converted as a float and refused
// when NaN or infinite, with the ValueError "must be a finite number, not
// nan" (inf, -inf): a leaf's change-rate tracker that takes one such time
// gives NaN rates for good, and adapt refuses every call after.
struct Timestamp {
  double seconds;
};

// A timed writer's sends per second, converted as a float and refused with
// the ValueError of check_frequency when it has no period.
struct Frequency {
  CheckedFrequency checked;
};

// A file's path, taken as Python's own file functions take one: a str, a
// bytes or an os.PathLike object, in the file system's encoding. One that
// holds a NUL is refused with ValueError "embedded null byte".
struct FsPath {
  std::string bytes;
  // The type of os.fspath(path): an OSError names the file in it.
  PyError::FileName file_name = PyError::FileName::Str;
};

// A parameter that may be left out and then takes `Default`.
template <typename T, auto Default>
struct Defaulted {
  T value;
};

// The qualified name of the object's type, or "<failed to extract type name>".
std::string object_type_name(PyObject* object);

Outcome<size_t> to_size(PyObject* object);
Outcome<std::string> to_text(PyObject* object);
Outcome<bool> to_flag(PyObject* object);
Outcome<double> to_float(PyObject* object);
Outcome<Timestamp> to_timestamp(PyObject* object);
Outcome<Frequency> to_frequency(PyObject* object);
Outcome<FsPath> to_fs_path(PyObject* object);
Outcome<std::vector<double>> to_float_list(PyObject* object);
Outcome<std::vector<std::vector<double>>> to_float_lists(PyObject* object);
Outcome<std::vector<std::string>> to_text_list(PyObject* object);
Outcome<Gradients> to_gradients(PyObject* object);
Outcome<SumProductArg> to_sum_product(PyObject* object);

// The conversion of each argument type: convert(object), and absent() for a
// type that stands for a parameter that may be left out.
template <typename T>
struct FromPython;

template <>
struct FromPython<size_t> {
  static Outcome<size_t> convert(PyObject* o) { return to_size(o); }
};
template <>
struct FromPython<std::string> {
  static Outcome<std::string> convert(PyObject* o) { return to_text(o); }
};
template <>
struct FromPython<bool> {
  static Outcome<bool> convert(PyObject* o) { return to_flag(o); }
};
template <>
struct FromPython<double> {
  static Outcome<double> convert(PyObject* o) { return to_float(o); }
};
template <>
struct FromPython<Timestamp> {
  static Outcome<Timestamp> convert(PyObject* o) { return to_timestamp(o); }
};
template <>
struct FromPython<Frequency> {
  static Outcome<Frequency> convert(PyObject* o) { return to_frequency(o); }
};
template <>
struct FromPython<FsPath> {
  static Outcome<FsPath> convert(PyObject* o) { return to_fs_path(o); }
};
template <>
struct FromPython<std::vector<double>> {
  static Outcome<std::vector<double>> convert(PyObject* o) { return to_float_list(o); }
};
template <>
struct FromPython<std::vector<std::vector<double>>> {
  static Outcome<std::vector<std::vector<double>>> convert(PyObject* o) { return to_float_lists(o); }
};
template <>
struct FromPython<std::vector<std::string>> {
  static Outcome<std::vector<std::string>> convert(PyObject* o) { return to_text_list(o); }
};
template <>
struct FromPython<Gradients> {
  static Outcome<Gradients> convert(PyObject* o) { return to_gradients(o); }
};
template <>
struct FromPython<SumProductArg> {
  static Outcome<SumProductArg> convert(PyObject* o) { return to_sum_product(o); }
};
// None, or the conversion of T.
template <typename T>
struct FromPython<std::optional<T>> {
  static Outcome<std::optional<T>> convert(PyObject* o) {
    if (o == Py_None) return std::optional<T>();
    Outcome<T> inner = FromPython<T>::convert(o);
    if (!inner.ok()) return std::move(inner.error());
    return std::optional<T>(std::move(inner.value()));
  }
  static std::optional<T> absent() { return std::nullopt; }
};
template <typename T, auto Default>
struct FromPython<Defaulted<T, Default>> {
  static Outcome<Defaulted<T, Default>> convert(PyObject* o) {
    Outcome<T> inner = FromPython<T>::convert(o);
    if (!inner.ok()) return std::move(inner.error());
    return Defaulted<T, Default>{std::move(inner.value())};
  }
  static Defaulted<T, Default> absent() { return {T(Default)}; }
};

// Result conversion: the new Python object for a body's result. Creating a
// str, list, dict or number that fails is the fatal error "Python API call
// failed"; a failure to store into a dict is returned as the error.
Outcome<PyRef> to_python(NoneResult);
Outcome<PyRef> to_python(PyRef object);
Outcome<PyRef> to_python(size_t value);
Outcome<PyRef> to_python(const TextMap<Vector>& values);  // dict of str to list of float

// A list of floats holding the entries of `values`, in order.
PyRef float_list(const Vector& values);

// A Vector holding the entries of a converted list of floats, in order.
Vector to_vector(const std::vector<double>& values);

// The seconds of a timestamp argument that may be None (then absent: the
// clock's time is taken when the message is sent).
std::optional<double> seconds_of(const std::optional<Timestamp>& timestamp);

// `text` with the ASCII capitals folded to lower case and every other byte
// left as it is, for names matched without regard to case.
std::string ascii_lower(std::string text);

}  // namespace tavix::py
