// The user's project folder brought onto origin's default branch: origin
// fetched, local commits never dropped unless the user agreed to exactly
// those, the branch moved (and checked out when it is the branch in use), and
// files in the way of the checkout reported, or moved into a rescue folder
// inside the git directory when the user agreed to exactly those paths; what
// the index held of those paths beyond the head is kept there as a patch
// before they are unstaged.
// Blocks its thread: the caller keeps it off io threads and holds the
// project's base guard for the whole run.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agents-plugin/clones/bootstrap/clone_bootstrap/fetch.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// What the user has agreed to; both lists compared exactly, byte for byte.
struct SyncRequest {
  std::vector<std::string> discard_commits;  // full commit ids whose loss is accepted ("discardCommits")
  std::vector<std::string> overwrite_files;  // relative paths that may be moved aside ("overwriteFiles")
};

// The files moved out of the checkout's way.
struct SyncRescue {
  std::string dir;                 // the rescue folder
  std::vector<std::string> moved;  // the relative paths moved, in the order they were moved
  friend bool operator==(const SyncRescue&, const SyncRescue&) = default;
};

// How a sync ended.
struct SyncOutcome {
  // The default branch points at origin's, and is checked out when it was the branch in use.
  struct Synced {
    std::optional<SyncRescue> rescue;
    std::string branch;
    friend bool operator==(const Synced&, const Synced&) = default;
  };
  // The checkout was blocked by these paths; nothing was overwritten.
  struct Collision {
    std::optional<SyncRescue> rescue;
    std::vector<std::string> paths;
    friend bool operator==(const Collision&, const Collision&) = default;
  };
  // Local commits not on origin would be lost.
  struct Diverged {
    std::uint64_t ahead = 0;
    std::vector<std::string> tips;  // one per diverged ref, so a commit may appear twice
    friend bool operator==(const Diverged&, const Diverged&) = default;
  };
  // The folder has no origin remote.
  struct NoOrigin {
    friend bool operator==(const NoOrigin&, const NoOrigin&) = default;
  };
  // Moving the colliding files aside, or the checkout after it, failed.
  struct RescueFailed {
    SyncRescue rescue;
    friend bool operator==(const RescueFailed&, const RescueFailed&) = default;
  };
  // The default branch is checked out in another worktree of the repository.
  struct OtherWorktree {
    std::string path;  // as git lists it
    friend bool operator==(const OtherWorktree&, const OtherWorktree&) = default;
  };
  // One of the kSync... texts below.
  struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Synced, Collision, Diverged, NoOrigin, RescueFailed, OtherWorktree, Failed> outcome;
  friend bool operator==(const SyncOutcome&, const SyncOutcome&) = default;
};

inline constexpr std::string_view kSyncNotARepository = "project folder is not a git repository";
inline constexpr std::string_view kSyncFetchFailed = "could not reach origin (fetch failed or timed out)";
inline constexpr std::string_view kSyncNoDefaultBranch = "no default branch found on origin";
inline constexpr std::string_view kSyncUpdateFailed = "git could not update the project folder";

// The folder inside the git directory that holds one rescue folder per
// rescue, named by the UNIX seconds of its time ("<s>-<n>" when taken).
inline constexpr std::string_view kSyncRescueFolder = "vantory-sync-rescue";

// The file in a rescue folder that holds the staged diff of the rescued paths
// (`git diff --cached --binary`, for `git apply --cached` on the old head);
// "staged-<n>.patch" when a moved entry holds that name, none when nothing
// was staged.
inline constexpr std::string_view kSyncStagedPatch = "staged.patch";

// Brings `project`'s default branch up to origin's. The fetch and the
// set-head run within `timing.network`; the rescue folder is named by
// `timing.now`. Every outcome but a folder without git, or a checkout that
// could not be started, writes one "project_sync" log line.
SyncOutcome sync_to_origin(const std::filesystem::path& project, const SyncRequest& request,
                           const GitTiming& timing = {});

// The paths listed under the headers of a checkout abort ("... would be
// overwritten by checkout:", "... would be removed by checkout:", "... would
// lose untracked files in them:", "... the following entries are not up to
// date:", "... by sparse checkout update:"): the tab- or four-space-indented
// lines after one, each once, in the order first seen.
std::vector<std::string> collision_paths(std::string_view checkout_error);

// Whether the abort holds a line that a path-collision report does not
// explain: an indented line outside a list, or a line right after a list that
// is neither blank nor begins with "Please ", "error: ", "Aborting",
// "warning: " or "hint: ".
bool checkout_abort_unexplained(std::string_view checkout_error);

// Another worktree of the repository that has `branch` checked out, as git
// lists it; none when there is none or git cannot tell.
std::optional<std::string> other_worktree_with_branch(const std::filesystem::path& project, std::string_view branch);

// The commits reachable from `tips` and not from `upstream`; 1 when git
// fails, prints no number or counts 0.
std::uint64_t ahead_count(const std::filesystem::path& project, const std::vector<std::string>& tips,
                          std::string_view upstream);

// Moves the named paths that exist into a new rescue folder (named by `now`)
// below the git directory's kSyncRescueFolder, keeping their relative paths,
// writes the staged diff of all of them into the folder (kSyncStagedPatch)
// and then unstages them; when that diff cannot be written nothing is
// unstaged. The rescue, or none when nothing was moved or staged; a failure
// gives what was moved before it. A path that is not a safe relative path,
// or that lies below a link inside the project, is never moved.
std::expected<std::optional<SyncRescue>, SyncRescue> rescue_colliding_files(
    const std::filesystem::path& project, const std::vector<std::string>& paths,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace agents::clone
