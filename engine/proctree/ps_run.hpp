// Runs `ps` for the process-table reads: started under the spawn guard in a
// process group of its own, standard input and error on the null device,
// standard output read through a pipe; bounded by a deadline, after which the
// run is killed (with anything it started), reaped and logged as
// "probe_timeout". Blocking; never waits for any process but its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proctree/proctree.hpp"

namespace proctree {

// The captured standard output, or none when the program could not be
// started, did not exit with status 0, ran past the deadline or printed more
// than 8 MiB. The environment is the engine's with LC_ALL set to C.
std::optional<std::string> run_ps(const std::vector<std::string>& args, const PsOptions& options);

// A probe just started: its pid (an unreaped child of ours, leading a process
// group of its own) and the read end of its standard output (the caller's to
// close).
struct StartedProbe {
  pid_t pid = -1;
  int out_fd = -1;
};
// Starts `program` (looked up in PATH unless it holds a slash) with `args`
// under the spawn guard: the engine's environment with LC_ALL=C, standard
// input and error on the null device, nothing else inherited. None when it
// could not be started.
std::optional<StartedProbe> start_probe(const std::string& program, const std::vector<std::string>& args);

// WARN "probe_timeout program=<program> timeout_ms=<whole milliseconds>", the
// line of a run given up at its deadline (the program name escaped).
void log_probe_timeout(std::string_view program, std::chrono::nanoseconds timeout);

}  // namespace proctree
