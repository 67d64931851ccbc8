/*
 * Keeps one private temporary folder per process and writes into it the files that tell a provider
 * program how to reach the browser MCP server. write_browser_mcp_config first drops the agent's
 * earlier files, then asks browser_mcp_dir for the folder, which is checked again on each call and
 * made anew when it no longer passes. The remembered path and its lock descriptor change together
 * under one mutex. The descriptor stays open while the folder is in use, because its flock is what
 * tells a sweep in another process to leave the folder alone.
 */
#include "agents-plugin/agents/creation/launch_plan/browser_mcp_config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kit/uuid.hpp"

namespace gui {
namespace {

constexpr std::string_view kDirPrefix = "vantory-browser-mcp-";
constexpr std::string_view kLockName = "lock";

std::mutex bmc_dir_mutex;                          // a leaf; guards bmc_dir and bmc_lock
std::optional<std::filesystem::path> bmc_dir;     // the remembered folder
int bmc_lock = -1;                                 // its lock file, flock'd while the process runs; -1 when none

// A directory of this user with no group or other bits, seen without
// following a link.
bool bmc_private_dir(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  // 0700 & 077 is 0 and passes; 0750 & 077 is 050 and fails. A link fails S_ISDIR, as lstat
  // reports on the link itself.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// "vantory-browser-mcp-" and a hyphenated lowercase UUID, as browser_mcp_dir names them.
bool bmc_dir_name(std::string_view name) {
  // The prefix test has to come first: substr throws when its offset lies past the end of a short
  // name.
  return name.starts_with(kDirPrefix) && kit::is_lowercase_uuid(name.substr(kDirPrefix.size()));
}

// Callers hold bmc_dir_mutex. Closing the descriptor gives up the flock; the reset to -1 keeps a
// second call from closing a number that has since been reused.
void bmc_release_lock() {
  if (bmc_lock >= 0) ::close(bmc_lock);
  bmc_lock = -1;
}

// The new folder's lock: made under another name, locked, and only then
// named "lock", so a sweep never finds it unheld while this process runs.
kit::IoResult<int> bmc_take_lock(const std::filesystem::path& dir) {
  const std::filesystem::path fresh = dir / "lock.new";
  // O_CLOEXEC matters for the lock: an flock belongs to the open file, so a child program that
  // inherited the descriptor would keep the folder locked after this process ended.
  const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(kit::last_error("create " + fresh.string()));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(fresh.c_str(), (dir / kLockName).c_str()) != 0) {
    // The error is taken before close, which can change errno.
    auto failed = kit::last_error("lock " + fresh.string());
    ::close(fd);
    return std::unexpected(std::move(failed));
  }
  return fd;
}

}  // namespace

kit::IoResult<std::string> new_browser_mcp_token() {
  auto token = new_uuid_text();
  if (token) std::erase(*token, '-');
  return token;
}

kit::IoResult<std::string> new_uuid_text() {
  auto uuid = kit::random_uuid_v4();
  if (!uuid) return std::unexpected(kit::from_errno(uuid.error(), "random UUID"));
  return std::move(*uuid);
}

// Goes byte by byte, so the length stays the same and a two-byte UTF-8 letter becomes "__".
// "team/a b" turns into "team_a_b", a single name that cannot lead out of the folder.
std::string sanitized_agent_id(std::string_view agent_id) {
  std::string out(agent_id);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

kit::IoResult<std::filesystem::path> browser_mcp_dir() {
  std::lock_guard lock(bmc_dir_mutex);
  if (bmc_dir && bmc_private_dir(*bmc_dir)) return *bmc_dir;
  // bmc_lock has room for one descriptor, so the old folder's lock goes before a new one is taken.
  bmc_release_lock();
  bmc_dir.reset();
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(kit::from_errno(ec.value(), "temporary folder"));
  const auto uuid = new_uuid_text();
  if (!uuid) return std::unexpected(uuid.error());
  std::filesystem::path dir = tmp / (std::string(kDirPrefix) + *uuid);
  // mkdir fails on a name that exists, a link included, so the folder is certain to be new.
  if (::mkdir(dir.c_str(), 0700) != 0) return std::unexpected(kit::last_error("create " + dir.string()));
  // The umask may have taken owner bits; never more than 0700.
  auto held = ::chmod(dir.c_str(), 0700) == 0 ? bmc_take_lock(dir)
                                              : kit::IoResult<int>(std::unexpected(kit::last_error("chmod " + dir.string())));
  if (!held) {
    std::filesystem::remove_all(dir, ec);
    return std::unexpected(std::move(held.error()));
  }
  // Both are set only once the lock is held, so a remembered folder always has an open descriptor.
  bmc_lock = *held;
  bmc_dir = dir;
  return dir;
}

kit::IoResult<bool> remove_browser_mcp_dir() {
  std::lock_guard lock(bmc_dir_mutex);
  if (!bmc_dir) return false;
  // Forgotten before the removal, so even when that fails the next browser_mcp_dir call makes a
  // new folder.
  const std::filesystem::path dir = std::exchange(bmc_dir, std::nullopt).value();
  std::error_code ec;
  // a folder no longer private is not this process's to empty
  if (bmc_private_dir(dir)) std::filesystem::remove_all(dir, ec);
  // Released after the removal; let go earlier, another process's sweep could start removing the
  // same folder.
  bmc_release_lock();
  if (ec) return std::unexpected(kit::from_errno(ec.value(), "remove " + dir.string()));
  return true;
}

kit::IoResult<std::size_t> sweep_browser_mcp_dirs() {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(kit::from_errno(ec.value(), "temporary folder"));
  std::size_t removed = 0;
  std::filesystem::directory_iterator it(tmp, ec);
  if (ec) return std::unexpected(kit::from_errno(ec.value(), "list " + tmp.string()));
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(kit::from_errno(ec.value(), "list " + tmp.string()));
    const std::filesystem::path dir = it->path();
    if (!bmc_dir_name(dir.filename().string()) || !bmc_private_dir(dir)) continue;
    // no lock file: a folder being made, or one of a run that does not lock
    const int fd = ::open((dir / kLockName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // held: its run is alive (this one's own included)
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The lock is kept until the close below. A folder that cannot be removed is not counted and
      // does not stop the sweep.
      std::error_code gone;
      std::filesystem::remove_all(dir, gone);
      if (!gone) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

void remove_browser_mcp_configs(std::string_view agent_id) {
  std::optional<std::filesystem::path> dir;
  {
    std::lock_guard lock(bmc_dir_mutex);
    dir = bmc_dir;
  }
  if (!dir) return;
  const std::string prefix = fmt::format("browser-mcp-{}-", sanitized_agent_id(agent_id));
  constexpr std::size_t kUuidJson = 36 + 5;  // "<uuid>.json": so "a" never takes the files of "a-b"
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(*dir, ec)) {
    const std::string name = entry.path().filename().string();
    // For agent "a" the prefix has 14 characters, so only names of 55 match; a file of "a-b" has
    // 57 and stays.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kUuidJson || !name.ends_with(".json")) continue;
    std::error_code gone;
    std::filesystem::remove(entry.path(), gone);
  }
}

kit::IoResult<std::filesystem::path> write_browser_mcp_config(std::string_view agent_id, std::string_view json) {
  remove_browser_mcp_configs(agent_id);
  auto dir = browser_mcp_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const auto uuid = new_uuid_text();
  if (!uuid) return std::unexpected(uuid.error());
  const std::filesystem::path file = *dir / fmt::format("browser-mcp-{}-{}.json", sanitized_agent_id(agent_id), *uuid);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(kit::last_error("create " + file.string()));
  std::optional<kit::IoError> failed;
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from `done`. An empty `json` leaves
  // an empty file.
  while (done < json.size()) {
    const ssize_t n = ::write(fd, json.data() + done, json.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = kit::last_error("write " + file.string());
      break;
    }
    // Without this case a write that takes nothing would repeat forever.
    if (n == 0) {
      failed = kit::IoError{kit::IoKind::WriteZero, 0, "write " + file.string()};
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // close can report a late write error; an earlier error is kept in preference to it.
  if (::close(fd) != 0 && !failed && errno != EINTR) failed = kit::last_error("close " + file.string());
  if (failed) {
    (void)::unlink(file.c_str());
    return std::unexpected(std::move(*failed));
  }
  return file;
}

}  // namespace gui
