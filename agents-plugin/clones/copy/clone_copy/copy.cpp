#include "agents-plugin/clones/copy/clone_copy/copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "kit/spawn_gate.hpp"

namespace agents::clone {
namespace {

namespace fs = std::filesystem;

// Closes a descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;  // owned; -1 when none
};

// The error clonefile gives for a FICLONE refusal: EXDEV stays, the volume
// not sharing extents (EOPNOTSUPP, or EINVAL for a file system that takes the
// call but not these files) becomes ENOTSUP.
int clone_refusal(int err) {
  if (err == EXDEV) return EXDEV;
  if (err == EOPNOTSUPP || err == ENOTSUP || err == EINVAL) return ENOTSUP;
  return err;
}

// The access and modification times of `st` put on `fd`, or on the link
// `name` in `dir_fd`. A clone keeps them, so git's index stays fresh in it.
int keep_times(int fd, const struct stat& st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return ::futimens(fd, times);
}
int keep_link_times(int dir_fd, const char* name, const struct stat& st) {
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  return ::utimensat(dir_fd, name, times, AT_SYMLINK_NOFOLLOW);
}

// The bytes of `src` written to `dst` (both at their start): copy_file_range
// where the kernel takes it, reads and writes otherwise; 0 or an errno.
int copy_bytes(int src, int dst) {
  bool ranges = true;
  for (;;) {
    if (ranges) {
      const ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM) return errno;
      ranges = false;  // nothing was written by the refused call
      continue;
    }
    char buffer[65536];
    const ssize_t n = ::read(src, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(dst, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return errno;
      done += w;
    }
  }
}

// How a regular file's contents reach the copy.
enum class Contents : std::uint8_t { Shared, Copied };

// What clone_entry gives when the source entry itself went away while it was
// being copied (no errno has this value): a live tree's git lock or temporary
// file, even one whose name came back meanwhile as a new entry.
constexpr int kSourceGone = -1;

// errno, or kSourceGone for a source-side call that found its entry gone.
int source_error() { return errno == ENOENT ? kSourceGone : errno; }

// Clones entry `src_name` of `src_dir` as `dst_name` in `dst_dir`, which must
// not exist, a file's contents shared or copied; 0, kSourceGone, or the errno
// of the first failure.
int clone_entry(int src_dir, const char* src_name, int dst_dir, const char* dst_name, Contents contents) {
  struct stat st {};
  if (::fstatat(src_dir, src_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return source_error();
  if (S_ISLNK(st.st_mode)) {
    std::string target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 256, '\0');
    for (;;) {
      const ssize_t n = ::readlinkat(src_dir, src_name, target.data(), target.size());
      if (n < 0) return source_error();
      if (static_cast<std::size_t>(n) < target.size()) {
        target.resize(static_cast<std::size_t>(n));
        break;
      }
      target.resize(target.size() * 2);
    }
    if (::symlinkat(target.c_str(), dst_dir, dst_name) != 0) return errno;
    keep_link_times(dst_dir, dst_name, st);  // a link's times are not worth failing the clone
    return 0;
  }
  const mode_t bits = st.st_mode & 07777;
  if (S_ISREG(st.st_mode)) {
    const Fd src(::openat(src_dir, src_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (src.get() < 0) return source_error();
    const Fd dst(::openat(dst_dir, dst_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (dst.get() < 0) return errno;
    if (contents == Contents::Copied) {
      if (const int err = copy_bytes(src.get(), dst.get()); err != 0) return err;
    } else if (::ioctl(dst.get(), FICLONE, src.get()) != 0) {
      return clone_refusal(errno);
    }
    if (::fchmod(dst.get(), bits) != 0) return errno;
    if (keep_times(dst.get(), st) != 0) return errno;
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) return ENOTSUP;  // a device, a pipe or a socket cannot be cloned
  // Owner access while the entries go in; the source's own bits at the end.
  if (::mkdirat(dst_dir, dst_name, bits | S_IRWXU) != 0) return errno;
  const Fd dst(::openat(dst_dir, dst_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dst.get() < 0) return errno;
  const int src_fd = ::openat(src_dir, src_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (src_fd < 0) return source_error();
  DIR* listing = ::fdopendir(src_fd);
  if (listing == nullptr) {
    const int err = errno;
    ::close(src_fd);
    return err;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    err = clone_entry(::dirfd(listing), entry->d_name, dst.get(), entry->d_name, contents);
    if (err == kSourceGone) {
      // an entry of the live tree that went away meanwhile (a git lock or
      // temporary file) is no part of the copy: what of it was made goes
      std::error_code ignored;
      fs::remove_all(fs::path("/proc/self/fd") / std::to_string(dst.get()) / entry->d_name, ignored);
      err = 0;
      continue;
    }
    if (err != 0) break;
  }
  ::closedir(listing);
  if (err != 0) return err;
  if (::fchmod(dst.get(), bits) != 0) return errno;
  if (keep_times(dst.get(), st) != 0) return errno;
  return 0;
}

bool has_nul(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

kit::IoResult<> entry_path(const fs::path& source, const fs::path& destination, Contents contents) {
  if (has_nul(source) || has_nul(destination)) {
    return std::unexpected(kit::IoError{kit::IoKind::InvalidInput, 0, "path contains interior NUL"});
  }
  struct stat st {};
  if (::fstatat(AT_FDCWD, destination.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return std::unexpected(kit::from_errno(EEXIST));
  }
  int err = clone_entry(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), contents);
  if (err == 0) return {};
  if (err == kSourceGone) err = ENOENT;  // the source itself is missing
  // Nothing was at the destination before: whatever is there now is ours.
  std::error_code ignored;
  fs::remove_all(destination, ignored);
  return std::unexpected(kit::from_errno(err));
}

}  // namespace

bool is_clone_fallback_error(const kit::IoError& error) {
  return error.os_error == EXDEV || error.os_error == ENOTSUP;
}

kit::IoResult<> clonefile_path(const fs::path& source, const fs::path& destination) {
  return entry_path(source, destination, Contents::Shared);
}

kit::IoResult<> copy_path(const fs::path& source, const fs::path& destination) {
  return entry_path(source, destination, Contents::Copied);
}

Result<> run_cp(const std::vector<std::string>& args, const fs::path& source, const fs::path& destination) {
  spawn_gate::Command command = spawn_gate::command("cp");
  command.args(args).arg(source.native()).arg(destination.native());
  auto started = spawn_gate::start(command);
  if (!started) return std::unexpected(io_failure("invoke cp to clone " + source.string(), started.error()));
  auto status = spawn_gate::reap(started->pid);
  if (!status) return std::unexpected(io_failure("invoke cp to clone " + source.string(), status.error()));
  if (!status->success()) {
    return std::unexpected(
        Error{"cp failed to clone " + source.string() + " -> " + destination.string(), status->describe()});
  }
  return {};
}

Result<> clone_or_cp_tree(const fs::path& source, const fs::path& destination) {
  auto cloned = clonefile_path(source, destination);
  if (cloned) return {};
  if (!is_clone_fallback_error(cloned.error())) {
    return std::unexpected(io_failure("clonefile " + source.string() + " -> " + destination.string(), cloned.error()));
  }
  std::error_code ignored;
  fs::remove_all(destination, ignored);
  return run_cp({"-R"}, source, destination);
}

Result<> copy_entry(const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  const fs::path parent = destination.parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) {
      return std::unexpected(io_failure("create parent of " + destination.string(), kit::from_errno(ec.value())));
    }
  }
  if (fs::is_directory(source, ec)) return clone_or_cp_tree(source, destination);
  const std::string context = "copy " + source.string() + " -> " + destination.string();
  const auto fail = [&context](int err) { return std::unexpected(io_failure(context, kit::from_errno(err))); };
  const Fd src(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) return fail(errno);
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return fail(errno);
  const Fd dst(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (dst.get() < 0) return fail(errno);
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(src.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(dst.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errno);
      done += w;
    }
  }
  if (::fchmod(dst.get(), st.st_mode & 07777) != 0) return fail(errno);
  return {};
}

}  // namespace agents::clone
