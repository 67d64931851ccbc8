#include "engine/child/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include <fmt/format.h>

#include "engine/proctree/spawn_guard.hpp"

namespace child {

namespace {

// A write to a child that has gone must fail with EPIPE, not end the engine.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// A pipe end moved above the standard streams, so that the dup2 onto 0, 1 and
// 2 in the child can never overwrite another end.
int above_std(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int err = errno;
  ::close(fd);
  errno = err;
  return moved;
}

struct Pipe {
  Fd read, write;
};

constexpr int kStdoutPipeBytes = 1 << 20;

std::expected<Pipe, int> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd r(above_std(fds[0]));
  Fd w(above_std(fds[1]));
  if (!r || !w) return std::unexpected(errno == 0 ? EMFILE : errno);
  return Pipe{std::move(r), std::move(w)};
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

bool exists_as_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// RAII for the posix_spawn attribute objects.
struct SpawnAttrs {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnAttrs() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnAttrs() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnAttrs(const SpawnAttrs&) = delete;
  SpawnAttrs& operator=(const SpawnAttrs&) = delete;
};

}  // namespace

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string os_error_text(int err) { return fmt::format("{} (os error {})", ::strerror(err), err); }

std::expected<std::string, int> find_executable(const std::string& program, const std::string& path,
                                                const std::string& cwd) {
  if (program.find('/') != std::string::npos) return program;
  if (program.empty()) return std::unexpected(ENOENT);
  bool denied = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path.find(':', start);
    const std::string entry = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::string candidate = entry.empty() ? program : entry + "/" + program;
    // exec resolves a relative candidate in the child, after its chdir.
    const std::string judged = candidate.front() == '/' ? candidate : cwd + "/" + candidate;
    if (is_executable_file(judged)) return candidate;
    if (exists_as_file(judged)) denied = true;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::unexpected(denied ? EACCES : ENOENT);
}

std::expected<Process, std::string> Process::start(const Command& command) {
  ignore_sigpipe_once();
  if (command.argv.empty()) return std::unexpected(std::string("empty argv"));
  for (const std::string& a : command.argv) {
    if (a.find('\0') != std::string::npos) return std::unexpected(std::string("nul byte found in provided data"));
  }
  if (command.cwd.find('\0') != std::string::npos) {
    return std::unexpected(std::string("nul byte found in provided data"));
  }
  std::string path_var = "/bin:/usr/bin";  // exec's default search path
  for (const std::string& e : command.env) {
    if (e.find('\0') != std::string::npos) return std::unexpected(std::string("nul byte found in provided data"));
    if (e.starts_with("PATH=")) path_var = e.substr(5);
  }

  auto exe = find_executable(command.argv[0], path_var, command.cwd);
  if (!exe) return std::unexpected(os_error_text(exe.error()));

  auto in = make_pipe();
  if (!in) return std::unexpected(os_error_text(in.error()));
  auto out = make_pipe();
  if (!out) return std::unexpected(os_error_text(out.error()));
  // A provider writes its records in bursts: a larger pipe lets it go on
  // writing while the pump parses, with fewer wake-ups on both sides. The
  // system may refuse the size; the default pipe then serves.
  (void)::fcntl(out->read.get(), F_SETPIPE_SZ, kStdoutPipeBytes);
  auto err = make_pipe();
  if (!err) return std::unexpected(os_error_text(err.error()));

  std::vector<char*> argv;
  argv.reserve(command.argv.size() + 1);
  for (const std::string& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(command.env.size() + 1);
  for (const std::string& e : command.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  SpawnAttrs s;
  posix_spawn_file_actions_adddup2(&s.actions, in->read.get(), 0);
  posix_spawn_file_actions_adddup2(&s.actions, out->write.get(), 1);
  posix_spawn_file_actions_adddup2(&s.actions, err->write.get(), 2);
  // Nothing else of the engine reaches the child: Asio's sockets are not
  // close-on-exec, and a child holding the listening socket would keep the
  // port from the next engine after a crash.
  posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  posix_spawn_file_actions_addchdir_np(&s.actions, command.cwd.c_str());

  // Own process group; signals the engine ignores or blocks are back to their
  // defaults in the child (an inherited SIG_IGN for SIGPIPE would survive exec).
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN,
                  SIGTTOU, SIGXFSZ}) {
    sigaddset(&defaults, sig);
  }
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawnattr_setsigmask(&s.attr, &no_mask);
  posix_spawnattr_setpgroup(&s.attr, 0);
  posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  int rc = 0;
  {
    auto guard = spawn_guard::hold();
    rc = ::posix_spawn(&pid, exe->c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  }
  if (rc != 0) return std::unexpected(os_error_text(rc));

  Process p;
  p.pid_ = static_cast<std::uint32_t>(pid);
  p.stdin_ = std::move(in->write);
  p.stdout_ = std::move(out->read);
  p.stderr_ = std::move(err->read);
  // The child ends close here; the child holds its own copies.
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) {
    p.pidfd_ = Fd(static_cast<int>(pidfd));  // the kernel makes it close-on-exec
  } else {
    p.pidfd_error_ = errno;
  }
  return p;
}

WaitResult Process::try_wait() const {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(static_cast<pid_t>(pid_), &status, WNOHANG);
    if (r == static_cast<pid_t>(pid_)) return Ended{status};
    if (r == 0) return StillRunning{};
    if (errno == EINTR) continue;
    return WaitFailed{errno};
  }
}

}  // namespace child
