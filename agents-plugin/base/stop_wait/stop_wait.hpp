// Waits that a stop request cuts short, for the plug-in's long-running loops:
// the state that owns a loop's thread requests its stop and joins it when the
// application ends, so a loop must never sleep past that request.
#pragma once

#include <chrono>
#include <stop_token>

namespace stop_wait {

// Waits `how_long` or until `stop` is requested, whichever comes first; true
// when the whole wait passed, false on a stop (asked before or during it).
bool wait_or_stop(std::stop_token stop, std::chrono::milliseconds how_long);

}  // namespace stop_wait
