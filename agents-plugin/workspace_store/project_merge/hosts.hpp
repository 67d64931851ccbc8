// The hosts a project merge touches: those that seeded the merged project.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace project_merge {

// (host id, flag) of every host, in stored order, that lists `project_id`
// among its seeded projects. The flag is false for a host without a
// remoteBaseRoot; else true exactly when none of `paths` lies at or below
// <remoteBaseRoot>/clones/<folder>, compared component by component (empty
// and "." components skipped).
std::vector<std::pair<std::string, bool>> merge_touched_hosts(const std::vector<workspace::Host>& hosts,
                                                              std::string_view project_id,
                                                              const std::vector<std::string>& paths,
                                                              std::string_view folder);

}  // namespace project_merge
