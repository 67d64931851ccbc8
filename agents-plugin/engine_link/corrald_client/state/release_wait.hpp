// How long a release waits for the engine to confirm that the agent's child
// has exited, before it counts as not confirmed. Every road that releases a
// child (a relaunch, a switch to the terminal, a thread move, a refusal, a
// new thread's settling) waits this long.
#pragma once

#include <chrono>

namespace corrald_client {

inline constexpr std::chrono::milliseconds kReleaseWait{15'000};

}  // namespace corrald_client
