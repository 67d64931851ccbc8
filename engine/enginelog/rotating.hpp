// The engine's log file: a size-capped file that is rotated into numbered
// older segments beside it, installed once per process as the sink of every
// engine log line, with standard output and standard error pointed at it so
// that whatever the process prints lands in the same file.
//
// Any thread may write at any time: one lock serialises whole writes, rotation
// included. The installed log lives until the process ends; it is never closed,
// replaced or uninstalled.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "engine/enginelog/enginelog.hpp"
#include "kit/io_error.hpp"

namespace enginelog {

// Size cap of each log segment.
inline constexpr std::uint64_t kLogCapBytes = 16'777'216;
// Older segments kept by the engine log and by a host log named by --log-file.
inline constexpr std::uint64_t kEngineLogKeep = 1;
inline constexpr std::uint64_t kHostLogKeep = 8;
// Permission bits of a log file this code creates, whatever the umask: the log
// can hold paths, labels and client output.
inline constexpr unsigned kLogFileMode = 0600;

// An open file descriptor that closes itself; move-only.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd();

  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;  // -1 when empty
};

struct AppendFile {
  OwnedFd fd;              // opened for appending
  std::uint64_t size = 0;  // the file's size when opened
};

// Creates the parent directory with its missing ancestors, opens `path` for
// appending (created 0600 when missing) and reads its size.
kit::IoResult<AppendFile> open_append(const std::filesystem::path& path);

// Segment n of a log: its file name followed by "." and n, beside it. A path
// without a file name (or one that is not UTF-8) uses "engine.log" instead.
std::filesystem::path segment_path(const std::filesystem::path& log_path, std::uint64_t n);

class RotatingLog final : public LineSink {
 public:
  struct Options {
    std::uint64_t max_bytes = kLogCapBytes;
    std::uint64_t keep = kEngineLogKeep;  // 0 counts as 1
    bool note_dropped = false;            // log host_log_segment_dropped before the oldest segment goes
  };

  // Takes over `file`, already open on `path` for appending.
  RotatingLog(std::filesystem::path path, AppendFile file, Options options);
  RotatingLog(const RotatingLog&) = delete;
  RotatingLog& operator=(const RotatingLog&) = delete;

  // open_append(path), then a log over it.
  static kit::IoResult<std::unique_ptr<RotatingLog>> open(const std::filesystem::path& path, Options options);

  // Appends `line` and one line feed, rotating first when the line would take a
  // non-empty file past the cap. Returns the first I/O error; on error nothing
  // of the line is counted and the caller still holds the line.
  kit::IoResult<void> append(std::string_view line);
  // LineSink: append, reporting only success.
  bool write_line(std::string_view line) override;

  // Points standard output and standard error at the current file now and after
  // every rotation. Failures of the duplication are ignored.
  void follow_stdio();

  const std::filesystem::path& path() const { return path_; }
  // Bytes counted in the current file (its size at open plus lines written).
  std::uint64_t size() const;

 private:
  kit::IoResult<void> rotate_locked();
  kit::IoResult<void> reopen_locked();

  const std::filesystem::path path_;  // the current file; segments sit beside it
  const Options options_;

  mutable std::mutex mutex_;  // guards everything below; held for a whole append
  OwnedFd fd_;                // the current file
  std::uint64_t size_ = 0;    // see size()
  bool follow_stdio_ = false; // duplicate each new file onto fds 1 and 2
  // The current file was moved to segment 1 but the new file could not be
  // opened: the next rotation only retries the open, so repeated failures do
  // not keep shifting (and dropping) the older segments.
  bool reopen_pending_ = false;
};

// Makes `log` the process-wide engine log, once: points fds 1 and 2 at its
// file, has it follow rotations, installs it as the line sink and returns it.
// When a log is installed already, `log` is closed and the installed one is
// returned with standard output and standard error untouched. Never fails.
RotatingLog& redirect_stdio(std::unique_ptr<RotatingLog> log);

// The installed process-wide log, or nullptr before the first redirect_stdio.
RotatingLog* installed_log();

// Opens logs/engine.log in `engine_dir` (16 MiB cap, one older segment) and
// installs it. When a log is installed already, returns its path and creates
// nothing. An open error is returned and nothing is installed.
kit::IoResult<std::filesystem::path> open_engine_log(const std::filesystem::path& engine_dir);

// Opens the host log `path` (16 MiB cap, eight older segments, a note when the
// oldest goes) and hands it to redirect_stdio: a log installed earlier stays
// and this file, though created, is closed. Returns the installed log's path.
kit::IoResult<std::filesystem::path> open_log_file(const std::filesystem::path& path);

}  // namespace enginelog
