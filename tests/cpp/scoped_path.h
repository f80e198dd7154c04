// Setting the search path for one test, for tests that put stand-in
// programs in front of the system's.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace tavix::testing {

// Sets PATH while it lives and puts the old value back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
  ScopedPath(const ScopedPath&) = delete;
  ScopedPath& operator=(const ScopedPath&) = delete;
  ~ScopedPath() {
    if (old_) {
      setenv("PATH", old_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace tavix::testing
