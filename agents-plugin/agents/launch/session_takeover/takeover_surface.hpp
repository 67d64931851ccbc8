// Taking an agent's terminal surface over when the interface launches its GUI
// session: the agent's tmux session (this computer or its host) is ended when
// the Claude Code TUI in it is idle, and the launch is refused with
// "tuiStillRunning" while the TUI works, waits for the user or runs a
// background task. After the hand-off a terminal agent becomes a GUI agent
// (convert_to_gui_on_open).
//
// Everything here blocks for tmux (over ssh for a host) and the store; it runs
// on the launch's blocking thread under the locks the launch holds. The
// ownership registry's mutex and the store's write guard are taken briefly,
// one at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agents/launch/session_continuity/session_continuity.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/state/release_wait.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

// How the kill of a taken-over session ended. Logged as "outcome=killed",
// "outcome=alreadyGone", "reason=unreachable" and "reason=stillAlive".
enum class SessionKillOutcome : std::uint8_t { Killed, AlreadyGone, Unreachable, StillAlive };
std::string_view kill_outcome_word(SessionKillOutcome outcome);

// Ends the tmux session of an agent on the machine of `box` (on this computer
// also what ran in its panes).
class TakeoverKill {
 public:
  virtual ~TakeoverKill() = default;
  virtual SessionKillOutcome kill_taken_over_session(const transport::Transport& box, std::string_view session,
                                                     std::string_view agent_id) = 0;
};

// The application's kill: on this computer the process trees below the
// session's panes are noted, then kill-session, then those trees are ended
// (SIGTERM, 2 s, SIGKILL; "agent.tree_swept"), and has-session tells the
// outcome. A failed kill logs "takeover.kill_failed". A host's session is
// killed without a sweep.
class AppTakeoverKill final : public TakeoverKill {
 public:
  SessionKillOutcome kill_taken_over_session(const transport::Transport& box, std::string_view session,
                                             std::string_view agent_id) override;
};

// has-session for "vantory-<project id>-<agent id>" over `box`; a tmux that
// cannot be run counts as no session.
bool agent_session_exists(const transport::Transport& box, std::string_view project_id, std::string_view agent_id);

// After this instance was refused an agent (another instance owns it): the
// agent's child on this machine's engine must not keep running. Nothing when
// neither `client`'s engine nor a legacy engine runs the child; skipped
// ("gui.release_on_refusal ... outcome=skipped reason=sharedEngine") on an
// engine that claims owners itself. Otherwise the agent is unsubscribed on
// this, every legacy and every peer engine, and a child still running gets
// `interrupt` {cancelQueued: true} and the release, awaited up to `wait`
// ("gui.release_on_close agent=<id> outcome=released|timeout|not-running");
// then "gui.release_on_refusal agent=<id> outcome=<the same>". Blocks for up
// to `wait`.
void release_child_on_refusal(const corrald_client::ClientPtr& client, std::string_view agent_id,
                              std::chrono::milliseconds wait = corrald_client::kReleaseWait);

// After an owned-elsewhere refusal: stops the agent's child on this machine's
// engine (release_child_on_refusal in the application).
using RefusalRelease = std::function<void(const corrald_client::ClientPtr& client, std::string_view agent_id)>;

// The first step of a local agent's launch. No session: nothing to do. A
// surface that cannot be read or is busy: "tuiStillRunning". An idle one:
// the agent is claimed for this instance ("ownershipUnavailable", or the
// owned-elsewhere error after `release` ran with the agent's engine client
// when one is registered) and its session killed; a kill that leaves the
// session alive or cannot reach tmux gives the claim back and
// "tuiStillRunning".
std::expected<void, std::string> take_over_local_terminal(agents_plugin::AppState& state, std::string_view project_id,
                                                          std::string_view agent_id, TakeoverKill& kill,
                                                          const RefusalRelease& release);

// The take-over of a host agent, inside the launch's remote preparation and
// after the launch's own ownership claim; `host` is the transport of the
// host's connection. No session: nothing to do. A surface that cannot be read
// or is busy: "tuiStillRunning". An idle one is killed through `kill`; a kill
// that leaves it alive or cannot reach the host releases the launch's claim
// and gives "tuiStillRunning".
std::expected<void, std::string> take_over_remote_terminal(agents_plugin::AppState& state,
                                                           const transport::Transport& host,
                                                           std::string_view project_id, std::string_view agent_id,
                                                           TakeoverKill& kill);
// The same with the application's kill.
std::expected<void, std::string> take_over_remote_terminal(agents_plugin::AppState& state,
                                                           const transport::Transport& host,
                                                           std::string_view project_id, std::string_view agent_id);

// Forgets the split ratio captured for the agent's terminal window (its
// restart or teardown); nothing when it has none.
void evict_split_ratio(agents_plugin::AppState& state, std::string_view agent_id);

// Turns a terminal agent into a GUI agent after its GUI session was handed
// off: ui mode gui, the resumed session id made current (the old one kept in
// the history), the adopted model and effort. Logs "gui.converted_on_open";
// a failure is logged as "gui.convert_failed" and the launch goes on.
void convert_to_gui_on_open(agents_plugin::AppState& state, std::string_view project_id, std::string_view agent_id,
                            const std::optional<std::string>& resume_session_id,
                            const std::optional<AdoptedSettings>& adopted);

}  // namespace gui
