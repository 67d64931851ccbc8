// The entries of a folder pulled one at a time, in the order the file system
// reads them, for the walks that sift a folder by name or type.
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>

namespace kit {

// A folder that cannot be opened yields nothing; an entry that fails to read
// ends the walk there.
class DirEntries {
 public:
  explicit DirEntries(const std::filesystem::path& dir);
  // The next entry, or none at the end.
  std::optional<std::filesystem::directory_entry> next();
  // Why the folder could not be opened; empty when it was.
  std::error_code open_error() const { return open_error_; }

 private:
  std::filesystem::directory_iterator it_;  // the entries not yet read
  std::error_code open_error_;
};

}  // namespace kit
