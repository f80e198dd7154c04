#include "support/owned_fd.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/os_error.h"

namespace tavix {

OwnedFd::OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void OwnedFd::reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status OwnedFd::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  // Linux releases the descriptor even when close reports an error, so it
  // is never retried; EINTR does not mean the data was lost.
  if (::close(fd) != 0 && errno != EINTR) return os_refusal(errno);
  return {};
}

}  // namespace tavix
