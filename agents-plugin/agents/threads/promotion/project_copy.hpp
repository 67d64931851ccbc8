// The copy of chosen files from a clone on this computer into its project
// folder. Both trees are hostile: directories are reached by the contained
// walk, names are read without following links, and no path, link or race
// makes it read outside the clone or write outside the project. Regular files
// and links are copied, nothing is ever deleted from the project.
#pragma once

#include <string_view>
#include <vector>
#include <string>

#include "agents-plugin/agents/state/thread_gate/records.hpp"
#include "agents-plugin/clones/sides/baseline/baseline.hpp"

namespace promotion {

using thread_gate::PromoteFileResult;

// The failure of a file whose project copy changed since the clone was made
// from it: neither side's version is written over the other.
inline constexpr std::string_view kCollision = "collision";

// One result per requested path (relative to the clone), in request order;
// never fails as a whole. Blocks on file-system calls. With the clone's
// `baseline` (the fingerprints taken when it was made), a project file that
// differs from the clone's and is not the one the clone started from (the
// baseline has another fingerprint, or none) is never written over: it fails
// with "collision".
std::vector<PromoteFileResult> promote_files_to_project(std::string_view project_folder,
                                                        std::string_view clone_folder,
                                                        const std::vector<std::string>& rels,
                                                        const agents::clone::Fingerprints* baseline = nullptr);

// The result of a path that counts as promoted, and of one that failed with `code`.
PromoteFileResult promoted(std::string rel);
PromoteFileResult refused(std::string rel, std::string code);

}  // namespace promotion
