// Probes of the machine the engine runs on: `ps` runs with a deadline (the
// probe runner), the count of Claude Code sessions this product started, the
// resident memory of the live children, and the machine facts that the
// readiness report shows.
//
// Contract: the probes block (a `ps` run of at most 2 s plus the kill): call
// them on the blocking pool, or at start-up on the caller's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace fleet {

// One refresh's view of the machine, published whole and never changed.
struct MachineFacts {
  std::chrono::steady_clock::time_point taken{};        // when the refresh took it
  std::optional<std::size_t> claude_procs{};            // none when the probe failed
  std::map<std::uint32_t, std::uint64_t> rss_kb{};      // resident KiB by pid
  std::set<std::pair<std::uint32_t, std::string>> children{};  // (pid, start time) of the children probed
};

// The Claude Code sessions running on the machine that this product started
// (ps lines holding "vantory-hooks-settings" and not "vantory-engine"); none
// when the probe failed or timed out.
std::optional<std::size_t> claude_procs();

}  // namespace fleet
