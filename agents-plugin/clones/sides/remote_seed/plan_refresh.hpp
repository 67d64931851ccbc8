// Whether a project's cached seed plan can be reused for a launch or a
// refresh, or must be made again: by its age, by the folders it was made
// from, and by whether those folders changed since it read them. Reads HOME
// for the local projects folder and the state of the folders; takes no lock,
// and its callers hold none of the seed-plan cache's while it looks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "agents-plugin/clones/seeding/clone_seed_plan/seed_plan.hpp"

namespace remote_seed {

// A cached plan lives this long.
inline constexpr std::chrono::seconds kSeedPlanMaxAge{600};

// A folder or file as a plan read it (not followed when a link): a folder
// by its entries' names, a file by its bytes, each with its status change
// time, which any entry made, removed or renamed in a folder, and any
// write, moves.
struct PathStamp {
  std::filesystem::path path;
  bool folder = false;
  bool present = false;
  std::int64_t changed_ns = 0;
  // The change time lies before the clock tick of the reading: a later
  // change moves it. Otherwise only the digest tells.
  bool settled = false;
  std::size_t digest = 0;  // of the folder's sorted entry names, or of the file's bytes
  bool operator==(const PathStamp&) const = default;
};

// At most this many folders and files are stamped for one plan: a check
// looks at each of them again (after a branch switch, reading every folder),
// and a tree of tens of thousands of folders would make every check a walk.
inline constexpr std::size_t kMaxPlanStamps = 4096;

// What a plan's listings depended on: each folder of the trees it listed
// (but .git, generated folders, scratch folders and nested repositories,
// whose files never reach a plan), their .gitignore files and each tree's
// .git/info/exclude. Trees with more than kMaxPlanStamps of them are not
// stamped at all (`unbounded`): the plan's age alone tells when it is made
// again.
struct PlanInputs {
  std::vector<PathStamp> stamps;
  bool unbounded = false;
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

// True when a folder of `inputs` gained, lost or renamed an entry, or a file
// of it was made, removed or holds other bytes, since it was stamped. A file
// saved by renaming a new copy over it changes nothing; unbounded inputs
// never change. Reads at most kMaxPlanStamps files and folders.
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
