// What the identity backfill reads of each project folder: its root commits
// and its status, one project at a time. Starts git: keep it out of every
// store lock.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "agents-plugin/workspace_store/project_identity/identity.hpp"

namespace project_identity {

struct ProjectFolder {
  std::string project_id;
  std::filesystem::path folder;
};

struct BackfillCandidate {
  std::string project_id;
  std::optional<std::string> root_commit;    // as root_commit answers it
  std::optional<ProjectIdentity> identity;  // as capture_stat answers it
};

// Each project in order with its folder's root commits and identity; a
// project whose folder gave neither is passed over. `projects` must outlive
// the walk.
class IdentityBackfillCandidates {
 public:
  explicit IdentityBackfillCandidates(std::span<const ProjectFolder> projects) : rest_(projects) {}
  // The next candidate, or none at the end.
  std::optional<BackfillCandidate> next();

 private:
  std::span<const ProjectFolder> rest_;  // the projects not yet read
};

inline IdentityBackfillCandidates identity_backfill_candidates(std::span<const ProjectFolder> projects) {
  return IdentityBackfillCandidates(projects);
}

}  // namespace project_identity
