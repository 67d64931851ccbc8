// Deadlines that tests shorten through the environment (the engine's and
// the application's).
#pragma once

#include <chrono>
#include <string_view>

namespace kit {

// A duration in milliseconds from the environment variable VANTORY_<name>,
// read now; `fallback` when it is unset, empty, not a positive decimal
// number, or over a day.
std::chrono::milliseconds millis_from_env(std::string_view name, std::chrono::milliseconds fallback);

}  // namespace kit
