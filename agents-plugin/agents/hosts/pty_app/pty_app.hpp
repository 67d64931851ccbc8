// The terminal sessions bound to the plug-in's state: what a spawn needs of
// the application (its events, theme flag, session environment and tmux
// configuration), the agent's spawn timeline as the output pump reads it,
// the marks the terminal attach puts into that timeline, and the teardown of
// closed agents' terminal sessions.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/app_state/spawn_timelines.hpp"
#include "agents-plugin/hosts_and_terminals/pty/session.hpp"

namespace agents_plugin {
class AppState;
}

namespace pty_app {

// The host of every session of `state`: "pty:data:*" as {"chunk": text},
// "pty:exit:*" as {"code": code or null}, the theme flag read under its lock,
// gui::session_env, and tmux.conf from the state's data directory with its
// once-per-launch reload. The state is held weakly: a session that outlives
// it finds its emits failing and its pump ends. `mosh` is the watchdog's
// (none: nothing watches).
pty::SessionHost session_host(const std::shared_ptr<agents_plugin::AppState>& state, pty::MoshHooks mosh = {});

// Emits the terminal output event `event` ("pty:data:<id>") with the payload
// {"chunk": text}: the pump's every chunk and a new subscriber's replay.
std::expected<void, std::string> emit_pty_data(agents_plugin::AppState& state, std::string_view event,
                                               std::string_view text);

// The Claude theme flag (true: dark).
bool theme_dark(agents_plugin::AppState& state);

// The agent's timeline as the pump's marks: created is its start, session_up
// the instant the session was spawned, when those were noted.
pty::SpawnMarks spawn_marks(const spawn_timeline::Timeline& timeline);

// The attach's marks, each under the timeline map's lock; a missing record
// is created with every other field empty. The spawn mark, just before the
// spawn: spawn_start now, first_launch unless `launched_before`; a record it
// creates takes `remote`.
void mark_spawn_start(agents_plugin::AppState& state, std::string_view agent_id, bool remote, bool launched_before);
// The transport mark: "wsl", or "ssh"/"mosh" with `via` for a host; a record
// it creates is remote.
void mark_transport(agents_plugin::AppState& state, std::string_view agent_id, std::string_view transport,
                    std::optional<std::string> via);

// Ends the terminal sessions of closed, detached or reaped agents: their
// output subscriptions go, their registry entries go (each under the agent's
// spawn guard, so a spawn of the same agent cannot register a session while
// its old one is removed), and then, with no lock held, every session taken
// is retired in the order taken (its child is killed once; the exit waiter
// reaps it). Agents without a session are skipped. Blocking: retiring may
// wait on a kill; for a worker thread.
void drop_active_if_owned_by_agents(agents_plugin::AppState& state, const std::vector<std::string>& agent_ids);

}  // namespace pty_app
