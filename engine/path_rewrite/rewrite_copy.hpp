// A rewritten copy of a JSON-lines file: every line of the source passes
// through path_rewrite::rewrite_json on its way to a fresh destination, which
// is synced and given the source's permission bits. Blocking.
#pragma once

#include <filesystem>

#include "engine/path_rewrite/path_rewrite.hpp"
#include "kit/io_error.hpp"

namespace path_rewrite {

// Copies `source` to `destination` line by line (the last line may lack its
// line feed and keeps lacking it). An existing destination is removed first
// and the copy created exclusively (0600), then given the source's bits. A
// source that cannot be opened leaves the destination alone; after any later
// failure a partial destination stays for the caller to remove.
kit::IoResult<> rewrite_copy(const std::filesystem::path& source, const std::filesystem::path& destination,
                             const Rules& rules);

// Removes whatever is at `destination` (nothing there is fine) and creates it
// exclusively for writing, mode 0600; the open descriptor.
kit::IoResult<int> create_fresh(const std::filesystem::path& destination);

// Gives `destination` the permission bits of `source`; a source that has gone
// is not an error.
kit::IoResult<> copy_permissions(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace path_rewrite
