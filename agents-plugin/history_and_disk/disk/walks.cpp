/*
 * Reads clone folders with directory streams and descriptor-relative calls, so that links inside a
 * tree are never followed. Three recursions share the helpers entry_type and open_dir: size_of
 * adds up lengths, find_in collects cache folders, and walk_in sorts bytes into the counters of a
 * UsageWalk. The public functions open the starting folder and hand its stream to one of them.
 * Streams passed to size_of and find_in are closed by the caller, while walk_in closes its own.
 */
#include "agents-plugin/history_and_disk/disk/walks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace disk {
namespace {

constexpr std::array<std::string_view, 8> kCacheDirNames = {".next",  ".nuxt",     "target",      ".build",
                                                             ".gradle", ".dart_tool", ".svelte-kit", "__pycache__"};

// The entry's own type (a link is a link), from the listing when it says.
unsigned char entry_type(int dir_fd, const dirent* entry) {
  // Some file systems leave the type out of the listing; only then is a status call spent on the
  // entry.
  if (entry->d_type != DT_UNKNOWN) return entry->d_type;
  struct stat st {};
  if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_UNKNOWN;
}

bool dot_or_dotdot(const char* name) { return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)); }

// Opens the folder `name` of `parent` (never through a link) as a stream.
DIR* open_dir(int parent, const char* name) {
  // O_NOFOLLOW and O_DIRECTORY still hold if the entry was swapped for a link or a file after it
  // was listed: the open then fails and the folder is skipped.
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  // On success the stream owns the descriptor and closedir frees it; only on failure must it be
  // closed here.
  if (dir == nullptr) ::close(fd);
  return dir;
}

std::uint64_t size_of(DIR* dir) {
  const int fd = ::dirfd(dir);
  std::uint64_t total = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (dot_or_dotdot(entry->d_name)) continue;
    const unsigned char type = entry_type(fd, entry);
    if (type == DT_REG) {
      struct stat st {};
      // The type is checked again because the entry may have been replaced since it was listed.
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        total += static_cast<std::uint64_t>(st.st_size);
    } else if (type == DT_DIR) {
      if (DIR* sub = open_dir(fd, entry->d_name)) {
        total += size_of(sub);
        ::closedir(sub);
      }
    }
  }
  return total;
}

void find_in(DIR* dir, const std::filesystem::path& path, std::vector<std::filesystem::path>& out) {
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    // A link to a folder has type DT_LNK, so it is passed over here even if its name is a cache
    // name.
    if (dot_or_dotdot(entry->d_name) || entry_type(fd, entry) != DT_DIR) continue;
    const std::string_view name = entry->d_name;
    if (is_cache_dir_name(name)) {
      out.push_back(path / name);
      // Not descending keeps the results disjoint: a cache folder inside another is already part
      // of the outer one.
      continue;
    }
    if (name == "node_modules" || name == ".git") continue;
    if (DIR* sub = open_dir(fd, entry->d_name)) {
      find_in(sub, path / name, out);
      ::closedir(sub);
    }
  }
}

// Strictly later, with nanoseconds deciding within one second: for a cutoff of 100 s and 5 ns, a
// file at 100 s and 6 ns is later, one at 5 ns is not.
bool later_than(const struct stat& st, const FileTime& cutoff) {
  if (st.st_mtim.tv_sec != cutoff.sec) return st.st_mtim.tv_sec > cutoff.sec;
  return static_cast<std::uint32_t>(st.st_mtim.tv_nsec) > cutoff.nsec;
}

// Takes ownership of `dir` and closes it.
bool walk_in(UsageWalk& walk, DIR* dir, FolderClass cls) {
  const int fd = ::dirfd(dir);
  bool stopped = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (dot_or_dotdot(entry->d_name)) continue;
    // asked at the 512th, 1024th, ... entry: one check per 512 inside a large node_modules
    if ((++walk.entries_seen & 511u) == 0 && walk.cancel && walk.cancel()) {
      stopped = true;
      break;
    }
    const unsigned char type = entry_type(fd, entry);
    if (type == DT_REG) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      const auto size = static_cast<std::uint64_t>(st.st_size);
      // The two sums are independent: a recent file inside a cache folder adds to both.
      if (cls == FolderClass::cache) walk.cache_bytes += size;
      if (later_than(st, walk.cutoff)) walk.diverged_bytes += size;
    } else if (type == DT_DIR) {
      // Only an ordinary folder has its children classed by name, so a "target" below
      // "node_modules" stays with the dependencies.
      const FolderClass child = cls != FolderClass::ordinary ? cls : folder_class(entry->d_name);
      // A stop in a sub-folder breaks the loop at every level above it, and each level still
      // closes its own stream.
      if (DIR* sub = open_dir(fd, entry->d_name); sub != nullptr && walk_in(walk, sub, child)) {
        stopped = true;
        break;
      }
    }
  }
  ::closedir(dir);
  return stopped;
}

}  // namespace

FolderClass folder_class(std::string_view name) {
  if (name == "node_modules" || name == ".git") return FolderClass::dependencies;
  if (is_cache_dir_name(name)) return FolderClass::cache;
  return FolderClass::ordinary;
}

bool walk_usage_tree(UsageWalk& walk, const std::filesystem::path& dir, FolderClass cls) {
  // Unlike open_dir, this follows a link given as the starting folder, which agrees with
  // modified_at and its use of stat.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return false;
  }
  return walk_in(walk, stream, cls);
}

std::optional<FileTime> modified_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

bool is_cache_dir_name(std::string_view name) {
  for (const std::string_view cache : kCacheDirNames)
    if (cache == name) return true;
  return false;
}

void find_cache_dirs(const std::filesystem::path& root, std::vector<std::filesystem::path>& out) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return;
  // The root goes in without a look at its name, so a clone that is itself called "target" is
  // still searched.
  find_in(dir, root, out);
  ::closedir(dir);
}

std::uint64_t dir_size(const std::filesystem::path& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return 0;
  const std::uint64_t total = size_of(stream);
  ::closedir(stream);
  return total;
}

std::optional<FileTime> clone_created_at(const std::filesystem::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &st) != 0) return std::nullopt;
  // The kernel clears the bit when the file system has no birth time. A birth time of exactly zero
  // is also taken as none and falls back to the modification time.
  if ((st.stx_mask & STATX_BTIME) != 0 && (st.stx_btime.tv_sec != 0 || st.stx_btime.tv_nsec != 0))
    return FileTime{st.stx_btime.tv_sec, st.stx_btime.tv_nsec};
  if ((st.stx_mask & STATX_MTIME) != 0) return FileTime{st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec};
  return std::nullopt;
}

}  // namespace disk
