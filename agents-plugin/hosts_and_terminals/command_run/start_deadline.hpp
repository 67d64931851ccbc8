// The check a command run makes between the steps of its start: a cancelled
// run or a start past its deadline stops there, with the run's own error
// instead of whatever the next step would have failed with.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace command_run {

// "runCancelled" when `cancelled` is set (even past the deadline); else
// nothing while `now` is before `deadline`; else "runStartFailed" after the
// line "[vantory] WARN gui.command_start_timeout step=<step>". The deadline
// itself counts as passed.
std::expected<void, std::string> start_deadline_check(
    const std::atomic<bool>& cancelled, std::chrono::steady_clock::time_point deadline, std::string_view step,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace command_run
