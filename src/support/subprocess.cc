#include "support/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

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

// Reaps the child; its status is of no interest. ECHILD (a process that
// ignores SIGCHLD has its children reaped for it) ends the wait as well.
void reap(pid_t child) {
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::string> run_capturing_output(const std::string& program,
                                         const std::vector<std::string>& arguments) {
  // A NUL would silently cut the text that the program receives.
  if (holds_nul(program)) return os_refusal(EINVAL);
  for (const std::string& argument : arguments) {
    if (holds_nul(argument)) return os_refusal(EINVAL);
  }

  // Both ends close on exec, so that no other child started meanwhile by
  // another thread keeps the write end open and delays the end of output.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return os_refusal(errno);
  OwnedFd read_end(ends[0]);
  OwnedFd write_end(ends[1]);

  SpawnSetup setup;
  // The pipe first: should it have landed on descriptor 0 or 2 (the caller
  // had closed them), the null device replaces it only after it was copied.
  setup.step(posix_spawn_file_actions_adddup2(setup.actions(), write_end.get(), STDOUT_FILENO));
  setup.step(posix_spawn_file_actions_addopen(setup.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  setup.step(posix_spawn_file_actions_addopen(setup.actions(), STDERR_FILENO, "/dev/null", O_WRONLY, 0));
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
  // The child holds its own copy; ours must go for the end of output to show.
  write_end.reset();
  if (started != 0) return os_refusal(started);

  // Read everything before waiting: a child whose output outgrows the pipe's
  // buffer blocks until it is read, and would never end.
  std::string output;
  int read_error = 0;
  {
    // Closing our end before the wait lets a child still writing after a
    // failed read (or a failed allocation here) end on a broken pipe
    // instead of blocking the wait.
    struct Reaper {
      OwnedFd& read_end;
      pid_t child;
      ~Reaper() {
        read_end.reset();
        reap(child);
      }
    } reaper{read_end, child};
    char buffer[1 << 16];
    while (true) {
      const ssize_t got = ::read(read_end.get(), buffer, sizeof buffer);
      if (got > 0) {
        output.append(buffer, static_cast<size_t>(got));
      } else if (got == 0) {
        break;
      } else if (errno != EINTR) {
        read_error = errno;
        break;
      }
    }
  }
  if (read_error != 0) return os_refusal(read_error);
  return output;
}

}  // namespace tavix
