// Which channel a sender belongs to, for tests that check who holds a sender
// of which channel (the system itself only ever sends on them).
#pragma once

#include "channels/ipc.h"

namespace tavix {

struct ChannelProbe {
  // True when both handles are senders of one channel (a moved-from sender
  // belongs to none).
  template <typename T>
  static bool same_channel(const BasicSender<T>& a, const BasicSender<T>& b) {
    return a.core_ && a.core_ == b.core_;
  }
};

}  // namespace tavix
