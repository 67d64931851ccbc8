// Whether a project's cached seed plan can be reused for a launch or a
// refresh, or must be made again: by its age, by the folders it was made
// from, and by whether those folders changed since it read them. Reads HOME
// for the local projects folder and the state of the folders; takes no lock
// (its callers hold the seed-plan cache's).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "agents-plugin/clones/clone/seed_plan.hpp"

namespace remote_seed {

// A cached plan lives this long.
inline constexpr std::chrono::seconds kSeedPlanMaxAge{600};

// A folder or file as a plan read it (not followed when a link).
struct PathStamp {
  std::filesystem::path path;
  bool present = false;
  std::uint64_t inode = 0;
  std::int64_t changed_ns = 0;  // the status change time: any entry made, removed or renamed in a folder, any write
  std::uint64_t size = 0;
  bool operator==(const PathStamp&) const = default;
};

// What a plan's listings depended on: each folder of the trees it listed
// (but .git, generated folders, scratch folders and nested repositories,
// whose files never reach a plan), their .gitignore files and each tree's
// .git/info/exclude.
struct PlanInputs {
  std::vector<PathStamp> stamps;
  // Something was changed within the clock tick of its reading, or later: a
  // further change could keep its stamp.
  bool unsettled = false;
};

// One project's entry of the seed-plan cache.
struct CachedSeedPlan {
  std::filesystem::path root;                // the project folder the plan was made for
  std::vector<std::filesystem::path> paths;  // the sibling folders it was made from, in order
  agents::clone::SeedPlan plan;
  std::chrono::steady_clock::time_point made_at;
  PlanInputs inputs;  // none recorded: the folders are not looked at
};

// Plan options whose lister stamps each tree into `inputs` right before it
// lists the tree's ignored files; `inputs` must outlive the plan.
agents::clone::SeedPlanOptions stamping_plan_options(PlanInputs& inputs);

// True when a folder or file of `inputs` changed since it was stamped, or
// the stamps were unsettled.
bool plan_inputs_changed(const PlanInputs& inputs);

// True when there is no cached plan, when it is 600 s old or older (a
// made-at instant after `now` has no age), when it was made for another
// project folder, when its sibling list and `siblings` differ, or when the
// folders it read changed (a new file, a .gitignore edited). Paths are
// compared component by component; the lists are compared only on their
// entries inside the local projects folder (all of them when HOME is not
// set), `base` (a managed base folder, or the agent's own recorded clone)
// left out of both.
bool plan_needs_refresh(const CachedSeedPlan* cached, const std::filesystem::path& project,
                        const std::vector<std::filesystem::path>& siblings,
                        const std::optional<std::filesystem::path>& base, std::chrono::steady_clock::time_point now);
// The same with a cached plan living `max_age` instead of 600 s.
bool plan_needs_refresh(const CachedSeedPlan* cached, const std::filesystem::path& project,
                        const std::vector<std::filesystem::path>& siblings,
                        const std::optional<std::filesystem::path>& base, std::chrono::steady_clock::time_point now,
                        std::chrono::seconds max_age);

}  // namespace remote_seed
