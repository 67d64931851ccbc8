/*
 * Rotates an oversized log file, then points standard error at the current one, reporting failures
 * as a step with its causes.
 */
#include "app/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kit/io_error.hpp"
#include "kit/spawn_gate.hpp"

namespace shell {
std::string os_error_text(int err) { return kit::describe(kit::from_errno(err)); }

std::string ContextError::render() const {
  std::string out = message;
  for (const std::string& cause : causes) {
    out += ": ";
    out += cause;
  }
  return out;
}

std::filesystem::path older_segment(const std::filesystem::path& path) {
  std::filesystem::path older = path;
  older.replace_extension("log.1");
  return older;
}

void rotate_log_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  // A file of exactly the limit stays; one byte more moves it.
  if (static_cast<std::uint64_t>(st.st_size) <= kLogRotateBytes) return;
  const std::filesystem::path older = older_segment(path);
  if (::rename(path.c_str(), older.c_str()) != 0) {
    // Saved at once, since building the message may change errno.
    const int err = errno;
    spawn_gate::log_line("[vantory] WARN log rotation failed: " + os_error_text(err));
  }
}

ContextResult<> redirect_stderr_to_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    return std::unexpected(ContextError{"open log file " + path.string(), {os_error_text(err)}});
  }
  if (fd != STDERR_FILENO) {
    int dup = -1;
    do {
      // A signal can interrupt the call, so it is repeated. The duplicate does not inherit
      // close-on-exec, so standard error stays open across exec.
      dup = ::dup2(fd, STDERR_FILENO);
    } while (dup < 0 && errno == EINTR);
    // Read before the close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    if (dup < 0) return std::unexpected(ContextError{"dup2 stderr→log file", {os_error_text(err)}});
  } else {
    // opened as descriptor 2 itself (standard error was closed): keep it across exec
    ::fcntl(fd, F_SETFD, 0);
  }
  return {};
}

ContextResult<> open_log_file(const std::filesystem::path& path) {
  // Rotation comes first because an open descriptor follows a renamed file, and new lines would
  // land in the older segment.
  rotate_log_file(path);
  return redirect_stderr_to_file(path);
}

}  // namespace shell
