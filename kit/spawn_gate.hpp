// The spawn gate: every child program's command is created here, and every
// child is started by the one start routine below, so that no child starts
// while the user session ends or the system shuts down, and every child gets
// the same clean start (default SIGPIPE, empty signal mask, only 0-2 open).
//
// Also the kit's log line sink: the kit's lines ("[vantory] LEVEL event k=v")
// go to standard error unless a test installs a sink of its own.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/io_error.hpp"

namespace spawn_gate {

// ---- log lines -------------------------------------------------------------

// Receives one whole log line, without its line feed. Called from any thread.
using LogSink = std::function<void(std::string_view line)>;

// Installs `sink` (an empty one restores standard error) and answers the
// previous one. Safe against concurrent log_line calls.
LogSink install_log_sink(LogSink sink);

// Writes one line ("[vantory] INFO spawn_gate.refused ...") to the installed
// sink, or to standard error followed by a line feed in one write.
void log_line(std::string_view line);

// ---- the gate --------------------------------------------------------------

// The initial probe: the operating system is never shutting down.
inline bool never_shutting_down() { return false; }

// The process-wide gate record. The desktop shell sets session_ending on
// GTK's query-end (the session manager's QueryEndSession) and, once it
// reaches a system bus, installs a probe that reads logind's
// PrepareForShutdown.
struct Gate {
  // Answers whether the operating system is shutting down; must be callable
  // from any thread.
  std::atomic<bool (*)()> probe{&never_shutting_down};
  std::atomic<std::uint64_t> refused{0};  // commands refused since start
  std::atomic<std::uint64_t> allowed{0};  // commands allowed since start
  std::atomic<bool> session_ending{false};  // read with acquire ordering

  // Closed when session_ending is set or, failing that, when the probe says so.
  bool closed() const;
};

inline constinit Gate GATE;

// Prefix of the name a refused command carries: this text, one NUL byte, then
// the display name of the program asked for. The NUL makes it unstartable.
inline constexpr std::string_view kRefusedName = "spawn-refused-session-ending";

// The last component of `program` when it is an ordinary name (invalid UTF-8
// replaced), else none (empty, "/", ".", ending in "..").
std::optional<std::string> display_name(std::string_view program);

// ---- commands --------------------------------------------------------------

// What a child's standard stream is connected to.
enum class Stdio : std::uint8_t {
  Inherit,  // the application's own descriptor
  Null,     // /dev/null
  Pipe,     // a new pipe; the parent's end is handed back by start()
};

// How a child is placed among process groups and sessions.
enum class Grouping : std::uint8_t {
  Inherit,   // the application's own group
  NewGroup,  // the leader of a new process group in the application's session
  NewSession,  // the leader of a new session (and so of a new group), with no
               // controlling terminal: reading a terminal never stops it
};

// A description of one child program to start: program, arguments (argv[0]
// is the program text itself), environment changes, working directory,
// standard streams and grouping. Only spawn_gate::command creates one.
class Command {
 public:
  Command(const Command&) = default;
  Command(Command&&) = default;
  Command& operator=(const Command&) = default;
  Command& operator=(Command&&) = default;

  Command& arg(std::string_view value);
  Command& args(std::initializer_list<std::string_view> values);
  Command& args(const std::vector<std::string>& values);
  // Sets `key` to `value` in the child's environment.
  Command& env(std::string_view key, std::string_view value);
  // Removes `key` from the child's environment.
  Command& env_remove(std::string_view key);
  // Starts the child from an empty environment (later env() calls still apply).
  Command& env_clear();
  Command& current_dir(std::string_view dir);
  Command& stdin_to(Stdio how);
  Command& stdout_to(Stdio how);
  Command& stderr_to(Stdio how);
  Command& grouping(Grouping how);
  // Connects the child's standard streams to the terminal device at
  // `device_path` instead of the Stdio choices: opened read-write by path as
  // descriptor 0 and duplicated to 1 and 2. With Grouping::NewSession the
  // open makes it the child's controlling terminal.
  Command& terminal(std::string_view device_path);

  const std::string& program() const { return program_; }
  const std::vector<std::string>& arguments() const { return args_; }
  // Environment changes in call order: a value, or none for a removal.
  const std::vector<std::pair<std::string, std::optional<std::string>>>& env_changes() const { return env_; }
  bool env_cleared() const { return env_clear_; }
  const std::optional<std::string>& dir() const { return dir_; }
  Stdio stdin_how() const { return stdin_; }
  Stdio stdout_how() const { return stdout_; }
  Stdio stderr_how() const { return stderr_; }
  Grouping grouping_how() const { return grouping_; }
  const std::optional<std::string>& terminal_path() const { return terminal_; }

 private:
  explicit Command(std::string program) : program_(std::move(program)) {}
  friend Command command(std::string_view program);

  std::string program_;  // a path, or a bare name looked up on the process PATH
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
  bool env_clear_ = false;
  std::optional<std::string> dir_;
  Stdio stdin_ = Stdio::Inherit;
  Stdio stdout_ = Stdio::Inherit;
  Stdio stderr_ = Stdio::Inherit;
  Grouping grouping_ = Grouping::Inherit;
  std::optional<std::string> terminal_;  // the terminal of the three streams, if any
};

// The only source of a Command. With the gate closed, counts and (1st, then
// every 20th) logs the refusal and answers a command for the refused name,
// which fails with InvalidInput when started and creates no process. Never
// fails here.
Command command(std::string_view program);

// ---- starting and reaping --------------------------------------------------

// A started child. The parent's pipe ends (-1 where the stream was not a
// pipe) are close-on-exec, blocking, and owned by the caller from here on.
struct Spawned {
  pid_t pid = -1;
  int stdin_fd = -1;   // write end of the child's standard input
  int stdout_fd = -1;  // read end of its standard output
  int stderr_fd = -1;  // read end of its standard error
};

// How a child ended: a waitpid status.
struct ExitStatus {
  int raw = 0;

  bool success() const;
  // The exit code when it exited, else none.
  std::optional<int> code() const;
  // The terminating signal when a signal ended it, else none.
  std::optional<int> signal() const;
  // "exit status: 1", "signal: 15 (SIGTERM)", "signal: 6 (SIGABRT) (core dumped)".
  std::string describe() const;
};

// The one start routine of every child. Refuses a NUL byte in the program, an
// argument or an environment entry (InvalidInput, nothing started). Starts with
// posix_spawn under the environment lock (vantory_names::env::environment_lock,
// which also guards every PATH write; a caller holding the in-flight lock takes
// it first); a bare program name is looked up on the process PATH. In the
// child SIGPIPE is at its default action, the signal mask is empty and every
// descriptor above 2 is closed. Errors carry the system's error number and an
// empty context (ENOENT for a missing program, EACCES for one not executable).
kit::IoResult<Spawned> start(const Command& command);

// Waits for child `pid` (this process's own child, never any other) to end and
// reaps it; an interrupted wait is repeated.
kit::IoResult<ExitStatus> reap(pid_t pid);

}  // namespace spawn_gate
