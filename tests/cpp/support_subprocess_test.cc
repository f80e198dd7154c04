#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/subprocess.h"

namespace tavix {
namespace {

std::string must_run(const std::string& program, const std::vector<std::string>& arguments) {
  Result<std::string> output = run_capturing_output(program, arguments);
  if (!output.ok()) {
    ADD_FAILURE() << program << ": " << output.refusal().message;
    return {};
  }
  return std::move(output).value();
}

// Sets PATH for one test and puts the old value back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    setenv("PATH", value.c_str(), 1);
  }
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

// A fresh folder under the test's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavix-subprocess-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(RunCapturingOutput, ArgumentsArriveVerbatimWithoutAShell) {
  // printf repeats its format for every argument, so each one shows between
  // brackets exactly as it arrived: nothing split, expanded or dropped.
  const std::vector<std::string> arguments = {"[%s]", "a b", "$HOME", "x;y", "'q'", "", "*", "-n"};
  EXPECT_EQ(must_run("printf", arguments), "[a b][$HOME][x;y]['q'][][*][-n]");
}

TEST(RunCapturingOutput, StandardStreamsOfTheChild) {
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> arguments;
    std::string output;
  };
  const Case cases[] = {
      // Standard error is dropped and a failing exit status is no error.
      {"stderr and status", "sh", {"-c", "echo out; echo err >&2; exit 3"}, "out\n"},
      // Standard input is the null device: cat ends at once with nothing.
      {"stdin", "cat", {}, ""},
      // An absolute program name is taken as it is.
      {"absolute name", "/bin/sh", {"-c", "echo absolute"}, "absolute\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(must_run(c.program, c.arguments), c.output) << c.what;
  }
}

TEST(RunCapturingOutput, OutputLargerThanAPipeIsReadWhole) {
  // 4 MiB: many times a pipe's buffer, so waiting before reading would hang.
  const std::string output = must_run("head", {"-c", "4194304", "/dev/zero"});
  EXPECT_EQ(output.size(), 4194304u);
  EXPECT_EQ(output.find_first_not_of('\0'), std::string::npos);
}

TEST(RunCapturingOutput, ProgramsAreFoundOnTheSearchPathOfTheMoment) {
  TempDir dir;
  const std::filesystem::path probe = dir.path() / "tavix-probe";
  {
    std::ofstream script(probe);
    script << "#!/bin/sh\necho probe \"$@\"\n";
  }
  ASSERT_EQ(chmod(probe.c_str(), 0755), 0);
  {
    ScopedPath path(dir.path().string());
    EXPECT_EQ(must_run("tavix-probe", {"one", "two"}), "probe one two\n");
    // The folder holds no printf: the lookup does not fall back on another PATH.
    Result<std::string> missing = run_capturing_output("printf", {"x"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.refusal().os_code, ENOENT);
  }
  Result<std::string> elsewhere = run_capturing_output("tavix-probe", {});
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.refusal().os_code, ENOENT);
}

TEST(RunCapturingOutput, RefusalsWhenNothingCanRun) {
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> arguments;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"missing program", "tavix-no-such-program", {}, ENOENT, "No such file or directory (os error 2)"},
      {"NUL in an argument", "printf", {std::string("a\0b", 3)}, EINVAL, "Invalid argument (os error 22)"},
      {"NUL in the name", std::string("print\0f", 7), {}, EINVAL, "Invalid argument (os error 22)"},
  };
  for (const Case& c : cases) {
    Result<std::string> output = run_capturing_output(c.program, c.arguments);
    ASSERT_FALSE(output.ok()) << c.what;
    EXPECT_EQ(output.refusal().kind, Refusal::Kind::Os) << c.what;
    EXPECT_EQ(output.refusal().os_code, c.code) << c.what;
    EXPECT_EQ(output.refusal().message, c.message) << c.what;
  }
}

TEST(RunCapturingOutput, ChildStartsWithoutIgnoredOrBlockedSignals) {
  // An embedding interpreter ignores SIGPIPE and a thread may block signals;
  // neither may reach the program. /proc shows the child's own masks.
  struct sigaction ignore {};
  struct sigaction old {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  const std::string output = must_run("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});

  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old, nullptr);
  // Each line is a hexadecimal mask with bit n-1 for signal n: SIGUSR1 (10)
  // is 0x200, SIGPIPE (13) is 0x1000. Other signals are left as the test
  // runner set them.
  const size_t blocked_at = output.find("SigBlk:\t");
  const size_t ignored_at = output.find("SigIgn:\t");
  ASSERT_NE(blocked_at, std::string::npos) << output;
  ASSERT_NE(ignored_at, std::string::npos) << output;
  const unsigned long long blocked = std::strtoull(output.c_str() + blocked_at + 8, nullptr, 16);
  const unsigned long long ignored = std::strtoull(output.c_str() + ignored_at + 8, nullptr, 16);
  EXPECT_EQ(blocked & 0x200u, 0u) << output;
  EXPECT_EQ(ignored & 0x1000u, 0u) << output;
}

}  // namespace
}  // namespace tavix
