// The process object of a provider child: a program started in a process group
// of its own with its three standard streams piped, plus a process file
// descriptor for noticing its end. Dropping the object closes what it still
// holds and never kills or waits for the process: ending it is the release
// task's job, reaping it the exit watcher's.
//
// Only waitpid on the child's own pid is ever used (never waitpid(-1)), so
// children of other modules are not reaped here by mistake.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace child {

// An owned file descriptor (-1: none).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// What to start: the program is looked up as exec does, in the PATH of `env`
// (a name with "/" is taken as a path; a relative one is relative to `cwd`).
struct Command {
  std::vector<std::string> argv{};  // argv[0] names the program
  std::string cwd{};
  std::vector<std::string> env{};  // the child's whole environment, "NAME=value"
};

// The end of a process as waitpid reported it.
struct StillRunning {};
struct Ended {
  int raw_status = 0;  // as waitpid gives it
};
struct WaitFailed {
  int error = 0;  // errno
};
using WaitResult = std::variant<StillRunning, Ended, WaitFailed>;

class Process {
 public:
  // Starts `command` under the engine's spawn lock. The error is the system
  // error as text ("No such file or directory (os error 2)").
  static std::expected<Process, std::string> start(const Command& command);

  Process() = default;  // no process
  Process(Process&&) noexcept = default;
  Process& operator=(Process&&) noexcept = default;
  ~Process() = default;  // closes what is left; the process runs on

  std::uint32_t pid() const { return pid_; }

  // The parent ends of the pipes, each taken once.
  Fd take_stdin() { return std::move(stdin_); }
  Fd take_stdout() { return std::move(stdout_); }
  Fd take_stderr() { return std::move(stderr_); }
  // Readable once the process has ended; none when the kernel offers no
  // process descriptors (the caller then polls).
  Fd take_pidfd() { return std::move(pidfd_); }
  int pidfd_error() const { return pidfd_error_; }

  // Asks for the process's status without blocking.
  WaitResult try_wait() const;

 private:
  std::uint32_t pid_ = 0;
  Fd stdin_, stdout_, stderr_;  // parent ends, close-on-exec
  Fd pidfd_;                    // close-on-exec
  int pidfd_error_ = 0;         // errno of a failed pidfd_open
};

// The executable exec would run for `program` with the search path `path`
// (colon-separated; an empty entry is the working directory), relative paths
// judged from `cwd`. The error is an errno (ENOENT, or EACCES when only
// non-executable candidates were found).
std::expected<std::string, int> find_executable(const std::string& program, const std::string& path,
                                                const std::string& cwd);

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace child
