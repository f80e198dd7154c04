#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

#include "support/owned_fd.h"

namespace tavix {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST(OwnedFd, ClosesWhatItHoldsExactlyOnce) {
  const int first = open_null();
  const int second = open_null();
  {
    OwnedFd held(first);
    OwnedFd moved(std::move(held));
    EXPECT_FALSE(held.holds());
    EXPECT_EQ(moved.get(), first);
    OwnedFd other(second);
    // Taking over another descriptor closes the one held before.
    other = std::move(moved);
    EXPECT_FALSE(is_open(second));
    EXPECT_TRUE(is_open(first));
    EXPECT_EQ(other.get(), first);
  }
  EXPECT_FALSE(is_open(first));
}

TEST(OwnedFd, CloseReportsAFailureAndEmptiesTheHolder) {
  OwnedFd empty(-5);
  EXPECT_FALSE(empty.holds());
  EXPECT_TRUE(empty.close().ok());

  OwnedFd fine(open_null());
  EXPECT_TRUE(fine.close().ok());
  EXPECT_FALSE(fine.holds());

  // A descriptor closed behind the holder's back: close reports EBADF, and
  // the holder does not try again when it goes.
  const int fd = open_null();
  OwnedFd stale(fd);
  ASSERT_EQ(::close(fd), 0);
  const Status closed = stale.close();
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.refusal().kind, Refusal::Kind::Os);
  EXPECT_EQ(closed.refusal().os_code, EBADF);
  EXPECT_EQ(closed.refusal().message, "Bad file descriptor (os error 9)");
  EXPECT_FALSE(stale.holds());
}

}  // namespace
}  // namespace tavix
