#include "python_api/py_error.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tavix::py {
namespace {

constexpr const char* kNoneSet = "attempted to fetch exception but none was set";

constexpr const char* kFatalDoc =
    "Raised when tavix's own code meets a fatal error: a broken invariant or a\n"
    "failure it cannot recover from. The report is also written to standard error.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so that\n"
    "it usually propagates to the top and ends the interpreter.";

constexpr const char* kFatalGeneric = "tavix hit a fatal error";

[[noreturn]] void die(const char* text) noexcept {
  ssize_t ignored = ::write(STDERR_FILENO, text, std::strlen(text));
  (void)ignored;
  std::abort();
}

// Takes the pending exception out of the interpreter, normalised; empty when
// none is pending.
PyRef take_pending() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return {};
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
#endif
}

void set_pending(PyRef value) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(value.release());
#else
  PyObject* exception = value.release();
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  Py_INCREF(type);
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// The OSError that Python's own file functions raise for `code` on `path`
// (no file when absent): OSError called with the errno, the text and the
// file name returns an instance of the subclass for that errno, with the
// three attributes set. Empty, with the failure pending, when it cannot be made.
PyRef os_error(int code, const std::string& text, const std::optional<std::string>& path,
               PyError::FileName path_type) {
  PyRef number = PyRef::steal(PyLong_FromLong(code));
  if (!number) return {};
  // The system's messages are in the locale's encoding.
  PyRef strerror = PyRef::steal(
      PyUnicode_DecodeLocaleAndSize(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
  if (!strerror) return {};
  if (!path) {
    return PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_OSError, number.get(), strerror.get(), nullptr));
  }
  const auto size = static_cast<Py_ssize_t>(path->size());
  PyRef filename = PyRef::steal(path_type == PyError::FileName::Bytes
                                    ? PyBytes_FromStringAndSize(path->data(), size)
                                    : PyUnicode_DecodeFSDefaultAndSize(path->data(), size));
  if (!filename) return {};
  return PyRef::steal(
      PyObject_CallFunctionObjArgs(PyExc_OSError, number.get(), strerror.get(), filename.get(), nullptr));
}

}  // namespace

PyError PyError::fetch() {
  PyRef value = take_pending();
  if (!value) return lazy(PyExc_SystemError, kNoneSet);
  return PyError(std::move(value));
}

PyError PyError::from_refusal(const Refusal& refusal, FileName file_name) {
  switch (refusal.kind) {
    case Refusal::Kind::Index:
      return lazy(PyExc_IndexError, refusal.message);
    case Refusal::Kind::Value:
      return lazy(PyExc_ValueError, refusal.message);
    case Refusal::Kind::Runtime:
      return lazy(PyExc_RuntimeError, refusal.message);
    case Refusal::Kind::Os: {
      PyError error(PyExc_OSError, refusal.message);
      error.os_code_ = refusal.os_code;
      error.os_path_ = refusal.os_path;
      error.os_path_type_ = file_name;
      return error;
    }
    case Refusal::Kind::FailedStart:
      return PyError(nullptr, refusal.message);  // the fatal-error type, made when raised
  }
  return lazy(PyExc_SystemError, refusal.message);
}

bool PyError::is_type_error() const {
  if (value_) return PyErr_GivenExceptionMatches(value_.get(), PyExc_TypeError) != 0;
  return lazy_type_ != nullptr && PyErr_GivenExceptionMatches(lazy_type_, PyExc_TypeError) != 0;
}

PyError PyError::for_argument(const char* name) && {
  if (!is_type_error() && !names_argument_) return std::move(*this);
  // A lazy error keeps its type; only a TypeError can have been fetched.
  if (!value_) return lazy(lazy_type_, "argument '" + std::string(name) + "': " + message_);
  PyRef message = PyRef::steal(PyUnicode_FromFormat("argument '%s': %S", name, value_.get()));
  if (!message) return fetch();
  PyRef error = PyRef::steal(PyObject_CallOneArg(PyExc_TypeError, message.get()));
  if (!error) return fetch();
  PyException_SetCause(error.get(), PyException_GetCause(value_.get()));  // steals the new reference
  return PyError(std::move(error));
}

void PyError::restore() && {
  if (value_) {
    set_pending(std::move(value_));
    return;
  }
  if (lazy_type_ == PyExc_OSError) {
    if (PyRef error = os_error(os_code_, message_, os_path_, os_path_type_)) set_pending(std::move(error));
    return;
  }
  // The message is built with its length: caller text may hold a NUL.
  PyObject* type = lazy_type_ != nullptr ? lazy_type_ : fatal_error_type();
  if (type == nullptr) return;  // creating the fatal-error type failed and left its error set
  PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(
      message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace"));
  if (!message) return;
  PyErr_SetObject(type, message.get());
}

PyObject* fatal_error_type() {
  static PyObject* type = nullptr;  // kept for the process
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc("tavix.FatalError", kFatalDoc, PyExc_BaseException, nullptr);
  }
  return type;
}

void raise_fatal(const FatalError& error) noexcept {
  error.report();
  PyObject* type = fatal_error_type();
  if (type == nullptr) {
    PyErr_Print();
    die("tavix: could not create the fatal-error exception type; ending the process\n");
  }
  const std::string& text = error.message();
  PyObject* message = PyUnicode_DecodeUTF8(text.empty() ? kFatalGeneric : text.data(),
                                           static_cast<Py_ssize_t>(text.empty() ? std::strlen(kFatalGeneric) : text.size()),
                                           "replace");
  if (message == nullptr) {
    PyErr_Print();
    die("tavix: could not raise a fatal error; ending the process\n");
  }
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

void api_call_failed(std::source_location where) {
  if (PyErr_Occurred() != nullptr) PyErr_Print();
  fatal("Python API call failed", where);
}

}  // namespace tavix::py
