// Whether a lock is poisoned, found out the way every holder finds out: by
// taking it.
#pragma once

#include <string_view>

#include "support/fatal_error.h"
#include "support/poison_lock.h"

namespace tavix::testing {

// True when taking the lock is refused as poisoned; false when it is taken
// (and let go at once). Waits while another thread holds it.
template <typename T>
bool is_poisoned(PoisonLock<T>& lock) {
  try {
    lock.lock();
    return false;
  } catch (const FatalError& error) {
    if (!std::string_view(error.message()).starts_with("PoisonError")) throw;
    return true;
  }
}

}  // namespace tavix::testing
