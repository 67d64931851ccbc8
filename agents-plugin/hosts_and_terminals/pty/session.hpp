// Terminal sessions: an agent's three-pane tmux session on the application's
// own server (here, over ssh or mosh, in a WSL distribution) shown through a
// tmux client in a fresh pseudo-terminal, and raw sessions that run a
// prepared command in one (sign-ins, shells). Each session has three plain
// detached threads: the output pump, the exit waiter and the input writer;
// they share only the reference-counted flags, the input queue and (raw
// sessions) the replay, and all end by themselves.
//
// What a spawn needs of the application (its events, theme flag, session
// environment, tmux configuration and the mosh watchdog) comes in a
// SessionHost, so this room never reaches the plug-in's state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/hosts_and_terminals/pty/input_queue.hpp"
#include "agents-plugin/hosts_and_terminals/pty/mosh_marker.hpp"
#include "agents-plugin/hosts_and_terminals/pty/output_pump.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "kit/pty/pty.hpp"

namespace pty {

struct PtySession;

// The watch over a mosh attach's first seconds, shared by its pump and its
// waiter. Whoever runs the fallback first sets `fired`; later triggers do
// nothing. A session the application retires disarms its watchdog first, so
// the client's end that the retire causes is a plain exit, never a fallback.
struct MoshWatchdog {
  std::string agent_id;
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<std::atomic<bool>> fired = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> disarmed = std::make_shared<std::atomic<bool>>(false);
  // The session this watchdog watches: a fallback evicts that one only,
  // never another attach registered for the agent since.
  std::weak_ptr<const PtySession> session{};

  // The pump's tail of the escape-stripped output; its thread alone uses it.
  MarkerTail tail{};

  bool armed(std::chrono::steady_clock::time_point now) const {
    return !fired->load() && !disarmed->load() && now < deadline;
  }
  // The pump's look at one chunk: while armed, whether it completes the
  // mosh client's UDP marker. After the deadline or the firing nothing is kept.
  bool udp_giveup_seen(std::string_view text, std::chrono::steady_clock::time_point now) {
    return armed(now) && tail.feed(text);
  }
};

inline constexpr std::chrono::seconds kMoshWatchdogWindow{45};

// Where the pump and the waiter hand the watchdog what they saw. Both may be
// empty (nothing watches).
struct MoshHooks {
  // Each decoded chunk of a mosh session's output, before it is emitted.
  std::function<void(const std::shared_ptr<MoshWatchdog>&, std::string_view text)> output;
  // The fallback with its reason ("early-exit" from the waiter).
  std::function<void(const std::shared_ptr<MoshWatchdog>&, std::string_view reason)> fallback;
};

// What a spawn needs of the application. Every member may be called from
// the session's own threads for as long as the session runs.
struct SessionHost {
  // {"chunk": text} under `event`; false when the emit failed (the page is gone).
  std::function<bool(std::string_view event, std::string_view chunk)> emit_data;
  // {"code": code} under `event`, {"code": null} without a code; errors ignored.
  std::function<void(std::string_view event, std::optional<int> code)> emit_exit;
  // The Claude theme flag (true: dark); light when unset.
  std::function<bool()> theme_dark;
  // The session's environment pairs in order (agent id, project id, port base, dark).
  std::function<std::vector<std::pair<std::string, std::string>>(std::string_view, std::string_view, std::uint16_t,
                                                                 bool)>
      session_env;
  // The local tmux configuration, brought up to date.
  std::function<std::expected<std::filesystem::path, std::string>()> ensure_conf;
  MoshHooks mosh;
  std::chrono::milliseconds mosh_window = kMoshWatchdogWindow;
};

// How to treat the agent's tmux session: build it, attach to the one the
// caller knows is there, or ask tmux and build it only when missing.
enum class SessionMode : std::uint8_t { Fresh, Existing, Probe };

struct SpawnRequest {
  std::optional<SpawnMarks> timeline{};  // present only for a launch being timed
  std::string agent_id{};
  std::string project_id{};
  std::string session{};  // the tmux session name ("vantory-...")
  std::filesystem::path cwd{};
  std::vector<std::string> argv{};  // the agent's program and arguments
  std::optional<std::string> remote_conf{};  // the host's tmux.conf; required off this computer when building
  std::optional<transport::MoshServer> mosh{};  // attach over mosh (Ssh only)
  transport::Transport transport = transport::Transport::local();
  std::uint16_t port_base = 0;
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  SessionMode mode = SessionMode::Probe;
};

// One terminal session. Shared (the registry and the commands hold it);
// its threads hold only the shared members.
struct PtySession {
  std::optional<kit::pty::Killer> killer{};  // ends the child's group; safe from any thread
  std::string session{};                     // the tmux session name, or the raw session's id
  std::optional<std::string> tty{};          // the terminal's device path
  std::optional<std::uint32_t> pid{};        // the child's pid, for a mosh attach only
  std::shared_ptr<PtyInput> input{};
  std::shared_ptr<std::atomic<bool>> live{};     // while true the pump emits
  std::shared_ptr<std::atomic<bool>> running{};  // cleared by the waiter when the child ended
  // The terminal's primary side, for resizes; guarded by its mutex.
  struct Master {
    std::mutex mutex;
    kit::pty::Pair pair;
    explicit Master(kit::pty::Pair p) : pair(std::move(p)) {}
  };
  std::shared_ptr<Master> master{};
  std::shared_ptr<RawReplay> replay{};  // raw sessions only
  std::shared_ptr<MoshWatchdog> watchdog{};  // mosh attaches only

  // Disarms the mosh watchdog, stops output, drops pending input and kills
  // the child (the tmux client only, never the tmux session). The waiter
  // then releases the writer.
  void retire() const;
  // SIGCONT to a mosh client (it repaints); whether a pid was recorded.
  bool repaint_mosh() const;
  // Errors: "resize pty: <cause>".
  std::expected<void, std::string> resize(std::uint16_t rows, std::uint16_t cols) const;
};

inline constexpr std::string_view kPtyWaitThread = "vantory-pty-wait";
inline constexpr std::string_view kLoginPtyWaitThread = "vantory-login-pty-wait";

// The left pane's command: the pairs as NAME='VALUE', then the program's
// words, each shell-quoted, then the kill of the session when it ends.
std::string left_pane_command(const std::vector<std::pair<std::string, std::string>>& env,
                              const std::vector<std::string>& argv, std::string_view session);

// Builds the agent's session when needed and attaches a tmux client to it in
// a fresh terminal. Blocking (it runs tmux and ssh); for a worker thread.
// Errors are "<context>: <cause>" (see session.cpp).
std::expected<std::shared_ptr<PtySession>, std::string> spawn_session(const SessionHost& host, SpawnRequest request);

// Runs a prepared command in a fresh terminal, with a replay of its output
// for a subscriber that comes late; events "pty:data:<id>", "pty:exit:<id>".
std::expected<std::shared_ptr<PtySession>, std::string> spawn_raw_session(const SessionHost& host, std::string id,
                                                                          transport::PtyCommand command,
                                                                          std::uint16_t rows, std::uint16_t cols);

// The exit waiter's body: waits for the child, clears `running`, closes the
// input and releases a blocked writer; then, unless the mosh watchdog takes
// the end (fired, or an unsuccessful exit before its deadline, which runs the
// fallback with "early-exit"), emits the exit event.
struct WaiterSetup {
  std::string exit_event;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<PtyInput> input;
  std::shared_ptr<PtySession::Master> master;
  std::shared_ptr<MoshWatchdog> watchdog;  // mosh attaches only
  std::function<void(std::string_view event, std::optional<int> code)> emit_exit;
  std::function<void(const std::shared_ptr<MoshWatchdog>&, std::string_view reason)> fallback;
};
void wait_for_exit(const kit::pty::Child& child, const WaiterSetup& setup);

}  // namespace pty

namespace shell_dock {

// A full tmux argument list (with its own -L vantory) run through `exec` on
// the transport's tmux. Errors: "invoke tmux <label>: <cause>", "tmux <label>
// failed: <standard error as one line>".
std::expected<void, std::string> run_tmux_for_session(tmux::Exec& exec, const transport::Transport& box,
                                                      const std::vector<std::string>& args, std::string_view label);

}  // namespace shell_dock
