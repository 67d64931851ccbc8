/*
 * Tests candidate paths by file status and permission, without running anything.
 */
#include "agents-plugin/providers/shared/provider_cli/presence.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace provider_cli {

namespace {

bool executable_file(const std::filesystem::path& path) {
  struct stat st {};
  // The regular-file test is needed because folders usually carry the execute bit too.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool binary_present(std::string_view name, std::optional<std::string_view> path_env,
                    const std::filesystem::path& home) {
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return false;
  if (path_env) {
    std::string_view rest = *path_env;
    while (true) {
      const auto colon = rest.find(':');
      // For "/a::/b" the entries are "/a", "" and "/b"; at the last one colon is npos, so substr
      // takes the whole rest and the loop then ends.
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty() && executable_file(std::filesystem::path(std::string(dir)) / std::string(name))) return true;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (home.empty()) return false;
  return executable_file(home / ".local" / "bin" / std::string(name));
}

}  // namespace provider_cli
