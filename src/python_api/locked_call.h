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
// `record` (a PoisonLock<T>, or a class built on one) is the call's own
// reference, taken with the interpreter lock held, so the record outlives
// the call even if its Python object goes meanwhile; it is dropped after the
// lock is released and before the interpreter lock is taken back. `f` must
// not touch Python objects; what it returns must not hold any. A poisoned
// lock is a fatal error; a fatal error in `f` poisons it.
template <typename Record, typename F>
decltype(auto) call_locked(std::shared_ptr<Record> record, F&& f) {
  ReleaseGil released;
  std::shared_ptr<Record> held = std::move(record);
  auto guard = held->lock();
  return std::forward<F>(f)(*guard);
}

}  // namespace tavix::py
