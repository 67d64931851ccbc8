/*
 * Streams a file through the JSON rewriter one line at a time into a newly created destination.
 * Bytes read in blocks are gathered into a line, rewritten once its line feed arrives, and handed
 * to a buffered writer. After the last line the buffer must be flushed before the descriptor is
 * synced, and the permission bits come last. The first failing step ends the copy and its error
 * goes to the caller.
 */
#include "engine/path_rewrite/rewrite_copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kit/posix_file.hpp"

namespace path_rewrite {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kBuffer = 8'192;

// Collects output and writes it in blocks of kBuffer bytes.
class BufferedWriter {
 public:
  // Keeps a reference to `path` and does not own `fd`, so both must outlive the writer. There is
  // no flush on destruction: the owner has to call flush() itself.
  BufferedWriter(int fd, const fs::path& path) : fd_(fd), path_(path) { buffer_.reserve(kBuffer); }

  kit::IoResult<> write(std::string_view bytes) {
    if (buffer_.size() + bytes.size() > kBuffer) {
      if (auto r = flush(); !r) return r;
    }
    // Bytes of kBuffer or more go straight out. Order is kept because the buffer is empty here:
    // with even one byte held, 1 + 8192 exceeds 8192 and the flush above has run.
    if (bytes.size() >= kBuffer) return kit::write_all(fd_, bytes, path_);
    buffer_.append(bytes);
    return {};
  }
  kit::IoResult<> flush() {
    if (buffer_.empty()) return {};
    auto r = kit::write_all(fd_, buffer_, path_);
    // Cleared after a failure too, so a failed block is not written a second time.
    buffer_.clear();
    return r;
  }

 private:
  int fd_;
  const fs::path& path_;
  std::string buffer_;  // at most kBuffer bytes not yet written
};

}  // namespace

kit::IoResult<int> create_fresh(const fs::path& destination) {
  if (::unlink(destination.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(kit::error_at(errno, "remove", destination));
  }
  // O_EXCL makes the open fail if something appeared at the path since the unlink, rather than
  // writing into it.
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(kit::error_at(errno, "create", destination));
  return fd;
}

kit::IoResult<> copy_permissions(const fs::path& source, const fs::path& destination) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(kit::error_at(errno, "stat", source));
  }
  // The mask drops the file type from st_mode, so 0100640 becomes 0640. Unlike the mode given to
  // open, chmod is not reduced by the umask.
  if (::chmod(destination.c_str(), st.st_mode & 07777) != 0) {
    return std::unexpected(kit::error_at(errno, "chmod", destination));
  }
  return {};
}

kit::IoResult<> rewrite_copy(const fs::path& source, const fs::path& destination, const Rules& rules) {
  // Opened before create_fresh, which removes the old destination: a missing source must fail
  // while that is still intact.
  const int in_fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) return std::unexpected(kit::error_at(errno, "open", source));
  kit::Fd in(in_fd);
  const auto out_fd = create_fresh(destination);
  if (!out_fd) return std::unexpected(out_fd.error());
  kit::Fd out(*out_fd);
  BufferedWriter writer(out.get(), destination);
  std::string line;
  char buf[kBuffer];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kit::error_at(errno, "read", source));
    }
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        // No line feed in the rest of this block: keep it, and the next read continues the same
        // line. Memory therefore grows with the longest line.
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, lf + 1));
      chunk.remove_prefix(lf + 1);
      if (auto r = writer.write(rewrite_json(rules, line)); !r) return r;
      line.clear();
    }
  }
  if (!line.empty()) {
    if (auto r = writer.write(rewrite_json(rules, line)); !r) return r;
  }
  if (auto r = writer.flush(); !r) return r;
  if (auto r = kit::sync_fd(out.get(), destination); !r) return r;
  return copy_permissions(source, destination);
}

}  // namespace path_rewrite
