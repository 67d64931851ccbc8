/*
 * Runs a child program under a time limit while a second thread drains its output, then returns
 * the bytes as UTF-8 text. Draining has to go on in parallel, because a child whose output nobody
 * reads can block before it exits. The calling thread polls for the exit, and either takes the
 * status or kills and reaps the child. It joins the reader before it looks at what was read.
 */
#include "engine/fleet/runner.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "engine/proctree/ps_run.hpp"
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

}  // namespace

std::optional<std::string> bounded_output_checked(std::string_view program, const std::vector<std::string>& args,
                                                  std::chrono::milliseconds limit, ExitRule rule) {
  const std::optional<proctree::StartedProbe> started_probe = proctree::start_probe(std::string(program), args);
  if (!started_probe) return std::nullopt;
  const pid_t pid = started_probe->pid;
  const int read_end = started_probe->out_fd;

  // Written by the reader thread alone and looked at only after the join, which is why it needs no
  // lock. It stays empty until the reader has finished.
  std::optional<std::expected<CappedOutput, std::error_code>> read;
  std::thread reader;
  try {
    // From here the reader owns `read_end`, as read_capped closes it in every case. Only when no
    // thread could be started is it closed here.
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
    // The child can no longer be waited for. `end` stays `failed`, so whatever was read is
    // dropped.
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
    // The last sleep shrinks to the time left: with a limit of 2,000 ms and 1,995 ms spent, it is
    // 5 ms instead of 10.
    std::this_thread::sleep_for(std::min<Clock::duration>(kPollStep, limit - spent));
  }
  // Needed on every way out of the loop: destroying a thread that is still joinable ends the whole
  // program.
  reader.join();

  if (end != End::exited || !read || !*read) return std::nullopt;
  // A child ended by a signal has no exit status and is refused here as well.
  if (rule == ExitRule::must_be_zero && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) return std::nullopt;
  CappedOutput& out = **read;
  // A listing cut at the cap would pass for a complete one, so it is refused even after a clean
  // exit.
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
    // With 8,388,600 bytes kept and 8,192 just read, 8 fit and the rest is dropped. Later rounds
    // keep 0 bytes but go on reading to the end of the file.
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
  // To kill, 0 means the caller's own group and -1 nearly every process, so such a pid must not
  // get further.
  if (pid <= 0) {
    if (stdin_fd >= 0) ::close(stdin_fd);
    return;
  }
  // Until it is reaped the pid stays ours, so neither signal can reach a stranger.
  if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  if (stdin_fd >= 0) ::close(stdin_fd);
  // A pidfd turns readable when the process ends, so the wait below wakes at once. Where it cannot
  // be opened, the loop looks every 10 ms instead.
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

}  // namespace fleet
