/*
 * Picks out the hosts that list a project as seeded and tells, for each, whether its copy of the
 * project's folder is free of the given paths. It works from its arguments alone and changes
 * nothing.
 */
#include "agents-plugin/workspace_store/project_merge/hosts.hpp"

#include <algorithm>

#include "kit/path_within.hpp"

namespace project_merge {

std::vector<std::pair<std::string, bool>> merge_touched_hosts(const std::vector<workspace::Host>& hosts,
                                                              std::string_view project_id,
                                                              const std::vector<std::string>& paths,
                                                              std::string_view folder) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& host : hosts) {
    const auto& seeded = host.seeded_projects;
    if (std::find(seeded.begin(), seeded.end(), project_id) == seeded.end()) continue;
    if (!host.remote_base_root) {
      out.emplace_back(host.id, false);
      continue;
    }
    const std::string dir_text = *host.remote_base_root + "/clones/" + std::string(folder);
    // An empty `paths` gives true, so a host with a root is flagged when no clone is moved at all.
    const bool none = std::none_of(paths.begin(), paths.end(),
                                   [&](const std::string& p) { return kit::lies_within(p, dir_text); });
    out.emplace_back(host.id, none);
  }
  return out;
}

}  // namespace project_merge
