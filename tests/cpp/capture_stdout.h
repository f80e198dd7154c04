// Capturing what a test body writes to standard output, for the checks on
// progress lines printed by the solver and the compiler.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace tavix::testing {

// Everything written to file descriptor 1 while `body` runs. Descriptor 1 is
// restored and the temporary file removed even when `body` throws.
inline std::string capture_stdout(const std::function<void()>& body) {
  std::fflush(stdout);
  char path[] = "/tmp/tavix_stdout_XXXXXX";
  int file = mkstemp(path);
  EXPECT_GE(file, 0);
  int saved = dup(1);
  dup2(file, 1);
  try {
    body();
  } catch (...) {
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(file);
    unlink(path);
    throw;
  }
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string text;
  lseek(file, 0, SEEK_SET);
  char buffer[4096];
  ssize_t got;
  while ((got = read(file, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  close(file);
  unlink(path);
  return text;
}

}  // namespace tavix::testing
