/*
 * Builds a plan in passes over one SeedPlan: the ignored files and origins of the trees are
 * gathered, merged so that the first tree to name a path wins, cut down to the budget, then
 * measured for the log. Listings go through sp_gitignored, which drops scratch before the merge,
 * so scratch never counts against the budget. The project's git reads run in futures beside its
 * listing and are collected before a sibling's origin is written into the project, so the plan
 * describes the state before that write. Baseline patterns matter twice: in judging whether the
 * files are mere editor settings, and in choosing what the budget may drop.
 */
#include "agents-plugin/clones/seeding/clone_seed_plan/seed_plan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <map>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_steps/beside.hpp"
#include "agents-plugin/clones/bootstrap/clone_bootstrap/bootstrap.hpp"
#include "agents-plugin/clones/paths/clone_carry/carry.hpp"
#include "agents-plugin/clones/seeding/deferred_folders/deferred.hpp"
#include "agents-plugin/clones/bootstrap/clone_bootstrap/fetch.hpp"
#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/clones/paths/relative_paths/relpath.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/path_within.hpp"
#include "kit/utf8.hpp"

namespace agents::clone {
namespace {

namespace fs = std::filesystem;

// Compared with the folders of a path, not with its last segment: "tmp/x" is scratch, a file named
// "tmp" is not.
constexpr std::array<std::string_view, 5> kSpScratchDirs = {"tmp", "log", ".tmp", "temp", "logs"};
constexpr std::array<std::string_view, 10> kSpNoiseNames = {
    ".vs", ".zed", "Pods", ".idea", ".fleet", "vendor", ".vscode", ".history", ".settings", ".terraform"};

// The non-empty '/'-segments of `path`.
std::vector<std::string_view> sp_segments(std::string_view path) {
  // The views point into the caller's text, which must outlive them. Empty segments are skipped,
  // so "/a//b/" gives "a" and "b".
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (!segment.empty()) out.push_back(segment);
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// A ".log" ending counts on the last segment only, a scratch folder name only before it.
// ".claude/worktrees" needs something below it to match, so a plain file of that name is kept.
bool sp_is_scratch(std::string_view path) {
  const std::vector<std::string_view> segments = sp_segments(path);
  if (segments.empty()) return false;
  if (segments.back().ends_with(".log")) return true;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (std::ranges::find(kSpScratchDirs, segments[i]) != kSpScratchDirs.end()) return true;
    if (segments[i] == ".claude" && segments[i + 1] == "worktrees" && i + 2 < segments.size()) return true;
  }
  return false;
}

// Editor or tool settings only: a noise component, or a log.
bool sp_is_noise(std::string_view rel) {
  const std::vector<std::string_view> segments = sp_segments(rel);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Bytes that are not UTF-8 can never make a path noise, not even with a ".log" ending; the
    // path then counts as something worth seeding.
    if (!kit::valid_utf8(segments[i])) continue;
    if (std::ranges::find(kSpNoiseNames, segments[i]) != kSpNoiseNames.end()) return true;
    if (i + 1 == segments.size() && segments[i].ends_with(".log")) return true;
  }
  return false;
}

// The gitignored files of a tree worth seeding: sorted, unique, scratch dropped.
std::vector<std::string> sp_gitignored(const fs::path& tree, const SeedPlanOptions& options, std::uint64_t& scratch) {
  if (!has_git_dir(tree) || !options.lister) return {};
  const auto listing = options.lister(tree);
  if (!listing) return {};
  std::vector<std::string> out = carry_filter(listing->paths, {});
  // std::unique removes only neighbours, so the sort must come first. Scratch is dropped after it,
  // so a path listed twice is counted once per tree.
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  drop_scratch_paths(out, scratch);
  return out;
}

std::optional<std::string> sp_origin(const fs::path& tree) { return git_stdout(tree, {"remote", "get-url", "origin"}); }

// The top-level folder of a file in a folder; none at the tree's root.
std::optional<std::string_view> sp_top_dir(std::string_view rel) {
  // "a/b/c" gives "a" and "notes.txt" gives none. The view points into `rel`, so callers copy it
  // where it has to last.
  const std::size_t slash = rel.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return rel.substr(0, slash);
}

std::string sp_shown(const fs::path& path) { return enginelog::value(kit::lossy_utf8(path.native())); }

struct SpTotals {
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

}  // namespace

void drop_scratch_paths(std::vector<std::string>& paths, std::uint64_t& dropped) {
  // The kept paths move to the front in their order and `removed` is the leftover tail; its size
  // has to be read before the erase. `dropped` is added to, not set, so one counter can run over
  // several trees.
  const auto removed = std::ranges::remove_if(paths, [](const std::string& path) { return sp_is_scratch(path); });
  dropped += static_cast<std::uint64_t>(removed.size());
  paths.erase(removed.begin(), removed.end());
}

std::uint64_t seeded_file_size(const SeededFile& file) {
  struct stat st {};
  if (::stat((file.source / file.rel).c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

bool matches_baseline_globs(std::string_view rel, std::span<const std::string> globs) {
  const std::size_t slash = rel.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  for (const std::string& glob : globs) {
    std::string_view part = glob;
    if (const std::size_t at = part.rfind('/'); at != std::string_view::npos) part.remove_prefix(at + 1);
    // A lone "*" leaves an empty prefix and so matches every name. A star elsewhere is an ordinary
    // character.
    if (part.ends_with('*')) {
      if (name.starts_with(part.substr(0, part.size() - 1))) return true;
    } else if (name == part) {
      return true;
    }
  }
  return false;
}

SeedPlan seed_plan(const fs::path& project, const std::vector<fs::path>& siblings,
                   const std::vector<std::string>& baseline_globs, bool without_deferred,
                   const SeedPlanOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  SeedPlan plan;
  // The project's git runs overlap: its origin and whether its base lies
  // behind origin are read while its ignored files are listed.
  const bool project_has_git = has_git_dir(project);
  // `behind` gets a state only under this flag, and its get() below stands under the same flag; a
  // default-made future has nothing to wait for.
  const bool husk = project_has_git && options.husk;
  std::future<std::optional<std::string>> origin_read = run_beside(sp_origin, project);
  std::future<std::optional<bool>> behind;
  if (husk) behind = run_beside(born_base_behind_origin, project);
  const std::vector<std::string> project_files = sp_gitignored(project, options, plan.scratch_dropped);
  const std::optional<std::string> project_origin = origin_read.get();

  std::vector<SeedSource> sources;
  for (const fs::path& sibling : siblings) {
    // A path without .git, such as one on another host, is left out before it can use up a place
    // in the scan limit.
    if (!has_git_dir(sibling)) continue;
    SeedSource source{sibling, {}, std::nullopt};
    if (sources.size() < options.sibling_scan_limit)
      source.files = sp_gitignored(sibling, options, plan.scratch_dropped);
    // Read for siblings past the scan limit too: with seven of them, the last is not listed but
    // can still supply the origin.
    source.origin = sp_origin(sibling);
    sources.push_back(std::move(source));
  }
  plan.git_siblings = sources.size();
  plan.siblings_scanned = std::min<std::uint64_t>(plan.git_siblings, options.sibling_scan_limit);

  plan.origin = project_origin;
  plan.project_origin = project_origin;
  // The first sibling in the caller's order that has an origin supplies it. `project_origin` stays
  // as read, which is how the adoption step below knows that the project had none of its own.
  for (const SeedSource& source : sources) {
    if (plan.origin) break;
    plan.origin = source.origin;
  }

  if (husk) {
    // The condition asks whether there is an answer, not what it is: an answer of "not behind"
    // settles husk as false. Without an answer, as for a project with no commit yet, it depends on
    // whether the origin's branch can be found in the project or a sibling.
    if (const std::optional<bool> born_behind = behind.get()) {
      plan.husk = *born_behind;
    } else {
      std::vector<FolderOrigin> folders;
      for (const SeedSource& source : sources) folders.push_back({source.path, source.origin});
      plan.husk = origin_ref_available(project, project_origin, plan.origin, folders);
    }
  }

  // Counted over all the given paths, with or without .git, unlike `git_siblings`.
  std::size_t outside = 0;
  for (const fs::path& sibling : siblings) {
    if (is_outside_projects_dir(sibling)) ++outside;
  }

  if (!without_deferred) plan.deferred = resolve_deferred_dirs(project, siblings);

  std::unordered_set<std::string> planned;
  std::size_t unsafe = 0;
  // The order of the calls decides who wins: the project goes first, so its ".env" keeps a
  // sibling's from being added. Unsafe paths are counted before the duplicate test, so the same
  // one in two trees counts twice.
  auto plan_file = [&](const std::string& rel, const fs::path& source, bool from_sibling) {
    if (!is_safe_relpath(rel)) {
      ++unsafe;
      return;
    }
    if (!planned.insert(rel).second) return;
    plan.files.push_back({rel, source, from_sibling});
  };
  for (const std::string& rel : project_files) plan_file(rel, project, false);
  for (const SeedSource& source : sources) {
    for (const std::string& rel : source.files) plan_file(rel, source.path, true);
  }
  if (unsafe > 0) {
    applog::warn("seed_plan:", "dropped " + std::to_string(unsafe) + " unsafe relpath(s) (path-traversal guard)");
  }

  // True for an empty plan as well, so a project folder without git can end up with no local
  // source. A baseline file in an editor folder, such as ".idea/.env", makes it false.
  const bool noise_only = std::ranges::all_of(plan.files, [&](const SeededFile& file) {
    return sp_is_noise(file.rel) && !matches_baseline_globs(file.rel, baseline_globs);
  });
  plan.no_local_source = plan.git_siblings == 0 && outside > 0 && noise_only;

  // Writes to the project's repository, so it must stay after origin_read.get() and behind.get():
  // the reads would otherwise overlap the change.
  if (!project_origin && plan.origin) adopt_origin_from_siblings(project, siblings);
  if (plan.no_local_source) {
    applog::warn("seed_plan:", "no local source for gitignored config (siblings=" + std::to_string(siblings.size()) +
                                   ", all remote)");
  }

  // The budget drops whole top-level folders; root files and baseline files stay.
  const std::size_t files_before = plan.files.size();
  std::map<std::string, SpTotals> folders;
  // Starts from every planned file, including those the budget may not drop.
  std::uint64_t file_count = files_before;
  std::uint64_t byte_total = 0;
  for (const SeededFile& file : plan.files) {
    const std::uint64_t size = seeded_file_size(file);
    byte_total += size;
    const auto top = sp_top_dir(file.rel);
    // Root and baseline files weigh on the totals but belong to no folder's share. With 5 MiB of
    // plain files and a 4 MiB baseline file in "a", dropping "a" frees 5 MiB.
    if (!top || matches_baseline_globs(file.rel, baseline_globs)) continue;
    SpTotals& totals = folders[std::string(*top)];
    totals.bytes += size;
    totals.files += 1;
  }
  std::vector<std::string> dropped;
  // Each round removes one folder or stops, so the loop ends. Both limits are inclusive: exactly
  // `max_files` files or `max_bytes` bytes fit.
  while (file_count > options.max_files || byte_total > options.max_bytes) {
    // Worked out anew each round. Bytes go first when both limits are exceeded; once they fit, the
    // folder with the most files is picked.
    const bool over_bytes = byte_total > options.max_bytes;
    // std::tie keeps references, so the parameter must be the map's exact entry type, const key
    // included. Another pair type would bind to a temporary and leave them dangling.
    auto rank = [&](const std::pair<const std::string, SpTotals>& entry) {
      const SpTotals& t = entry.second;
      return over_bytes ? std::tie(t.bytes, t.files, entry.first) : std::tie(t.files, t.bytes, entry.first);
    };
    auto pick = folders.end();
    for (auto it = folders.begin(); it != folders.end(); ++it) {
      if (it->second.files == 0) continue;
      // The name is the last key of the rank, so no two folders are equal and a full tie goes to
      // the name that sorts last: of "x" and "y", "y" is dropped.
      if (pick == folders.end() || rank(*pick) < rank(*it)) pick = it;
    }
    // Only root and baseline files are left. The plan stays over budget and the seed_budget
    // warning at the end reports it.
    if (pick == folders.end()) break;
    file_count -= pick->second.files;
    byte_total -= pick->second.bytes;
    // The name is copied before the erase, which destroys the entry that `pick` points at.
    dropped.push_back(pick->first);
    folders.erase(pick);
  }
  if (!dropped.empty()) {
    // This condition has to mirror the one that filled `folders`; if they drift apart, the files
    // removed no longer agree with the totals that ended the loop.
    std::erase_if(plan.files, [&](const SeededFile& file) {
      const auto top = sp_top_dir(file.rel);
      return top && std::ranges::find(dropped, *top) != dropped.end() &&
             !matches_baseline_globs(file.rel, baseline_globs);
    });
    std::string names;
    for (const std::string& name : dropped) names += (names.empty() ? "" : ",") + enginelog::value(name);
    applog::warn("seed_budget_enforced", "project=" + sp_shown(project) + " dropped_dirs=" + names +
                                             " files_before=" + std::to_string(files_before) +
                                             " files_after=" + std::to_string(plan.files.size()));
  }

  // Top-level entries by bytes: a folder's name, or "-" for a file at the root.
  std::map<std::string, std::pair<std::uint64_t, bool>> entries;  // bytes, is a folder
  for (const SeededFile& file : plan.files) {
    // Measured again instead of reusing the budget's total, so a file that changed size in between
    // can bring `bytes` over the limit after all.
    const std::uint64_t size = seeded_file_size(file);
    plan.bytes += size;
    const auto top = sp_top_dir(file.rel);
    auto& entry = entries[std::string(top ? *top : std::string_view(file.rel))];
    entry.first += size;
    entry.second = top.has_value();
  }
  const std::pair<const std::string, std::pair<std::uint64_t, bool>>* largest = nullptr;
  for (const auto& entry : entries) {
    // With >= the name that sorts last wins a tie. If that is a root file, `top` is "-" even
    // though a folder has as many bytes.
    if (largest == nullptr || entry.second.first >= largest->second.first) largest = &entry;
  }
  plan.top = largest != nullptr && largest->second.second ? largest->first : "-";

  std::size_t from_siblings = 0;
  for (const SeededFile& file : plan.files) from_siblings += file.from_sibling ? 1 : 0;
  std::size_t deferred_from_siblings = 0;
  // A deferred folder has no `from_sibling` flag, so its source path is compared with the
  // project's.
  for (const SeededDir& dir : plan.deferred) deferred_from_siblings += kit::same_path_as_written(dir.source.native(), project.native()) ? 0 : 1;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  applog::info("seed_plan",
               "project=" + sp_shown(project) + " origin=" + (plan.origin ? "yes" : "no") +
                   " files=" + std::to_string(plan.files.size()) + " from_siblings=" + std::to_string(from_siblings) +
                   " deferred=" + std::to_string(plan.deferred.size()) +
                   " deferred_from_siblings=" + std::to_string(deferred_from_siblings) +
                   " husk=" + (plan.husk ? "yes" : "no") + " siblings=" + std::to_string(plan.siblings_scanned) + "/" +
                   std::to_string(plan.git_siblings) + " scratch_dropped=" + std::to_string(plan.scratch_dropped) +
                   " bytes=" + std::to_string(plan.bytes) + " dur_ms=" + std::to_string(ms.count()));
  if (plan.files.size() > options.max_files || plan.bytes > options.max_bytes) {
    applog::warn("seed_budget", "project=" + sp_shown(project) + " files=" + std::to_string(plan.files.size()) +
                                    " bytes=" + std::to_string(plan.bytes) + " top=" + enginelog::value(plan.top) +
                                    " limit_files=" + std::to_string(options.max_files) +
                                    " limit_bytes=" + std::to_string(options.max_bytes));
  }
  return plan;
}

void refresh_seed_plan_in_background(std::vector<SeedPlanRequest> requests, RefreshSeedPlanAt refresh_at) {
  // Calling an empty std::function throws, so without a refresh the requests are passed over.
  if (refresh_at) {
    for (const SeedPlanRequest& request : requests) (void)refresh_at(request);
  }
  refresh_at = nullptr;  // the application handle it holds goes with it
}

}  // namespace agents::clone
