// Listings of the status directory for the watcher and the per-agent reader:
// the status file names, pulled one at a time, and the first status of one
// agent among given names. Unreadable entries and files are passed over.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agents-plugin/providers/shared/mod_status/files.hpp"
#include "agents-plugin/providers/shared/mod_status/status.hpp"
#include "kit/dir_entries.hpp"

namespace mod_status {

// The entries of a folder whose names are UTF-8, end in ".json", are not
// hidden and begin with `prefix` (empty: any), in the order the file system
// reads them. A folder that cannot be read yields nothing.
class JsonFileNames {
 public:
  JsonFileNames(const std::filesystem::path& dir, std::string prefix);
  // The next name, or none at the end.
  std::optional<std::string> next();

 private:
  kit::DirEntries entries_;  // the entries not yet read
  std::string prefix_;                      // what every name must begin with
};

inline JsonFileNames json_file_names(const std::filesystem::path& dir) { return JsonFileNames(dir, {}); }
inline JsonFileNames json_file_names_with_prefix(const std::filesystem::path& dir, std::string_view prefix) {
  return JsonFileNames(dir, std::string(prefix));
}

using StatusReader = std::function<CappedRead(const std::filesystem::path&)>;
using LogSink = std::function<void(std::string_view line)>;

// The first of `names` (files of `dir`, read by `reader`) whose record parses
// and names the agent `wanted` exactly. A file over the reader's limit is
// reported to `log` as "[vantory] WARN mod_status.oversize file=<name>";
// unreadable and unparsable files are skipped silently.
std::optional<ModStatus> first_status_for(const std::filesystem::path& dir, std::span<const std::string> names,
                                          const StatusReader& reader, const LogSink& log, std::string_view wanted);

}  // namespace mod_status
