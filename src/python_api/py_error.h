// Error values of method bodies and their turning into Python exceptions, the
// one place where that happens. A body returns an error instead of raising:
// either an exception already fetched from the interpreter, or a lazy one (a
// type and a message) that is built only when raised and so can be made
// without the interpreter lock.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "python_api/py_ref.h"
#include "support/fatal_error.h"
#include "support/result.h"

namespace tavix::py {

class PyError {
 public:
  // The pending Python exception, taken out of the interpreter; SystemError
  // "attempted to fetch exception but none was set" when none is pending.
  static PyError fetch();
  // A lazy exception of a built-in type (a static exception object such as
  // PyExc_TypeError, which needs no reference).
  static PyError lazy(PyObject* type, std::string message) {
    return PyError(type, std::move(message));
  }
  // A lazy ValueError for an argument of the right type whose value a
  // conversion refuses. Like a TypeError, and unlike every other error, it
  // takes the argument prefix: its message does not say which argument.
  static PyError bad_argument_value(std::string message) {
    PyError error(PyExc_ValueError, std::move(message));
    error.names_argument_ = true;
    return error;
  }
  // How an OSError gives back the file it names: as str, decoded from the
  // file system's encoding, or as the bytes the system was given. Python's
  // own file functions give back the type they were given.
  enum class FileName { Str, Bytes };

  // The exception of the refusal's kind, carrying its message whole:
  // IndexError, ValueError, RuntimeError or, for a failed thread start, the
  // fatal-error exception. An Os refusal becomes the OSError subclass that
  // Python's own file functions raise for its errno (FileNotFoundError,
  // PermissionError, ...), with errno, the refusal's message as strerror
  // ("No such file or directory (os error 2)") and, when the refusal names a
  // file, filename in the type `file_name` asks for: str(e) then reads
  // "[Errno 2] No such file or directory (os error 2): 'c.dot'".
  static PyError from_refusal(const Refusal& refusal, FileName file_name = FileName::Str);

  PyError(PyError&&) noexcept = default;
  PyError& operator=(PyError&&) noexcept = default;

  // Whether the exception is a TypeError (or of a subclass).
  bool is_type_error() const;
  // The error that a failed conversion of the parameter `name` raises: a
  // TypeError becomes the TypeError "argument '<name>': <message>" carrying
  // the original's cause, a bad_argument_value the ValueError of that form;
  // any other error is kept.
  PyError for_argument(const char* name) &&;
  // Makes this the interpreter's pending exception.
  void restore() &&;

 private:
  explicit PyError(PyRef value) : value_(std::move(value)) {}
  PyError(PyObject* type, std::string message) : lazy_type_(type), message_(std::move(message)) {}

  PyRef value_;  // a fetched, normalised exception; empty for a lazy one
  PyObject* lazy_type_ = nullptr;  // null for a lazy fatal error
  std::string message_;
  int os_code_ = 0;                     // errno of a lazy OSError
  std::optional<std::string> os_path_;  // its filename, in the file system's encoding
  FileName os_path_type_ = FileName::Str;
  bool names_argument_ = false;  // a bad_argument_value, not yet prefixed
};

// A body's result: a value or an error value.
template <typename T>
class Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Outcome(PyError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool ok() const { return state_.index() == 0; }
  T& value() { return std::get<0>(state_); }
  PyError& error() { return std::get<1>(state_); }

 private:
  std::variant<T, PyError> state_;
};

// The result of a body that returns None.
struct NoneResult {};

// The exception type of fatal errors: derived directly from BaseException,
// created at its first use and kept for the process. Not a module attribute.
// Null with a Python error pending when it cannot be created.
PyObject* fatal_error_type();

// Writes the fatal error's report to standard error and raises the
// fatal-error exception carrying its message. A failure while doing so ends
// the process after a message on standard error.
void raise_fatal(const FatalError& error) noexcept;

// The fatal error for a Python object that could not be created: prints the
// pending Python error first.
[[noreturn]] void api_call_failed(std::source_location where = std::source_location::current());

// `object` when it is not null, else api_call_failed().
inline PyRef checked(PyObject* object,
                     std::source_location where = std::source_location::current()) {
  if (object == nullptr) api_call_failed(where);
  return PyRef::steal(object);
}

}  // namespace tavix::py
