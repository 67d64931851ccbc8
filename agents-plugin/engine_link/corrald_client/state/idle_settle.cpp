/*
 * Narrows recorded agent statuses to those busy long enough to settle, through exclusion checks
 * and then an age check, and sorts what is left.
 */
#include "agents-plugin/engine_link/corrald_client/state/idle_settle.hpp"

#include <algorithm>

namespace corrald_client {

std::vector<std::string> idle_settle_candidates(const IdMap<std::string_view>& statuses, const IdSet& leave_alone,
                                                const std::function<bool(std::string_view)>& workflow_running,
                                                const IdSet& leave_alone_too, const IdMap<Instant>& recorded_at,
                                                Instant now, Clock::duration settle_after) {
  std::vector<std::string> out;
  for (const auto& [agent, status] : statuses) {
    if (status != "busy" || leave_alone.contains(agent)) continue;
    // Calling an empty std::function throws, so without a predicate no agent counts as running a
    // workflow.
    if (workflow_running && workflow_running(agent)) continue;
    if (leave_alone_too.contains(agent)) continue;
    const auto at = recorded_at.find(agent);
    // An age equal to settle_after passes; a time after now gives a negative age and is skipped.
    if (at == recorded_at.end() || now - at->second < settle_after) continue;
    out.push_back(agent);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corrald_client
