// capture_until with a look at standard output while the child runs: for
// programs whose output the caller shows as it comes (a long setup script's
// progress lines).
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "kit/capture.hpp"

namespace subprocess {

// Called on the capturing thread with each run of standard-output bytes as it
// is kept (bytes past stdout_cap are never handed over); must not throw.
using StdoutSink = std::function<void(std::string_view)>;

// capture_until, handing standard output to `on_stdout` as it arrives; the
// answer is the same as capture_until's.
std::expected<Captured, CaptureError> capture_streaming(spawn_gate::Command& command,
                                                        std::optional<std::string_view> stdin_bytes,
                                                        const CaptureBudget& budget, const StdoutSink& on_stdout,
                                                        const std::atomic<bool>* cancel = nullptr);

}  // namespace subprocess
