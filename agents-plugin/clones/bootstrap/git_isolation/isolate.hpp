// Git-directory isolation: a freshly copied clone carries the project's .git
// entry as it was, and that entry may tie the clone to the project's
// repository (worktree registrations, a core.worktree pointing back into the
// project, a linked worktree's "gitdir:" pointer, a link). Isolation makes the
// clone's git state its own: it keeps the history, drops what belongs to the
// project's folder, and refuses a clone it cannot make safe. Runs git and
// copies git data: blocks its thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/clones/paths/clone_steps/error.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// The per-worktree entries a linked worktree's private git directory holds,
// carried into the clone's own copy of the repository, in this order.
inline constexpr std::string_view kPerWorktreeEntries[] = {
    "HEAD",          "index",        "ORIG_HEAD",        "logs/HEAD",   "config.worktree",
    "info/sparse-checkout", "MERGE_HEAD", "MERGE_MSG",  "CHERRY_PICK_HEAD", "REVERT_HEAD",
    "BISECT_LOG",    "rebase-merge", "rebase-apply",     "sequencer",   "refs/bisect",
};

// Makes the git state of the clone at `clone` self-contained:
// - no .git: nothing to do;
// - a .git folder: the worktree registrations copied from the project dropped
//   ("INFO clone_isolated clone= shape=registrations"), a core.worktree
//   outside the clone unset (shape=core-worktree). A registration is the
//   clone's own, and kept with its HEAD, index and state, when the worktree
//   it records (inside the clone or anywhere else) has a ".git" leading back
//   to it, or when that worktree is gone; one whose existing worktree leads
//   elsewhere (to the project's registration), or that is a link, is dropped,
//   and the registrations folder with the last of them;
// - a .git file "gitdir: <G>": G missing is only a WARN; G inside the clone is
//   left; otherwise the repository's common directory is copied into
//   <clone>/.vantory-git-isolating, its registrations dropped, the linked
//   worktree's own entries carried over, the pointer replaced by the copy
//   (one rename), core.bare false, and the containment check run
//   (shape=gitdir-pointer);
// - a .git link: accepted when its target lies inside the clone, refused
//   otherwise; never copied or replaced;
// - anything else is refused.
// Fails with the failing step's text and cause ("clone {C}: `.git` is a file
// with no `gitdir:` pointer", "copy the repository git dir into {C}: ...",
// "clone {C}: git still resolves the {location} outside the clone after
// isolation", ...). A second run on an isolated clone changes nothing.
// A fresh copy of the project holds only the project's registrations: all of
// them go, a stale one (its worktree deleted, never pruned) included.
enum class GitDirOf { ExistingClone, FreshCopy };
Result<> isolate_git_dir(const std::filesystem::path& clone, GitDirOf of = GitDirOf::ExistingClone);

// Whether a core.worktree was removed from the clone's .git folder (its root
// resolved first: "canonicalize clone {clone}").
Result<bool> clear_clone_core_worktree(const std::filesystem::path& clone);

// Unsets every core.worktree value in `git_dir`'s "config" and
// "config.worktree" that does not resolve inside `clone_root` (already
// resolved), running git only for a file whose text mentions "worktree".
// Whether a value was removed; fails with "clone repo {repo}: could not remove
// the copied `core.worktree` from {file}" when git cannot unset it, and so
// (cause "the file lies outside the clone") for a file that is a link leading
// out of the clone: git writes through a link, and the file it reaches (the
// project's own configuration, say) is never changed from here.
Result<bool> clear_core_worktree(const std::filesystem::path& repo, const std::filesystem::path& git_dir,
                                 const std::filesystem::path& clone_root);

// `git -C <repo> --work-tree <repo> config --file <file> <a1> <a2>`: its
// standard output (the bytes as git printed them) when git exits 0, else none.
// The explicit work tree keeps git from using the very core.worktree being
// examined. Relative paths are made absolute first: after -C, git would read
// them from inside <repo>.
std::optional<std::string> git_config_file(const std::filesystem::path& repo, const std::filesystem::path& file,
                                           std::string_view a1, std::string_view a2);

// Unsets foreign core.worktree values in the repositories nested in the clone
// whose git directories lie inside it (INFO clone_isolated
// shape=nested-core-worktree repo=); a failure is only a WARN. Never fails.
void normalize_nested_repos(const std::filesystem::path& clone);

// The trimmed "commondir" file of `git_dir`, joined to it and resolved; none
// when the file is missing, empty or does not resolve.
std::optional<std::filesystem::path> read_commondir(const std::filesystem::path& git_dir);

// Removes a folder recursively or unlinks anything else (a link itself, never
// its target); errors ignored.
void remove_path_quietly(const std::filesystem::path& path);

}  // namespace agents::clone
