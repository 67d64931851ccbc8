// The history of a Muse or Codex agent, read from its running child: one
// "session/read" (Muse) or "thread/read" (Codex) through the driver's pending
// history reads, answered as one `hydrated` message with every record; a Muse
// answer is completed from the session's journal (dialog waits, commentary,
// failed turns, workflow children), and when Muse did not give its items
// inline the journal's own replay items stand in.
//
// Includes Asio's awaitable: only .cpp files and tests include it. The
// operation never blocks a runtime thread (the journal scans run on the
// blocking pool) and holds no lock across an await.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/child/handle.hpp"
#include "engine/protocol/server_msg.hpp"

namespace hydrate {

// The whole exchange (session start and reply) must be over this long after
// the request.
inline constexpr std::chrono::milliseconds kLiveHydrateDeadline{20'000};

// Answers a `hydrate` of an agent whose child has a Muse or Codex driver:
// `hydrated` (no records when the child is not running, or at once with the
// slot's session id when the request names `beforeByte`: there is no earlier
// window) or `error` "hydrateFailed" with the reason. `driver` and the session
// id slot are held for the call. A StreamJson driver is refused with "not a
// wire child".
boost::asio::awaitable<protocol::ServerMsg> hydrate_live_child(bool before_byte, child::Driver driver, bool running,
                                                               child::Slot<std::optional<std::string>> session_id,
                                                               std::map<std::string, std::string> env_overrides);

// The same with the deadline given (tests).
boost::asio::awaitable<protocol::ServerMsg> hydrate_live_child(bool before_byte, child::Driver driver, bool running,
                                                               child::Slot<std::optional<std::string>> session_id,
                                                               std::map<std::string, std::string> env_overrides,
                                                               std::chrono::milliseconds deadline);

}  // namespace hydrate
