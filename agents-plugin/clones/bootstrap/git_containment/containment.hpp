// Whether a repository inside a clone (the clone itself or one nested in it)
// keeps its work tree, git directory and common directory inside the clone.
// A clone whose git data lies elsewhere (a link to the project's .git, a
// worktree of the project's repository) would have its commands act on the
// project: callers refuse to touch such a clone. Runs git: blocks its thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "agents-plugin/clones/paths/clone_steps/error.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// Contained, or the first part of the repository found outside the clone.
enum class Containment : std::uint8_t {
  Contained,
  WorkTree,   // "worktree"
  GitDir,     // "gitdir"
  CommonDir,  // "commondir"
};

// "worktree", "gitdir", "commondir"; "contained".
std::string_view containment_text(Containment where);

// Where `repo` (a folder inside the clone rooted at `clone_root`) leaves the
// clone: git's work tree, git directory and common directory, resolved through
// every link, must each lie under the clone's own resolved path (whole
// components). Whatever cannot be established counts as outside: git not
// answering gives GitDir, a path that does not resolve the part it names (the
// clone root counts as the work tree). Writes no log.
Containment git_containment(const std::filesystem::path& repo, const std::filesystem::path& clone_root);

// Nothing when `repo` is contained; otherwise logs "WARN
// clone.git_containment_refused agent=<clone name> which=<part>" (with
// "repo=<repo relative to the clone>" when it is not the clone itself) and
// fails with the code "cloneGitNotContained". The agent is the clone folder's
// name, or for a clone still in its staging folder the clone's name in it.
Result<> check_git_contained(const std::filesystem::path& repo, const std::filesystem::path& clone_root);

}  // namespace agents::clone
