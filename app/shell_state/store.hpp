// The files of the shell settings: reading `workspace.json`, its atomic
// write (a temporary file `workspace.json.tmp.<pid>.<n>` made exclusively,
// the old file's mode kept, fsync, rename), the cross-process lock
// `workspace.json.lock`, and the shell state that holds the document in
// memory. Every call here blocks on the file system: callers on the runtime
// hand them to the blocking pool.
//
// Lock order: the lock file first, then ShellState's mutex, which is held only
// to copy the document out or store one in.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/shell_state/workspace.hpp"
#include "kit/io_error.hpp"

namespace shell_state {

inline constexpr std::string_view kFileName = "workspace.json";

// The document in memory for the life of the application (managed state).
class ShellState {
 public:
  explicit ShellState(ShellWorkspace doc) : doc_(std::move(doc)) {}
  ShellWorkspace snapshot() const {
    std::lock_guard lock(mutex_);
    return doc_;
  }
  void store(ShellWorkspace doc) {
    std::lock_guard lock(mutex_);
    doc_ = std::move(doc);
  }
  // Takes the mutex and lets it go: a close of window "main" waits out a store.
  void touch() const { std::lock_guard lock(mutex_); }

 private:
  mutable std::mutex mutex_;  // guards doc_; taken after the lock file, never across I/O
  ShellWorkspace doc_;
};

// What read_shell_file found: a document, none (no file, not UTF-8, or not a
// document, the last logged), or the error of any other failure to read.
struct NoDocument {};
using FileRead = std::variant<ShellWorkspace, NoDocument, kit::IoError>;
FileRead read_shell_file(const std::filesystem::path& path);

// A failed step of the atomic write and its cause: "create shell workspace tmp: …".
struct WriteError {
  std::string context;
  std::optional<kit::IoError> cause;
  std::string describe() const;
};
std::expected<void, WriteError> write_shell_workspace_atomic(const std::filesystem::path& path,
                                                             const ShellWorkspace& doc);
// The temporary path the next write of this process would take.
std::filesystem::path next_temporary_path(const std::filesystem::path& path);

// An exclusive flock on the lock file, held until destroyed (unlock, then close).
class LockedFile {
 public:
  explicit LockedFile(int fd) : fd_(fd) {}
  LockedFile(LockedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockedFile& operator=(LockedFile&&) = delete;
  LockedFile(const LockedFile&) = delete;
  ~LockedFile();

 private:
  int fd_;  // the open lock file, -1 once moved from
};
// Opens (creating it and its folder) and locks the file, waiting as long as
// another holder keeps it: each call opens anew, so two calls of one process
// exclude each other too.
kit::IoResult<LockedFile> acquire(const std::filesystem::path& lock_path);

std::filesystem::path lock_path_of(const std::filesystem::path& doc_path);

// The start-up load: the document in the data directory, else the built-in
// defaults; logs what it found. Writes nothing.
ShellWorkspace startup_load(const std::optional<std::filesystem::path>& data_dir,
                            const std::string& data_dir_error);

}  // namespace shell_state
