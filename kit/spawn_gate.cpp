#include "kit/spawn_gate.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "kit/utf8.hpp"
#include "names/names.hpp"

extern char** environ;

namespace spawn_gate {

// ---- log lines -------------------------------------------------------------

namespace {

struct GateLogState {
  std::mutex mutex;  // guards sink
  std::shared_ptr<LogSink> sink;
};

GateLogState& gate_log_state() {
  // Never destroyed: threads may still log while the program exits.
  static auto& state = *new GateLogState;
  return state;
}

}  // namespace

LogSink install_log_sink(LogSink sink) {
  GateLogState& state = gate_log_state();
  std::shared_ptr<LogSink> next = sink ? std::make_shared<LogSink>(std::move(sink)) : nullptr;
  std::lock_guard lock(state.mutex);
  std::shared_ptr<LogSink> previous = std::exchange(state.sink, std::move(next));
  return previous ? *previous : LogSink{};
}

void log_line(std::string_view line) {
  std::shared_ptr<LogSink> sink;
  {
    GateLogState& state = gate_log_state();
    std::lock_guard lock(state.mutex);
    sink = state.sink;
  }
  if (sink) {
    (*sink)(line);
    return;
  }
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// ---- the gate --------------------------------------------------------------

bool Gate::closed() const {
  if (session_ending.load(std::memory_order_acquire)) return true;
  bool (*p)() = probe.load(std::memory_order_acquire);
  return p != nullptr && p();
}

std::optional<std::string> display_name(std::string_view program) {
  // The last component that is neither empty nor "." (trailing slashes and
  // "." components do not count); ".." has no name.
  std::string_view last;
  std::size_t pos = 0;
  while (pos <= program.size()) {
    std::size_t slash = program.find('/', pos);
    if (slash == std::string_view::npos) slash = program.size();
    std::string_view part = program.substr(pos, slash - pos);
    if (!part.empty() && part != ".") last = part;
    pos = slash + 1;
  }
  if (last.empty() || last == "..") return std::nullopt;
  return kit::lossy_utf8(last);
}

Command command(std::string_view program) {
  const bool ending = GATE.session_ending.load(std::memory_order_acquire);
  bool shutting_down = false;
  if (!ending) {
    bool (*p)() = GATE.probe.load(std::memory_order_acquire);
    shutting_down = p != nullptr && p();
  }
  if (!ending && !shutting_down) {
    GATE.allowed.fetch_add(1, std::memory_order_relaxed);
    return Command(std::string(program));
  }
  const std::uint64_t count = GATE.refused.fetch_add(1, std::memory_order_relaxed) + 1;
  std::string name = display_name(program).value_or(kit::lossy_utf8(program));
  if (count == 1 || count % 20 == 0) {
    log_line(fmt::format("[vantory] INFO spawn_gate.refused program={} reason={} refused={}", name,
                         ending ? "sessionEnding" : "osShuttingDown", count));
  }
  std::string refused(kRefusedName);
  refused.push_back('\0');
  refused += name;
  return Command(std::move(refused));
}

// ---- commands --------------------------------------------------------------

Command& Command::arg(std::string_view value) {
  args_.emplace_back(value);
  return *this;
}

Command& Command::args(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) args_.emplace_back(v);
  return *this;
}

Command& Command::args(const std::vector<std::string>& values) {
  args_.insert(args_.end(), values.begin(), values.end());
  return *this;
}

Command& Command::env(std::string_view key, std::string_view value) {
  env_.emplace_back(std::string(key), std::string(value));
  return *this;
}

Command& Command::env_remove(std::string_view key) {
  env_.emplace_back(std::string(key), std::nullopt);
  return *this;
}

Command& Command::env_clear() {
  env_clear_ = true;
  env_.clear();
  return *this;
}

Command& Command::current_dir(std::string_view dir) {
  dir_ = std::string(dir);
  return *this;
}

Command& Command::stdin_to(Stdio how) {
  stdin_ = how;
  return *this;
}

Command& Command::stdout_to(Stdio how) {
  stdout_ = how;
  return *this;
}

Command& Command::stderr_to(Stdio how) {
  stderr_ = how;
  return *this;
}

Command& Command::grouping(Grouping how) {
  grouping_ = how;
  return *this;
}

Command& Command::terminal(std::string_view device_path) {
  terminal_ = std::string(device_path);
  return *this;
}

// ---- exit status -----------------------------------------------------------

bool ExitStatus::success() const { return WIFEXITED(raw) && WEXITSTATUS(raw) == 0; }

std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw)) return WTERMSIG(raw);
  return std::nullopt;
}

std::string ExitStatus::describe() const {
  if (WIFEXITED(raw)) return fmt::format("exit status: {}", WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    const int sig = WTERMSIG(raw);
    const char* abbrev = ::sigabbrev_np(sig);
    std::string text = abbrev != nullptr ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
    if (WCOREDUMP(raw)) text += " (core dumped)";
    return text;
  }
  return fmt::format("unrecognised wait status: {} {:#x}", raw, raw);
}

// ---- starting and reaping --------------------------------------------------

namespace {

bool gate_has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Closes the descriptors it holds unless released.
struct GatePipeEnds {
  int fds[6] = {-1, -1, -1, -1, -1, -1};  // stdin r/w, stdout r/w, stderr r/w
  GatePipeEnds() = default;
  GatePipeEnds(const GatePipeEnds&) = delete;
  GatePipeEnds& operator=(const GatePipeEnds&) = delete;
  ~GatePipeEnds() {
    for (int& fd : fds) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }
};

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct GateSpawnObjects {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool have_attr = false;
  bool have_actions = false;
  GateSpawnObjects() = default;
  GateSpawnObjects(const GateSpawnObjects&) = delete;
  GateSpawnObjects& operator=(const GateSpawnObjects&) = delete;
  ~GateSpawnObjects() {
    if (have_actions) ::posix_spawn_file_actions_destroy(&actions);
    if (have_attr) ::posix_spawnattr_destroy(&attr);
  }
};

// The child's environment entries after the command's changes, read from the
// process environment (the caller holds the environment lock).
std::vector<std::string> gate_child_environment(const Command& command) {
  std::vector<std::string> entries;
  if (!command.env_cleared()) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  }
  for (const auto& [key, value] : command.env_changes()) {
    std::erase_if(entries, [&key](const std::string& entry) {
      return entry.size() > key.size() && entry[key.size()] == '=' && entry.compare(0, key.size(), key) == 0;
    });
    if (value) entries.push_back(key + '=' + *value);
  }
  return entries;
}

}  // namespace

kit::IoResult<Spawned> start(const Command& command) {
  // A NUL would cut the text at c_str(): refuse instead of starting something else.
  bool nul = gate_has_nul(command.program());
  for (const std::string& a : command.arguments()) nul = nul || gate_has_nul(a);
  for (const auto& [key, value] : command.env_changes()) {
    nul = nul || gate_has_nul(key) || (value && gate_has_nul(*value));
  }
  if (command.dir()) nul = nul || gate_has_nul(*command.dir());
  if (command.terminal_path()) nul = nul || gate_has_nul(*command.terminal_path());
  if (nul) return std::unexpected(kit::IoError{kit::IoKind::InvalidInput, 0, "nul byte found in provided data"});

  GatePipeEnds pipes;
  const bool terminal = command.terminal_path().has_value();
  const Stdio how[3] = {terminal ? Stdio::Inherit : command.stdin_how(), terminal ? Stdio::Inherit : command.stdout_how(),
                        terminal ? Stdio::Inherit : command.stderr_how()};
  for (int i = 0; i < 3; ++i) {
    if (how[i] != Stdio::Pipe) continue;
    if (::pipe2(&pipes.fds[2 * i], O_CLOEXEC) != 0) return std::unexpected(kit::last_error());
  }

  GateSpawnObjects objects;
  int rc = ::posix_spawnattr_init(&objects.attr);
  if (rc != 0) return std::unexpected(kit::from_errno(rc));
  objects.have_attr = true;
  rc = ::posix_spawn_file_actions_init(&objects.actions);
  if (rc != 0) return std::unexpected(kit::from_errno(rc));
  objects.have_actions = true;

  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.grouping_how() == Grouping::NewGroup) flags |= POSIX_SPAWN_SETPGROUP;
  // setsid makes the child the leader of a new group too; setpgid would then fail.
  if (command.grouping_how() == Grouping::NewSession) flags |= POSIX_SPAWN_SETSID;
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t mask;
  sigemptyset(&mask);
  if ((rc = ::posix_spawnattr_setflags(&objects.attr, flags)) != 0 ||
      (rc = ::posix_spawnattr_setsigdefault(&objects.attr, &defaults)) != 0 ||
      (rc = ::posix_spawnattr_setsigmask(&objects.attr, &mask)) != 0 ||
      (rc = ::posix_spawnattr_setpgroup(&objects.attr, 0)) != 0) {
    return std::unexpected(kit::from_errno(rc));
  }

  static constexpr int kOpenFlags[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int i = 0; i < 3 && rc == 0; ++i) {
    if (how[i] == Stdio::Null) {
      rc = ::posix_spawn_file_actions_addopen(&objects.actions, i, "/dev/null", kOpenFlags[i], 0);
    } else if (how[i] == Stdio::Pipe) {
      // stdin takes the read end (index 0), the outputs the write end (index 1).
      const int child_end = pipes.fds[2 * i + (i == 0 ? 0 : 1)];
      rc = ::posix_spawn_file_actions_adddup2(&objects.actions, child_end, i);
    }
  }
  if (terminal) {
    // posix_spawn applies setsid before the file actions, so the open of a
    // terminal by a session leader without one makes it the controlling one.
    rc = ::posix_spawn_file_actions_addopen(&objects.actions, 0, command.terminal_path()->c_str(), O_RDWR, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&objects.actions, 0, 1);
    if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&objects.actions, 0, 2);
  }
  if (rc == 0 && command.dir()) rc = ::posix_spawn_file_actions_addchdir_np(&objects.actions, command.dir()->c_str());
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&objects.actions, 3);
  if (rc != 0) return std::unexpected(kit::from_errno(rc));

  std::vector<char*> argv;
  argv.reserve(command.arguments().size() + 2);
  std::string program = command.program();
  std::vector<std::string> arguments = command.arguments();
  argv.push_back(program.data());
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  const bool search = program.find('/') == std::string::npos;
  pid_t pid = -1;
  {
    // Every environment read and write, and the implicit read of a start,
    // share this lock; PATH for a bare name is read under it too.
    std::lock_guard env_lock(vantory_names::env::environment_lock());
    std::vector<std::string> entries;
    std::vector<char*> envp;
    char** env = environ;
    if (command.env_cleared() || !command.env_changes().empty()) {
      entries = gate_child_environment(command);
      envp.reserve(entries.size() + 1);
      for (std::string& e : entries) envp.push_back(e.data());
      envp.push_back(nullptr);
      env = envp.data();
    }
    rc = search ? ::posix_spawnp(&pid, program.c_str(), &objects.actions, &objects.attr, argv.data(), env)
                : ::posix_spawn(&pid, program.c_str(), &objects.actions, &objects.attr, argv.data(), env);
  }
  if (rc != 0) return std::unexpected(kit::from_errno(rc));

  Spawned spawned;
  spawned.pid = pid;
  // The parent keeps the write end of stdin and the read ends of the outputs.
  spawned.stdin_fd = std::exchange(pipes.fds[1], -1);
  spawned.stdout_fd = std::exchange(pipes.fds[2], -1);
  spawned.stderr_fd = std::exchange(pipes.fds[4], -1);
  return spawned;
}

kit::IoResult<ExitStatus> reap(pid_t pid) {
  if (pid <= 0) return std::unexpected(kit::IoError{kit::IoKind::InvalidInput, 0, "reap: no child"});
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return ExitStatus{status};
    if (r < 0 && errno == EINTR) continue;
    return std::unexpected(kit::last_error());
  }
}

}  // namespace spawn_gate
