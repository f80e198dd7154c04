/*
 * Binds the SharedVector Python class to a vector handle that is shared with a timed writer's
 * thread. set replaces the stored Vector whole under the handle's lock, and get copies it out
 * under that lock. The class spec is made once, on the first call to shared_vector_class.
 */
#include "python_api/shared_vector_class.h"

#include <utility>
#include <vector>

#include "python_api/conversions.h"
#include "python_api/locked_call.h"
#include "python_api/method_frame.h"

namespace tavix::py {

template <>
ClassSpec& class_of<SharedVectorPayload>() {
  return shared_vector_class();
}

namespace {

using Self = SharedBorrow<SharedVectorPayload>;

// The stored Vector is never changed in place: a timed writer's thread may be
// sending the one it took a moment ago.
Outcome<NoneResult> set(const Self& self, std::vector<double> value) {
  Vector fresh = to_vector(value);
  call_locked(self.get().value, [&](Vector& stored) { stored = std::move(fresh); });
  return NoneResult{};
}

Outcome<PyRef> get(const Self& self) {
  // The list is built only after call_locked returns, and from the copy, because the interpreter
  // lock is let go inside call_locked and no Python object may be made there.
  Vector copy = call_locked(self.get().value, [](const Vector& stored) { return stored; });
  return float_list(copy);
}

constexpr const char* kSetParams[] = {"value"};
constexpr MethodDesc kSet{"SharedVector", "set", "set($self, value)", kSetParams, 1};
constexpr MethodDesc kGet{"SharedVector", "get", "get($self)", {}, 0};

const MethodRow kMethods[] = {
    method_row<kSet, &set>(),
    method_row<kGet, &get>(),
};

}  // namespace

ClassSpec& shared_vector_class() {
  static ClassSpec spec = class_spec<SharedVectorPayload>(
      "SharedVector", "A wrapper around a shared, mutable `Vector` for timed writers.", kMethods);
  return spec;
}

Outcome<PyRef> new_shared_vector_object(SharedVectorHandle value) {
  return new_object(SharedVectorPayload{std::move(value)});
}

}  // namespace tavix::py
