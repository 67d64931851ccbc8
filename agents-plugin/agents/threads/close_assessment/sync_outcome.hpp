// The answer of a project's sync with its origin, as the page receives it,
// and the mark it clears on the project's record when the sync succeeded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/clones/bootstrap/project_sync/rescue.hpp"
#include "agents-plugin/clones/bootstrap/project_sync/sync.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace close_assessment {

struct ProjectSyncOutcome {
  bool ok = false;                       // the project is now in sync
  std::vector<std::string> colliding;    // local files that blocked the update
  bool no_origin = false;
  std::optional<std::uint64_t> diverged_commits;  // local commits origin lacks
  std::vector<std::string> diverged_tips;
  std::optional<std::string> branch;     // the branch that was synced
  std::optional<agents::clone::RescueReport> rescued;  // files moved aside to make room
  bool rescue_failed = false;

  // One compact object: "ok", "colliding" (always), "noOrigin",
  // "divergedCommits" (when known), "divergedTips" (when any), "branch" and
  // "rescued" (when present), "rescueFailed".
  void to_json(std::string& out) const;
};

// The page's record of `outcome`; a successful sync also clears the
// project's mark that its base is behind origin. The failure variants (which
// the command reports as its error) give an empty record. Never fails.
ProjectSyncOutcome apply_sync_outcome(workspace::Project& project, agents::clone::SyncOutcome outcome);

}  // namespace close_assessment
