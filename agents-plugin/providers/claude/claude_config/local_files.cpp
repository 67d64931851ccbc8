/*
 * Keeps writers of one settings file apart with a lock on a second file, and replaces the contents
 * by writing a temporary file and renaming it. The two halves are independent: write_atomic takes
 * no lock, so a read-change-write cycle must hold the SettingsLock from before its read until
 * after its write. Failing steps return their error through lf_failed, which logs it under the
 * settings file's name even when the lock file or the temporary was at fault.
 */
#include "agents-plugin/providers/claude/claude_config/local_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/flock_wait.hpp"
#include "kit/posix_file.hpp"
#include "kit/uuid.hpp"

namespace claude_config {

namespace fs = std::filesystem;

namespace {

constexpr int kTempAttempts = 4;

// Logs the failure and hands it on.
std::unexpected<kit::IoError> lf_failed(const fs::path& path, kit::IoError error) {
  applog::warn("config.write_failed", fmt::format("file={} kind={}", enginelog::value(path.filename().string()),
                                                  kit::kind_name(kit::full_kind(error))));
  return std::unexpected(std::move(error));
}

// A bare "settings.json" has an empty parent, which could not be created or synced as a folder;
// "." stands for the same place.
fs::path lf_parent(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

kit::IoError lf_no_file_name() {
  return kit::IoError{.kind = kit::IoKind::InvalidInput, .os_error = 0, .context = "config path has no file name"};
}

// The mode the new file gets.
mode_t lf_final_mode(const fs::path& path, bool executable) {
  if (executable) return 0755;
  struct stat st {};
  // The mask drops the setuid, setgid and sticky bits. Any failure of stat, not just a missing
  // file, leads to the private 0600.
  if (::stat(path.c_str(), &st) == 0) return st.st_mode & 0777;
  return 0600;
}

// A fresh temporary file beside the target, created exclusively.
kit::IoResult<std::pair<int, fs::path>> lf_create_temp(const fs::path& dir, const std::string& name) {
  for (int attempt = 1;; ++attempt) {
    const auto uuid = kit::random_uuid_v4();
    // Without the system's entropy no name can be trusted to be fresh.
    if (!uuid) std::abort();
    // The temporary sits in the target's own folder because rename cannot cross file systems.
    fs::path temp = dir / (name + "." + *uuid + ".tmp");
    // Created 0600 so that others cannot read the bytes before the final mode is set.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, std::move(temp)};
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EEXIST || attempt >= kTempAttempts) return std::unexpected(kit::error_at(err, "create", temp));
  }
}

// The umask cuts the mode given to open but not the one given to fchmod, so 0755 arrives whole
// even under umask 077.
kit::IoResult<> lf_fchmod(int fd, mode_t mode, const fs::path& path) {
  while (::fchmod(fd, mode) != 0) {
    if (errno != EINTR) return std::unexpected(kit::error_at(errno, "chmod", path));
  }
  return {};
}

}  // namespace

// The source is left with -1, so a descriptor has one owner and is closed once.
SettingsLock::SettingsLock(SettingsLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SettingsLock& SettingsLock::operator=(SettingsLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SettingsLock::~SettingsLock() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path lock_file_path(const fs::path& path) {
  // The lock has a file of its own because write_atomic puts a new inode under the settings file's
  // name; a flock on the old inode would not stop a writer that opens the new one.
  return lf_parent(path) / ("." + path.filename().string() + ".vantory-lock");
}

kit::IoResult<SettingsLock> lock_settings_file(const fs::path& path) {
  const fs::path dir = lf_parent(path);
  if (auto made = kit::make_dirs(dir, 0777); !made) return lf_failed(path, std::move(made.error()));
  if (path.filename().empty()) return lf_failed(path, lf_no_file_name());
  const fs::path lock_path = lock_file_path(path);
  int fd = -1;
  do {
    fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return lf_failed(path, kit::error_at(errno, "open", lock_path));
  // The guard owns the descriptor before the wait starts, so a timeout closes it on return.
  SettingsLock guard(fd);
  if (auto locked = kit::lock_exclusive_within(fd, lock_path, kit::lock_wait()); !locked)
    return lf_failed(path, std::move(locked.error()));
  return guard;
}

kit::IoResult<> write_atomic(const fs::path& path, std::string_view bytes, bool executable) {
  const fs::path dir = lf_parent(path);
  if (auto made = kit::make_dirs(dir, 0777); !made) return lf_failed(path, std::move(made.error()));
  const mode_t mode = lf_final_mode(path, executable);
  const std::string name = path.filename().string();
  if (name.empty()) return lf_failed(path, lf_no_file_name());

  auto created = lf_create_temp(dir, name);
  if (!created) return lf_failed(path, std::move(created.error()));
  auto [fd, temp] = std::move(*created);
  // From here on a failure closes the descriptor and removes the temporary.
  auto publish = [&, fd = fd]() -> kit::IoResult<> {
    kit::Fd owned(fd);
    if (auto wrote = kit::write_all(owned.get(), bytes, temp); !wrote) return wrote;
    if (auto moded = lf_fchmod(owned.get(), mode, temp); !moded) return moded;
    // The data must be on disk before the rename, or a crash could leave the name pointing at an
    // incomplete file.
    if (auto synced = kit::sync_fd(owned.get(), temp); !synced) return synced;
    // Closed by hand so that a late write error is reported; release() keeps the destructor from
    // closing it again.
    if (::close(owned.release()) != 0) return std::unexpected(kit::error_at(errno, "close", temp));
    if (::rename(temp.c_str(), path.c_str()) != 0)
      return std::unexpected(kit::error_at(errno, "rename " + temp.string() + " ->", path));
    return {};
  };
  if (auto published = publish(); !published) {
    ::unlink(temp.c_str());
    return lf_failed(path, std::move(published.error()));
  }
  // Makes the rename itself last through a crash. The new file is already in place, so the answer
  // is success from here on.
  kit::sync_dir(dir);
  return {};
}

std::string io_message(const kit::IoError& error) {
  if (error.os_error == 0 && !error.context.empty()) return error.context;
  return kit::describe(error);
}

}  // namespace claude_config
