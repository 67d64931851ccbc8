// Path routines of the clone seeding: the first of several paths that lies
// inside a folder, and the paths that may be carried into a new clone.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace agents::clone {

// The first path that, resolved physically (links and "..", a missing path
// skipped), lies strictly inside `base` by whole components: its remainder
// below `base`. `base` is used as given. None when no path qualifies; a path
// equal to `base` does not.
std::optional<std::filesystem::path> first_inside(std::span<const std::filesystem::path> paths,
                                                  const std::filesystem::path& base);

// The relative "/"-separated paths that may be carried, in input order: none
// of their components a build or cache folder name (outside_build_dirs), no
// ".claude-plugin" directly followed by "types", a last piece other than
// ".DS_Store" and "Thumbs.db", and not covered by `deny` (path_matches_any).
std::vector<std::string> carry_filter(std::span<const std::string> paths, std::span<const std::string> deny);

}  // namespace agents::clone
