/*
 * Asks git for three absolute paths in one run, resolves them and the clone root through links,
 * and lets the first path that fails decide the result. The refusal built on top turns that result
 * into one log line and an error. It also trims paths for display, but those trimmed forms never
 * influence the decision.
 */
#include "agents-plugin/clones/bootstrap/git_containment/containment.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "agents-plugin/clones/paths/clone_names/scratch_name.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "kit/path_within.hpp"
#include "kit/utf8.hpp"

namespace agents::clone {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> real_path(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

// Text after the last newline counts as a line even when empty: "a\nb" gives two lines, "a\nb\n"
// three, and empty text one. The caller's test for exactly three lines therefore relies on output
// without a final newline.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string_view containment_text(Containment where) {
  switch (where) {
    case Containment::Contained: return "contained";
    case Containment::WorkTree: return "worktree";
    case Containment::GitDir: return "gitdir";
    case Containment::CommonDir: return "commondir";
  }
  return "gitdir";
}

Containment git_containment(const fs::path& repo, const fs::path& clone_root) {
  const auto out = git_stdout(
      repo, {"rev-parse", "--path-format=absolute", "--show-toplevel", "--absolute-git-dir", "--git-common-dir"});
  if (!out) return Containment::GitDir;
  const std::vector<std::string> lines = split_lines(*out);
  // Lines follow the order of the flags above. A folder name holding a newline would add a line
  // and shift the later paths, so another count is treated as no answer.
  if (lines.size() != 3) return Containment::GitDir;
  const auto root = real_path(clone_root);
  if (!root) return Containment::WorkTree;
  const auto work_tree = real_path(lines[0]);
  if (!work_tree) return Containment::WorkTree;
  const auto git_dir = real_path(lines[1]);
  if (!git_dir) return Containment::GitDir;
  const auto common_dir = real_path(lines[2]);
  if (!common_dir) return Containment::CommonDir;
  // Order matters when several parts lie outside: a `.git` link to another repository moves both
  // the git and the common directory, and is reported as GitDir.
  if (!kit::lies_within(work_tree->native(), root->native())) return Containment::WorkTree;
  if (!kit::lies_within(git_dir->native(), root->native())) return Containment::GitDir;
  if (!kit::lies_within(common_dir->native(), root->native())) return Containment::CommonDir;
  return Containment::Contained;
}

Result<> check_git_contained(const fs::path& repo, const fs::path& clone_root) {
  const Containment where = git_containment(repo, clone_root);
  if (where == Containment::Contained) return {};
  fs::path root = clone_root.lexically_normal();
  if (root.filename().empty()) root = root.parent_path();  // "/c/alice/" names alice
  std::string agent = kit::lossy_utf8(root.filename().native());
  if (auto staged = parse_scratch_name(agent, kBuildingPrefix)) agent = std::move(*staged);
  std::string line = "[vantory] " + enginelog::timestamp() + " WARN clone.git_containment_refused agent=" + agent +
                     " which=" + std::string(containment_text(where));
  fs::path shown = repo.lexically_normal();
  if (shown.filename().empty()) shown = shown.parent_path();
  if (shown != root) {
    // With root /c/carol, /c/carol/vendor/lib is logged as vendor/lib; a repo outside the root
    // keeps its whole path.
    if (kit::lies_within(shown.native(), root.native())) shown = shown.lexically_relative(root);
    line += " repo=" + kit::lossy_utf8(shown.native());
  }
  enginelog::write_line(line);
  return std::unexpected(Error{"cloneGitNotContained", ""});
}

}  // namespace agents::clone
