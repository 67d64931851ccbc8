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

// The words of one line with secrets replaced by "***REDACTED***" and hosts
// and addresses by "<redacted-host>", or nothing when the line is ssh noise
// ("Warning: ...", "Connection to ... closed.", ...).
std::optional<std::vector<std::string>> redact_line(std::string_view line);

// "Some(<code>)" for an exit code, "None" when a signal ended the process.
std::string exit_code_text(const spawn_gate::ExitStatus& status);

}  // namespace transport
