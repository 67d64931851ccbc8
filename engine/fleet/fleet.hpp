// Probes of the machine the engine runs on (`ps` runs with a deadline through
// the probe runner of runner.hpp): the count of Claude Code sessions this
// product started, the resident memory of the live children, the free memory,
// and the machine facts that the readiness report shows; with the few path
// and knob helpers the spawn limits and the path checks share.
//
// Contract: the probes block (a `ps` run of at most 2 s plus the kill): call
// them on the blocking pool (engine/fleet/probe.hpp does), or at start-up on
// the caller's thread. The parsers and path helpers never fail; they give none.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/fleet/runner.hpp"
#include "engine/fleet/scans.hpp"
#include "engine/proctree/proctree.hpp"

namespace fleet {

// One refresh's view of the machine, published whole and never changed.
struct MachineFacts {
  std::chrono::steady_clock::time_point taken{};        // when the refresh took it
  std::optional<std::size_t> claude_procs{};            // none when the probe failed
  std::map<std::uint32_t, std::uint64_t> rss_kb{};      // resident KiB by pid
  std::set<std::pair<std::uint32_t, std::string>> children{};  // (pid, start time) of the children probed
};

// ---- Claude Code sessions ------------------------------------------------------

// Lines of a process listing that hold `mark` and not "vantory-engine"; 0 for
// an empty text.
std::size_t count_claude_processes(std::string_view listing, std::string_view mark = kAgentMark);

// The Claude Code sessions running on the machine that this product started
// (command lines of any user holding `mark` and not "vantory-engine"): read
// from /proc where the machine has it (count_marked_in_proc: no program
// starts, which a spawn waits for), else claude_procs_by_ps. None when the
// listing failed. An engine counts kAgentMark; a test gives a word of its own
// so that it counts only the processes it started.
std::optional<std::size_t> claude_procs(std::string_view mark = kAgentMark);
// The same from `ps -axo pid=,command=` (or the stand-in of `options`); none
// when the probe failed or timed out.
std::optional<std::size_t> claude_procs_by_ps(const proctree::PsOptions& options = {},
                                              std::string_view mark = kAgentMark);

// ---- Resident memory ----------------------------------------------------------------

// The ps arguments "-o" "pid=,rss=" and "-p" <pid> for each pid in order;
// none for no pids.
std::optional<std::vector<std::string>> rss_args(const std::vector<std::uint32_t>& pids);
// pid -> resident KiB from the output of a run with rss_args; lines without
// two numbers are skipped; a later line for a pid replaces an earlier one.
std::map<std::uint32_t, std::uint64_t> parse_rss(std::string_view text);

// ---- Free memory and the percentage knob --------------------------------------------

// The number after `key` (colon included: "MemTotal:") on the first line of a
// /proc/meminfo text that starts with the key and carries one; none otherwise.
std::optional<std::uint64_t> meminfo_value(std::string_view meminfo, std::string_view key);
// MemAvailable as a whole percentage (rounded down, at most 100) of MemTotal;
// none when either is missing or MemTotal is 0.
std::optional<std::uint8_t> mem_free_pct_from(std::string_view meminfo);

// A percentage knob: absent (unset: the default), valid, or invalid.
struct Pct {
  enum class Kind { absent, valid, invalid };
  Kind kind = Kind::absent;
  std::uint8_t value = 0;  // the value when valid, else the default

  bool operator==(const Pct&) const = default;
};
// Valid when the trimmed text is a decimal integer 0..100 (an optional
// leading "+"), absent when there is no text, invalid otherwise.
Pct parse_pct(std::optional<std::string_view> text, std::uint8_t fallback);

// ---- Paths --------------------------------------------------------------------------

// Whether two paths name the same file or directory: equal component by
// component (doubled or trailing separators and interior "." do not count),
// else equal once each that exists is resolved to its canonical form. Byte-wise,
// no case folding.
bool paths_match(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace fleet
