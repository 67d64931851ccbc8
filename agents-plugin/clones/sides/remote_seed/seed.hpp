// The test of whether a path on a host lies inside that host's clones folder
// under its remote base root.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace remote_seed {

// True when `path` lies strictly inside "<remote_base_root>/clones" with only
// plain names after that prefix (kit::plain_names_below: both absolute, no "."
// nor ".." past it; doubled separators and "." before it make no difference).
// Both are POSIX path texts of the host; a trailing "/" on the root is ignored.
bool is_inside_remote_clones(std::string_view path, std::string_view remote_base_root);
// The names of `path` after "<remote_base_root>/clones", when it lies inside
// it as is_inside_remote_clones reads it; none otherwise.
std::optional<std::vector<std::string>> names_below_remote_clones(std::string_view path,
                                                                  std::string_view remote_base_root);

}  // namespace remote_seed
