// Bounded runs of outside programs: one child in a session and process group
// of its own, with a deadline, an optional cancel flag and caps on the kept
// output, ended in stages (TERM and CONT, grace period, KILL) when it must be;
// every running group sits on a process-wide in-flight list that the exit
// hook ends with end_in_flight_groups.
//
// capture_until blocks its thread for up to timeout + grace + the reap: Asio
// code calls it on the blocking pool, never on an io thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/io_error.hpp"
#include "kit/spawn_gate.hpp"

namespace subprocess {

using ExitStatus = spawn_gate::ExitStatus;

// Limits of one run, chosen by the caller per program.
struct CaptureBudget {
  // The whole run's deadline, counted from the start of the call.
  std::chrono::milliseconds timeout{std::chrono::seconds(10)};
  // How long to wait after TERM before KILL, and how long to wait for the
  // pipes after the child itself has exited.
  std::chrono::milliseconds grace{250};
  std::size_t stdout_cap = 65536;  // most standard-output bytes kept
  std::size_t stderr_cap = 65536;  // most standard-error bytes kept
  bool keep_stderr_tail = false;   // keep the last stderr_cap bytes, not the first
  bool end_on_stdout_overflow = false;  // end the child once stdout exceeds its cap
};

// Exit status, standard output and standard error of a run.
struct Output {
  ExitStatus status;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Standard output was cut at its cap.
struct StdoutTruncated {
  std::size_t kept = 0;
  // "printed more output than is read (65536 bytes kept)"
  std::string message() const;
};

// A run that was not cut short by its deadline or its cancel flag.
struct Captured {
  std::string stdout_bytes;  // the first stdout_cap bytes
  bool stdout_truncated = false;
  std::string stderr_bytes;  // the first (or, in tail mode, last) stderr_cap bytes
  bool stderr_truncated = false;
  ExitStatus status;
  bool stragglers_ended = false;  // the child had exited, its group held the pipes and was ended
  bool stdin_complete = true;     // every given standard-input byte was written

  // The status and both outputs, or StdoutTruncated when standard output was
  // truncated (standard-error truncation is no error here).
  std::expected<Output, StdoutTruncated> into_output() &&;
  std::expected<Output, StdoutTruncated> into_output() const&;
};

struct CaptureError {
  enum class Kind : std::uint8_t {
    Spawn,     // the child could not be started (a refused command included)
    TimedOut,  // the deadline passed while it ran, or the cancel flag ended it
    Io,        // pipes not made non-blocking, exit not observed, child not reaped
  };
  Kind kind = Kind::Io;
  kit::IoError error;  // the system's error (TimedOut: kind TimedOut, no number)

  // "timed out" for TimedOut, else the error's description.
  std::string describe() const;
};

// Runs `command` (its standard streams and grouping are set here: stdin a pipe
// when `stdin_bytes` is given, else /dev/null; stdout and stderr pipes; a new
// session whose leader is the child) to its end within `budget`. `cancel`,
// when given, may be set by another thread to end the run (answering
// TimedOut). A non-zero exit status is not an error: read `status`.
std::expected<Captured, CaptureError> capture_until(spawn_gate::Command& command,
                                                    std::optional<std::string_view> stdin_bytes,
                                                    const CaptureBudget& budget,
                                                    const std::atomic<bool>* cancel = nullptr);

// A time limit for every run this thread starts while the scope is in place:
// each run's timeout is cut to the time left, and a run asked for at or after
// the instant answers TimedOut without starting. Scopes nest (the earlier
// instant holds). A thread does not inherit its starter's scope: a routine
// that hands runs to threads of its own passes `current()` on to them.
class ThreadDeadline {
 public:
  explicit ThreadDeadline(std::optional<std::chrono::steady_clock::time_point> at);
  ThreadDeadline(const ThreadDeadline&) = delete;
  ThreadDeadline& operator=(const ThreadDeadline&) = delete;
  ~ThreadDeadline();
  // The instant in force on this thread, none outside every scope.
  static std::optional<std::chrono::steady_clock::time_point> current();

 private:
  std::optional<std::chrono::steady_clock::time_point> previous_;
};

// Ends every group on the in-flight list: TERM and CONT to each, a pause
// (300 ms by default; an interrupted sleep resumes), KILL to each, holding the
// list's lock throughout so that no capture starts a child meanwhile. Answers
// how many groups it signalled (0 at once for an empty list). The list is not
// cleared: each capture removes its own entry when its call ends.
std::size_t end_in_flight_groups(std::chrono::milliseconds pause = std::chrono::milliseconds(300));

// A copy of the in-flight list (process-group ids), for diagnostics and tests.
std::vector<pid_t> in_flight_groups();

}  // namespace subprocess
