/*
 * Reads project folders lazily, one per call of next(), and passes over those that give neither a
 * root commit nor a status.
 */
#include "agents-plugin/workspace_store/project_identity/candidates.hpp"

namespace project_identity {

std::optional<BackfillCandidate> IdentityBackfillCandidates::next() {
  while (!rest_.empty()) {
    const ProjectFolder& project = rest_.front();
    rest_ = rest_.subspan(1);
    // Braces evaluate left to right, so the status is read after git has finished: a folder
    // swapped in while git ran shows its own inode here.
    BackfillCandidate found{project.project_id, root_commit(project.folder), capture_stat(project.folder)};
    if (found.root_commit || found.identity) return found;
  }
  return std::nullopt;
}

}  // namespace project_identity
