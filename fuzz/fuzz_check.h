// What the fuzz targets share: stopping on a broken property in a way that
// libFuzzer records as a crash (so the input is kept), and counting the
// process's threads.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace tavix::fuzz {

// Where broken() writes: standard error, or a copy of it kept by
// keep_reports() before libFuzzer's -close_fd_mask=2 silences the original
// (clingo writes its syntax errors there).
inline int& report_fd() {
  static int fd = STDERR_FILENO;
  return fd;
}

// Call from LLVMFuzzerInitialize, which runs before libFuzzer closes anything.
inline void keep_reports() {
  const int copy = dup(STDERR_FILENO);
  if (copy >= 0) report_fd() = copy;
}

// Prints what broke and the text it broke on, then aborts: libFuzzer keeps
// the input as a crash artifact.
[[noreturn]] inline void broken(std::string_view what, std::string_view text) {
  dprintf(report_fd(), "fuzz property broken: %.*s\n  on: \"%.*s\"\n",
          static_cast<int>(what.size()), what.data(), static_cast<int>(text.size()), text.data());
  std::abort();
}

inline void require(bool holds, std::string_view what, std::string_view text) {
  if (!holds) broken(what, text);
}

// The number of threads of this process (entries of /proc/self/task), or 0
// when that cannot be read.
inline size_t thread_count() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  size_t count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

}  // namespace tavix::fuzz
