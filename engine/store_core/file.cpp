#include "engine/store_core/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <string>
#include <system_error>
#include <utility>

#include "kit/posix_file.hpp"

namespace store {
namespace {

namespace fs = std::filesystem;
using kit::error_at;
using kit::Fd;
using kit::sync_dir;
using kit::sync_fd;
using kit::write_all;

// Enough to step over a handful of planted or leftover names, few enough that a
// directory full of them fails quickly instead of spinning.
constexpr int kMaxNameAttempts = 64;

std::atomic<std::uint64_t> g_write_counter{0};
std::atomic<std::uint64_t> g_rewrite_counter{0};

std::string pid_text() { return std::to_string(static_cast<long long>(::getpid())); }

// Writes, syncs and closes an open temporary file; the descriptor is closed on every path.
kit::IoResult<> fill_and_close(Fd fd, std::string_view bytes, const fs::path& path, const struct stat* keep_mode) {
  if (auto r = write_all(fd.get(), bytes, path); !r) return r;
  if (auto r = sync_fd(fd.get(), path); !r) return r;
  if (keep_mode != nullptr) {
    // A file that ends up more private than its predecessor is no loss, so a refusal is not fatal.
    (void)::fchmod(fd.get(), keep_mode->st_mode & 0777);
  }
  // Linux releases the descriptor even when close reports EINTR, and the data is already synced.
  if (::close(fd.release()) != 0 && errno != EINTR) {
    return std::unexpected(error_at(errno, "close", path));
  }
  return {};
}

// Creates a new file under one of the names `name_for(n)` produces for successive
// counter values, never opening something that already exists (O_EXCL also
// refuses a symbolic link, dangling or not).
struct CreatedTemp {
  int fd;
  fs::path path;
};
template <class NameFor>
kit::IoResult<CreatedTemp> create_temp(const fs::path& dir, std::atomic<std::uint64_t>& counter, NameFor name_for,
                                       mode_t mode) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    fs::path path = dir / name_for(counter.fetch_add(1, std::memory_order_relaxed));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return CreatedTemp{fd, std::move(path)};
    if (errno == EEXIST) continue;
    return std::unexpected(error_at(errno, "create", path));
  }
  return std::unexpected(kit::IoError{.kind = kit::IoKind::AlreadyExists,
                                      .os_error = EEXIST,
                                      .context = "no free temporary name in " + dir.string()});
}

// Fills the created temporary file and renames it over `target`; on failure the
// temporary file is removed and the first error returned.
kit::IoResult<> finish_temp(CreatedTemp temp, const fs::path& dir, const fs::path& target, std::string_view bytes,
                            const struct stat* keep_mode) {
  auto result = fill_and_close(Fd(temp.fd), bytes, temp.path, keep_mode);
  if (result && ::rename(temp.path.c_str(), target.c_str()) != 0) {
    result = std::unexpected(
        kit::from_errno(errno, "rename " + temp.path.string() + " -> " + target.string()));
  }
  if (!result) {
    ::unlink(temp.path.c_str());
    return result;
  }
  sync_dir(dir);
  return {};
}

}  // namespace

kit::IoResult<> write_atomic(const fs::path& dir, const fs::path& target, std::string_view bytes) {
  const std::string prefix = ".store.json.tmp-" + pid_text() + "-";
  auto temp = create_temp(
      dir, g_write_counter, [&](std::uint64_t n) { return prefix + std::to_string(n); }, 0600);
  if (!temp) return std::unexpected(std::move(temp.error()));
  return finish_temp(std::move(*temp), dir, target, bytes, nullptr);
}

std::uint64_t next_temp_counter() { return g_write_counter.load(std::memory_order_relaxed); }

kit::IoResult<> rewrite_file(const fs::path& path, std::string_view bytes) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") name = "workspace";
  const std::string prefix = "." + name + ".store-tmp-" + pid_text() + "-";

  struct stat target_stat {};
  const bool has_target = ::stat(path.c_str(), &target_stat) == 0;
  // Without a target, creating with 0666 lets the kernel apply the umask (or the
  // directory's default ACL) exactly as for any new file; with one, the content
  // stays private until the target's own bits are copied.
  auto temp = create_temp(
      dir, g_rewrite_counter, [&](std::uint64_t n) { return prefix + std::to_string(n); },
      has_target ? 0600 : 0666);
  if (!temp) return std::unexpected(std::move(temp.error()));
  return finish_temp(std::move(*temp), dir, path, bytes, has_target ? &target_stat : nullptr);
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    FileLock old(std::move(*this));
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

kit::IoResult<FileLock> lock_file(const fs::path& path, LockMode mode, unsigned create_mode) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(create_mode));
  if (fd < 0) return std::unexpected(error_at(errno, "open", path));
  Fd owned(fd);
  const int op = mode == LockMode::exclusive ? LOCK_EX : LOCK_SH;
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) return std::unexpected(error_at(errno, "lock", path));
  }
  return FileLock(owned.release());
}

kit::IoResult<FileLock> lock_beside(const fs::path& path) {
  fs::path lock_path = path;
  lock_path += ".lock";
  return lock_file(lock_path, LockMode::exclusive, 0666);
}

std::optional<FileStamp> file_stamp(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp stamp;
  stamp.size = static_cast<std::uint64_t>(st.st_size);
  stamp.inode = static_cast<std::uint64_t>(st.st_ino);
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000) {
    stamp.mtime = FileStamp::Time{.sec = st.st_mtim.tv_sec, .nsec = st.st_mtim.tv_nsec};
  }
  return stamp;
}

std::uint64_t unix_ms(std::int64_t sec, std::int64_t nsec) {
  if (sec < 0) return 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto s = static_cast<std::uint64_t>(sec);
  const auto sub = static_cast<std::uint64_t>(nsec < 0 ? 0 : nsec >= 1'000'000'000 ? 999 : nsec / 1'000'000);
  if (s > (kMax - sub) / 1000) return kMax;
  return s * 1000 + sub;
}

std::uint64_t now_ms() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return unix_ms(ts.tv_sec, ts.tv_nsec);
}

kit::IoResult<> ensure_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(kit::from_errno(ec.value(), "create directory " + dir.string()));
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(error_at(errno, "chmod", dir));
  return {};
}

namespace cutover {

std::optional<fs::path> backup_path(const fs::path& backups_dir, std::string_view name) {
  constexpr std::string_view kPrefix = "premigration-";
  // A NUL would silently cut the name short at the system call.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return std::nullopt;
  if (name.size() < kPrefix.size() || !name.starts_with(kPrefix)) return std::nullopt;
  return backups_dir / fs::path(std::string(name));
}

}  // namespace cutover

}  // namespace store
