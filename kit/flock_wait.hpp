// An exclusive flock waited for with a deadline: the non-blocking form is
// polled until the wait has passed, so a holder that stopped or hangs
// (another instance, a program under a debugger) cannot freeze its waiters.
// Blocks the calling thread: plain threads or blocking-pool workers only.
#pragma once

#include <chrono>
#include <filesystem>

#include "kit/io_error.hpp"

namespace kit {

// What a user waits at most for a file lock of the application.
inline constexpr std::chrono::milliseconds kLockWait{10'000};

// kLockWait, or VANTORY_LOCK_WAIT_MS when that holds a whole number of
// milliseconds (tests that must not wait the full time set it).
std::chrono::milliseconds lock_wait();

// Takes an exclusive flock on `fd`, the open file at `path`. Errors: TimedOut
// "<path> stayed locked by another process for <n> ms" once `wait` has passed,
// else the system's error with the context "flock <path>".
IoResult<> lock_exclusive_within(int fd, const std::filesystem::path& path, std::chrono::milliseconds wait);

}  // namespace kit
