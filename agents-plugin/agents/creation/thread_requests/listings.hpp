// Listings of the thread-requests directory for its watcher: the regular
// files in it (links followed), and among them the visible JSON files,
// pulled one at a time. Entries whose status cannot be read are passed over.
#pragma once

#include <filesystem>
#include <optional>

#include "kit/dir_entries.hpp"

namespace thread_requests {

// The paths of a folder's entries that are regular files once links are
// followed; with `json_only`, also named "<stem>.json" (stem not empty), in
// UTF-8 and not hidden. A folder that cannot be read yields nothing.
class RequestFiles {
 public:
  RequestFiles(const std::filesystem::path& dir, bool json_only);
  // The next path, or none at the end.
  std::optional<std::filesystem::path> next();

 private:
  kit::DirEntries entries_;  // the entries not yet read
  bool json_only_;
};

inline RequestFiles regular_files(const std::filesystem::path& dir) { return RequestFiles(dir, false); }
inline RequestFiles json_files(const std::filesystem::path& dir) { return RequestFiles(dir, true); }

}  // namespace thread_requests
