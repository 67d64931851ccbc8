// Baseline promotion: the top-level configuration files a project hands every
// clone (chosen by its baseline globs) that an agent added or changed, copied
// back into the project. Files the agent deleted stay in the project.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/thread_gate/records.hpp"
#include "agents-plugin/clones/sides/baseline/baseline.hpp"

namespace promotion {

// The top-level regular files of the project and then of the clone whose
// valid UTF-8 names match a glob (by its last part), in byte order.
std::set<std::string> baseline_candidates(std::string_view project_folder, std::string_view clone_folder,
                                          const std::vector<std::string>& globs);

// One result per promoted candidate, in byte order of name: a file the
// agent changed against `baseline` (the clone's fingerprints from when it was
// made) or added, compared byte for byte whether it is text or not, or
// refused as a link out of the clone. A file the project changed too since
// (its copy is not the baseline's, or the baseline has none) fails with
// "collision" and neither copy is written over the other; a file either side
// holds but that could not be read fails with "ioError" (it is never taken
// as absent). Never fails as a whole; blocks on file-system calls.
std::vector<thread_gate::PromoteFileResult> promote_baseline_to_project(std::string_view project_folder,
                                                                        std::string_view clone_folder,
                                                                        const std::vector<std::string>& globs,
                                                                        const agents::clone::Fingerprints& baseline);

}  // namespace promotion
