// The file-system work shared by the disk-usage measuring, the listing and
// the clone-cache eviction: which folders are build caches, where they are in
// a clone, how many bytes a folder holds, and when a clone folder was made.
// None of these reports an error: what cannot be read counts as empty.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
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

// One walk of a clone for the disk-usage view: the bytes written since the
// clone's root folder last changed, and the bytes held in build caches.
struct UsageWalk {
  std::uint64_t diverged_bytes = 0;  // regular files modified strictly after `cutoff`
  std::uint64_t cache_bytes = 0;     // regular files inside cache folders
  std::uint64_t entries_seen = 0;    // entries listed so far, over the whole walk
  std::function<bool()> cancel;      // asked every 512th entry; true stops the walk (none: never)
  FileTime cutoff;                   // the clone root's modification time
};

// Folder classes of the walk: ordinary, dependencies or version control
// ("node_modules", ".git"), build caches. A folder below a class other than
// `ordinary` keeps that class.
enum class FolderClass : std::uint8_t { ordinary = 0, dependencies = 1, cache = 2 };

// The class of a folder named `name` found in an ordinary folder.
FolderClass folder_class(std::string_view name);

// Walks `dir` of class `cls` into `walk`, never following links; folders,
// entries and files that cannot be read count nothing. True only when the
// cancel check stopped the walk.
bool walk_usage_tree(UsageWalk& walk, const std::filesystem::path& dir, FolderClass cls = FolderClass::ordinary);

// The modification time of `path` (links followed); none when unreadable.
std::optional<FileTime> modified_at(const std::filesystem::path& path);

}  // namespace disk
