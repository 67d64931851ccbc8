#include "engine/fleet/fleet.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <limits>
#include <system_error>
#include <thread>

#include "engine/fleet/runner.hpp"
#include "engine/fleet/scans.hpp"
#include "engine/fleet/text.hpp"
#include "engine/proctree/ps_run.hpp"
#include "kit/path_within.hpp"
#include "kit/utf8.hpp"

namespace fleet {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kOutputCap = 8 * 1024 * 1024;
constexpr std::size_t kReadChunk = 8192;
constexpr auto kReapLimit = std::chrono::milliseconds(2'000);
constexpr auto kPollStep = std::chrono::milliseconds(10);
// The thread's full name, "vantory-corrald-probe-output", is cut to the 15
// characters a Linux thread name holds.
constexpr const char* kReaderThreadName = "vantory-corrald";

using text::each_line;
using text::next_token;
using text::parse_unsigned;
using text::trim;

}  // namespace

// ---- The probe runner ---------------------------------------------------------

std::optional<std::string> bounded_output_checked(std::string_view program, const std::vector<std::string>& args,
                                                  std::chrono::milliseconds limit, ExitRule rule) {
  const std::optional<proctree::StartedProbe> started_probe = proctree::start_probe(std::string(program), args);
  if (!started_probe) return std::nullopt;
  const pid_t pid = started_probe->pid;
  const int read_end = started_probe->out_fd;

  std::optional<std::expected<CappedOutput, std::error_code>> read;
  std::thread reader;
  try {
    reader = std::thread([&read, fd = read_end] {
      ::pthread_setname_np(::pthread_self(), kReaderThreadName);
      read = read_capped(fd);
    });
  } catch (const std::system_error&) {
    ::close(read_end);
    kill_probe(pid);
    return std::nullopt;
  }

  enum class End { exited, failed, timed_out };
  End end = End::failed;
  int status = 0;
  const auto started = Clock::now();
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      end = End::exited;
      break;
    }
    if (got < 0 && errno != EINTR) {
      kill_probe(pid);
      break;
    }
    const auto spent = Clock::now() - started;
    if (spent >= limit) {
      log_probe_timeout(program, limit);
      kill_probe(pid);
      end = End::timed_out;
      break;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(kPollStep, limit - spent));
  }
  reader.join();

  if (end != End::exited || !read || !*read) return std::nullopt;
  if (rule == ExitRule::must_be_zero && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) return std::nullopt;
  CappedOutput& out = **read;
  if (out.truncated) return std::nullopt;
  if (kit::valid_utf8(out.bytes)) return std::move(out.bytes);
  return kit::lossy_utf8(out.bytes);
}

std::optional<std::string> bounded_output(const std::vector<std::string>& args) {
  return bounded_output_checked("ps", args, kProbeTimeout, ExitRule::must_be_zero);
}

std::optional<std::string> run_ps(const std::vector<std::string>& args, const proctree::PsOptions& options) {
  return bounded_output_checked(options.program, args, options.timeout, ExitRule::must_be_zero);
}

std::expected<CappedOutput, std::error_code> read_capped(int fd) {
  CappedOutput out;
  std::optional<std::error_code> failed;
  char buffer[kReadChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      failed = std::error_code(errno, std::generic_category());
      break;
    }
    const std::size_t keep = std::min(kOutputCap - out.bytes.size(), static_cast<std::size_t>(n));
    out.bytes.append(buffer, keep);
    if (keep < static_cast<std::size_t>(n)) out.truncated = true;
  }
  if (fd >= 0) ::close(fd);
  if (failed) return std::unexpected(*failed);
  return out;
}

void log_probe_timeout(std::string_view program, std::chrono::nanoseconds timeout) {
  proctree::log_probe_timeout(program, timeout);
}

void kill_probe(pid_t pid, int stdin_fd) {
  if (pid <= 0) {
    if (stdin_fd >= 0) ::close(stdin_fd);
    return;
  }
  // Until it is reaped the pid stays ours, so neither signal can reach a stranger.
  if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  if (stdin_fd >= 0) ::close(stdin_fd);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  const auto deadline = Clock::now() + kReapLimit;
  for (;;) {
    const pid_t got = ::waitpid(pid, nullptr, WNOHANG);
    if (got == pid || (got < 0 && errno != EINTR)) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A process that outlives SIGKILL this long (stuck in the kernel) is left
    // to be reaped by nobody rather than hang the caller.
    if (left <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    } else {
      ::usleep(10'000);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
}

// ---- Claude Code sessions ------------------------------------------------------

std::size_t count_claude_processes(std::string_view listing, std::string_view mark) {
  std::size_t count = 0;
  each_line(listing, [&](std::string_view line) {
    if (is_marked_command(line, mark)) ++count;
  });
  return count;
}

std::optional<std::size_t> claude_procs(std::string_view mark) {
  struct stat st {};
  if (::stat("/proc/self/cmdline", &st) == 0) return count_marked_in_proc("/proc", mark);
  return claude_procs_by_ps({}, mark);
}

std::optional<std::size_t> claude_procs_by_ps(const proctree::PsOptions& options, std::string_view mark) {
  const std::optional<std::string> listing = fleet::run_ps({"-axo", "pid=,command="}, options);
  if (!listing) return std::nullopt;
  return count_claude_processes(*listing, mark);
}

// ---- Resident memory ----------------------------------------------------------------

std::optional<std::vector<std::string>> rss_args(const std::vector<std::uint32_t>& pids) {
  if (pids.empty()) return std::nullopt;
  std::vector<std::string> args{"-o", "pid=,rss="};
  args.reserve(2 + 2 * pids.size());
  for (const std::uint32_t pid : pids) {
    args.emplace_back("-p");
    args.push_back(std::to_string(pid));
  }
  return args;
}

std::map<std::uint32_t, std::uint64_t> parse_rss(std::string_view text) {
  std::map<std::uint32_t, std::uint64_t> out;
  each_line(text, [&](std::string_view line) {
    const auto pid = parse_unsigned<std::uint32_t>(next_token(line));
    const auto kb = parse_unsigned<std::uint64_t>(next_token(line));
    if (pid && kb) out[*pid] = *kb;
  });
  return out;
}

// ---- Free memory and the percentage knob --------------------------------------------

std::optional<std::uint64_t> meminfo_value(std::string_view meminfo, std::string_view key) {
  std::optional<std::uint64_t> found;
  if (key.empty()) return found;
  each_line(meminfo, [&](std::string_view line) {
    if (found || !line.starts_with(key)) return;
    line.remove_prefix(key.size());
    found = parse_unsigned<std::uint64_t>(next_token(line));
  });
  return found;
}

std::optional<std::uint8_t> mem_free_pct_from(std::string_view meminfo) {
  const auto total = meminfo_value(meminfo, "MemTotal:");
  const auto available = meminfo_value(meminfo, "MemAvailable:");
  if (!total || *total == 0 || !available) return std::nullopt;
  // Exact in 128 bits, so that no figure can wrap the percentage.
  const unsigned __int128 pct = static_cast<unsigned __int128>(*available) * 100 / *total;
  return static_cast<std::uint8_t>(std::min<unsigned __int128>(pct, 100));
}

Pct parse_pct(std::optional<std::string_view> text, std::uint8_t fallback) {
  if (!text) return Pct{Pct::Kind::absent, fallback};
  const auto value = parse_unsigned<std::uint64_t>(trim(*text));
  if (!value || *value > 100) return Pct{Pct::Kind::invalid, fallback};
  return Pct{Pct::Kind::valid, static_cast<std::uint8_t>(*value)};
}

// ---- Paths --------------------------------------------------------------------------

bool paths_match(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (kit::same_path_as_written(a.native(), b.native())) return true;
  const std::optional<std::filesystem::path> ra = kit::real_path(a);
  const std::optional<std::filesystem::path> rb = kit::real_path(b);
  if (!ra && !rb) return false;
  return kit::same_path_as_written((ra ? *ra : a).native(), (rb ? *rb : b).native());
}

}  // namespace fleet
