#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "agents-plugin/clones/paths/clone_checks/checks.hpp"
#include "agents-plugin/clones/paths/clone_git/git.hpp"

namespace agents::clone {

namespace {

// Whether `rel` names an entry below `folder`, a link (even a dangling one)
// included. The path is appended as text: an absolute one stays below the folder.
bool abp_present(const std::filesystem::path& folder, const std::string& rel) {
  std::error_code ec;
  const std::filesystem::path joined(folder.native() + "/" + rel);
  return std::filesystem::symlink_status(joined, ec).type() != std::filesystem::file_type::not_found && !ec;
}

}  // namespace

bool abort_names_unknown_path(const std::filesystem::path& folder, std::span<const std::string> named) {
  for (const std::string& rel : named) {
    if (abp_present(folder, rel)) continue;
    const bool born = git_stdout(folder, {"rev-parse", "--verify", "HEAD"}).has_value();
    const std::string pathspec = ":(literal)" + rel;
    const auto known = born ? git_stdout(folder, {"diff", "--name-only", "HEAD", "--", pathspec})
                            : git_stdout(folder, {"ls-files", "--cached", "--", pathspec});
    if (!known) return true;
  }
  return false;
}

}  // namespace agents::clone
