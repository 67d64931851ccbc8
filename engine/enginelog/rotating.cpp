#include "engine/enginelog/rotating.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "names/names.hpp"

namespace enginelog {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFallbackName = "engine.log";

kit::IoError error_from(const std::error_code& ec, std::string context) {
  return kit::from_errno(ec.value(), std::move(context));
}

// Writes every byte of `parts` in as few calls as the kernel allows: one writev
// normally, so a line and its line feed reach an O_APPEND file together and
// direct writes to fds 1 and 2 from other threads cannot land between them.
kit::IoResult<void> write_all(int fd, std::string_view first, std::string_view second) {
  iovec iov[2] = {{const_cast<char*>(first.data()), first.size()},
                  {const_cast<char*>(second.data()), second.size()}};
  int index = 0;
  while (index < 2) {
    if (iov[index].iov_len == 0) {
      ++index;
      continue;
    }
    ssize_t n = ::writev(fd, iov + index, 2 - index);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kit::last_error("write log"));
    }
    if (n == 0) return std::unexpected(kit::IoError{.kind = kit::IoKind::WriteZero, .context = "write log"});
    auto left = static_cast<std::size_t>(n);
    while (index < 2 && left >= iov[index].iov_len) {
      left -= iov[index].iov_len;
      ++index;
    }
    if (index < 2) {
      iov[index].iov_base = static_cast<char*>(iov[index].iov_base) + left;
      iov[index].iov_len -= left;
    }
  }
  return {};
}

bool segment_exists(const fs::path& path, std::uint64_t* size = nullptr) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

kit::IoResult<void> rename_over(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return std::unexpected(kit::last_error(fmt::format("rename {} -> {}", from.string(), to.string())));
  }
  return {};
}

void point_stdio_at(int fd) {
  // Failures are ignored: the log still works, only stray prints keep their old target.
  (void)::dup2(fd, STDOUT_FILENO);
  (void)::dup2(fd, STDERR_FILENO);
}

// The installed log, kept alive until the process ends (never destroyed, so
// threads still logging during exit never see it go).
std::mutex& install_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::atomic<RotatingLog*> g_installed{nullptr};
std::shared_ptr<RotatingLog>* g_kept = nullptr;  // guarded by install_mutex()

}  // namespace

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

int OwnedFd::release() { return std::exchange(fd_, -1); }

kit::IoResult<AppendFile> open_append(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(kit::IoError{.kind = kit::IoKind::InvalidInput, .context = "open log: path holds a NUL byte"});
  }
  fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(error_from(ec, "create " + parent.string()));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kLogFileMode);
  if (fd < 0) return std::unexpected(kit::last_error("open " + path.string()));
  AppendFile file{.fd = OwnedFd(fd)};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(kit::last_error("stat " + path.string()));
  file.size = static_cast<std::uint64_t>(st.st_size);
  return file;
}

fs::path segment_path(const fs::path& log_path, std::uint64_t n) {
  std::string name = log_path.filename().string();
  if (name.empty() || name == "." || name == ".." || !vantory_names::is_valid_utf8(name)) {
    name = kFallbackName;
  }
  return log_path.parent_path() / fmt::format("{}.{}", name, n);
}

RotatingLog::RotatingLog(fs::path path, AppendFile file, Options options)
    : path_(std::move(path)), options_(options), fd_(std::move(file.fd)), size_(file.size) {}

kit::IoResult<std::unique_ptr<RotatingLog>> RotatingLog::open(const fs::path& path, Options options) {
  auto file = open_append(path);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::make_unique<RotatingLog>(path, std::move(*file), options);
}

kit::IoResult<void> RotatingLog::append(std::string_view line) {
  std::lock_guard lock(mutex_);
  const std::uint64_t need = line.size() + 1;
  // An empty file is never rotated, so a line longer than the cap still lands whole.
  if (size_ > 0 && size_ + need > options_.max_bytes) {
    if (auto rotated = rotate_locked(); !rotated) return rotated;
  }
  if (auto written = write_all(fd_.get(), line, "\n"); !written) return written;
  size_ += need;
  return {};
}

bool RotatingLog::write_line(std::string_view line) { return append(line).has_value(); }

kit::IoResult<void> RotatingLog::rotate_locked() {
  if (reopen_pending_) return reopen_locked();
  const std::uint64_t keep = options_.keep == 0 ? 1 : options_.keep;

  if (options_.note_dropped) {
    fs::path oldest = segment_path(path_, keep);
    std::uint64_t bytes = 0;
    if (segment_exists(oldest, &bytes)) {
      std::string note = fmt::format("[vantory] {} WARN corrald.host_log_segment_dropped segment={} bytes={} kept={}",
                                     timestamp(), oldest.filename().string(), bytes, keep);
      if (auto written = write_all(fd_.get(), note, "\n"); !written) return written;
    }
  }

  for (std::uint64_t i = keep; i >= 2; --i) {
    fs::path from = segment_path(path_, i - 1);
    if (!segment_exists(from)) continue;
    if (auto moved = rename_over(from, segment_path(path_, i)); !moved) return moved;
  }

  if (auto moved = rename_over(path_, segment_path(path_, 1)); !moved) {
    // The current file is gone (removed with its directory): nothing to keep,
    // so start a fresh file rather than failing every line from now on.
    if (moved.error().kind != kit::IoKind::NotFound) return moved;
  }
  reopen_pending_ = true;
  return reopen_locked();
}

kit::IoResult<void> RotatingLog::reopen_locked() {
  auto file = open_append(path_);
  if (!file) return std::unexpected(std::move(file.error()));
  if (follow_stdio_) point_stdio_at(file->fd.get());
  fd_ = std::move(file->fd);
  size_ = file->size;
  reopen_pending_ = false;
  return {};
}

void RotatingLog::follow_stdio() {
  std::lock_guard lock(mutex_);
  follow_stdio_ = true;
  point_stdio_at(fd_.get());
}

std::uint64_t RotatingLog::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

RotatingLog& redirect_stdio(std::unique_ptr<RotatingLog> log) {
  // One lock over check and install: a log that loses the race never touches
  // fds 1 and 2, so they always point at the installed log's file.
  std::lock_guard lock(install_mutex());
  if (RotatingLog* installed = g_installed.load(std::memory_order_acquire)) return *installed;
  log->follow_stdio();
  RotatingLog* raw = log.get();
  g_kept = new std::shared_ptr<RotatingLog>(std::move(log));
  install(*g_kept);
  g_installed.store(raw, std::memory_order_release);
  return *raw;
}

RotatingLog* installed_log() { return g_installed.load(std::memory_order_acquire); }

kit::IoResult<fs::path> open_engine_log(const fs::path& engine_dir) {
  if (RotatingLog* installed = installed_log()) return installed->path();
  auto log = RotatingLog::open(engine_dir / "logs" / "engine.log",
                               {.max_bytes = kLogCapBytes, .keep = kEngineLogKeep, .note_dropped = false});
  if (!log) return std::unexpected(std::move(log.error()));
  return redirect_stdio(std::move(*log)).path();
}

kit::IoResult<fs::path> open_log_file(const fs::path& path) {
  auto log = RotatingLog::open(path, {.max_bytes = kLogCapBytes, .keep = kHostLogKeep, .note_dropped = true});
  if (!log) return std::unexpected(std::move(log.error()));
  return redirect_stdio(std::move(*log)).path();
}

}  // namespace enginelog
