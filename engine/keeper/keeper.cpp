#include "engine/keeper/keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/dirs/args.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "names/names.hpp"

extern char** environ;

namespace keeper {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMarkerName = "launcher-missing-since";

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// The whole regular file as UTF-8 text; none when it cannot be read or is no
// text. O_NONBLOCK keeps a FIFO planted here from stalling the caller.
std::optional<std::string> read_text(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!vantory_names::is_valid_utf8(out)) return std::nullopt;
  return out;
}

bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Waits for `pid` to end for at most `deadline`; its wait status, or none when
// it is still running then.
std::optional<int> wait_with_deadline(pid_t pid, std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (pidfd >= 0) ::close(pidfd);
      return status;
    }
    if (done < 0 && errno != EINTR) {
      if (pidfd >= 0) ::close(pidfd);
      return std::nullopt;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      if (pidfd >= 0) ::close(pidfd);
      return std::nullopt;
    }
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      // Kernels without pidfd: look again shortly.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

}  // namespace

SystemLaunchctl::SystemLaunchctl(fs::path program, std::chrono::milliseconds deadline)
    : program_(std::move(program)), deadline_(deadline) {}

bool SystemLaunchctl::bootout(std::string_view target) {
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  for (int fd = 0; fd <= 2; ++fd) {
    ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  // The engine may have signals blocked or ignored; launchctl must start clean.
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::string program = program_.string();
  std::string verb = "bootout";
  std::string target_text(target);
  char* argv[] = {program.data(), verb.data(), target_text.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return false;

  const auto status = wait_with_deadline(pid, deadline_);
  if (!status) return true;
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

bool RecordingLaunchctl::bootout(std::string_view target) {
  std::lock_guard lock(mutex_);
  targets_.emplace_back(target);
  return succeed_;
}

std::vector<std::string> RecordingLaunchctl::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

bool label_is_valid(std::string_view label) {
  if (!label.starts_with(kLabelPrefix)) return false;
  std::string_view rest = label.substr(kLabelPrefix.size());
  // "<name>.<a|b>": at least one name character, the dot, the one final letter.
  if (rest.size() < 3) return false;
  const char last = rest.back();
  if ((last != 'a' && last != 'b') || rest[rest.size() - 2] != '.') return false;
  const std::string_view name = rest.substr(0, rest.size() - 2);
  return std::all_of(name.begin(), name.end(), is_name_char);
}

std::optional<Keeper> keeper_from_args(std::span<const std::string> args,
                                       const std::optional<fs::path>& engine_dir) {
  auto label = engine::flag_value(args, "--keeper-label");
  if (!label || !label_is_valid(*label)) return std::nullopt;
  auto plist = engine::flag_value(args, "--keeper-plist");
  if (!plist || !engine_dir) return std::nullopt;
  Keeper keeper;
  keeper.label = std::move(*label);
  keeper.plist = std::move(*plist);
  keeper.engine_dir = *engine_dir;
  keeper.domain = "gui/" + std::to_string(::getuid());
  keeper.launchctl = kLaunchctlPath;
  keeper.runner = std::make_shared<SystemLaunchctl>(keeper.launchctl);
  return keeper;
}

RemoveOutcome remove_entry(const Keeper& keeper) {
  if (keeper.runner) return remove_entry(keeper, *keeper.runner);
  SystemLaunchctl system(keeper.launchctl.empty() ? fs::path(kLaunchctlPath) : keeper.launchctl);
  return remove_entry(keeper, system);
}

RemoveOutcome remove_entry(const Keeper& keeper, Launchctl& launchctl) {
  RemoveOutcome outcome{};
  if (::unlink(keeper.plist.c_str()) == 0) {
    outcome.plist = "removed";
  } else {
    outcome.plist = errno == ENOENT ? "absent" : "failed";
  }
  outcome.bootout = launchctl.bootout(keeper.domain + "/" + keeper.label) ? "requested" : "failed";
  return outcome;
}

std::vector<fs::path> recorded_launchers(const fs::path& engine_dir) {
  std::vector<std::pair<std::string, fs::path>> found;
  std::error_code ec;
  fs::directory_iterator it(engine_dir / "launchers", ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.starts_with('.')) continue;
    const auto text = read_text(it->path());
    if (!text) continue;
    const std::string_view path = trim(*text);
    if (path.empty()) continue;
    found.emplace_back(std::move(name), fs::path(std::string(path)));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  out.reserve(found.size());
  for (auto& entry : found) out.push_back(std::move(entry.second));
  return out;
}

bool launcher_present(const fs::path& engine_dir, const std::optional<std::string>& launcher) {
  std::vector<fs::path> paths = recorded_launchers(engine_dir);
  // An empty launcher argument names nothing that could go missing.
  if (launcher && !launcher->empty()) paths.emplace_back(*launcher);
  if (paths.empty()) return true;
  return std::any_of(paths.begin(), paths.end(), exists_following_links);
}

fs::path missing_since_path(const fs::path& engine_dir) { return engine_dir / "runtime" / kMarkerName; }

std::optional<std::uint64_t> read_missing_since(const fs::path& engine_dir) {
  const auto text = read_text(missing_since_path(engine_dir));
  if (!text) return std::nullopt;
  std::string_view digits = trim(*text);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

kit::IoResult<> mark_missing_since(const fs::path& engine_dir, std::uint64_t ms) {
  const fs::path dir = engine_dir / "runtime";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(kit::from_errno(ec.value(), "create " + dir.string()));

  const fs::path temp = dir / ("tmp-" + std::to_string(::getpid()));
  const fs::path marker = dir / kMarkerName;
  // O_NOFOLLOW: a link planted under the temporary name is refused, not written through.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(kit::last_error("create " + temp.string()));
  const std::string text = std::to_string(ms) + "\n";
  std::string_view left = text;
  kit::IoResult<> result;
  while (result && !left.empty()) {
    const ssize_t n = ::write(fd, left.data(), left.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(kit::last_error("write " + temp.string()));
    } else if (n == 0) {
      result = std::unexpected(kit::IoError{kit::IoKind::WriteZero, 0, "failed to write whole buffer"});
    } else {
      left.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (result && ::fsync(fd) != 0 && errno != EINTR) result = std::unexpected(kit::last_error("fsync " + temp.string()));
  if (::close(fd) != 0 && errno != EINTR && result) result = std::unexpected(kit::last_error("close " + temp.string()));
  if (result && ::rename(temp.c_str(), marker.c_str()) != 0) {
    result = std::unexpected(kit::last_error("rename " + temp.string() + " -> " + marker.string()));
  }
  if (!result) ::unlink(temp.c_str());
  return result;
}

void clear_missing_since(const fs::path& engine_dir) { ::unlink(missing_since_path(engine_dir).c_str()); }

std::uint64_t abandon_grace_from_env() {
  const auto raw = vantory_names::env::var("CORRALD_ABANDON_SECS");
  if (!raw) return kDefaultAbandonGraceSecs;
  std::string_view text = trim(*raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && value >= 1) {
    return static_cast<std::uint64_t>(value);
  }
  enginelog::warn("abandon_grace_malformed", "knob=" + std::string(vantory_names::kPrefix) +
                                                 "CORRALD_ABANDON_SECS using_default_s=" +
                                                 std::to_string(kDefaultAbandonGraceSecs));
  return kDefaultAbandonGraceSecs;
}

}  // namespace keeper
