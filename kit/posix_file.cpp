/*
 * Reads, writes and syncs files through raw descriptors and reports failures as returned values.
 * The helpers meet in replace_through: write_all fills a temporary file, sync_fd flushes it,
 * rename puts it in place and sync_dir flushes the folder, in that order, so a reader of the
 * target finds the old bytes or the new ones. Loops repeat a call that a signal interrupted, and
 * errno is taken right after the call that failed, before another can change it.
 */
#include "kit/posix_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>

namespace kit {

// A negative value is a failed open or a released descriptor, so there is nothing to close.
Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

IoError error_at(int err, std::string_view what, const std::filesystem::path& path) {
  std::string context(what);
  context += ' ';
  context += path.string();
  return from_errno(err, std::move(context));
}

IoResult<> write_all(int fd, std::string_view bytes, const std::filesystem::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(error_at(errno, "write", path));
    }
    // Going round again after a write of nothing could loop forever, as the view would not shrink.
    if (n == 0) {
      return std::unexpected(IoError{.kind = IoKind::WriteZero, .os_error = 0, .context = "failed to write whole buffer"});
    }
    // A write may take only a part: 4 of 10 bytes leave a view of the last 6. An empty view
    // returns success without any write.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<> replace_through(const std::filesystem::path& path, const std::filesystem::path& tmp,
                           std::string_view bytes) {
  // The failing steps share one lambda, so a single place removes tmp, after fd has been closed.
  const auto written = [&]() -> IoResult<> {
    // O_TRUNC empties a leftover file; without it, 6 new bytes over 10 old ones would keep the
    // last 4. O_NOFOLLOW makes the open fail when tmp is a link.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) return std::unexpected(error_at(errno, "create", tmp));
    if (auto ok = write_all(fd.get(), bytes, tmp); !ok) return ok;
    // Synced before the rename, or a crash could leave the target's name on data that never
    // reached the disk.
    if (auto ok = sync_fd(fd.get(), tmp); !ok) return ok;
    if (::rename(tmp.c_str(), path.c_str()) != 0)
      return std::unexpected(error_at(errno, "rename " + tmp.string() + " ->", path));
    return {};
  }();
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  sync_dir(path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path());
  return {};
}

ssize_t read_full(int fd, char* buf, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes read earlier are already in buf, but their count is not reported.
      return -1;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before the write is not this call's to take, so it is left pending.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  sigset_t old_mask;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !was_pending) {
    // A zero timeout only collects what is already pending and does not block.
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
}

IoResult<> sync_fd(int fd, const std::filesystem::path& path) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(error_at(errno, "fsync", path));
  }
  return {};
}

void sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
  ::close(fd);
}

IoResult<> make_dirs(const std::filesystem::path& dir, unsigned mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(error_at(ENOTDIR, "create directory", dir));
  }
  const std::filesystem::path parent = dir.parent_path();
  // The root directory is its own parent, which ends the recursion. With only /a present, "/a/b/c"
  // makes /a/b first and then c.
  if (!parent.empty() && parent != dir) {
    if (auto made = make_dirs(parent, mode); !made) return made;
  }
  // Another process may create the directory after the stat above, so EEXIST is no failure.
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return std::unexpected(error_at(errno, "create directory", dir));
  }
  return {};
}

std::expected<std::string, int> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                  LastLink link) {
  const int no_follow = link == LastLink::Refuse ? O_NOFOLLOW : 0;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | no_follow));
  if (fd.get() < 0) return std::unexpected(errno);
  struct stat st {};
  // Asking the open descriptor, not the path, ties the checks to the very file that is read, even
  // if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return std::unexpected(EFBIG);
  // a sparse file reports sizes no memory holds: the text grows as it is read
  constexpr std::uint64_t kReserveAtMost = std::uint64_t{64} << 20;
  std::string text;
  text.reserve(static_cast<std::size_t>(std::min(size, kReserveAtMost)));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    // the file may grow while it is read
    if (static_cast<std::size_t>(n) > max_bytes - text.size()) return std::unexpected(EFBIG);
    // The check above keeps text.size() at or below max_bytes, so its subtraction cannot wrap:
    // with a cap of 4 and 3 bytes held, 1 more is allowed.
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace kit
