#include "agents-plugin/agents/creation/thread_requests/claims.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/capture.hpp"
#include "kit/posix_file.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"

namespace thread_requests {

namespace fs = std::filesystem;

namespace {

bool may_exist(pid_t pid) { return transport::process_alive(transport::Transport::local(), pid); }

void failed_move(std::string_view request, std::string_view err) {
  applog::warn("thread_requests.failed_move",
               fmt::format("file={} err={}", enginelog::value(request), enginelog::escaped(err)));
}

// The name's split at its last dot, where a leading dot alone is no split.
std::optional<std::size_t> extension_dot(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return dot;
}

}  // namespace

std::string reduce_stamp(std::string_view ps_output) {
  std::string out;
  for (const char c : ps_output) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out.push_back(c);
  }
  return out;
}

ProcessStamp start_stamp(std::uint32_t pid_number) {
  // kill() reads 0 as our own group and a negative pid as a group or as
  // every process: no such number names one process.
  if (pid_number == 0 || pid_number > static_cast<std::uint32_t>(INT_MAX)) return Gone{};
  const auto pid = static_cast<pid_t>(pid_number);
  if (!may_exist(pid)) return Gone{};
  spawn_gate::Command ps = spawn_gate::command("ps");
  ps.args({"-o", "lstart=", "-p", std::to_string(pid_number)})
      .env("LC_ALL", "C")
      .env("TZ", "UTC0")
      .stdin_to(spawn_gate::Stdio::Null);
  subprocess::CaptureBudget budget;
  budget.timeout = std::chrono::seconds(2);
  budget.stdout_cap = 4096;
  budget.stderr_cap = 4096;
  if (auto ran = subprocess::capture_until(ps, std::nullopt, budget); ran && ran->status.success()) {
    std::string stamp = reduce_stamp(kit::lossy_utf8(ran->stdout_bytes));
    if (!stamp.empty()) return Alive{std::move(stamp)};
  }
  if (!may_exist(pid)) return Gone{};
  return Unknown{};
}

const std::string& own_claim_suffix() {
  // Threads of other owners may still claim while statics go: never freed.
  static const std::string& suffix = *[] {
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const ProcessStamp stamp = start_stamp(pid);
    if (const auto* alive = std::get_if<Alive>(&stamp)) return new std::string(fmt::format("{}-{}", pid, alive->stamp));
    return new std::string(std::to_string(pid));
  }();
  return suffix;
}

bool is_request_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || !kit::valid_utf8(name)) return false;
  const auto dot = extension_dot(name);
  return dot && name.substr(*dot + 1) == "json";
}

std::optional<ClaimName> parse_claim_name(std::string_view name) {
  if (name.empty() || name.front() != '.' || !kit::valid_utf8(name)) return std::nullopt;
  const std::string_view rest = name.substr(1);
  const std::size_t mark = rest.find(kClaimedMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  ClaimName out;
  out.request = std::string(rest.substr(0, mark));
  const std::string_view tail = rest.substr(mark + kClaimedMark.size());
  const std::size_t dash = tail.find('-');
  out.pid_text = std::string(tail.substr(0, dash));
  if (dash != std::string_view::npos && dash + 1 < tail.size()) out.stamp = std::string(tail.substr(dash + 1));
  return out;
}

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string numbered_name(std::string_view request, unsigned n) {
  if (n == 0) return std::string(request);
  const auto dot = extension_dot(request);
  if (!dot) return fmt::format("{}.{}", request, n);
  return fmt::format("{}.{}{}", request.substr(0, *dot), n, request.substr(*dot));
}

void move_to_failed(const fs::path& dir, const fs::path& claimed, std::string_view request) {
  const fs::path failed = dir / "failed";
  if (auto made = kit::make_dirs(failed, 0777); !made) {
    failed_move(request, kit::describe(made.error()));
    return;
  }
  for (unsigned n = 0; n <= 999; ++n) {
    const fs::path candidate = failed / numbered_name(request, n);
    if (::link(claimed.c_str(), candidate.c_str()) == 0) {
      if (::unlink(claimed.c_str()) != 0) failed_move(request, kit::describe(kit::from_errno(errno)));
      return;
    }
    if (errno == EEXIST) continue;
    // A file system without hard links: a rename that never replaces.
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    int moved = ::renameat2(AT_FDCWD, claimed.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE);
    if (moved != 0 && errno == EINVAL) moved = ::rename(claimed.c_str(), candidate.c_str());
    if (moved == 0) return;
    if (errno == EEXIST) continue;
    failed_move(request, kit::describe(kit::from_errno(errno)));
    return;
  }
  failed_move(request, "no free name");
}

}  // namespace thread_requests
