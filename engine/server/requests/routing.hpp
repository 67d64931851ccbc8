// Where an agent stands when the application asks about it: the release and
// release-if-idle decisions, and the routing of user messages and control
// responses to the agent's child.
//
// Contract: synchronous; the server locks are taken in the record's order
// (agents -> pending, released again; agents -> releases_in_flight ->
// unconfirmed_releases) and never across an await. The departed child is
// remembered, and owner claims released, only after every lock is let go.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/child/commands.hpp"
#include "engine/server/lifecycle/release_tickets.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "json/value.hpp"

namespace server {

// ---- Release routing -----------------------------------------------------------

struct ReleaseReleased {
  ReleaseTicket ticket;  // the child is out of the agent table (or off the unconfirmed list)
};
struct ReleaseBusy {
  std::string reason;  // child::busy_reason: "turn", "workflow" or "task"
};
struct ReleaseAlreadyReleasing {
  ReleaseWaiter outcome;
  std::uint32_t pid = 0;
};
struct ReleaseSpawnInProgress {
  runtime::WatchReceiver<bool> done;  // closes when the spawn's claim ends
};
struct ReleaseNoChild {};

using ReleaseIfIdleOutcome = std::variant<ReleaseReleased, ReleaseBusy, ReleaseAlreadyReleasing, ReleaseNoChild>;
using ReleaseOutcome = std::variant<ReleaseReleased, ReleaseSpawnInProgress, ReleaseAlreadyReleasing, ReleaseNoChild>;

// releaseIfIdle: a live busy child is left alone (Busy); an idle or dead one
// is taken out, marked releasing and given a ticket; an in-flight release is
// joined; an unconfirmed child gets a new ticket.
ReleaseIfIdleOutcome release_if_idle(Shared& shared, const std::string& agent_id);
// release: waits for a spawn in progress (SpawnInProgress); otherwise takes the
// child out whatever it does, joins an in-flight release, or retries an
// unconfirmed child.
ReleaseOutcome release_agent(Shared& shared, const std::string& agent_id);

// ---- User messages and control responses ------------------------------------------

struct Refusal {
  std::string_view code;  // "noChild" or "childBusy"
  std::string message;
  bool operator==(const Refusal&) const = default;
};

// Queues the user message on the agent's child (under the agents lock, so a
// release cannot take the child away in between): where it went, or why not.
std::expected<child::SendRoute, Refusal> route_user_message(Shared& shared, const std::string& agent_id,
                                                            const json::Value& content, const std::string& sender,
                                                            const std::optional<std::string>& message_id);

struct ControlWritten {};
struct ControlAlreadyAnswered {};
struct ControlFailed {
  child::CommandError error;
};
using ControlOutcome = std::variant<ControlWritten, ControlAlreadyAnswered, ControlFailed>;

// Writes the application's answer to a provider request at most once per
// request id and child (the last 64 ids per agent are remembered).
ControlOutcome route_control_response(Shared& shared, const std::string& agent_id, const ChildPtr& child,
                                      const json::Value& payload);

}  // namespace server
