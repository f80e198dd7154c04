// Owned references to Python objects, and the per-thread attachment that
// tells whether this thread may touch them. A reference dropped while this
// thread is not attached (the interpreter lock released) is queued and
// dropped by the next thread that attaches, so that no Python object is ever
// touched without the interpreter lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace tavix::py {

// Drops one reference now when this thread is attached, else queues it.
void drop_reference(PyObject* object) noexcept;

// Marks this thread as attached for its lifetime (the caller holds the
// interpreter lock); applies the queued drops first. Entered by every entry
// point of the module: initialisation, methods, deallocation.
class Attach {
 public:
  Attach() noexcept;
  ~Attach();
  Attach(const Attach&) = delete;
  Attach& operator=(const Attach&) = delete;
};

// Lets the interpreter lock go for its lifetime: the attachment count is
// saved and set to 0, the lock released; on destruction the lock is taken
// back, the count restored and the drops queued meanwhile applied. Nothing in
// its scope may touch a Python object or wait for the interpreter lock.
class ReleaseGil {
 public:
  ReleaseGil() noexcept;
  ~ReleaseGil();
  ReleaseGil(const ReleaseGil&) = delete;
  ReleaseGil& operator=(const ReleaseGil&) = delete;

 private:
  int saved_count_;
  PyThreadState* state_;
};

// One owned reference, or none.
class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Adds a reference to a borrowed one (may be null).
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { reset(); }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset() noexcept {
    if (object_ != nullptr) drop_reference(std::exchange(object_, nullptr));
  }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace tavix::py
