// The engine installs of a folder other than the current one, for the
// keeper's install: names pulled one at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "kit/dir_entries.hpp"

namespace keeper {

// The entries of a folder whose names are UTF-8 engine install names
// ("vantory-engine-<build>-<hex>", engine::install::parse_build_file) and not
// `current`, in the order the file system reads them. A folder that cannot be
// read yields nothing.
class OtherEngineNames {
 public:
  OtherEngineNames(const std::filesystem::path& dir, std::optional<std::string> current);
  // The next name, or none at the end.
  std::optional<std::string> next();
  // Why the folder could not be opened; empty when it was.
  std::error_code open_error() const { return entries_.open_error(); }

 private:
  kit::DirEntries entries_;              // the entries not yet read
  std::optional<std::string> current_;      // the running engine's name, never yielded
};

inline OtherEngineNames other_engine_names(const std::filesystem::path& dir, std::optional<std::string> current) {
  return OtherEngineNames(dir, std::move(current));
}

}  // namespace keeper
