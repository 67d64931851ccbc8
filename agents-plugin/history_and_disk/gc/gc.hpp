// Reclaiming disk space in the clone area: the build caches inside one
// agent's clone (kept while a process uses them), and the scratch folders
// (".trash-", ".building-", warming names) whose owner process has died.
// Nothing is ever deleted outside the given scope root, compared by whole
// path components without resolving links.
//
// Everything blocks on the file system and on process scans; run it on a
// worker thread or the blocking pool. No application lock is taken.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fleet/scans.hpp"

namespace gc {

// Whether `path` lies inside `root` (or is it), component by component, no
// link resolved; a ".." component below the root never counts as inside.
bool within_scope(const std::filesystem::path& path, const std::filesystem::path& root);

// Deletes `path` with the clone removal when it lies inside `scope_root`;
// logs "gc refused out-of-scope delete" or "gc delete failed" otherwise.
bool delete_in_scope(const std::filesystem::path& scope_root, const std::filesystem::path& path);

enum class LeftoverVerdict : std::uint8_t {
  Keep,         // a scratch name whose owner lives (or may not be signalled), or one that does not parse
  Remove,       // a scratch or warming name whose owner is gone, or a warming name without owner
  NotLeftover,  // any other name
};

// The reading of one folder name; probes the owner pid with signal 0.
LeftoverVerdict leftover_verdict(std::string_view name);

// Deletes the orphaned scratch folders below `dir` (never following links,
// never searching into scratch folders, ".git", "node_modules" or cache
// folders), adding one to `deleted` for each.
void sweep_leftovers(const std::filesystem::path& dir, const std::filesystem::path& scope_root,
                     std::uint64_t& deleted);

// What one eviction deleted.
struct Eviction {
  std::vector<std::string> dirs;  // relative to the clone (full path when not below it), in deletion order
  std::uint64_t est_bytes = 0;    // saturating sum of their sizes measured before deletion
};

// The process scans the eviction asks before each candidate.
struct EvictionScans {
  std::function<std::optional<std::vector<fleet::ProcPaths>>()> open_paths = [] {
    return fleet::scan_open_paths_local();
  };
  std::function<std::optional<fleet::CommandMap>(const std::vector<std::uint32_t>&)> commands =
      [](const std::vector<std::uint32_t>& pids) { return fleet::proc_commands(pids); };
};

// Deletes the cache folders of `clone` inside ~/.vantory/projects that no
// other process holds open or names in its command line. Never fails: every
// problem is logged and leaves its folder in place.
Eviction evict_clone_caches(const std::filesystem::path& clone, const EvictionScans& scans = {});

// Whether `command` holds `path` as text followed by its end or by a
// character other than a letter, digit, "-", "." or "_" (exposed for tests).
bool command_names_path(std::string_view command, std::string_view path);

}  // namespace gc
