// The clone-cache eviction pass: the build caches inside the clones of
// agents idle for more than three days are removed (gc::evict_clone_caches),
// their disk-usage rows forgotten so they are measured again, and the page
// told which agents were evicted ("gc:evict-complete"). Clones themselves
// stay.
//
// The pass blocks (tmux, the engines, the deletion) on the calling
// maintenance thread. The workspace mutex is held only to copy the agents;
// an agent's clone guard is taken without waiting and held across its
// re-checks and the eviction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/history_and_disk/gc/gc.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/session_state.hpp"

namespace agents_plugin {
class AppState;
}

namespace clone_eviction {

// An agent qualifies once idle for more than this.
inline constexpr std::int64_t kIdleLimitSecs = 259200;

// One agent as the pass sees it.
struct EvictEntry {
  bool has_activity = false;
  std::int64_t last_activity = 0;  // Unix seconds, meaningful with has_activity
  std::string agent_id;
  std::optional<std::string> clone_path;
  bool in_place = false;
  bool remote = false;
  std::int64_t created_at = 0;
};

// The time an engine's activity stands for at `now`: now while a turn,
// a prompt or a shell runs; now minus the quiet time (never below 0) when
// known; now for a live child; none otherwise.
std::optional<std::int64_t> engine_time(const corrald_client::ActivityFacts& facts, std::int64_t now);

// What the pass reaches outside itself; the defaults are the application's.
struct EvictSeams {
  // The local tmux server's sessions; a listing that fails gives none.
  std::function<std::vector<tmux::SessionState>()> list_tmux;
  // The agents' activity from their hosts' existing engine clients (empty
  // facts without one).
  std::function<std::map<std::string, corrald_client::ActivityFacts>(agents_plugin::AppState&,
                                                                     const std::vector<std::string>&)>
      activity;
  std::function<std::int64_t()> now;  // wall-clock Unix seconds
  std::function<gc::Eviction(const std::string& clone)> evict;
};
EvictSeams app_evict_seams();

// One evicted agent, as the event lists it.
struct AgentEviction {
  std::string agent_id;
  std::vector<std::string> dirs;
  std::uint64_t est_bytes = 0;
  bool operator==(const AgentEviction&) const = default;
};

// One pass; the agents evicted, in the order of eviction.
std::vector<AgentEviction> gc_evict_idle_clones(agents_plugin::AppState& state, const EvictSeams& seams);
std::vector<AgentEviction> gc_evict_idle_clones(agents_plugin::AppState& state);

}  // namespace clone_eviction
