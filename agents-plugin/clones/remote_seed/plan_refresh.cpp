/*
 * Decides whether a cached seed plan must be made again, trying the age first, then the project
 * folder, then the sibling lists. Both lists pass through the same filter before they are
 * compared, so a folder that the filter drops can come or go without costing a new plan.
 */
#include "agents-plugin/clones/remote_seed/plan_refresh.hpp"

#include <algorithm>

#include "agents-plugin/clones/remote_seed/seed.hpp"

namespace remote_seed {
namespace {

namespace fs = std::filesystem;

// The components of `path` without the empty ones a trailing separator leaves.
std::vector<fs::path> pr_components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& part : path) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

bool pr_same(const fs::path& a, const fs::path& b) { return pr_components(a) == pr_components(b); }

// Whole components are compared, so projects-old is not inside projects, while the folder itself
// counts as inside. The size test must come first, since std::equal reads as many parts as the
// folder has.
bool pr_inside(const fs::path& path, const std::vector<fs::path>& folder) {
  const std::vector<fs::path> parts = pr_components(path);
  return parts.size() >= folder.size() && std::equal(folder.begin(), folder.end(), parts.begin());
}

std::vector<fs::path> pr_compared(const std::vector<fs::path>& paths, const std::optional<fs::path>& base,
                                  const std::optional<std::vector<fs::path>>& projects) {
  std::vector<fs::path> out;
  for (const fs::path& path : paths) {
    if (base && pr_same(path, *base)) continue;
    if (projects && !pr_inside(path, *projects)) continue;
    out.push_back(path);
  }
  return out;
}

}  // namespace

bool plan_needs_refresh(const CachedSeedPlan* cached, const fs::path& project, const std::vector<fs::path>& siblings,
                        const std::optional<fs::path>& base, std::chrono::steady_clock::time_point now) {
  return plan_needs_refresh(cached, project, siblings, base, now, kSeedPlanMaxAge);
}

bool plan_needs_refresh(const CachedSeedPlan* cached, const fs::path& project, const std::vector<fs::path>& siblings,
                        const std::optional<fs::path>& base, std::chrono::steady_clock::time_point now,
                        std::chrono::seconds max_age) {
  if (cached == nullptr) return true;
  // At 599.9 s the plan passes with the default age, at 600 s it does not. The first half lets a
  // made_at later than now through to the other tests, whatever max_age is.
  if (now >= cached->made_at && now - cached->made_at >= max_age) return true;
  if (!pr_same(cached->root, project)) return true;
  std::optional<std::vector<fs::path>> projects;
  // An unusable HOME, be it unset, empty or relative, leaves projects unset, and then no sibling
  // is dropped for its place.
  if (auto home = vantory_home_dir()) projects = pr_components(*home / "projects");
  const std::vector<fs::path> before = pr_compared(cached->paths, base, projects);
  const std::vector<fs::path> given = pr_compared(siblings, base, projects);
  if (before.size() != given.size()) return true;
  // Pairs are compared by position, so the same siblings in another order need a new plan. The
  // size test above keeps given[i] in range.
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!pr_same(before[i], given[i])) return true;
  }
  return false;
}

}  // namespace remote_seed
