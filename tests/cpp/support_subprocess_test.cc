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

#include "scoped_path.h"
#include "support/subprocess.h"

namespace tavix {
namespace {

ProgramRun must_start(const std::string& program, const std::vector<std::string>& arguments) {
  Result<ProgramRun> run = run_capturing_output(program, arguments);
  if (!run.ok()) {
    ADD_FAILURE() << program << ": " << run.refusal().message;
    return {};
  }
  return std::move(run).value();
}

// The standard output of a run that must succeed.
std::string must_run(const std::string& program, const std::vector<std::string>& arguments) {
  ProgramRun run = must_start(program, arguments);
  EXPECT_TRUE(run.succeeded()) << program << " " << run.ending() << ": " << run.error_output;
  return std::move(run.output);
}

using testing::ScopedPath;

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

TEST(RunCapturingOutput, StandardStreamsAndEndingOfTheChild) {
  struct Case {
    const char* what;
    std::string program;
    std::vector<std::string> arguments;
    std::string output;
    std::string error_output;
    bool succeeded;
    std::string ending;
  };
  const Case cases[] = {
      // Both streams are kept apart; a failing exit status is reported, not refused.
      {"stderr and status", "sh", {"-c", "echo out; echo err >&2; exit 3"}, "out\n", "err\n", false,
       "exited with status 3"},
      {"status 0", "sh", {"-c", "printf 'a\\0b'; printf warn >&2"}, std::string("a\0b", 3), "warn", true,
       "exited with status 0"},
      {"killed", "sh", {"-c", "echo half; kill -KILL $$; echo never"}, "half\n", "", false,
       "was killed by signal 9"},
      {"killed by another signal", "sh", {"-c", "kill -TERM $$"}, "", "", false, "was killed by signal 15"},
      // Standard input is the null device: cat ends at once with nothing.
      {"stdin", "cat", {}, "", "", true, "exited with status 0"},
      // An absolute program name is taken as it is.
      {"absolute name", "/bin/sh", {"-c", "echo absolute"}, "absolute\n", "", true, "exited with status 0"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = must_start(c.program, c.arguments);
    EXPECT_EQ(run.output, c.output) << c.what;
    EXPECT_EQ(run.error_output, c.error_output) << c.what;
    EXPECT_EQ(run.succeeded(), c.succeeded) << c.what;
    EXPECT_EQ(run.ending(), c.ending) << c.what;
  }
}

TEST(RunCapturingOutput, OutputLargerThanAPipeIsReadWhole) {
  // 4 MiB: many times a pipe's buffer, so waiting before reading would hang.
  const std::string output = must_run("head", {"-c", "4194304", "/dev/zero"});
  EXPECT_EQ(output.size(), 4194304u);
  EXPECT_EQ(output.find_first_not_of('\0'), std::string::npos);
}

TEST(RunCapturingOutput, BothStreamsAreDrainedWhateverTheOrder) {
  // Each stream in turn outgrows a pipe's buffer while the other is silent:
  // reading one stream to its end before the other would hang on either
  // order. Standard error is kept only up to its bound.
  struct Case {
    const char* what;
    const char* script;
  };
  const Case cases[] = {
      {"error first", "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o"},
      {"output first", "head -c 1048576 /dev/zero | tr '\\0' o; head -c 1048576 /dev/zero | tr '\\0' e >&2"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = must_start("sh", {"-c", c.script});
    EXPECT_TRUE(run.succeeded()) << c.what;
    EXPECT_EQ(run.output, std::string(1048576, 'o')) << c.what;
    EXPECT_EQ(run.error_output, std::string(ProgramRun::kErrorKept, 'e')) << c.what;
  }
}

TEST(ProgramRun, FirstErrorLine) {
  struct Case {
    std::string error_output;
    std::string line;
  };
  const Case cases[] = {
      {"", ""},
      {"one line without end", "one line without end"},
      {"Error: first\nsecond\n", "Error: first"},
      // Lines of white space are passed over; trailing white space and a
      // carriage return go, leading white space stays.
      {"\n \t\r\n  Error: late \r\nnext", "  Error: late"},
      {"\n\n  \n", ""},
  };
  for (const Case& c : cases) {
    ProgramRun run;
    run.error_output = c.error_output;
    EXPECT_EQ(run.first_error_line(), c.line) << c.error_output;
  }
}

TEST(RunCapturingOutput, MarkedErrorLineIsFoundInAllOfStandardError) {
  // 64 KiB of warnings come first, far beyond what is kept of standard
  // error, and cross the reads this side makes.
  const std::string warnings = "i=0; while [ $i -lt 2048 ]; do echo 'Warning: thirty-one bytes, a lot' >&2; i=$((i+1)); done; ";
  struct Case {
    const char* what;
    std::string script;
    std::string mark;
    std::string line;
  };
  const Case cases[] = {
      {"after many warnings", warnings + "printf 'Error: late  \\r\\nError: later\\n' >&2", "Error:", "Error: late"},
      {"last line without its end", warnings + "printf 'Error: at the end' >&2", "Error:", "Error: at the end"},
      {"only at the start of a line", "echo 'no Error: here' >&2; echo ' Error: indented' >&2", "Error:", ""},
      {"no mark asked for", "echo 'Error: unasked' >&2", "", ""},
      // A line longer than the bound keeps its head.
      {"long line", "printf 'Error: ' >&2; head -c 10000 /dev/zero | tr '\\0' x >&2", "Error:",
       "Error: " + std::string(ProgramRun::kErrorKept - 7, 'x')},
  };
  for (const Case& c : cases) {
    Result<ProgramRun> run = run_capturing_output("sh", {"-c", c.script}, c.mark);
    ASSERT_TRUE(run.ok()) << c.what << ": " << run.refusal().message;
    EXPECT_EQ(run->marked_error_line, c.line) << c.what;
    EXPECT_LE(run->error_output.size(), ProgramRun::kErrorKept) << c.what;
  }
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
    Result<ProgramRun> missing = run_capturing_output("printf", {"x"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.refusal().os_code, ENOENT);
  }
  Result<ProgramRun> elsewhere = run_capturing_output("tavix-probe", {});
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
      {"missing program", "tavix-no-such-program", {}, ENOENT,
       "tavix-no-such-program could not be started: No such file or directory (os error 2)"},
      {"NUL in an argument", "printf", {std::string("a\0b", 3)}, EINVAL,
       "printf could not be started: Invalid argument (os error 22)"},
      {"NUL in the name", std::string("print\0f", 7), {}, EINVAL,
       std::string("print\0f could not be started: Invalid argument (os error 22)", 60)},
      {"not a program", "/dev/null", {}, EACCES, "/dev/null could not be started: Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    Result<ProgramRun> output = run_capturing_output(c.program, c.arguments);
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
