/*
 * Turns a folder path into its parent plus the two name prefixes to look for there; a bare
 * relative name has no parent and gives nothing.
 */
#include "agents-plugin/clones/removal/cleanup/scratch.hpp"

#include <filesystem>

#include "agents-plugin/clones/paths/clone_names/scratch_name.hpp"

namespace cleanup {

std::vector<Siblings> scratch_siblings(const std::string& folder) {
  // "/a/b/" has an empty filename until parent_path() makes it "/a/b".
  std::filesystem::path p(folder);
  while (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();
  const std::string name = p.filename().string();
  const std::string parent = p.parent_path().string();
  if (name.empty() || name == "." || name == ".." || parent.empty()) return {};
  return {Siblings{parent, agents::clone::scratch_stem(agents::clone::kTrashPrefix, name)},
          Siblings{parent, agents::clone::scratch_stem(agents::clone::kBuildingPrefix, name)}};
}

}  // namespace cleanup
