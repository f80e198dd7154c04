// Running a body under one of the system's locks: the interpreter lock is
// released before the lock is waited for and taken back only after it is
// released, so no holder of a lock ever waits for the interpreter lock.
#pragma once

#include <memory>
#include <utility>

#include "python_api/py_ref.h"
#include "support/poison_lock.h"

namespace tavix::py {

// Calls f(T&) with the record's lock held and the interpreter lock released.
// `record` is the call's own reference, taken with the interpreter lock held,
// so the record outlives the call even if its Python object goes meanwhile;
// it is dropped after the lock is released and before the interpreter lock is
// taken back. `f` must not touch Python objects; what it returns must not
// hold any. A poisoned lock is a fatal error; a fatal error in `f` poisons it.
template <typename T, typename F>
decltype(auto) call_locked(std::shared_ptr<PoisonLock<T>> record, F&& f) {
  ReleaseGil released;
  std::shared_ptr<PoisonLock<T>> held = std::move(record);
  auto guard = held->lock();
  return std::forward<F>(f)(*guard);
}

// As call_locked for `take`, which reads what it needs from the record while
// its lock is held; then, with that lock released and the record's reference
// dropped but the interpreter lock still released, calls `then` with what
// `take` returned. For work that needs the record's contents but not the
// record itself, and may take long or block (files, programs): it holds no
// lock meanwhile. Neither may touch Python objects.
template <typename T, typename Take, typename Then>
decltype(auto) call_locked_then(std::shared_ptr<PoisonLock<T>> record, Take&& take, Then&& then) {
  ReleaseGil released;
  std::shared_ptr<PoisonLock<T>> held = std::move(record);
  auto taken = [&] {
    auto guard = held->lock();
    return std::forward<Take>(take)(*guard);
  }();
  held.reset();
  return std::forward<Then>(then)(std::move(taken));
}

}  // namespace tavix::py
