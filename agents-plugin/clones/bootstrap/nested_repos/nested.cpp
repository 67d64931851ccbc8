/*
 * Walks a tree for folders holding a ".git" entry, then asks git for the origin of each. Discovery
 * has a fixed order: the folder walk, one worktree listing whose relative paths become the
 * exclusion list, the origin lookups, then the sort. Nothing is kept between calls. Failures in
 * the walk or in git shrink the result and are not reported, so an empty list can also mean that
 * git failed.
 */
#include "agents-plugin/clones/bootstrap/nested_repos/nested.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "agents-plugin/clones/paths/clone_carry/carry.hpp"
#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "agents-plugin/clones/paths/scan_steps/scan_steps.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"

namespace agents::clone {
namespace {

namespace fs = std::filesystem;

// Counts the levels whose entries are read, with the tree itself at depth 0: x/y/z is found while
// reading y at depth 2, but p/q/r/s is not, since r would be depth 3.
constexpr int kNestedDepth = 3;

bool skipped_name(std::string_view name) {
  return name == "node_modules" || name == "target" || name == "vendor" || name == ".git";
}

void find_below(const fs::path& folder, int depth, std::vector<fs::path>& found) {
  if (depth == kNestedDepth) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code type_ec;
    // is_directory follows links, so the second test is what keeps a linked folder from leading
    // the walk out of the tree.
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    const fs::path& entry = it->path();
    if (skipped_name(kit::lossy_utf8(entry.filename().native()))) continue;
    std::error_code git_ec;
    // Tests for existence, not for a folder, because a linked worktree has a ".git" file. Such
    // worktrees are therefore found here too and must be excluded later.
    if (fs::exists(entry / ".git", git_ec)) found.push_back(entry);
    else find_below(entry, depth + 1, found);
  }
}

}  // namespace

std::vector<fs::path> find_nested_repos(const fs::path& tree) {
  std::vector<fs::path> found;
  find_below(tree, 0, found);
  return found;
}

std::vector<fs::path> inner_worktrees(const fs::path& repo) {
  std::error_code ec;
  // Git lists worktrees by absolute path, so a repository reached through a link has to be
  // resolved before the paths are compared.
  const fs::path real = fs::canonical(repo, ec);
  if (ec) return {};
  spawn_gate::Command command = spawn_gate::command("git");
  command.arg("-C").arg(repo.native()).args({"worktree", "list", "--porcelain"});
  auto run = subprocess::capture_until(command, std::nullopt, default_git_budget());
  // A truncated listing counts as a failure, since its last path could be cut short and name
  // another folder.
  if (!run || run->stdout_truncated || !run->status.success()) return {};
  std::vector<fs::path> out;
  std::string_view rest = run->stdout_bytes;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and a last line with no line break would be
    // read forever.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    constexpr std::string_view kTag = "worktree ";
    if (!line.starts_with(kTag) || line.size() <= kTag.size()) continue;
    const fs::path worktree(line.substr(kTag.size()));
    if (auto rel = first_inside(std::span(&worktree, 1), real)) out.push_back(std::move(*rel));
  }
  return out;
}

std::vector<NestedRepo> nested_repo_origins(const std::vector<fs::path>& repos, const fs::path& root,
                                            const std::vector<fs::path>& excluded) {
  std::vector<NestedRepo> out;
  for (const fs::path& repo : repos) {
    const std::optional<fs::path> rel = relative_below(repo, root);
    if (!rel) continue;
    // Exclusions are relative to the root, so they are matched against rel, and before git is
    // started for the repository.
    const bool left_out = std::any_of(excluded.begin(), excluded.end(),
                                      [&](const fs::path& prefix) { return relative_below(*rel, prefix).has_value(); });
    if (left_out) continue;
    std::optional<std::string> origin = git_stdout(repo, {"remote", "get-url", "origin"});
    if (!origin) continue;
    out.push_back(NestedRepo{kit::lossy_utf8(rel->generic_string()), std::move(*origin)});
  }
  return out;
}

std::vector<NestedRepo> discover_nested_repos(const fs::path& tree) {
  // The worktree listing starts git: only a tree with repositories inside needs it.
  const std::vector<fs::path> found = find_nested_repos(tree);
  if (found.empty()) return {};
  std::vector<NestedRepo> out = nested_repo_origins(found, tree, inner_worktrees(tree));
  // Directory order is unspecified; comparing bytes makes the result stable, with "Z" before "a".
  std::sort(out.begin(), out.end(), [](const NestedRepo& a, const NestedRepo& b) { return a.rel < b.rel; });
  return out;
}

}  // namespace agents::clone
