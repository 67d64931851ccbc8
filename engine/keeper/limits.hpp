// Machine limits the spawn path enforces: how many Claude processes may run on
// the machine and how little free memory is tolerated. Read once from the
// environment when the server state is created.
#pragma once

#include <cstdint>

namespace engine {

struct Limits {
  std::uint64_t max_claude_procs = 24;  // VANTORY_MAX_CLAUDE_PROCS; 0 allows none
  std::uint8_t min_mem_free_pct = 12;   // VANTORY_MIN_MEM_FREE_PCT, 0..100; 0 turns the floor off
};

// Never fails: a malformed value falls back to its default with one
// "limits_malformed knob=<full name> using_default=<default>" WARN line.
Limits limits_from_env();

}  // namespace engine
