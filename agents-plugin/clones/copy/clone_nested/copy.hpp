// Copies into a root folder that never write outside it: the destination's
// parent directories are reached by the contained walk, and the file is made
// or replaced relative to its parent's descriptor.
#pragma once

#include <filesystem>
#include <string_view>

#include "agents-plugin/clones/copy/clone_nested/primitives.hpp"

namespace clone_nested {

// Prefix of the temporary file a copy fills beside its destination; a random
// UUID completes the name.
inline constexpr std::string_view kPromoteTempPrefix = ".vy-promote-";

// What `root`/`rel` is, read without following a link at the leaf and with
// parents reached by the contained walk. Absent also when a parent is missing
// or not a directory.
ContainResult<DestState> dest_state_at(const std::filesystem::path& root, std::string_view rel);

// Makes or replaces `root`/`rel` with the bytes, extended attributes, mode and
// times of the open file `source` (read from its start), making missing
// parent directories. A link at the leaf is SymlinkEscape, another kind of
// file there the I/O error "destination is not a regular file". The bytes go
// into a temporary file beside the leaf first (mode 0600, never through a
// link), which takes the owner and group of a file it replaces and then
// takes the leaf's name by one rename, so the destination is either the old
// file or the whole new one; a failure removes it.
ContainResult<> copy_into_contained(const std::filesystem::path& root, std::string_view rel, int source);

// The same for the leaf `leaf` of the open directory `parent`, which the
// caller reached by a contained walk; `parent` is closed in every case.
ContainResult<> copy_into_dir(UniqueFd parent, std::string_view leaf, int source);

}  // namespace clone_nested
