// One pass of the idle-agent reaper: the engine children of agents whose
// session has been idle past a threshold (VANTORY_REAP_IDLE_SECS, one day by
// default) are released; the agent records stay and relaunch on next use.
// Every reaped agent is announced as "agent:reaped", every decision logged.
//
// The pass blocks (tmux, the engines' activity, a release waits up to 15 s)
// and runs on the calling background thread. The workspace mutex, the
// focused-agent mutex and the engine-client look-ups are each held briefly,
// never together; the agent's spawn guard is taken without waiting and held
// from the re-read through the release, so two passes, or a pass and a
// spawn, never work on one agent at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"

namespace agents_plugin {
class AppState;
}

namespace idle_reap {

inline constexpr std::int64_t kDefaultIdleSecs = 86400;

// VANTORY_REAP: off for exactly "0" or "false" in any case (not trimmed).
bool reap_enabled(const std::optional<std::string>& value);

// VANTORY_REAP_IDLE_SECS as read raw (none: unset); `utf8` false when the
// bytes are not valid UTF-8. The threshold, and whether it fell back with a
// warning (a value that does not parse, is empty or is below 1; an invalid
// text falls back silently).
struct IdleThreshold {
  std::int64_t secs = kDefaultIdleSecs;
  bool warn = false;
};
IdleThreshold reap_idle_secs(const std::optional<std::string>& raw, bool utf8 = true);

// One agent of the user's workspace as the pass sees it.
struct ReapEntry {
  std::optional<std::int64_t> last_active_at;
  std::string agent_id;
  bool remote = false;  // the agent has a host id
};

// An agent's state at `now` from its entry and its engine's activity.
struct AgentStateRow {
  std::string agent_id;
  std::int64_t last_activity = 0;  // Unix seconds
  std::string state;               // "busy", "attention" or empty
  bool live = false;
  bool remote = false;
  bool shell = false;
  bool on_screen = false;
};
AgentStateRow build_state_row(const ReapEntry& entry, const std::optional<corrald_client::ActivityFacts>& activity,
                              const std::optional<std::string>& focused, std::int64_t now);

// Idle when more than `idle_secs` passed since its last activity.
bool row_idle(const AgentStateRow& row, std::int64_t now, std::int64_t idle_secs);

// What the pass reaches outside itself; the defaults are the application's.
struct ReapSeams {
  // The local tmux server's listing: an error when tmux cannot be run at all.
  std::function<std::expected<void, std::string>()> list_tmux;
  // The agent's activity from its host's existing engine client; none
  // without a client.
  std::function<std::optional<corrald_client::ActivityFacts>(agents_plugin::AppState&, std::string_view agent)>
      activity;
  // The release of the agent's child through its host's client (none
  // without one).
  std::function<std::optional<corrald_client::ReleaseOutcome>(agents_plugin::AppState&, std::string_view agent)>
      release;
  // Wall-clock Unix seconds.
  std::function<std::int64_t()> now;
};
ReapSeams app_reap_seams();

// The counters of one pass.
struct ReapTally {
  std::uint64_t agents = 0, candidates = 0, reaped = 0, escalated = 0, skipped = 0;
  bool operator==(const ReapTally&) const = default;
};

// One pass. Disabled by VANTORY_REAP, or tmux not runnable: a line and
// nothing else. Returns the counters (all zero when it ended early).
ReapTally reap_idle_agents(agents_plugin::AppState& state, const ReapSeams& seams);
ReapTally reap_idle_agents(agents_plugin::AppState& state);

}  // namespace idle_reap
