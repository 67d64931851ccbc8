/*
 * Two filters that keep input order: one picks the hosts seeded with a project, the other splits
 * promotion candidates into accepted and refused.
 */
#include "agents-plugin/agents/state/thread_gate/selection.hpp"

#include <algorithm>

#include "agents-plugin/clones/paths/relative_paths/relpath.hpp"

namespace thread_gate {

std::vector<std::pair<std::string, std::optional<std::string>>> project_footprint_hosts(
    const std::vector<workspace::Host>& hosts, std::string_view project_id,
    const std::function<bool(const workspace::Host&)>& accept) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  for (const auto& host : hosts) {
    const auto& seeded = host.seeded_projects;
    if (std::find(seeded.begin(), seeded.end(), project_id) == seeded.end()) continue;
    // An empty `accept` lets every seeded host through. It is asked only about hosts that list the
    // project.
    if (accept && !accept(host)) continue;
    out.emplace_back(host.id, host.remote_base_root);
  }
  return out;
}

std::vector<std::string> promotable_paths(const std::vector<std::string>& candidates, std::vector<RefusedPath>& refused) {
  std::vector<std::string> out;
  for (const auto& path : candidates) {
    // Line breaks are tested separately, before the path check, and are refused with the same
    // reason as an unsafe path.
    const bool breaks = path.find_first_of("\n\r") != std::string::npos;
    if (!breaks && agents::clone::is_promotable_relpath(path))
      out.push_back(path);
    else
      refused.push_back({path, "unsafeRelpath"});
  }
  return out;
}

}  // namespace thread_gate
