// The layout of every object of the module's classes: the interpreter's
// object header, the class's payload, then a borrow counter (0 free, n > 0
// held by n shared borrows, -1 held exclusively; methods only take shared
// ones). Allocation, the receiver borrow and deallocation, generic over the
// payload type.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "python_api/conversions.h"
#include "python_api/py_error.h"
#include "python_api/type_builder.h"

namespace tavix::py {

template <typename Payload>
struct ClassObject {
  PyObject_HEAD
  Payload payload;
  std::atomic<intptr_t> borrow;
};

// The ClassSpec of the class whose objects hold `Payload`; specialised next
// to each class.
template <typename Payload>
ClassSpec& class_of();

// A shared borrow of a receiver's payload, released on destruction.
template <typename Payload>
class SharedBorrow {
 public:
  explicit SharedBorrow(ClassObject<Payload>* object) : object_(object) {}
  SharedBorrow(SharedBorrow&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  ~SharedBorrow() {
    if (object_ != nullptr) object_->borrow.fetch_sub(1, std::memory_order_release);
  }
  const Payload& get() const { return object_->payload; }

 private:
  ClassObject<Payload>* object_;
};

// Checks that `self` is an object of the class and takes a shared borrow.
template <typename Payload>
Outcome<SharedBorrow<Payload>> extract_self(PyObject* self) {
  ClassSpec& spec = class_of<Payload>();
  PyTypeObject* type = required_type_object(spec);
  if (self == nullptr || !PyObject_TypeCheck(self, type)) {
    return PyError::lazy(PyExc_TypeError,
                         fmt::format("'{}' object cannot be cast as '{}'",
                                     self == nullptr ? "NoneType" : object_type_name(self), spec.name));
  }
  auto* object = reinterpret_cast<ClassObject<Payload>*>(self);
  intptr_t count = object->borrow.load(std::memory_order_relaxed);
  do {
    if (count == -1) {
      return PyError::lazy(PyExc_RuntimeError, fmt::format("the {} object is already borrowed exclusively", spec.name));
    }
  } while (!object->borrow.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                                 std::memory_order_relaxed));
  return SharedBorrow<Payload>(object);
}

// A new object of `type` holding `payload`. On failure the payload is
// released and the Python error returned.
template <typename Payload>
Outcome<PyRef> allocate_object(PyTypeObject* type, Payload payload) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return PyError::fetch();
  auto* object = reinterpret_cast<ClassObject<Payload>*>(self);
  new (&object->payload) Payload(std::move(payload));
  new (&object->borrow) std::atomic<intptr_t>(0);
  return PyRef::steal(self);
}

// A new object of the class holding `payload`.
template <typename Payload>
Outcome<PyRef> new_object(Payload payload) {
  return allocate_object(required_type_object(class_of<Payload>()), std::move(payload));
}

// Reports a fatal error met while an object is deallocated: never raised.
void report_unraisable_fatal(const FatalError& error, PyObject* self) noexcept;

// The deallocation slot: releases the payload, frees the memory through the
// type's free slot and drops the instance's reference to its type.
template <typename Payload>
void class_dealloc(PyObject* self) {
  Attach attach;
  auto* object = reinterpret_cast<ClassObject<Payload>*>(self);
  PyTypeObject* type = Py_TYPE(self);
  try {
    object->payload.~Payload();
    object->borrow.~atomic();
    auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    if (free_slot == nullptr) fatal("the type of a deallocated object has no free slot");
    free_slot(self);
  } catch (const FatalError& error) {
    report_unraisable_fatal(error, nullptr);
  } catch (...) {
    PyErr_NoMemory();
    PyErr_WriteUnraisable(nullptr);
  }
  Py_DECREF(type);
}

// The ClassSpec of a class whose objects hold `Payload`: the object size and
// the deallocation slot both follow from the payload type.
template <typename Payload>
ClassSpec class_spec(const char* name, const char* doc, std::span<const MethodRow> methods,
                     newfunc constructor = nullptr) {
  return ClassSpec{name, doc, methods, constructor, sizeof(ClassObject<Payload>), &class_dealloc<Payload>};
}

}  // namespace tavix::py
