// What the fleet's scans take from its probes: the probe runner, which runs
// `ps`, `lsof` and the like with a deadline and an output cap. Defined in
// fleet.cpp; a header of its own so that the scans need not include
// fleet.hpp, which includes theirs.
//
// Contract: the runner blocks (at most its limit plus the kill): call it on
// the blocking pool, or at start-up on the caller's thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace fleet
