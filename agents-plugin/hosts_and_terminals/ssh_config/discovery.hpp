// The host names the user's own SSH client knows: ~/.ssh/config and the
// files it includes, the arguments of its `Host` lines without patterns and
// negations, in order of first appearance. The walk is bounded (16 levels of
// includes, 128 files, 1 MiB in all, 4096 folder entries per pattern); when a
// bound cuts it short one warning is logged and the names found so far are
// answered. Nothing here fails: unreadable, missing or non-UTF-8 files and
// malformed lines are passed over.
//
// Blocks on file reads; call host_ssh_aliases_blocking on a blocking worker.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ssh_config {

struct Limits {
  std::size_t depth = 16;  // the top file is depth 0
  std::size_t files = 128;
  std::size_t bytes = 1048576;
  std::size_t folder_entries = 4096;  // looked at per Include pattern
};

// Reads at most `max_bytes` of a file; an error when it cannot be opened or read.
class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual std::expected<std::string, std::string> read_at_most(const std::filesystem::path& path,
                                                               std::size_t max_bytes) = 0;
};

// Opens the file read-only and reads up to the count.
class RealFileReader final : public FileReader {
 public:
  std::expected<std::string, std::string> read_at_most(const std::filesystem::path& path,
                                                       std::size_t max_bytes) override;
};

// The state of one walk.
struct Discovery {
  std::vector<std::string> aliases;  // in order of first appearance
  std::set<std::string> seen;        // the same, exact comparison
  std::string home;                  // HOME; empty when it is not set
  Limits limits;
  FileReader* reader = nullptr;      // never null during a walk
  std::set<std::string> visited;     // files already read, by canonical path
  std::size_t files_read = 0;        // files opened, those that could not be read too
  std::size_t bytes_read = 0;
  bool truncated = false;            // some bound cut the walk short
};

// Reads one configuration file at `depth` into the walk, following its includes.
void read_config_file(Discovery& walk, const std::filesystem::path& path, std::size_t depth);

// '?' one character, '*' any run, every other character itself (case-sensitive);
// the whole name must match. On characters (code points), not bytes.
bool glob_match(std::string_view pattern, std::string_view name);

// A walk from <home>/.ssh/config (".ssh/config" relative to the working
// folder when `home` is empty); logs "[vantory] WARN discovery.truncated
// kind=ssh_config files=<n> bytes=<n> aliases=<n>" when a bound cut it.
std::vector<std::string> discover_aliases(std::string home, FileReader& reader, Limits limits = {});

// discover_aliases with HOME and the real reader.
std::vector<std::string> host_ssh_aliases_blocking();

}  // namespace ssh_config
