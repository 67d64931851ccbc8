// Bounded runs on a box: every run of a remote command has a time budget, a
// grace period for ending its process group and caps on the kept output, and
// reports failures as short error texts. A failed run's standard error reaches
// logs and error texts only as one filtered line of at most 300 characters
// (output_detail), with ssh's own chatter dropped and secrets, addresses and
// host names replaced.
//
// Each call blocks its thread until the child ends or the budget and grace
// are over; call it on a blocking worker or a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/redact.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"

namespace transport {

// The options of a remote shell run and a remote file write: the caller's
// budget, 2 s grace, 64 MiB of standard output, the last 64 KiB of standard
// error.
subprocess::CaptureBudget remote_budget(std::chrono::milliseconds budget);

// Runs `command` with `stdin_bytes` and `budget`. Errors: "failed to start
// <label>: <cause>"; "<label> timed out after <s>s" (after the log line
// "[vantory] WARN remote.timed_out op=<label> budget_ms=<ms>"); "<label>
// failed: <cause>". A non-zero exit is no error here.
std::expected<subprocess::Captured, std::string> run_with_budget(spawn_gate::Command& command,
                                                                 std::optional<std::string_view> stdin_bytes,
                                                                 const subprocess::CaptureBudget& budget,
                                                                 std::string_view label);

// The options of Transport exec runs and capped remote execs: the caller's
// budget, 2 s grace, 64 MiB of standard output, the last 64 KiB of standard
// error (the same as remote_budget).
subprocess::CaptureBudget exec_budget(std::chrono::seconds budget);
// The options of a box's bounded shell run: the caller's budget, 1 s grace,
// the first 8 MiB of each stream.
subprocess::CaptureBudget bounded_shell_budget(std::chrono::milliseconds budget);

// "exit:signal" when a signal ended the run; "ok" for exit code 0;
// "distroMissing" for another code when `text` (standard output and error)
// says WSL_E_DISTRO_NOT_FOUND or DISTRO_NOT_FOUND; else "exit:<code>".
std::string wsl_outcome(bool exited_normally, int exit_code, std::string_view text);
std::string wsl_outcome(const spawn_gate::ExitStatus& status, std::string_view text);

// Runs `argv` on the box (Transport::command) within `budget` with the
// options of exec_budget and the label "transport exec". Errors:
// "execBoundedNeedsRemoteTransport" (Local: nothing is started), the texts of
// run_with_budget; on Wsl also "wslMissing" (wsl.exe cannot be started) and
// "distroMissing", each WSL run logged as "[vantory] INFO transport.wsl
// op=run outcome=<o> dur_ms=<ms>". A non-zero exit is no error.
std::expected<subprocess::Captured, std::string> exec_bounded(const Transport& transport,
                                                              const std::vector<std::string>& argv,
                                                              std::chrono::seconds budget);

// Whether process `pid` lives on the box: the one alive check of a process
// by id. On every box 0, negative pids and ids beyond pid_t name no single
// process and are not alive (nothing is run). Local: signal 0 (EPERM counts
// as alive). Elsewhere `kill -0 <pid>` within `budget`; a run that could not
// be made at all, or ssh's own failure (exit 255), answers alive, so that an
// unreachable box's processes are never taken for gone.
bool process_alive(const Transport& transport, std::int64_t pid,
                   std::chrono::seconds budget = std::chrono::seconds(10));
// `kill -<signal> <pid>` on the box ("TERM", "KILL") within `budget`. A pid
// that names no single process (as for process_alive) is refused on every
// box with "pid <pid> names no single process", nothing run: `kill -TERM -1`
// would signal every process of the user there. Local has no such run
// ("execBoundedNeedsRemoteTransport"). Errors: the run's
// own, "kill -<signal> exited Some(<code>)" or "... exited None". It carries
// no guard against a reused pid: a caller that found the pid a round trip
// ago checks and signals inside one script on the box instead.
std::expected<void, std::string> kill_process(const Transport& transport, std::int64_t pid,
                                              std::string_view signal,
                                              std::chrono::seconds budget = std::chrono::seconds(10));

// Standard output and how the run ended.
struct RunResult {
  std::string out;                // standard output (bytes, or text where the runner says so)
  std::optional<int> exit_code;   // none when a signal ended the process
  bool exited_normally() const { return exit_code.has_value(); }
};

// Runs `command` within `budget` (exec_budget's caps) under the label
// "remote exec". Errors: the texts of run_with_budget, "remote exec printed
// more output than is read (<n> bytes kept)". Every exit code, 255 included,
// goes back to the caller.
std::expected<RunResult, std::string> remote_exec_capped(spawn_gate::Command& command,
                                                         std::optional<std::string_view> stdin_bytes,
                                                         std::chrono::seconds budget);

// `sh -c <script>` on the box within `budget` (bounded_shell_budget), the
// operation through which cleanup and other code reach a box; standard
// output decoded as text. Errors: "remote seed requires an SSH transport"
// (Local), and "host is unreachable over SSH" for every failure of the run
// itself: a start failure, a time-out, truncated output or ssh's exit 255.
std::expected<RunResult, std::string> run_bounded(const Transport& transport, std::string_view script,
                                                  std::chrono::milliseconds budget);

enum class SshFailure { Auth, Unreachable, Other };
// "auth", "unreachable", "other".
std::string_view ssh_failure_name(SshFailure failure);
// What an ssh error text says went wrong (ASCII case ignored).
SshFailure classify_ssh_failure(std::string_view text);

// One line of text: noise lines dropped, the other lines' words filtered and
// joined with single spaces, cut to its last 300 characters.
std::string output_tail_line(std::string_view text);
// output_tail_line of a captured standard error; when it was truncated its
// partial first line is dropped first, and an empty result becomes
// "[detail withheld: output truncated, class=<class>]".
std::string output_detail(std::string_view stderr_bytes, bool truncated);

// "Some(<code>)" for an exit code, "None" when a signal ended the process.
std::string exit_code_text(const spawn_gate::ExitStatus& status);

}  // namespace transport
