// The probe runner, which runs `ps`, `lsof` and the like with a deadline and
// an output cap: a module of its own below both the scans and the machine
// probes of fleet.hpp, so that neither calls into the other's file for it.
//
// Contract: the runner blocks (at most its limit plus the kill): call it on
// the blocking pool, or at start-up on the caller's thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/proctree/proctree.hpp"

namespace fleet {

// The longest a probe may run before it is killed.
inline constexpr std::chrono::milliseconds kProbeTimeout{2'000};

// Whether a probe's output counts only after a clean exit.
enum class ExitRule { must_be_zero, ignored };

// Runs one probe: `program` (looked up in PATH unless it holds a slash) with
// `args`, no shell, in a process group of its own, standard error discarded,
// standard output drained by a reader thread "vantory-corrald-probe-output"
// up to 8 MiB. Past `limit` it writes one "probe_timeout program=<program>
// timeout_ms=<limit>" line, then is killed with its group and reaped. The
// output as UTF-8 text (invalid sequences replaced by U+FFFD), or none when
// the program could not be started, timed out, printed more than 8 MiB, or
// (by `rule`) did not exit with status 0. A killed probe's output is never
// used. Blocks for at most `limit` plus 10 ms plus the kill.
std::optional<std::string> bounded_output_checked(std::string_view program, const std::vector<std::string>& args,
                                                  std::chrono::milliseconds limit, ExitRule rule);

// `ps` with `args` under the 2 s limit, exit status 0 required.
std::optional<std::string> bounded_output(const std::vector<std::string>& args);

// Runs `ps` (or the stand-in of `options`) with `args` under the limit of
// `options` (2 s by default), exit status 0 required: bounded_output_checked.
std::optional<std::string> run_ps(const std::vector<std::string>& args, const proctree::PsOptions& options = {});

// What read_capped kept of a probe's output.
struct CappedOutput {
  std::string bytes{};     // at most the first 8 MiB
  bool truncated = false;  // more arrived and was dropped
};
// Reads `fd` to end of file in reads of at most 8 KiB, keeps the first 8 MiB
// and drops the rest (so that the writer can finish); closes `fd` in every
// case. A read error (an interrupted read included) ends the read with it.
std::expected<CappedOutput, std::error_code> read_capped(int fd);

// WARN "probe_timeout program=<program> timeout_ms=<whole milliseconds>".
void log_probe_timeout(std::string_view program, std::chrono::nanoseconds timeout);

// Ends a probe that is given up on: SIGKILL (to its whole group when it leads
// one), closes `stdin_fd` when it is one, and reaps it, waiting at most 2 s.
// Errors along the way are ignored. `pid` must be an unreaped child of ours.
void kill_probe(pid_t pid, int stdin_fd = -1);

}  // namespace fleet
