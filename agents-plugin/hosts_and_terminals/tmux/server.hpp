// The one place the application speaks to tmux: its own server (socket name
// "vantory", never the user's default), on this computer, an SSH host or a
// WSL distribution. Each operation is one tmux invocation on the transport
// the caller passes, reduced to a small value or an error text; nothing
// retries. Sessions are addressed exactly ("=NAME"), so a name is never taken
// for the prefix of a longer one. Every call blocks its thread until tmux (or
// ssh) has finished or its budget ran out; any thread, several at once.
//
// Runners: "control" calls go through Transport::run_tmux_control (60 s);
// "plain" calls run tmux within kTmuxRunDeadline; "executor" calls go through
// the `Exec` the caller passes, so a caller that must not hang bounds them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "kit/capture.hpp"
#include "kit/dirs.hpp"

namespace tmux {

inline constexpr std::string_view kSocketName = "vantory";

// Exact targets: "=NAME" is the session of exactly that name, "=NAME:" its
// current window (and that window's active pane). A bare NAME falls back to
// a session it is the unique prefix of: "vantory-P-A" would reach the
// agent's shell session "vantory-P-A-shell" once the agent's own has ended.
std::string exact_session(std::string_view name);
std::string exact_window(std::string_view name);
inline constexpr std::chrono::milliseconds kTmuxRunDeadline{std::chrono::seconds(10)};

// Runs a prepared command and gives its exit status and both outputs, or
// the text of why it could not be run.
class Exec {
 public:
  virtual ~Exec() = default;
  virtual std::expected<subprocess::Output, std::string> output(spawn_gate::Command& command) = 0;
};

// Runs the command to its end with standard input empty and both streams
// captured (64 KiB each), within `deadline`: no tmux call may hang its
// thread for good.
class Blocking final : public Exec {
 public:
  explicit Blocking(std::chrono::milliseconds deadline = kTmuxRunDeadline) : deadline_(deadline) {}
  std::expected<subprocess::Output, std::string> output(spawn_gate::Command& command) override;

 private:
  std::chrono::milliseconds deadline_;  // the whole run's bound
};

// The outcome of a kill, a rename or a probe, told by the exit status alone
// on every transport: 0 succeeded (a probe: the session exists); 255 is what
// ssh returns when it cannot reach the host, so the session's state is
// unknown; any other status means no such session (or no longer).
enum class CallOutcome : std::uint8_t { Succeeded, NonZero, TransportFailure };
std::string_view call_outcome_name(CallOutcome outcome);

// tmux with `args` over the transport within `deadline`: its exit status, or
// the error text when it could not be run or overran.
std::expected<spawn_gate::ExitStatus, std::string> run_tmux(const transport::Transport& box,
                                                             const std::vector<std::string>& args,
                                                             std::chrono::milliseconds deadline = kTmuxRunDeadline);

// has-session -t =NAME (plain): true for exit 0, false for any other status
// (255 included). Error: "invoke tmux has-session: <cause>".
std::expected<bool, std::string> has_session(const transport::Transport& box, std::string_view name);

// has-session -t =NAME through `exec`. Error: "invoke tmux has-session (probe): <cause>".
std::expected<CallOutcome, std::string> probe_session(Exec& exec, const transport::Transport& box,
                                                      std::string_view name);

// kill-session -t =NAME (control). NonZero logs a DEBUG line (likely already
// gone), TransportFailure a WARN. Error: "invoke tmux kill-session: <cause>".
std::expected<CallOutcome, std::string> kill_session(const transport::Transport& box, std::string_view name);

// rename-session -t =OLD NEW (control), logged as kill_session is. Error:
// "invoke tmux rename-session: <cause>".
std::expected<CallOutcome, std::string> rename_session(const transport::Transport& box, std::string_view old_name,
                                                       std::string_view new_name);

// split-window -v (down) or -h (right) -t TARGET -c #{pane_current_path}
// (control); TARGET is passed as given. Errors: "invoke tmux split-window:
// <cause>", "tmux split-window -t <target> failed".
std::expected<void, std::string> split_window(const transport::Transport& box, std::string_view target, bool down);

// The visible screen of the active pane of the session's current window
// (capture-pane -p -t =NAME:, plain), as UTF-8 with invalid sequences
// replaced, untrimmed. Errors: "invoke tmux capture-pane: <cause>",
// "capture-pane(<name>) returned non-zero — session gone?".
std::expected<std::string, std::string> capture_active_pane(const transport::Transport& box, std::string_view name);

// What a new session is made of: the configuration file, its name, working
// directory, size, and the program (a shell) started with "-c" COMMAND in its
// first pane.
struct NewSession {
  std::string conf;
  std::string name;
  std::string dir;
  std::string program;
  std::string command;
  unsigned width = 80;
  unsigned height = 24;
};
// -f CONF new-session -d -x W -y H -s NAME -c DIR -P -F #{pane_id} PROGRAM -c
// COMMAND through `exec`: the new pane's id ("%3"). Errors: "invoke tmux
// new-session -d: <cause>", "tmux new-session -d for <name> failed: <stderr
// as one redacted line>", "tmux new-session -d for <name> returned no pane id".
std::expected<std::string, std::string> new_session(Exec& exec, const transport::Transport& box,
                                                    const NewSession& session);

// A prepared argument list (carrying its own -L vantory) whose failure needs
// a readable name (control). Errors: "invoke tmux <label>: <cause>", "tmux
// <label> failed".
std::expected<void, std::string> run_labeled(const transport::Transport& box, const std::vector<std::string>& argv,
                                             std::string_view label);

// split-window FLAG -l PERCENT% -t TARGET -c DIR, without the server prefix,
// for a chained command (tmux commands joined by the argument ";").
std::vector<std::string> split_step(std::string_view flag, std::uint8_t percent, std::string_view target,
                                    std::string_view dir);
// The same list with -L vantory in front, for run_labeled.
std::vector<std::string> split_window_argv(std::string_view flag, std::uint8_t percent, std::string_view target,
                                           std::string_view dir);
// The lines of `text` (split at "\n", a trailing "\r" dropped), each trimmed,
// the empty ones dropped, in order.
std::vector<std::string> non_empty_lines(std::string_view text);

}  // namespace tmux

namespace pty {

// The built-in configuration of the dedicated server, without the personal
// keybindings block (appended on first use).
std::string_view default_tmux_conf();

// `text` with the personal keybindings block taken out of wherever it stood
// (a start marker without its end drops everything after it) and its
// built-in form appended after one empty line.
std::string personal_keybindings_block(std::string_view text);

// A launch's live reload of the configuration: started once, by the first
// ensure_tmux_conf; `repush_theme` (set at start-up, before the first call)
// puts the current theme's borders and environment back after the reload.
struct ConfReload {
  std::atomic<bool> started{false};
  std::function<void()> repush_theme;
};
// The process's own (one launch).
ConfReload& launch_conf_reload();

// <data dir>/tmux.conf, brought up to date: the data directory created
// ("create data dir"), the default written through a synced temporary file
// when no file is there ("write default tmux.conf"); an existing file is
// migrated in place of its older texts without losing the user's edits, and
// the personal keybindings block re-synced at its end (failures there are
// logged, the path still returned). The first call of a launch starts a
// thread that reloads the file into a server already running. Errors as
// "<context>: <cause>" ("resolve data dir: …").
std::expected<std::filesystem::path, std::string> ensure_tmux_conf(const kit::AppHandle& app);
std::expected<std::filesystem::path, std::string> ensure_tmux_conf(const kit::AppHandle& app, ConfReload& reload);

// When the local server runs (list-sessions exits 0): source-file CONF into
// it, logged, then `repush_theme` whatever that gave. No server: nothing, no
// log line.
void maybe_reload_running_tmux_server_once(const std::filesystem::path& conf,
                                           const std::function<void()>& repush_theme);

}  // namespace pty
