// File primitives of the store family: the safe write, the in-place rewrite of
// the application's workspace file, advisory locks, file fingerprints and the
// wall clock in milliseconds. All of them block: engine callers run them on
// the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "kit/io_error.hpp"

namespace store {

// Writes `bytes` to `target` through a new temporary file in `dir`
// (".store.json.tmp-<pid>-<n>", created exclusively with mode 0600, never
// following a planted file or link): write, fsync, rename over the target,
// fsync the directory. On failure no temporary file is left and the target is
// untouched.
kit::IoResult<> write_atomic(const std::filesystem::path& dir, const std::filesystem::path& target,
                             std::string_view bytes);

// The counter value the next `write_atomic` of this process tries first. A
// name that is already taken is skipped (the next value is tried, a bounded
// number of times), so a planted file only costs a counter value.
std::uint64_t next_temp_counter();

// Replaces the file at `path` in place through a temporary file beside it,
// keeping the target's permission bits (0666 less the file-creation mask when
// there is no target yet). The temporary file ".<name>.store-tmp-<pid>-<n>" is
// created exclusively (mode 0600 while a target exists, else 0666 less the
// mask), never following a planted file or link; on failure it is removed and
// the target is untouched. A path without a plain final name ("..", "dir/")
// names its temporary file after "workspace".
kit::IoResult<> rewrite_file(const std::filesystem::path& path, std::string_view bytes);

// An open file descriptor holding an advisory flock; unlocks and closes when destroyed.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;  // owned; -1 when nothing is held
};

enum class LockMode { shared, exclusive };

// Opens (creating it with `create_mode`) and locks `path`, waiting as long as it takes.
kit::IoResult<FileLock> lock_file(const std::filesystem::path& path, LockMode mode, unsigned create_mode = 0600);

// Locks "<path>.lock" exclusively (the lock the application also takes beside its workspace file).
kit::IoResult<FileLock> lock_beside(const std::filesystem::path& path);

// Identity of a file's content as the store notices changes: equal when inode
// and size are equal and the modification times are both none or equal.
struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t inode = 0;
  struct Time {
    std::int64_t sec = 0;
    std::int64_t nsec = 0;
    friend bool operator==(const Time&, const Time&) = default;
  };
  std::optional<Time> mtime;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Follows links; none when the file cannot be examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

// Milliseconds since the Unix epoch: 0 before the epoch.
std::uint64_t now_ms();

// The milliseconds of a wall-clock reading: 0 before the epoch, the largest
// value when it does not fit.
std::uint64_t unix_ms(std::int64_t sec, std::int64_t nsec);

// Creates `dir` with all missing parents, then sets its mode to 0700.
kit::IoResult<> ensure_private_dir(const std::filesystem::path& dir);

namespace cutover {
// The backup named `name` inside `backups_dir`, when the name is a plain name
// (no "/" or "\") that begins with "premigration-"; else none.
std::optional<std::filesystem::path> backup_path(const std::filesystem::path& backups_dir, std::string_view name);
}  // namespace cutover

}  // namespace store
