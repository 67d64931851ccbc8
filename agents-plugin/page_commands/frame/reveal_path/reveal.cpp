/*
 * Judges by the path's text alone, without asking the file system.
 */
#include "agents-plugin/page_commands/frame/reveal_path/reveal.hpp"

#include <string>

namespace reveal_path {

bool opens_as_folder(const std::filesystem::path& path) {
  if (path == path.root_path()) return true;
  const std::string name = path.filename().string();
  // Searching from index 1 skips a leading dot: ".config" opens, "Build.app" does not.
  return name.find('.', 1) == std::string::npos;
}

}  // namespace reveal_path
