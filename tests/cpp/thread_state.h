// Whether a thread of this process is asleep in the kernel or running, read
// from /proc: lets a test wait until a thread that spins for a while before it
// blocks has given up spinning and gone to sleep.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace tavix::testing {

// The kernel's id of the calling thread.
inline pid_t current_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// True while thread `tid` of this process sleeps in the kernel (waiting on a
// lock, a condition or a timer); false while it runs or waits for a processor.
inline bool thread_asleep(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // "tid (name) S ...": the name may hold spaces and parentheses.
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

}  // namespace tavix::testing
