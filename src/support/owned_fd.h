// A file descriptor with one owner, closed when its owner goes. Every
// descriptor the system opens itself (files it writes, pipes to the programs
// it runs) is held in one from the moment it exists, so that no path, an
// early return or a failed allocation among them, leaks it.
#pragma once

#include "support/result.h"

namespace tavix {

class OwnedFd {
 public:
  // Empty: holds no descriptor.
  OwnedFd() = default;
  // Takes over `fd`; a negative value leaves the holder empty.
  explicit OwnedFd(int fd) : fd_(fd < 0 ? -1 : fd) {}
  OwnedFd(OwnedFd&& other) noexcept;
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }

  // The descriptor, still owned here; -1 when empty.
  int get() const { return fd_; }
  bool holds() const { return fd_ >= 0; }

  // Closes the descriptor, if any, ignoring what close reports; empty after.
  void reset() noexcept;

  // Closes the descriptor and reports the failure as an Os refusal, for a
  // file whose last writes the system may only confirm at close. The holder
  // is empty afterwards either way: the descriptor is gone even when close
  // fails, so it is never closed twice. Closing an empty holder succeeds.
  Status close();

 private:
  int fd_ = -1;
};

}  // namespace tavix
