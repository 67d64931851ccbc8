// The reaper's abandonment test: whether an engine that nobody uses any more
// (or whose own executable is gone) should exit. A plain computation over the
// facts the reaper gathers on each tick.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace reaper {

struct AbandonFacts {
  std::chrono::nanoseconds abandon_grace{std::chrono::seconds(1'800)};
  std::optional<std::chrono::nanoseconds> idle{};  // without any connection for; none while one is open
  std::size_t live_children = 0;                   // agents with a live child
  bool unfinished_work = false;                    // some child has unfinished work
  bool executable_present = true;                  // the engine's own executable still exists
  std::optional<std::string> flavor{};             // VANTORY_CORRALD_FLAVOR
  std::optional<std::string> role{};               // VANTORY_CORRALD_ROLE
};

// "binaryGone" or "abandoned", or none. Nothing while children live or work
// is unfinished, nor before the engine has been idle for the grace; then
// "binaryGone" when the executable is gone (any flavour or role); otherwise
// "abandoned" only for the flavours "dev" and "devpeer" outside the role "host".
std::optional<std::string_view> abandon_reason(const AbandonFacts& facts);

}  // namespace reaper
