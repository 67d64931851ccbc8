/*
 * Reads, replaces and locks the workspace file. A write goes to a temporary beside the document
 * and is renamed over it, so a reader sees either the old or the new text in full. That lets
 * startup_load read without the lock; the lock is for callers that read, change and write, who
 * must hold the result of `acquire` across all three steps.
 */
#include "app/shell_state/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"

namespace shell_state {
namespace {

// Separates the temporaries of one process, as the pid does those of different processes. Relaxed
// order is enough because only the distinct number matters.
std::atomic<std::uint32_t> write_counter{0};

kit::IoResult<std::string> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(kit::last_error("open " + path.string()));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before close, which may overwrite errno.
      kit::IoError error = kit::last_error("read " + path.string());
      ::close(fd);
      return std::unexpected(std::move(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::error_code make_parent(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return ec;
}

kit::IoError io_of(const std::error_code& ec, std::string context) { return kit::from_errno(ec.value(), std::move(context)); }

}  // namespace

std::string WriteError::describe() const {
  if (!cause) return context;
  return context + ": " + kit::describe(*cause);
}

// Reads the counter without advancing it, so the answer holds only until the next write. With pid
// 42 and counter 3, workspace.json gives workspace.json.tmp.42.3.
std::filesystem::path next_temporary_path(const std::filesystem::path& path) {
  return fmt::format("{}.tmp.{}.{}", path.string(), ::getpid(), write_counter.load(std::memory_order_relaxed));
}

// A file of its own, because each write renames a new file over the document, and a lock on the
// document would stay with the replaced one.
std::filesystem::path lock_path_of(const std::filesystem::path& doc_path) {
  return std::filesystem::path(doc_path.string() + ".lock");
}

FileRead read_shell_file(const std::filesystem::path& path) {
  auto text = read_whole(path);
  if (!text) {
    if (text.error().os_error == ENOENT) return NoDocument{};
    return text.error();
  }
  // Counts as no document without a log line, unlike text that fails to parse.
  if (!kit::valid_utf8(*text)) return NoDocument{};
  if (auto doc = parse_shell_workspace(*text)) return std::move(*doc);
  spawn_gate::log_line("[vantory] WARN shell.workspace-corrupt on=write \xe2\x80\x94 keeping memory");
  return NoDocument{};
}

std::expected<void, WriteError> write_shell_workspace_atomic(const std::filesystem::path& path,
                                                             const ShellWorkspace& doc) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return std::unexpected(WriteError{"shell workspace path has no parent dir", std::nullopt});
  if (const auto ec = make_parent(parent)) {
    return std::unexpected(WriteError{"create shell workspace dir", io_of(ec, parent.string())});
  }
  const std::string bytes = write_shell_workspace(doc);
  // The number is used up even if the open below fails, so a retry after meeting a stale temporary
  // tries another name.
  const std::string tmp = fmt::format("{}.tmp.{}.{}", path.string(), ::getpid(),
                                      write_counter.fetch_add(1, std::memory_order_relaxed));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  // a temporary that is there already is someone else's: left alone
  if (fd < 0) return std::unexpected(WriteError{"create shell workspace tmp", kit::last_error(tmp)});

  // For use only while fd is open. `err` is passed by value, so close and unlink can't change the
  // error reported.
  auto fail = [&](std::string context, int err) -> std::unexpected<WriteError> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(WriteError{std::move(context), kit::from_errno(err, tmp)});
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno and would repeat forever, so it is reported as EIO.
    if (n <= 0) return fail("write shell workspace tmp", n == 0 ? EIO : errno);
    done += static_cast<std::size_t>(n);
  }
  struct stat old {};
  // The rename would otherwise replace the document's mode with that of the temporary. If stat
  // fails, as on a first write, the mode stays 0666 less the umask.
  if (::stat(path.c_str(), &old) == 0) {
    int rc;
    do rc = ::fchmod(fd, old.st_mode & 07777);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail("keep shell workspace mode", errno);
  }
  {
    int rc;
    // The data is flushed before the rename; in the other order a crash could leave the final name
    // on incomplete content.
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail("fsync shell workspace tmp", errno);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // fd is closed by now, so `fail` would close it twice; errno is saved before unlink can change
    // it.
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(WriteError{"rename shell workspace tmp into place", kit::from_errno(err, tmp)});
  }
  return {};
}

LockedFile::~LockedFile() {
  // A negative descriptor means there is nothing to release. The lock file is not deleted: a
  // waiter could then lock the removed file while another process locks a new one.
  if (fd_ < 0) return;
  if (::flock(fd_, LOCK_UN) != 0) {
    spawn_gate::log_line(fmt::format("[vantory] WARN shell.lock unlock_failed kind={}",
                                     kit::kind_name(kit::kind_of_errno(errno))));
  }
  ::close(fd_);
}

kit::IoResult<LockedFile> acquire(const std::filesystem::path& lock_path) {
  if (const auto ec = make_parent(lock_path.parent_path())) return std::unexpected(io_of(ec, lock_path.string()));
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(kit::last_error("open " + lock_path.string()));
  // Blocks until the other holder lets go.
  if (::flock(fd, LOCK_EX) != 0) {
    kit::IoError error = kit::last_error("flock " + lock_path.string());
    ::close(fd);
    return std::unexpected(std::move(error));
  }
  return LockedFile(fd);
}

ShellWorkspace startup_load(const std::optional<std::filesystem::path>& data_dir, const std::string& data_dir_error) {
  if (!data_dir) {
    spawn_gate::log_line("[vantory] WARN shell.workspace-path-failed err=" + data_dir_error);
    return built_in_defaults();
  }
  const std::filesystem::path path = *data_dir / kFileName;
  ShellWorkspace doc = built_in_defaults();
  // A read error or invalid UTF-8 leaves the defaults without a warning; only text that fails to
  // parse logs one.
  if (auto text = read_whole(path); text && kit::valid_utf8(*text)) {
    if (auto parsed = parse_shell_workspace(*text)) {
      doc = std::move(*parsed);
    } else {
      spawn_gate::log_line(
          fmt::format("[vantory] WARN shell.workspace-corrupt path={} \xe2\x80\x94 using defaults", path.string()));
    }
  }
  std::size_t enabled = 0;
  for (const auto& [key, on] : doc.enabled_apps) enabled += on ? 1 : 0;
  spawn_gate::log_line(fmt::format("[vantory] INFO shell.workspace-load apps={} enabled={} last_active={}",
                                   doc.enabled_apps.size(), enabled, doc.last_active_app.value_or("-")));
  return doc;
}

}  // namespace shell_state
