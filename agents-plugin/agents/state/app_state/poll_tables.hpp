// What the state poll and the marker bridge keep between passes: each remote
// host's last-known sessions, its back-off, when its degraded master was last
// reaped, what the bridge saw of every remote agent, and when the page last
// polled. Kept in the plug-in's state for the whole run, never persisted.
//
// Lock order: cache_mutex before health_mutex, reaps_mutex last (after both,
// or alone); tarnhook_mutex and ui_poll_mutex are leaves. The bridge takes
// health_mutex alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/hosts_and_terminals/tmux/session_state.hpp"
#include "agents-plugin/hosts_and_terminals/transport/master.hpp"

namespace state_poll {

using Clock = std::chrono::steady_clock;

// A remote host that failed or answered empty: not polled before `until`.
struct PollHealth {
  Clock::time_point until{};
  std::uint32_t failures = 0;     // consecutive failed polls
  std::uint32_t empty_polls = 0;  // consecutive answers without a session
};

// An agent's state as one poll shows it.
enum class AgentPollState : std::uint8_t { busy, attention, done, other, absent };

struct TarnhookState {
  std::optional<Clock::time_point> last_tick;              // poll instant of the newest applied tick
  std::map<std::string, AgentPollState, std::less<>> agent_states;  // agent id -> previous tick's state
  std::map<std::string, Clock::time_point, std::less<>> failing_since;  // host id -> first failing tick
};

struct PollTables {
  std::mutex cache_mutex;  // guards poll_cache
  std::map<std::string, std::vector<tmux::SessionState>, std::less<>> poll_cache;  // host id -> last answer
  std::mutex health_mutex;  // guards poll_health
  std::map<std::string, PollHealth, std::less<>> poll_health;
  std::mutex reaps_mutex;  // guards master_reaps and masters_kept
  std::map<std::string, Clock::time_point, std::less<>> master_reaps;  // host id -> last degraded reap
  // host id -> the other instances ("peers=<n>", "reason=<code>") its
  // degraded master was last kept up for: no reap is started nor logged
  // again until they change.
  std::map<std::string, std::string, std::less<>> masters_kept;

  std::mutex tarnhook_mutex;  // a leaf; guards tarnhook_state
  TarnhookState tarnhook_state;

  // Set by every state_poll command of the page; the bridge thread stays
  // quiet while it is recent.
  std::mutex ui_poll_mutex;  // a leaf; guards last_ui_poll
  std::optional<Clock::time_point> last_ui_poll;
};

// The masters' hook into the back-off: a new master drops a host's record
// unless it counts failures.
class HealthBackoff final : public transport::PollBackoff {
 public:
  explicit HealthBackoff(PollTables& tables) : tables_(&tables) {}
  void forget_if_clean(std::string_view host_id) override {
    std::lock_guard lock(tables_->health_mutex);
    if (auto it = tables_->poll_health.find(host_id); it != tables_->poll_health.end() && it->second.failures == 0)
      tables_->poll_health.erase(it);
  }

 private:
  PollTables* tables_;  // not owned; lives beside the masters in the plug-in's state
};

// Records the page's poll at `now`.
inline void note_ui_poll(PollTables& tables, Clock::time_point now = Clock::now()) {
  std::lock_guard lock(tables.ui_poll_mutex);
  tables.last_ui_poll = now;
}

}  // namespace state_poll
