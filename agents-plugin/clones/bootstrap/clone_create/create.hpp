// Creating an agent's clone of a project folder: the tree copied as cheaply as
// the volume allows (copy-on-write clones, `cp` where the volume cannot share
// extents; heavy dependency and build folders left out), its git directory
// made its own, copies of the project's linked worktrees dropped and its git
// bootstrap run in a staging folder beside the clone, which one rename then
// publishes. A failed creation leaves nothing at the clone's path; a process
// that dies midway leaves only a ".building-…" folder.
//
// Blocks its thread for the copy of a whole tree and the git runs (seconds on
// large trees): callers keep it off io threads and out of any store lock, and
// serialise work on one clone path themselves.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>

#include "agents-plugin/clones/bootstrap/clone_bootstrap/bootstrap.hpp"
#include "agents-plugin/clones/paths/clone_steps/error.hpp"
#include "agents-plugin/clones/bootstrap/clone_bootstrap/fetch.hpp"
#include "agents-plugin/clones/removal/clone_removal/removal.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// The budgets, pauses and clock a creation runs with.
struct CreateOptions {
  GitTiming git;
  RemovalPauses pauses;
};

// Makes the clone of `source` at `clone` for `mode`. A path that already
// holds a clone is kept: only its git directory is isolated again (a failure
// there is a WARN). Fails with "cannot create clone: source path {S} does not
// exist", "create clone parent dir {parent}: ...", the copy's or the
// isolation's error, "cloneGitNotContained", or "publish clone {D} from
// staging: ..."; another creator publishing the same path first is success.
Result<> create_clone(const std::filesystem::path& source, const std::filesystem::path& clone, CloneMode mode);
Result<> create_clone(const std::filesystem::path& source, const std::filesystem::path& clone, CloneMode mode,
                      const CreateOptions& options);

// Whether a new clone of `source` is built from the source's git data: its
// .git folder copied (configuration and remotes included), the tree checked
// out from it and only what git does not carry copied beside it. A source
// whose .git is a file or a link is copied whole instead.
bool builds_from_git_data(const std::filesystem::path& source);

// The folders of a tree that hold a heavy folder, directly or further down
// (their full paths, as the walk formed them from the root given). Heavy
// folders and links are not entered; ".git" is; unreadable folders hold nothing.
using HeavyHoldingSet = std::unordered_set<std::string>;
HeavyHoldingSet heavy_holding_set(const std::filesystem::path& root);

// What a selective copy does with an entry it does not descend into: copies
// it whole from the first path to the second.
using LeafCopier = std::function<Result<>(const std::filesystem::path&, const std::filesystem::path&)>;

// Copies folder `from` to `to` without its heavy folders: folders in `holding`
// are re-created (with their permission bits) and walked, heavy folders
// skipped, every other entry copied whole by `leaf`.
// Stops at the first failure; what was copied stays for the caller to remove.
Result<> copy_selective(const std::filesystem::path& from, const std::filesystem::path& to,
                        const HeavyHoldingSet& holding, const LeafCopier& leaf);

// One full copy of `source` to `destination` (which must not exist):
// selective when the tree holds heavy folders, clones first, `cp` when the
// volume cannot clone (the DEBUG fallback line), logged as "INFO clone_copy
// dst= method=clonefile|clonefile-selective|cp|cp-selective dur_ms=".
Result<> clone_copy(const std::filesystem::path& source, const std::filesystem::path& destination);

// Removes from the clone the copies of the source repository's linked
// worktrees that lie inside it (INFO clone_dropped_source_worktree); never fails.
void drop_source_worktrees(const std::filesystem::path& source, const std::filesystem::path& clone);

// A clone for a reopened past session: create_clone in Eager mode, then the
// origin remotes of the project and the clone brought in step. The creation's
// error is returned whole, and then no git runs for the origins.
Result<> create_clone_with_origin(const std::filesystem::path& project, const std::filesystem::path& clone);

}  // namespace agents::clone
