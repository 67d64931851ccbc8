// The file-system work shared by the disk-usage measuring, the listing and
// the clone-cache eviction: which folders are build caches, where they are in
// a clone, how many bytes a folder holds, and when a clone folder was made.
// None of these reports an error: what cannot be read counts as empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace disk {

// True for exactly ".next", ".nuxt", "target", ".build", ".gradle",
// ".dart_tool", ".svelte-kit" and "__pycache__" (bytes, case-sensitive).
bool is_cache_dir_name(std::string_view name);

// Appends every cache folder below `root`, depth first in directory order.
// A cache folder is not entered; "node_modules" and ".git" are not entered;
// links are never followed; `root` itself is never taken.
void find_cache_dirs(const std::filesystem::path& root, std::vector<std::filesystem::path>& out);

// The bytes of the regular files below `dir` (their lengths, not the blocks
// used). Links count nothing and are not followed.
std::uint64_t dir_size(const std::filesystem::path& dir);

struct FileTime {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  bool operator==(const FileTime&) const = default;
};

// When `path` (links followed) was made: its birth time where the file system
// keeps one, else its modification time; none when its status cannot be
// read. Its nanoseconds since the epoch are the clone's identity.
std::optional<FileTime> clone_created_at(const std::filesystem::path& path);

}  // namespace disk
