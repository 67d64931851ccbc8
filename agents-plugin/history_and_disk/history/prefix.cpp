/*
 * Builds the folder prefixes that narrow a history search, as plain text. Clone folders pass
 * through dir_string_with_slash so they end in a slash, while project folders are only decoded.
 */
#include "agents-plugin/history_and_disk/history/prefix.hpp"

#include <algorithm>

#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "kit/utf8.hpp"

namespace history {

std::string dir_string_with_slash(std::string_view path) {
  std::string text = kit::lossy_utf8(path);
  // The empty test has to come first, since back() on an empty string is undefined.
  if (text.empty() || text.back() != '/') text.push_back('/');
  return text;
}

std::optional<std::filesystem::path> local_clone_root() {
  auto home = vantory_home_dir();
  if (!home) return std::nullopt;
  return *home / "projects";
}

std::vector<std::string> local_cwd_prefixes(const std::optional<std::filesystem::path>& clone_root,
                                            const std::vector<workspace::Project>& projects) {
  std::vector<std::string> out;
  if (clone_root) out.push_back(dir_string_with_slash(clone_root->native()));
  for (const workspace::Project& project : projects) {
    std::string folder = kit::lossy_utf8(project.path);
    // Duplicates are judged on the decoded text, so two paths differing only in invalid bytes can
    // collapse into one entry, while "/c" is kept beside a clone root listed as "/c/".
    if (folder.empty() || std::find(out.begin(), out.end(), folder) != out.end()) continue;
    out.push_back(std::move(folder));
  }
  return out;
}

std::vector<std::string> host_cwd_prefixes(const workspace::Host& host) {
  if (!host.remote_base_root || host.remote_base_root->empty()) return {};
  const std::string& base = *host.remote_base_root;
  // The guard above ensures that base has a last character to read. A base of "/" gives "/clones",
  // not "//clones".
  const std::string clones = base.back() == '/' ? base + "clones" : base + "/clones";
  return {dir_string_with_slash(clones)};
}

}  // namespace history
