/*
 * Finds the program's own folder under HOME and tells which plain names a path has below a host's
 * clones folder.
 */
#include "agents-plugin/clones/remote_seed/seed.hpp"

#include <cstdlib>
#include <mutex>
#include <optional>

#include "kit/path_within.hpp"
#include "names/names.hpp"

std::expected<std::filesystem::path, std::string> vantory_home_dir() {
  std::optional<std::string> home;
  {
    // The value is copied while the lock is held, because the pointer from getenv can become
    // invalid once the environment is changed.
    std::lock_guard lock(vantory_names::env::environment_lock());
    if (const char* h = std::getenv("HOME")) home = h;
  }
  if (!home) return std::unexpected(std::string("HOME environment variable is not set"));
  // an empty or relative HOME would place the folder, and every sweep and
  // delete under it, against the working folder
  if (!home->starts_with('/')) return std::unexpected(std::string("HOME is not an absolute path"));
  return std::filesystem::path(*home) / ".vantory";
}

namespace remote_seed {

std::optional<std::vector<std::string>> names_below_remote_clones(std::string_view path,
                                                                  std::string_view remote_base_root) {
  // An empty root would turn into "/clones", an absolute folder that no setting named.
  if (remote_base_root.empty()) return std::nullopt;
  std::string clones(remote_base_root);
  clones += "/clones";
  const auto names = kit::plain_names_below(path, clones);
  // The clones folder itself yields an empty list, which counts as not inside, so a returned list
  // has at least one name.
  if (!names || names->empty()) return std::nullopt;
  return std::vector<std::string>(names->begin(), names->end());
}

bool is_inside_remote_clones(std::string_view path, std::string_view remote_base_root) {
  return names_below_remote_clones(path, remote_base_root).has_value();
}

}  // namespace remote_seed
