// The seed plan of a new clone: which gitignored files (`.env` files, local
// tool settings) it gets and from where (the project folder first, then the
// clones of the project's other agents), capped by a budget of files and
// bytes; the deferred folders it restores later; and the facts its
// preparation needs (origin, husk, no local source). Planning reads files and
// runs read-only git; the one write is the origin a project without one
// adopts from a sibling. Blocks its thread; no lock is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/paths/seed_types/seed_types.hpp"
#include "agents-plugin/clones/paths/untracked_listing/listing.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

struct SeedPlan {
  // The project's own files (byte-wise sorted), then each sibling's (each
  // list sorted) in sibling order, after every filter and the budget.
  std::vector<SeededFile> files;
  std::vector<SeededDir> deferred;  // empty when asked for without them
  std::string top = "-";            // the largest top-level folder among `files` by bytes, or "-"
  std::uint64_t bytes = 0;          // the size of `files`
  std::uint64_t scratch_dropped = 0;
  std::uint64_t siblings_scanned = 0;  // siblings whose gitignored files were listed
  std::uint64_t git_siblings = 0;      // sibling paths with a .git entry
  std::optional<std::string> origin;   // the project's origin, else the first sibling's
  // The project's own origin as the plan read it; none when the project has
  // none or the plan gave it one from a sibling (the project's is then read anew).
  std::optional<std::string> project_origin;
  bool husk = false;                   // no commit yet, or behind origin
  bool no_local_source = false;        // nothing here to seed from and every sibling elsewhere

  bool operator==(const SeedPlan&) const = default;
};

// A sibling clone with a .git entry, as the plan read it.
struct SeedSource {
  std::filesystem::path path;
  std::vector<std::string> files;  // gitignored, scratch dropped; empty past the scan limit
  std::optional<std::string> origin;
};

// The ignored listing a plan reads a tree with (ignored_listing by default).
using IgnoredLister = std::function<std::optional<IgnoredListing>(const std::filesystem::path& tree)>;

struct SeedPlanOptions {
  std::size_t max_files = 200;                 // more is over budget
  std::uint64_t max_bytes = 8ull * 1024 * 1024;  // more is over budget
  std::size_t sibling_scan_limit = 6;          // siblings whose gitignored files are listed
  bool husk = true;                            // work `husk` out (a few git runs); false leaves it false
  IgnoredLister lister = [](const std::filesystem::path& tree) { return ignored_listing(tree); };
};

// The plan for a new clone of `project`. `siblings` are the clone paths of the
// project's other agents in the caller's order (some may be on other hosts);
// `baseline_globs` the project's baseline patterns; `without_deferred` leaves
// the deferred folders out. Never fails: a failed git run, a missing .git or
// an unreadable file leaves that part empty. Logs "INFO seed_plan ..." and
// the WARNs of unsafe paths, the budget and a missing local source.
SeedPlan seed_plan(const std::filesystem::path& project, const std::vector<std::filesystem::path>& siblings,
                   const std::vector<std::string>& baseline_globs, bool without_deferred,
                   const SeedPlanOptions& options = {});

// Removes the scratch paths of `paths` in place (logs, temporary folders,
// agent worktrees), keeping the order of the rest, and adds their number to
// `dropped`.
void drop_scratch_paths(std::vector<std::string>& paths, std::uint64_t& dropped);

// The size of source/rel (links followed); 0 when it cannot be read.
std::uint64_t seeded_file_size(const SeededFile& file);

// Whether the last segment of `rel` matches the last segment of one of the
// globs: "name*" as a prefix, anything else as the identical name.
bool matches_baseline_globs(std::string_view rel, std::span<const std::string> globs);

// One project's plan to bring up to date.
struct SeedPlanRequest {
  std::string project_key;
  std::filesystem::path project;
  std::vector<std::filesystem::path> siblings;
  std::vector<std::string> baseline_globs;
};

// The agent life cycle's refresh of one project's cached plan: the cached or
// recomputed plan, or none. What it captures (the application handle) is
// released when the refresh thread ends.
using RefreshSeedPlanAt = std::function<std::optional<SeedPlan>(const SeedPlanRequest&)>;

// The body of the seed-plan refresh thread: each request in order through
// `refresh_at`, the plans dropped; `refresh_at` is released before it returns.
void refresh_seed_plan_in_background(std::vector<SeedPlanRequest> requests, RefreshSeedPlanAt refresh_at);

}  // namespace agents::clone
