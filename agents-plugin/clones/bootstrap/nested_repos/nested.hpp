// Git repositories inside a tree (a checked-out dependency, a sub-project):
// found for the clone code that treats them apart, and listed with their
// origins for clones built from origin, which must fetch each one from its
// own. Linked worktrees of the tree's own repository that lie inside it are
// not nested repositories. Runs git and walks folders: blocks its thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// A nested repository that can be fetched on its own.
struct NestedRepo {
  std::string rel;     // '/'-separated, relative to the tree root (invalid UTF-8 replaced)
  std::string origin;  // its origin's URL as git prints it

  bool operator==(const NestedRepo&) const = default;
};

// The folders below `tree` that hold a ".git" entry (links followed for that
// entry), depth first in directory order: at most three levels down, not
// inside a found repository, and never below "node_modules", "target",
// "vendor" or ".git". Linked folders are not entered. Unreadable folders
// contribute nothing.
std::vector<std::filesystem::path> find_nested_repos(const std::filesystem::path& tree);

// The worktrees of repository `repo` that lie inside it, as paths relative to
// its resolved path, without `repo` itself, in git's order; empty when `repo`
// does not resolve or git fails.
std::vector<std::filesystem::path> inner_worktrees(const std::filesystem::path& repo);

// The repositories of `repos` below `root` whose `git remote get-url origin`
// succeeds, with their trimmed origin, in the order given; those outside the
// root and those whose relative path begins (by components) with one of
// `excluded` are left out.
std::vector<NestedRepo> nested_repo_origins(const std::vector<std::filesystem::path>& repos,
                                            const std::filesystem::path& root,
                                            const std::vector<std::filesystem::path>& excluded);

// The nested repositories of `tree` that have an origin, without its inner
// worktrees, sorted by relative path (bytewise). Never fails: empty when none.
std::vector<NestedRepo> discover_nested_repos(const std::filesystem::path& tree);

}  // namespace agents::clone
