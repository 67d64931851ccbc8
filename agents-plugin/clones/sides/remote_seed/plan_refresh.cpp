#include "agents-plugin/clones/sides/remote_seed/plan_refresh.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/clones/paths/untracked_listing/listing.hpp"
#include "kit/path_within.hpp"

namespace remote_seed {
namespace {

namespace fs = std::filesystem;

std::int64_t pr_ns(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

std::size_t pr_names_digest(std::vector<std::string> names) {
  std::ranges::sort(names);
  std::string joined;
  for (const std::string& name : names) {
    joined += name;
    joined += '\0';
  }
  return std::hash<std::string>{}(joined);
}

// The digest of a folder's entry names; none when it cannot be read whole.
std::optional<std::size_t> pr_folder_digest(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  if (ec) return std::nullopt;
  return pr_names_digest(std::move(names));
}

std::optional<std::size_t> pr_file_digest(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::hash<std::string>{}(bytes.str());
}

// The stamp of `path` as it is now, its digest left to the caller; `look` is
// the coarse clock's reading before it.
PathStamp pr_stat(const fs::path& path, bool folder, std::int64_t look) {
  PathStamp stamp{path, folder};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return stamp;
  stamp.present = true;
  stamp.changed_ns = pr_ns(st.st_ctim);
  stamp.settled = stamp.changed_ns < look;
  return stamp;
}

std::int64_t pr_coarse_now() {
  // The coarse clock never runs ahead of the times files are given: a change
  // after this reading is dated at or after it.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return pr_ns(now);
}

bool pr_still(const PathStamp& stamp) {
  struct stat st {};
  const bool present = ::lstat(stamp.path.c_str(), &st) == 0;
  if (present != stamp.present) return false;
  if (!present) return true;
  if (stamp.settled && pr_ns(st.st_ctim) == stamp.changed_ns) return true;
  const std::optional<std::size_t> digest = stamp.folder ? pr_folder_digest(stamp.path) : pr_file_digest(stamp.path);
  return digest && *digest == stamp.digest;
}

// Files below `rel` never reach a plan (the plan's scratch rule).
bool pr_scratch_dir(const std::string& rel) {
  std::vector<std::string> probe = {rel + "/f"};
  std::uint64_t dropped = 0;
  agents::clone::drop_scratch_paths(probe, dropped);
  return dropped > 0;
}

void pr_stamp_file(const fs::path& file, PlanInputs& into) {
  PathStamp stamp = pr_stat(file, false, pr_coarse_now());
  if (stamp.present) stamp.digest = pr_file_digest(file).value_or(0);
  into.stamps.push_back(std::move(stamp));
}

// Past the bound (`waiting` folders still to be stamped count too) the stamps
// go: the inputs count as unbounded.
bool pr_over_bound(PlanInputs& into, std::size_t waiting = 0) {
  if (into.unbounded) return true;
  if (into.stamps.size() + waiting < kMaxPlanStamps) return false;
  into.unbounded = true;
  into.stamps = {};
  return true;
}

// Stamps the folders of `tree` a listing reads, their .gitignore files and
// the tree's .git/info/exclude into `into`, until the bound is reached.
void pr_stamp_tree(const fs::path& tree, PlanInputs& into) {
  if (pr_over_bound(into)) return;
  pr_stamp_file(tree / ".git" / "info" / "exclude", into);
  std::vector<std::pair<fs::path, std::string>> pending = {{tree, std::string()}};
  while (!pending.empty()) {
    if (pr_over_bound(into)) return;
    auto [dir, rel] = std::move(pending.back());
    pending.pop_back();
    PathStamp stamp = pr_stat(dir, true, pr_coarse_now());
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      names.push_back(name);
      if (name == ".gitignore") {
        pr_stamp_file(it->path(), into);
        continue;
      }
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() != fs::file_type::directory || type_ec) continue;
      if (name == ".git" || agents::clone::is_generated_dir_name(name) || agents::clone::has_git_entry(it->path()))
        continue;
      std::string sub = rel.empty() ? name : rel + "/" + name;
      if (pr_scratch_dir(sub)) continue;
      pending.emplace_back(it->path(), std::move(sub));
      if (pr_over_bound(into, pending.size())) return;
    }
    stamp.digest = pr_names_digest(std::move(names));
    into.stamps.push_back(std::move(stamp));
  }
}

std::vector<fs::path> pr_compared(const std::vector<fs::path>& paths, const std::optional<fs::path>& base,
                                  const std::optional<fs::path>& projects) {
  std::vector<fs::path> out;
  for (const fs::path& path : paths) {
    if (base && kit::same_path_as_written(path.native(), base->native())) continue;
    if (projects && !kit::lies_within(path.native(), projects->native())) continue;
    out.push_back(path);
  }
  return out;
}

}  // namespace

agents::clone::SeedPlanOptions stamping_plan_options(PlanInputs& inputs) {
  agents::clone::SeedPlanOptions options;
  options.lister = [&inputs](const fs::path& tree) {
    pr_stamp_tree(tree, inputs);
    return agents::clone::ignored_listing(tree);
  };
  return options;
}

bool plan_inputs_changed(const PlanInputs& inputs) {
  return !inputs.unbounded && !std::ranges::all_of(inputs.stamps, pr_still);
}

bool plan_needs_refresh(const CachedSeedPlan* cached, const fs::path& project, const std::vector<fs::path>& siblings,
                        const std::optional<fs::path>& base, std::chrono::steady_clock::time_point now) {
  return plan_needs_refresh(cached, project, siblings, base, now, kSeedPlanMaxAge);
}

bool plan_needs_refresh(const CachedSeedPlan* cached, const fs::path& project, const std::vector<fs::path>& siblings,
                        const std::optional<fs::path>& base, std::chrono::steady_clock::time_point now,
                        std::chrono::seconds max_age) {
  if (cached == nullptr) return true;
  if (now >= cached->made_at && now - cached->made_at >= max_age) return true;
  if (!kit::same_path_as_written(cached->root.native(), project.native())) return true;
  std::optional<fs::path> projects;
  if (auto home = vantory_home_dir()) projects = *home / "projects";
  const std::vector<fs::path> before = pr_compared(cached->paths, base, projects);
  const std::vector<fs::path> given = pr_compared(siblings, base, projects);
  if (before.size() != given.size()) return true;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (!kit::same_path_as_written(before[i].native(), given[i].native())) return true;
  }
  return plan_inputs_changed(cached->inputs);
}

}  // namespace remote_seed
