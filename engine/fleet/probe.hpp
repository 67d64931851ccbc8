// Includes Asio. The asynchronous forms of the machine probes: each runs its
// blocking probe on the blocking pool, so that no io thread ever waits for a
// `ps`.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/proctree/proctree.hpp"

namespace fleet {

// Runs `program` with `args` as the probe runner runs `ps` (fleet::run_ps:
// 2 s deadline, 8 MiB cap, "probe_timeout program=<program>" on time-out) on
// the blocking pool; completes with its output as text, or none.
boost::asio::awaitable<std::optional<std::string>> probe(std::string program, std::vector<std::string> args);
// The same with the options of a table read (tests point them at a stand-in).
boost::asio::awaitable<std::optional<std::string>> probe(std::vector<std::string> args, proctree::PsOptions options);

// fleet::claude_procs of the command lines holding `mark`, taken on the
// blocking pool; none when the listing failed. Nothing is logged besides a
// probe time-out.
boost::asio::awaitable<std::optional<std::size_t>> machine_claude_procs(std::string mark);

}  // namespace fleet
