// Removing a clone: one rename moves it to a trash name beside it, so that
// the clone's path is free at once and never holds a half-deleted tree; the
// trash is then deleted with a short retry, and older trash of the same clone
// left by failed removals is swept. Also the removal of a project's emptied
// clone folder, and the discard of interrupted warm-ups found in a clone,
// deleted off the caller's thread.
//
// Calls run on the caller's thread and block for the pauses of the retry
// (1.2 s by default) plus the deletion. No lock is taken: callers hold what
// guards the clone.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "agents-plugin/clones/paths/clone_steps/error.hpp"
#include "kit/io_error.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// The pauses after the first and the second failed attempt of a tree
// removal; there is none after the third.
struct RemovalPauses {
  std::chrono::milliseconds after_first{200};
  std::chrono::milliseconds after_second{1000};
};

// Removes `path` recursively (a link at `path` is unlinked, not followed) in
// up to three attempts, logging "WARN clone.remove_retry path= attempt= err="
// for each failed one. A path already gone is success. Fails with the system
// error of the last attempt.
kit::IoResult<> remove_tree_with_retry(const std::filesystem::path& path, const RemovalPauses& pauses = {});

// Removes the clone at `path` when its metadata (links followed) can be read:
// renamed to ".trash-<name>-<pid>-<n>" beside it and deleted there ("remove
// trashed clone dir {trash}" on failure, the trash staying for a later sweep),
// or, with no free trash name or a failed rename, deleted in place ("remove
// clone dir {path}"). Then, also when `path` was already gone, deletes every
// folder beside it whose trash name names the clone, from any process
// ("remove trashed clone dir {entry}", the sweep stopping there).
Result<> remove_clone(const std::filesystem::path& path, const RemovalPauses& pauses = {});

// Removes a project's clone folder `dir` once nothing is left in it but a
// ".DS_Store" file; a folder already gone is success. Fails with "remove
// clone parent dir {dir}" and the system's error (DirectoryNotEmpty when
// something else is in it, which tidying callers drop).
Result<> remove_clone_parent_if_empty(const std::filesystem::path& dir);

// Whether a folder name carries the marker of an interrupted warm-up,
// ".vantory-warming", at its end (bare) or followed by "-<pid>-<counter>"
// (owned, each an optional "+" and decimal digits fitting 32 bits).
struct WarmingMarker {
  enum class Kind : std::uint8_t { None, Bare, Owned };
  Kind kind = Kind::None;
  std::uint32_t pid = 0;  // for Owned

  bool operator==(const WarmingMarker&) const = default;
};
WarmingMarker parse_warming_marker(std::string_view name);

// Starts the deletion of one discarded tree; the default runs
// discard_in_background on a detached thread of its own.
using DiscardStarter = std::function<void(const std::filesystem::path& trash)>;
void discard_on_own_thread(const std::filesystem::path& trash);

// Discards every marked folder below `dir` (called with `dir` = `clone_root`):
// each is renamed to a trash name beside the clone, which a later removal of
// the clone also sweeps, and handed to `start`; where that cannot be done it
// is removed in place (errors dropped). ".git" and heavy folders are not
// searched, unreadable folders are skipped. Never fails.
void discard_partial_warming(const std::filesystem::path& clone_root, const std::filesystem::path& dir,
                             const DiscardStarter& start = discard_on_own_thread);

// Deletes `trash` (no retry; a failure leaves it for the next sweep) and logs
// "INFO warming_partial_discarded ok= dur_ms=".
void discard_in_background(const std::filesystem::path& trash);

}  // namespace agents::clone
