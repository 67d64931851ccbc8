// The idle-agent reaper's view of the agents: the candidates of one pass, and
// the last look it takes at an agent just before releasing its engine child.
// Both are pure: they read only their arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace idle_reap {

// One agent as a reaping pass sees it.
struct ReapCandidate {
  std::optional<std::int64_t> last_active_at;  // the agent's "lastActiveAt"
  std::string agent_id;
  std::string session;  // workspace::session_name of the project's and the agent's ids
  std::int64_t created_at = 0;
  bool remote = false;  // the agent has a host id
  bool operator==(const ReapCandidate&) const = default;
};

// The agents of `projects`, each project in order and its agents in order.
// The caller holds its workspace mutex while it pulls them; `projects` must
// outlive the walk.
class ReapCandidates {
 public:
  explicit ReapCandidates(std::span<const workspace::Project> projects) : projects_(projects) {}
  // The next candidate, or none at the end.
  std::optional<ReapCandidate> next();

 private:
  std::span<const workspace::Project> projects_;  // the project being read first
  std::size_t agent_ = 0;                         // the next agent of projects_.front()
};

inline ReapCandidates reap_candidates(std::span<const workspace::Project> projects) { return ReapCandidates(projects); }

// The agent as the reaper sees it again just before the release.
struct FreshRow {
  std::optional<std::int64_t> last_activity;  // seconds since the epoch
  std::int64_t fallback = 0;                  // the agent's creation time, used without last_activity
  std::string_view state;                     // "busy", "attention" or empty (idle)
  bool live = false;                          // its engine child is alive
  bool remote = false;
  bool background = false;  // background work of the agent runs
  bool on_screen = false;   // its terminal view is the one shown
};

// Why the agent must be spared now, or none when the reaper may release it:
// "activity-advanced-mid-pass", "session-gone-mid-pass", "remote-skipped",
// "attention-mid-pass", "busy-mid-pass", "bg-running-mid-pass" or
// "on-screen-mid-pass", the first rule that applies, in that order of checks
// (a stamp newer than the first pass's, or idle for at most `idle_limit`
// seconds, comes first).
std::optional<std::string_view> reap_recheck_reason(bool first_had_stamp, std::int64_t first_stamp, const FreshRow& row,
                                                    std::int64_t now, std::int64_t idle_limit);

}  // namespace idle_reap
