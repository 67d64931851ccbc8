#include "engine/proctree/ps_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/proctree/spawn_guard.hpp"
#include "names/names.hpp"

extern char** environ;

namespace proctree {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kOutputCap = 8 * 1024 * 1024;  // a larger table is refused
constexpr std::size_t kReadChunk = 8192;

// The engine's environment with LC_ALL=C, copied under the environment lock
// so that no setenv elsewhere in the engine tears it while we read it; `path`
// gets the PATH it held.
std::vector<std::string> probe_environment(std::optional<std::string>& path) {
  std::vector<std::string> env;
  std::lock_guard lock(vantory_names::env::environment_lock());
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("LC_ALL=")) continue;
    if (text.starts_with("PATH=")) path = std::string(text.substr(5));
    env.emplace_back(text);
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

// The program to execute: as given when it names a path, else the first
// executable regular file of that name in `path` (/usr/bin:/bin without one).
std::optional<std::string> resolve_program(const std::string& program, const std::optional<std::string>& path) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  const std::string_view dirs = path ? std::string_view(*path) : std::string_view("/usr/bin:/bin");
  std::size_t at = 0;
  while (at <= dirs.size()) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string_view::npos) end = dirs.size();
    std::string dir(dirs.substr(at, end - at));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    at = end + 1;
  }
  return std::nullopt;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void release() { fd_ = -1; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct SpawnResources {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  SpawnResources() {
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attr);
  }
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;
  ~SpawnResources() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
};

// Reaps `pid` (our own child), waiting at most `limit` after a kill.
std::optional<int> reap(pid_t pid, int pidfd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return std::nullopt;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<std::int64_t>(left.count(), 10) * 1000));
    }
  }
}

void kill_run(pid_t pid, int pidfd) {
  // The run leads its own group: end whatever it started along with it.
  ::kill(-pid, SIGKILL);
  if (pidfd < 0 || ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) ::kill(pid, SIGKILL);
}

}  // namespace

void log_probe_timeout(std::string_view program, std::chrono::nanoseconds timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  enginelog::warn("probe_timeout", fmt::format("program={} timeout_ms={}", enginelog::value(program), ms));
}

std::optional<StartedProbe> start_probe(const std::string& name, const std::vector<std::string>& args) {
  std::optional<std::string> path;
  std::vector<std::string> env = probe_environment(path);
  const std::optional<std::string> program = resolve_program(name, path);
  if (!program) return std::nullopt;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end(fds[0]);
  Fd write_end(fds[1]);

  SpawnResources spawn;
  ::posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&spawn.actions, write_end.get(), 1);
  ::posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
  // Only the three standard streams reach the probe (the engine's sockets are not close-on-exec).
  ::posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&spawn.attr, &none);
  ::posix_spawnattr_setsigdefault(&spawn.attr, &defaults);
  ::posix_spawnattr_setpgroup(&spawn.attr, 0);
  ::posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = 0;
  {
    auto guard = spawn_guard::hold();
    rc = ::posix_spawn(&pid, program->c_str(), &spawn.actions, &spawn.attr, argv.data(), envp.data());
  }
  if (rc != 0) return std::nullopt;
  const int out = read_end.get();
  read_end.release();
  return StartedProbe{pid, out};
}

std::optional<std::string> run_ps(const std::vector<std::string>& args, const PsOptions& options) {
  const auto started = Clock::now();
  const std::optional<StartedProbe> probe = start_probe(options.program, args);
  if (!probe) return std::nullopt;
  const pid_t pid = probe->pid;
  Fd read_end(probe->out_fd);

  // Until it is reaped the pid stays ours, so the pidfd names this run.
  Fd pidfd(pidfd_open(pid));
  const auto deadline = started + options.timeout;

  const auto timed_out = [&] {
    log_probe_timeout(options.program, options.timeout);
    kill_run(pid, pidfd.get());
    read_end.reset();
    reap(pid, pidfd.get(), std::chrono::milliseconds(1'000));
    return std::nullopt;
  };
  // rounded up: a wait cut to whole milliseconds would end the run before
  // its deadline
  const auto left_ms = [&] { return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count(); };

  // Read to end of file (ps closes its output when it exits).
  std::string out;
  bool truncated = false;
  for (;;) {
    const auto left = left_ms();
    if (left <= 0) return timed_out();
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) {
      kill_run(pid, pidfd.get());
      reap(pid, pidfd.get(), std::chrono::milliseconds(1'000));
      return std::nullopt;
    }
    if (ready <= 0) continue;
    char buffer[kReadChunk];
    const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      kill_run(pid, pidfd.get());
      reap(pid, pidfd.get(), std::chrono::milliseconds(1'000));
      return std::nullopt;
    }
    // Past the cap the output is still read, so that ps can finish, but dropped.
    const std::size_t room = kOutputCap - out.size();
    const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
    out.append(buffer, keep);
    if (keep < static_cast<std::size_t>(n)) truncated = true;
  }
  read_end.reset();

  // Then its exit, within the same deadline.
  std::optional<int> status;
  for (;;) {
    int got_status = 0;
    const pid_t got = ::waitpid(pid, &got_status, WNOHANG);
    if (got == pid) {
      status = got_status;
      break;
    }
    if (got < 0 && errno != EINTR) return std::nullopt;  // not ours to wait for any more
    const auto left = left_ms();
    if (left <= 0) return timed_out();
    if (pidfd.get() >= 0) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<std::int64_t>(left, 10)) * 1000);
    }
  }

  if (truncated) return std::nullopt;
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return out;
}

}  // namespace proctree
