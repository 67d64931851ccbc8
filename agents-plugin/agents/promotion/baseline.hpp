// Baseline promotion: the top-level configuration files a project hands every
// clone (chosen by its baseline globs) that an agent added or changed, copied
// back into the project. Files the agent deleted stay in the project.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/thread_gate/records.hpp"

namespace promotion {

// The top-level regular files of the project and then of the clone whose
// valid UTF-8 names match a glob (by its last part), in byte order.
std::set<std::string> baseline_candidates(std::string_view project_folder, std::string_view clone_folder,
                                          const std::vector<std::string>& globs);

// One result per promoted candidate (added or changed by the agent, or
// refused as a link out of the clone), in byte order of name. Never fails as
// a whole; blocks on file-system calls.
std::vector<thread_gate::PromoteFileResult> promote_baseline_to_project(std::string_view project_folder,
                                                                        std::string_view clone_folder,
                                                                        const std::vector<std::string>& globs);

}  // namespace promotion
