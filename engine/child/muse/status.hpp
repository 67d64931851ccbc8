// The status snapshot of a Muse session: which notifications fill its usage,
// token-usage and context-usage slots, the two usage windows the driver
// compares to tell whether usage changed, and the stamp a replayed message
// carries. Pure functions; the caller holds the snapshot's own lock.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/child/muse/session.hpp"
#include "json/value.hpp"

namespace child {

// Keeps a copy of the message in its slot: "usage/changed" with an object
// params holding "window" or "weekly", or "vantory/usage" whose params.usage is
// a non-empty object (usage); "session/tokenUsage" (token usage);
// "session/contextUsage" (context usage). Any other message is ignored.
void muse_remember_status(MuseStatus& status, const json::Value& message);

// Muse's two opaque usage windows, copied, each absent when missing.
struct UsageWindows {
  std::optional<json::Value> window{};
  std::optional<json::Value> weekly{};
  bool operator==(const UsageWindows&) const = default;
};

// The windows of a usage message: for "vantory/usage" those of params.usage
// (none without an object params holding "usage"); for any other message those
// of params (none without "params"). A usage or params that is not an object
// has neither window.
std::optional<UsageWindows> usage_windows(const json::Value& message);

// A copy of the message with "vantory_observed_at_ms": ms added at the end of
// an object (an existing member of that name replaced in place); any other
// value is copied unchanged.
json::Value stamp_observed_at(const json::Value& message, std::uint64_t ms);

}  // namespace child
