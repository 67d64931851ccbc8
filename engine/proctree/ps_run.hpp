// Runs `ps` for the process-table reads: started under the spawn guard in a
// process group of its own, standard input and error on the null device,
// standard output read through a pipe; bounded by a deadline, after which the
// run is killed (with anything it started), reaped and logged as
// "probe_timeout". Blocking; never waits for any process but its own.
#pragma once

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

// The environment a probe runs with: the engine's with LC_ALL set to C
// (copied under the environment lock); `path` gets the PATH it held.
std::vector<std::string> probe_environment(std::optional<std::string>& path);
// The program to execute: as given when it names a path, else the first
// executable regular file of that name in `path` (/usr/bin:/bin without one).
std::optional<std::string> resolve_program(const std::string& program, const std::optional<std::string>& path);

// WARN "probe_timeout program=<program> timeout_ms=<whole milliseconds>", the
// line of a run given up at its deadline (the program name escaped).
void log_probe_timeout(std::string_view program, std::chrono::nanoseconds timeout);

}  // namespace proctree
