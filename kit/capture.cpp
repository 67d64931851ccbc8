/*
 * Runs a child process in a group of its own, feeds its input and collects its output within a
 * time and size budget. One loop moves bytes through non-blocking pipes, looks for the child's
 * exit without reaping it, and then waits, asks the group to end, or kills it after a grace
 * period. The group's id stays in a shared, locked list from the start until just before the reap,
 * which lets the exit sweep signal groups belonging to other threads. That order matters: a reaped
 * id can be reused, so signals and removal from the list come first.
 */
#include "kit/capture.hpp"
#include "kit/capture_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kit/posix_file.hpp"

namespace subprocess {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- results ---------------------------------------------------------------

std::string StdoutTruncated::message() const {
  return fmt::format("printed more output than is read ({} bytes kept)", kept);
}

// Consumes the capture. Cut-off standard output becomes an error that carries just the number of
// bytes kept. Truncated standard error, ended stragglers and incomplete input are not passed on,
// so a caller who needs them must look before converting.
std::expected<Output, StdoutTruncated> Captured::into_output() && {
  if (stdout_truncated) return std::unexpected(StdoutTruncated{stdout_bytes.size()});
  return Output{status, std::move(stdout_bytes), std::move(stderr_bytes)};
}

std::expected<Output, StdoutTruncated> Captured::into_output() const& {
  return Captured(*this).into_output();
}

// The timed-out kind also covers a run cancelled through the caller's flag.
std::string CaptureError::describe() const {
  if (kind == Kind::TimedOut) return "timed out";
  return kit::describe(error);
}

// ---- the in-flight list ----------------------------------------------------

namespace {

struct CaptureInFlight {
  // Lock order: this mutex first, then the environment lock (taken by the
  // start inside it). Held around each start and removal, and for the whole
  // exit sweep.
  std::mutex mutex;
  std::vector<pid_t> groups;  // guarded by mutex
};

CaptureInFlight& capture_in_flight() {
  static CaptureInFlight* list = new CaptureInFlight;  // never destroyed: the exit hook may run late
  return *list;
}

// An id that is not in the list is ignored. The mutex is not recursive, so this must not be called
// while holding it.
void capture_remove_group(pid_t pgid) {
  CaptureInFlight& list = capture_in_flight();
  std::lock_guard lock(list.mutex);
  auto it = std::find(list.groups.begin(), list.groups.end(), pgid);
  if (it != list.groups.end()) list.groups.erase(it);
}

// A negative id addresses the whole process group. The result is ignored, as the group may already
// be gone.
void capture_signal_group(pid_t pgid, int sig) { ::kill(-pgid, sig); }

// A stopped process does not act on TERM until it is continued. TERM goes first so that it is
// already pending when CONT wakes the process.
void capture_terminate_group(pid_t pgid) {
  capture_signal_group(pgid, SIGTERM);
  capture_signal_group(pgid, SIGCONT);
}

// Setting the field to -1 makes a second close do nothing and marks the pipe as closed for the
// checks elsewhere.
void capture_close(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Sleeps for `d`, resuming after interruptions for the time left.
void capture_sleep(Clock::duration d) {
  if (d <= Clock::duration::zero()) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Splits the time into whole seconds and the rest: 1.5 s becomes 1 and 500,000,000.
  timespec left{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

constexpr std::size_t kCaptureReadBuffer = 65536;  // one buffer for both output streams
// At most 16 reads of 64 KiB, 1 MiB per stream, before the loop looks at the clock again, so a
// child that prints without pause cannot hold off its deadline.
constexpr int kCaptureReadsPerPass = 16;
constexpr milliseconds kCaptureSlice{25};  // the longest poll or sleep between checks

// The state of one run's three pipes.
struct CapturePipes {
  // A value of -1 means closed or not opened. This object owns the descriptors and closes them in
  // its destructor, which covers the early returns.
  int in = -1;
  int out = -1;
  int err = -1;
  // A view, not a copy: the caller's bytes must stay valid for the whole run.
  std::string_view input;
  // Counts what the pipe accepted, which may be more than the child has read.
  std::size_t written = 0;
  std::string out_kept;
  std::string err_kept;
  bool out_truncated = false;
  bool err_truncated = false;
  std::size_t out_cap = 0;
  std::size_t err_cap = 0;
  bool err_tail = false;
  const StdoutSink* out_sink = nullptr;  // handed each kept standard-output chunk as it arrives
  std::vector<char> buffer = std::vector<char>(kCaptureReadBuffer);

  CapturePipes() = default;
  // A copy would close the same descriptors a second time.
  CapturePipes(const CapturePipes&) = delete;
  CapturePipes& operator=(const CapturePipes&) = delete;
  ~CapturePipes() { close_all(); }

  void close_all() {
    capture_close(in);
    capture_close(out);
    capture_close(err);
  }
  bool all_closed() const { return in < 0 && out < 0 && err < 0; }
  // Input is left out on purpose: a child may exit without reading all of it, and that must not
  // keep the run open.
  bool outputs_closed() const { return out < 0 && err < 0; }

  void pump() {
    pump_input();
    // Standard output is kept from the front and grows only by appending, so the bytes past this
    // size are the new ones. The sink gets them once per pass, without what the cap dropped. Its
    // view points into out_kept, which may move on the next append, so it must not be held after
    // the call.
    const std::size_t before = out_kept.size();
    pump_output(out, out_kept, out_truncated, out_cap, false);
    if (out_sink && *out_sink && out_kept.size() > before) {
      (*out_sink)(std::string_view(out_kept).substr(before));
    }
    pump_output(err, err_kept, err_truncated, err_cap, err_tail);
  }

  void pump_input() {
    if (in < 0) return;
    // Empty input skips the loop and closes the pipe at once.
    while (written < input.size()) {
      const std::size_t chunk = std::min<std::size_t>(input.size() - written, INT_MAX);
      const ssize_t n = kit::write_no_sigpipe(in, input.data() + written, chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The pipe is full. It stays open, and the next pass carries on from written.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // Any other error ends the feeding without failing the run; written stays short, and the
        // result reports it as incomplete input.
        capture_close(in);
        return;
      }
      if (n == 0) {
        capture_close(in);
        return;
      }
      written += static_cast<std::size_t>(n);
    }
    capture_close(in);  // all written: the child sees end of file
  }

  // The descriptor is taken by reference, so closing it here also sets the field to -1 and ends
  // the loop.
  void pump_output(int& fd, std::string& kept, bool& truncated, std::size_t cap, bool tail) {
    for (int i = 0; i < kCaptureReadsPerPass && fd >= 0; ++i) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        capture_close(fd);
        return;
      }
      if (n == 0) {
        // Zero means that every copy of the write end is closed. Processes started by the child
        // may hold copies, so this can come long after the child's own exit.
        capture_close(fd);
        return;
      }
      // Reading goes on after the cap is reached and the surplus is dropped; otherwise the child
      // would block on a full pipe.
      keep(std::string_view(buffer.data(), static_cast<std::size_t>(n)), kept, truncated, cap, tail);
    }
  }

  static void keep(std::string_view chunk, std::string& kept, bool& truncated, std::size_t cap, bool tail) {
    if (!tail) {
      // With a cap of 10, 8 bytes kept and 5 arriving, room is 2: two bytes are added and the
      // stream counts as truncated.
      const std::size_t room = cap > kept.size() ? cap - kept.size() : 0;
      if (chunk.size() > room) truncated = true;
      kept.append(chunk.substr(0, room));
      return;
    }
    // The chunk alone fills the cap, so its last bytes replace everything kept. Nothing is lost if
    // it fits exactly and nothing was kept before.
    if (chunk.size() >= cap) {
      if (!kept.empty() || chunk.size() > cap) truncated = true;
      kept.assign(chunk.substr(chunk.size() - cap));
      return;
    }
    const std::size_t total = kept.size() + chunk.size();
    if (total > cap) {
      // With a cap of 10, 8 kept and 5 arriving, the oldest 3 are dropped so the result is again
      // 10 bytes.
      kept.erase(0, total - cap);
      truncated = true;
    }
    kept.append(chunk);
  }

  // Waits until `target`: sleeps with a growing back-off when every pipe is
  // closed, else polls the open ones in slices of at most 25 ms.
  void wait_until(Clock::time_point target, milliseconds& backoff) {
    const Clock::time_point now = Clock::now();
    const Clock::duration remaining = target > now ? target - now : Clock::duration::zero();
    if (all_closed()) {
      capture_sleep(std::min<Clock::duration>(remaining, backoff));
      // The pauses run 1, 2, 4, 8, 16 and then 25 ms, so a quick exit is noticed early without
      // spinning on a slow one.
      backoff = std::min(backoff * 2, kCaptureSlice);
      return;
    }
    int timeout_ms = static_cast<int>(kCaptureSlice.count());
    // Rounding up matters: 0.4 ms cut down to 0 would make poll return at once and the loop spin
    // until the target.
    if (remaining <= kCaptureSlice) timeout_ms = static_cast<int>(std::chrono::ceil<milliseconds>(remaining).count());
    pollfd fds[3];
    nfds_t count = 0;
    if (out >= 0) fds[count++] = pollfd{out, POLLIN, 0};
    if (err >= 0) fds[count++] = pollfd{err, POLLIN, 0};
    // The input pipe is still open here only if bytes are left to send, so waiting for it to
    // become writable does not wake the loop for nothing.
    if (in >= 0) fds[count++] = pollfd{in, POLLOUT, 0};
    ::poll(fds, count, timeout_ms);
  }
};

bool capture_set_nonblocking(int fd) {
  // With no input there is no input pipe, and its -1 counts as success.
  if (fd < 0) return true;
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Reaps `pid` after KILL on the failure paths: a blocking wait, repeated when interrupted.
void capture_reap_quietly(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Clock::time_point capture_saturating_add(Clock::time_point t, milliseconds d) {
  // Compares with the room left instead of adding first, because a huge timeout would overflow.
  // Such a timeout becomes the latest time point, in effect no limit.
  if (d > std::chrono::duration_cast<milliseconds>(Clock::time_point::max() - t)) return Clock::time_point::max();
  return t + d;
}

long long capture_ms_since(Clock::time_point t0) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
}

}  // namespace

// ---- the thread's deadline ---------------------------------------------------

namespace {
// Empty means no limit. Each thread has its own, so a new thread does not inherit its starter's
// deadline.
thread_local std::optional<Clock::time_point> t_deadline;
}  // namespace

// Can tighten the thread's deadline but not extend it: inside a scope ending in 2 s, asking for 5
// s leaves 2 s. The destructor puts the former value back, so nested objects must end in reverse
// order and on the same thread.
ThreadDeadline::ThreadDeadline(std::optional<Clock::time_point> at) : previous_(t_deadline) {
  if (at && (!t_deadline || *at < *t_deadline)) t_deadline = at;
}

ThreadDeadline::~ThreadDeadline() { t_deadline = previous_; }

std::optional<Clock::time_point> ThreadDeadline::current() { return t_deadline; }

// ---- capture_until ---------------------------------------------------------

std::expected<Captured, CaptureError> capture_until(spawn_gate::Command& command,
                                                    std::optional<std::string_view> stdin_bytes,
                                                    const CaptureBudget& budget,
                                                    const std::atomic<bool>* cancel) {
  // The temporary empty sink lives until the call returns, so the pointer the pipes keep to it
  // stays valid.
  return capture_streaming(command, stdin_bytes, budget, StdoutSink{}, cancel);
}

// Blocks the calling thread until the run is over and calls the sink on that thread. A cancelled
// or timed-out run returns an error without its output, although the sink may already have
// received part of it.
std::expected<Captured, CaptureError> capture_streaming(spawn_gate::Command& command,
                                                        std::optional<std::string_view> stdin_bytes,
                                                        const CaptureBudget& budget, const StdoutSink& on_stdout,
                                                        const std::atomic<bool>* cancel) {
  const Clock::time_point t0 = Clock::now();
  Clock::time_point deadline = capture_saturating_add(t0, budget.timeout);
  if (t_deadline) {
    // The thread's time is already used up, so no child is started.
    if (t0 >= *t_deadline)
      return std::unexpected(CaptureError{CaptureError::Kind::TimedOut, kit::IoError{kit::IoKind::TimedOut, 0, {}}});
    deadline = std::min(deadline, *t_deadline);
  }
  const std::string program = spawn_gate::display_name(command.program()).value_or("?");

  // No input and empty input differ: the first connects the null device, the second a pipe that
  // closes on the first pass. The new session makes the child's pid its group id too, which the
  // signalling below relies on.
  command.stdin_to(stdin_bytes ? spawn_gate::Stdio::Pipe : spawn_gate::Stdio::Null)
      .stdout_to(spawn_gate::Stdio::Pipe)
      .stderr_to(spawn_gate::Stdio::Pipe)
      .grouping(spawn_gate::Grouping::NewSession);

  CapturePipes pipes;
  pid_t pid = -1;
  {
    // Held across the start: the exit sweep either sees this group or has
    // run entirely before the child starts.
    CaptureInFlight& list = capture_in_flight();
    std::lock_guard lock(list.mutex);
    auto started = spawn_gate::start(command);
    if (!started) return std::unexpected(CaptureError{CaptureError::Kind::Spawn, std::move(started.error())});
    pid = started->pid;
    pipes.in = started->stdin_fd;
    pipes.out = started->stdout_fd;
    pipes.err = started->stderr_fd;
    list.groups.push_back(pid);
  }
  pipes.input = stdin_bytes.value_or(std::string_view{});
  pipes.out_cap = budget.stdout_cap;
  pipes.out_sink = &on_stdout;
  pipes.err_cap = budget.stderr_cap;
  pipes.err_tail = budget.keep_stderr_tail;

  // Pumping reads until the pipe would block, so a blocking descriptor would stall the loop on a
  // quiet child and with it the checks of deadline and cancel flag.
  if (!capture_set_nonblocking(pipes.in) || !capture_set_nonblocking(pipes.out) ||
      !capture_set_nonblocking(pipes.err)) {
    // The error is taken first, before the calls below can overwrite errno.
    kit::IoError error = kit::last_error("make the child's pipes non-blocking");
    capture_signal_group(pid, SIGKILL);
    capture_remove_group(pid);
    pipes.close_all();
    capture_reap_quietly(pid);
    return std::unexpected(CaptureError{CaptureError::Kind::Io, std::move(error)});
  }

  // When the exit was first seen. From then on the cancel flag is no longer read, and the
  // remaining wait is for processes that still hold the output pipes.
  std::optional<Clock::time_point> exited_at;
  // When TERM was sent. Once it is set, the loop does nothing but drain the pipes and wait for the
  // end or the kill time.
  std::optional<Clock::time_point> terminated_at;
  bool cancelled = false;
  bool timed_out = false;
  bool stragglers = false;
  bool overflow = false;
  milliseconds backoff{1};

  for (;;) {
    pipes.pump();
    const Clock::time_point now = Clock::now();
    if (!exited_at) {
      siginfo_t info{};
      int rc;
      do {
        // Cleared on each try because WNOHANG returns success for a child that is still running,
        // and a zero si_pid is what tells the two apart.
        info.si_pid = 0;
        // WNOWAIT leaves the exited child unreaped. Its pid, and with it the group id, cannot be
        // reused while signals may still be sent to it.
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      } while (rc < 0 && errno == EINTR);
      if (rc < 0) {
        kit::IoError error = kit::last_error("observe the child's exit");
        capture_signal_group(pid, SIGKILL);
        capture_remove_group(pid);
        capture_close(pipes.in);
        capture_reap_quietly(pid);
        spawn_gate::log_line(fmt::format("[vantory] WARN subprocess.wait_failed program={} err={}", program,
                                         kit::describe(error)));
        return std::unexpected(CaptureError{CaptureError::Kind::Io, std::move(error)});
      }
      if (info.si_pid == pid) exited_at = now;
    }
    // Both are needed: the child may exit with output still unread or held by others, or close its
    // outputs and keep running.
    const bool done = pipes.outputs_closed() && exited_at.has_value();

    // A run that is already done is left alone, since there is nothing to end early.
    if (!terminated_at && !done && pipes.out_truncated && budget.end_on_stdout_overflow) {
      capture_terminate_group(pid);
      overflow = true;
      terminated_at = now;
      continue;
    }
    if (terminated_at) {
      const Clock::time_point kill_at = capture_saturating_add(*terminated_at, budget.grace);
      if (done || now >= kill_at) {
        // Sent even when the child is done, as group members that closed their outputs could still
        // be running.
        capture_signal_group(pid, SIGKILL);
        break;
      }
      pipes.wait_until(kill_at, backoff);
      continue;
    }
    if (done) break;

    Clock::time_point target = deadline;
    bool flag = false;
    if (exited_at) {
      // After the child's exit the others get the grace period, but not past the deadline: with a
      // 10 s timeout, an exit at 9 s and 5 s of grace, the target is 10 s.
      target = std::min(deadline, capture_saturating_add(*exited_at, budget.grace));
    } else if (cancel != nullptr) {
      flag = cancel->load(std::memory_order_acquire);
    }
    if (now < target && !flag) {
      pipes.wait_until(target, backoff);
      continue;
    }
    // The flag counts as a cancel only before the deadline; if both have come, the run timed out.
    // Once the child itself has exited, its result is still returned and only the leftover
    // processes are ended.
    if (flag && now < target) cancelled = true;
    else if (!exited_at) timed_out = true;
    else stragglers = true;
    capture_terminate_group(pid);
    terminated_at = now;
  }

  // Must come before the reap, or the sweep could signal an id that by then belongs to another
  // group.
  capture_remove_group(pid);
  auto status = spawn_gate::reap(pid);
  // One last pass collects what was left in the pipes when the loop ended, such as output written
  // just before the kill.
  pipes.pump();
  pipes.close_all();
  const long long elapsed_ms = capture_ms_since(t0);

  if (stdin_bytes && pipes.written < stdin_bytes->size()) {
    spawn_gate::log_line(fmt::format("[vantory] WARN subprocess.stdin_incomplete program={} written={} total={}",
                                     program, pipes.written, stdin_bytes->size()));
  }
  if (pipes.out_truncated) {
    spawn_gate::log_line(fmt::format("[vantory] WARN subprocess.output_truncated program={} stream=stdout retained={}",
                                     program, pipes.out_kept.size()));
  }
  if (pipes.err_truncated) {
    spawn_gate::log_line(fmt::format("[vantory] WARN subprocess.output_truncated program={} stream=stderr retained={}",
                                     program, pipes.err_kept.size()));
  }

  // Cancel and timeout are reported ahead of a failed reap. Both return the same error kind, so
  // the log line is what tells them apart.
  if (cancelled) {
    spawn_gate::log_line(fmt::format("[vantory] INFO subprocess.cancelled program={} elapsed_ms={}", program, elapsed_ms));
    return std::unexpected(CaptureError{CaptureError::Kind::TimedOut, kit::IoError{kit::IoKind::TimedOut, 0, {}}});
  }
  if (timed_out) {
    spawn_gate::log_line(fmt::format("[vantory] WARN subprocess.timed_out program={} timeout_ms={} elapsed_ms={}",
                                     program, budget.timeout.count(), elapsed_ms));
    return std::unexpected(CaptureError{CaptureError::Kind::TimedOut, kit::IoError{kit::IoKind::TimedOut, 0, {}}});
  }
  if (stragglers) {
    spawn_gate::log_line(
        fmt::format("[vantory] WARN subprocess.stragglers_ended program={} elapsed_ms={}", program, elapsed_ms));
  }
  if (overflow) {
    spawn_gate::log_line(fmt::format("[vantory] INFO subprocess.overflow_ended program={} retained={} elapsed_ms={}",
                                     program, pipes.out_kept.size(), elapsed_ms));
  }
  if (!status) return std::unexpected(CaptureError{CaptureError::Kind::Io, std::move(status.error())});

  Captured captured;
  captured.stdout_bytes = std::move(pipes.out_kept);
  captured.stdout_truncated = pipes.out_truncated;
  captured.stderr_bytes = std::move(pipes.err_kept);
  captured.stderr_truncated = pipes.err_truncated;
  // Passed on as reaped; no exit code is treated as a failure here.
  captured.status = *status;
  captured.stragglers_ended = stragglers;
  // True as well when the caller gave no input.
  captured.stdin_complete = !stdin_bytes || pipes.written == stdin_bytes->size();
  return captured;
}

// ---- the exit sweep --------------------------------------------------------

std::size_t end_in_flight_groups(milliseconds pause) {
  // The lock is held through the pause. New starts wait, and no run can remove and reap its group
  // in between, so the ids are still right for KILL. The list itself is left unchanged for each
  // run to clear its own entry.
  CaptureInFlight& list = capture_in_flight();
  std::lock_guard lock(list.mutex);
  if (list.groups.empty()) return 0;
  for (pid_t pgid : list.groups) capture_terminate_group(pgid);
  // One pause is shared by all groups, so the sweep takes no longer with many of them.
  capture_sleep(pause);
  for (pid_t pgid : list.groups) capture_signal_group(pgid, SIGKILL);
  return list.groups.size();
}

std::vector<pid_t> in_flight_groups() {
  CaptureInFlight& list = capture_in_flight();
  std::lock_guard lock(list.mutex);
  // Returns a copy made under the lock; runs may start or end as soon as it is released.
  return list.groups;
}

}  // namespace subprocess
