// Whether a project's cached seed plan can be reused for a launch or a
// refresh, or must be made again: by its age and by the folders it was made
// from. Pure: reads HOME for the local projects folder, takes no lock (its
// callers hold the seed-plan cache's).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include "agents-plugin/clones/clone/seed_plan.hpp"

namespace remote_seed {

// A cached plan lives this long.
inline constexpr std::chrono::seconds kSeedPlanMaxAge{600};

// One project's entry of the seed-plan cache.
struct CachedSeedPlan {
  std::filesystem::path root;                // the project folder the plan was made for
  std::vector<std::filesystem::path> paths;  // the sibling folders it was made from, in order
  agents::clone::SeedPlan plan;
  std::chrono::steady_clock::time_point made_at;
};

// True when there is no cached plan, when it is 600 s old or older (a
// made-at instant after `now` has no age), when it was made for another
// project folder, or when its sibling list and `siblings` differ. Paths are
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
