/*
 * Hands out the workspace's agents one at a time from a cursor, and judges the second look at an
 * agent by a ladder of rules in which the first match wins.
 */
#include "agents-plugin/agents/threads/idle_reap/reap.hpp"

#include <cstdint>

#include "agents-plugin/workspace_store/workspace/launch_line.hpp"

namespace idle_reap {

std::optional<ReapCandidate> ReapCandidates::next() {
  // A loop, so that several projects without agents in a row are passed over in one call.
  while (!projects_.empty()) {
    const workspace::Project& project = projects_.front();
    if (agent_ >= project.agents.size()) {
      projects_ = projects_.subspan(1);
      agent_ = 0;
      continue;
    }
    const workspace::Agent& agent = project.agents[agent_++];
    return ReapCandidate{agent.last_active_at, agent.id, workspace::session_name(project.id, agent.id), agent.created_at,
                         agent.host_id.has_value()};
  }
  return std::nullopt;
}

std::optional<std::string_view> reap_recheck_reason(bool first_had_stamp, std::int64_t first_stamp, const FreshRow& row,
                                                    std::int64_t now, std::int64_t idle_limit) {
  // Without a first stamp, any stamp now counts as news; an equal or older one goes on to the next
  // rules.
  if (row.last_activity && !(first_had_stamp && *row.last_activity <= first_stamp)) return "activity-advanced-mid-pass";
  const std::int64_t stamp = row.last_activity.value_or(row.fallback);
  // A stamp far in the past or future saturates instead of overflowing.
  std::int64_t idle = 0;
  if (__builtin_sub_overflow(now, stamp, &idle)) idle = now > stamp ? INT64_MAX : INT64_MIN;
  // The limit itself still spares: at 10000 with a stamp of 9400, idle is 600, which a limit of
  // 600 does not let through.
  if (idle <= idle_limit)
    return row.live ? "activity-advanced-mid-pass" : "session-gone-mid-pass";
  if (row.remote) return "remote-skipped";
  if (!row.live) return "session-gone-mid-pass";
  if (row.state == "attention") return "attention-mid-pass";
  if (row.state == "busy") return "busy-mid-pass";
  if (row.background) return "bg-running-mid-pass";
  if (row.on_screen) return "on-screen-mid-pass";
  return std::nullopt;
}

}  // namespace idle_reap
