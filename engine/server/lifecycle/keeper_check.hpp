// The keeper's launcher watch: an engine whose launchers have all been gone for
// 24 hours, and which is idle, ends for good (exit reason noLauncher, then a
// retire when idle; the keeper entry goes at exit).
//
// Called at start-up right after the keeper is registered and by the reaper on
// every tick. It blocks on small file work: call it outside the io_context threads.
#pragma once

#include <cstdint>

namespace server {
class Shared;
}

namespace keeper {

// How long every launcher must be missing before the engine removes itself.
inline constexpr std::uint64_t kLauncherGoneMs = 86'400'000;

// `now_ms`: wall-clock milliseconds since the Unix epoch (0 before it). Does
// nothing without a registered keeper; logs its outcome. The launchers are
// looked for in the keeper's engine directory and at `shared.launcher`.
void self_remove_check(server::Shared& shared, std::uint64_t now_ms);

}  // namespace keeper
