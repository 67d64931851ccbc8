// Attachment paths in the one form the live attachment references compare:
// canonical where the file system can resolve them, as given otherwise.
#pragma once

#include <set>
#include <span>
#include <string>

namespace attachments {

using PathSet = std::set<std::string>;

// Adds each path to `set` in canonical form (absolute, every symbolic link
// resolved, no "." or ".." component; the path must exist), or as given
// when it cannot be resolved for any reason. Touches the file system (one
// realpath per path); call it off the interface's thread.
void insert_canonical_paths(PathSet& set, std::span<const std::string> paths);

}  // namespace attachments
