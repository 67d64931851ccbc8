// Small POSIX file helpers shared by the writers of files that must never be
// seen half-written: an owning descriptor, whole writes, syncs; and the
// write to a pipe that must not raise SIGPIPE.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "kit/io_error.hpp"

namespace kit {

// Closes the descriptor on every path unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;  // owned; -1 once released
};

// An IoError for `err` with the context "<what> <path>".
IoError error_at(int err, std::string_view what, const std::filesystem::path& path);

// Writes every byte, retrying interrupted writes; a write of nothing fails
// with WriteZero "failed to write whole buffer".
IoResult<> write_all(int fd, std::string_view bytes, const std::filesystem::path& path);

// Reads into `buf` until `size` bytes are in or the file ends, retrying
// interrupted reads; the bytes read, or -1 (errno set) on another error.
ssize_t read_full(int fd, char* buf, std::size_t size);

// One write(2) to a pipe whose reader may be gone, without a SIGPIPE ending
// the process: SIGPIPE is blocked in this thread around the write, and one
// that the write raised is taken back before the mask is restored. Answers
// what write(2) answers, errno included.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size);

// fsync, retrying while interrupted.
IoResult<> sync_fd(int fd, const std::filesystem::path& path);

// Flushes a directory (after a rename or link into it); errors are ignored,
// since the directory still holds the new entry.
void sync_dir(const std::filesystem::path& dir);

// Replaces `path` with `bytes` through `tmp`, a new name beside it: the
// temporary file written (mode 0644 less the umask) and synced, renamed over
// `path`, the directory synced. When a step fails `tmp` is removed and
// `path` is left as it was.
IoResult<> replace_through(const std::filesystem::path& path, const std::filesystem::path& tmp,
                           std::string_view bytes);

// Creates `dir` and its missing parents with `mode` (less the umask), like
// mkdir -p; an existing directory is fine, an existing other file is ENOTDIR.
IoResult<> make_dirs(const std::filesystem::path& dir, unsigned mode);

// What read_regular_file does with a symbolic link at the path's last name.
enum class LastLink : std::uint8_t {
  Follow,
  Refuse,  // ELOOP: for files an agent owns, which could name any file the user can read
};

// No cap on what read_regular_file reads.
inline constexpr std::size_t kWholeFile = static_cast<std::size_t>(-1);

// The whole of a regular file of at most `max_bytes` bytes, or the errno of
// the failure: EISDIR for a directory, EINVAL for any other kind of file,
// EFBIG for a file past the cap (also one that grows past it while read),
// ELOOP for a link refused. The file is opened without blocking, so a FIFO
// planted at the path is refused instead of stalling the reader, and a
// device never feeds it without end. A caller reading a file someone else
// may write passes the largest size it takes.
std::expected<std::string, int> read_regular_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes = kWholeFile,
                                                  LastLink link = LastLink::Follow);

}  // namespace kit
