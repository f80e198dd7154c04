#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "support/os_error.h"
#include "support/owned_fd.h"

extern char** environ;

namespace tavix {
namespace {

// posix_spawn's two descriptions, destroyed with their holders. A failing
// step keeps the first error code; spawning is not tried then.
class SpawnSetup {
 public:
  SpawnSetup() {
    error_ = posix_spawn_file_actions_init(&actions_);
    if (error_ != 0) return;
    actions_ready_ = true;
    error_ = posix_spawnattr_init(&attributes_);
    if (error_ == 0) attributes_ready_ = true;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (attributes_ready_) posix_spawnattr_destroy(&attributes_);
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
  }

  void step(int result) {
    if (error_ == 0) error_ = result;
  }
  int error() const { return error_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  bool actions_ready_ = false;
  bool attributes_ready_ = false;
  int error_ = 0;
};

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// A line of standard error as a message quotes it: without the white space
// (a carriage return among it) at its end. Empty for a blank line.
std::string_view without_trailing_blanks(std::string_view line) {
  const size_t last = line.find_last_not_of(" \t\r\v\f");
  return last == std::string_view::npos ? std::string_view() : line.substr(0, last + 1);
}

// Reaps the child and returns its wait status. ECHILD (a process that
// ignores SIGCHLD has its children reaped for it, their status lost) ends the
// wait as well and counts as exit status 0.
int reap(pid_t child) {
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

// A pipe whose both ends close on exec, so that no other child started
// meanwhile by another thread keeps the write end open and delays the end
// of output. Returns 0, or the errno of the failure.
int make_pipe(OwnedFd& read_end, OwnedFd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  read_end = OwnedFd(ends[0]);
  write_end = OwnedFd(ends[1]);
  return 0;
}

// The search of a stream, as it arrives in pieces, for the first line that
// begins with a mark. Only the head of the line being read is kept, so a
// stream of any length costs at most `limit` bytes.
class MarkedLineSearch {
 public:
  MarkedLineSearch(std::string_view mark, std::string* found, size_t limit)
      : mark_(mark), found_(found), limit_(limit), done_(mark.empty()) {}

  void feed(std::string_view piece) {
    while (!done_ && !piece.empty()) {
      const size_t end = piece.find('\n');
      const std::string_view part = piece.substr(0, end);
      line_.append(part.substr(0, limit_ - std::min(limit_, line_.size())));
      if (end == std::string_view::npos) return;
      end_line();
      piece.remove_prefix(end + 1);
    }
  }

  // The stream has ended: its last line needs no line break to count.
  void finish() {
    if (!done_ && !line_.empty()) end_line();
  }

 private:
  void end_line() {
    if (std::string_view(line_).starts_with(mark_)) {
      *found_ = without_trailing_blanks(line_);
      done_ = true;
    }
    line_.clear();
  }

  std::string_view mark_;
  std::string* found_;
  size_t limit_;
  bool done_;
  std::string line_;
};

// One of the child's output streams as this side reads it: the text is kept
// up to `limit` bytes, the rest read and dropped, though still searched
// when `search` is given.
struct Stream {
  OwnedFd end;
  std::string* text;
  size_t limit;
  MarkedLineSearch* search = nullptr;
};

// Reads both streams until each has ended, whichever has data first, so
// that a child writing much on one while this side waits on the other
// cannot block. Returns 0, or the errno of a failed poll or read.
int read_streams(Stream (&streams)[2]) {
  char buffer[1 << 16];
  while (true) {
    pollfd waiting[2];
    Stream* polled[2];
    nfds_t count = 0;
    for (Stream& stream : streams) {
      if (!stream.end.holds()) continue;
      waiting[count] = pollfd{stream.end.get(), POLLIN, 0};
      polled[count++] = &stream;
    }
    if (count == 0) return 0;
    if (::poll(waiting, count, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (waiting[i].revents == 0) continue;
      Stream& stream = *polled[i];
      // An end that reports a hang-up still holds what was written before
      // it: read until read says the end is reached.
      const ssize_t got = ::read(stream.end.get(), buffer, sizeof buffer);
      if (got > 0) {
        const size_t room = stream.limit - std::min(stream.limit, stream.text->size());
        stream.text->append(buffer, std::min(room, static_cast<size_t>(got)));
        if (stream.search != nullptr) stream.search->feed(std::string_view(buffer, static_cast<size_t>(got)));
      } else if (got == 0) {
        if (stream.search != nullptr) stream.search->finish();
        stream.end.reset();
      } else if (errno != EINTR) {
        return errno;
      }
    }
  }
}

}  // namespace

bool ProgramRun::succeeded() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

std::string ProgramRun::ending() const {
  if (WIFEXITED(wait_status)) return fmt::format("exited with status {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) return fmt::format("was killed by signal {}", WTERMSIG(wait_status));
  return fmt::format("ended with wait status {}", wait_status);
}

std::string ProgramRun::first_error_line() const {
  std::string_view rest = error_output;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = without_trailing_blanks(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty()) return std::string(line);
  }
  return {};
}

Result<ProgramRun> run_capturing_output(const std::string& program,
                                        const std::vector<std::string>& arguments,
                                        std::string_view error_mark) {
  const auto not_started = [&](int code) {
    return Refusal::os(fmt::format("{} could not be started: {}", program, os_error_text(code)), code);
  };
  // A NUL would silently cut the text that the program receives.
  if (holds_nul(program)) return not_started(EINVAL);
  for (const std::string& argument : arguments) {
    if (holds_nul(argument)) return not_started(EINVAL);
  }

  ProgramRun run;
  MarkedLineSearch search(error_mark, &run.marked_error_line, ProgramRun::kErrorKept);
  Stream streams[2] = {{OwnedFd(), &run.output, std::string::npos},
                       {OwnedFd(), &run.error_output, ProgramRun::kErrorKept, &search}};
  OwnedFd output_write;
  OwnedFd error_write;
  if (int failed = make_pipe(streams[0].end, output_write); failed != 0) return not_started(failed);
  if (int failed = make_pipe(streams[1].end, error_write); failed != 0) return not_started(failed);

  SpawnSetup setup;
  // The pipes first: should one have landed on descriptor 0 (the caller had
  // closed it), the null device replaces it only after it was copied. The
  // standard-output pipe was made first, so its write end can be descriptor
  // 2 but the other's cannot be 1: copied in this order, neither is lost.
  setup.step(posix_spawn_file_actions_adddup2(setup.actions(), output_write.get(), STDOUT_FILENO));
  setup.step(posix_spawn_file_actions_adddup2(setup.actions(), error_write.get(), STDERR_FILENO));
  setup.step(posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  // The embedding interpreter ignores SIGPIPE, and an ignored signal would
  // survive the exec; a calling thread may block signals. The program gets a
  // plain start as a shell would give it.
  sigset_t none;
  sigset_t pipe_signal;
  sigemptyset(&none);
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  setup.step(posix_spawnattr_setsigmask(setup.attributes(), &none));
  setup.step(posix_spawnattr_setsigdefault(setup.attributes(), &pipe_signal));
  setup.step(posix_spawnattr_setflags(setup.attributes(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  if (setup.error() != 0) return not_started(setup.error());

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t child = 0;
  const int started = ::posix_spawnp(&child, program.c_str(), setup.actions(), setup.attributes(),
                                     argv.data(), environ);
  // The child holds its own copies; ours must go for the ends of output to show.
  output_write.reset();
  error_write.reset();
  if (started != 0) return not_started(started);

  // Read everything before waiting: a child whose output outgrows a pipe's
  // buffer blocks until it is read, and would never end.
  int read_error = 0;
  {
    // Closing our ends before the wait lets a child still writing after a
    // failed read (or a failed allocation here) end on a broken pipe
    // instead of blocking the wait.
    struct Reaper {
      Stream (&streams)[2];
      pid_t child;
      int& status;
      ~Reaper() {
        for (Stream& stream : streams) stream.end.reset();
        status = reap(child);
      }
    } reaper{streams, child, run.wait_status};
    read_error = read_streams(streams);
  }
  if (read_error != 0) {
    return Refusal::os(fmt::format("{}'s output could not be read: {}", program, os_error_text(read_error)),
                       read_error);
  }
  return run;
}

}  // namespace tavix
