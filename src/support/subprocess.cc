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
// of output.
Status make_pipe(OwnedFd& read_end, OwnedFd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return os_refusal(errno);
  read_end = OwnedFd(ends[0]);
  write_end = OwnedFd(ends[1]);
  return {};
}

// One of the child's output streams as this side reads it: the text is kept
// up to `limit` bytes, the rest read and dropped.
struct Stream {
  OwnedFd end;
  std::string* text;
  size_t limit;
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
      } else if (got == 0) {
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
  constexpr std::string_view kBlank = " \t\r\v\f";
  std::string_view rest = error_output;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t last = line.find_last_not_of(kBlank);
    if (last != std::string_view::npos) return std::string(line.substr(0, last + 1));
  }
  return {};
}

Result<ProgramRun> run_capturing_output(const std::string& program,
                                        const std::vector<std::string>& arguments) {
  // A NUL would silently cut the text that the program receives.
  if (holds_nul(program)) return os_refusal(EINVAL);
  for (const std::string& argument : arguments) {
    if (holds_nul(argument)) return os_refusal(EINVAL);
  }

  ProgramRun run;
  Stream streams[2] = {{OwnedFd(), &run.output, std::string::npos},
                       {OwnedFd(), &run.error_output, ProgramRun::kErrorKept}};
  OwnedFd output_write;
  OwnedFd error_write;
  if (Status made = make_pipe(streams[0].end, output_write); !made) return made.refusal();
  if (Status made = make_pipe(streams[1].end, error_write); !made) return made.refusal();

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
  if (setup.error() != 0) return os_refusal(setup.error());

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
  if (started != 0) return os_refusal(started);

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
  if (read_error != 0) return os_refusal(read_error);
  return run;
}

}  // namespace tavix
