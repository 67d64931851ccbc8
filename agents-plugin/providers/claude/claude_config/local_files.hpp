// The two file steps every settings edit on this computer is made of: the
// lock that keeps writers of one settings file apart (an exclusive flock on
// ".<name>.vantory-lock" beside it, which cooperating writers of other
// processes take too), and the atomic write (a temporary file beside the
// target, synced and renamed over it), so a reader sees the old file or the
// complete new one, never a part.
//
// Both block their thread (the lock up to kit::lock_wait()); call them on a
// plain thread or the blocking pool. Every failure is logged once as
// "[vantory] WARN config.write_failed file=<name> kind=<kind>" and returned.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kit/io_error.hpp"

namespace claude_config {

// An exclusive lock on a settings file, held until the guard goes. A guard
// made without a descriptor holds nothing (a store that locks elsewhere).
class SettingsLock {
 public:
  SettingsLock() = default;
  explicit SettingsLock(int fd) : fd_(fd) {}
  SettingsLock(SettingsLock&& other) noexcept;
  SettingsLock& operator=(SettingsLock&& other) noexcept;
  SettingsLock(const SettingsLock&) = delete;
  SettingsLock& operator=(const SettingsLock&) = delete;
  ~SettingsLock();

  // The open lock file, or -1.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;  // owned; closing it releases the flock
};

// The lock file of a settings file: ".<name>.vantory-lock" in its folder.
std::filesystem::path lock_file_path(const std::filesystem::path& path);

// Creates the file's folder (and missing parents), opens its lock file
// (created 0600, never through a symbolic link) and takes an exclusive flock
// on it, waiting up to kit::lock_wait(): the holders are short
// read-change-write cycles, and a holder that stopped must not freeze the
// launch or the panel behind it. Errors: InvalidInput "config path has no
// file name", TimedOut when the wait passed, the system's otherwise.
kit::IoResult<SettingsLock> lock_settings_file(const std::filesystem::path& path);

// Replaces the file with `bytes` atomically, creating its folder. The new
// file's mode: 0755 when `executable`, else the old file's (0600 for a new
// one). The caller holds the file's lock when other writers may run. On any
// failure the target is untouched and no temporary file is left.
kit::IoResult<> write_atomic(const std::filesystem::path& path, std::string_view bytes, bool executable);

// The failure's text for replies: the context alone when the failure did
// not come from the system, else kit::describe.
std::string io_message(const kit::IoError& error);

}  // namespace claude_config
