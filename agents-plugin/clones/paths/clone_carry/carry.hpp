// Path routines of the clone seeding: the first of several paths that lies
// inside a folder, and the paths that may be carried into a new clone.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace agents::clone {

// The first path that, resolved physically (links and "..", a missing path
// skipped), lies strictly inside `base` by whole components: its remainder
// below `base`. `base` is used as given. None when no path qualifies; a path
// equal to `base` does not.
std::optional<std::filesystem::path> first_inside(std::span<const std::filesystem::path> paths,
                                                  const std::filesystem::path& base);

// Whether a relative "/"-separated path is worth copying to a clone or a
// host: not empty, none of its components a build or cache folder name
// (outside_build_dirs), and a last piece other than ".DS_Store" and
// "Thumbs.db". The remote seed filter is this rule alone.
bool worth_copying(std::string_view path);

// The relative "/"-separated paths that may be carried (seeded, promoted), in
// input order: worth copying, no ".claude-plugin" directly followed by
// "types", and not covered by `deny` (path_matches_any).
std::vector<std::string> carry_filter(std::span<const std::string> paths, std::span<const std::string> deny);

}  // namespace agents::clone
