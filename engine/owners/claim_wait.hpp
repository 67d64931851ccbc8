// Includes Asio (the awaitable type only). The owner claim of a spawn: the
// claim retried while another owner holds the agent, up to a time limit.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/owners/claims.hpp"

namespace owners {

// How long a refused claim waits before it is tried again.
inline constexpr std::chrono::milliseconds kClaimRetryEvery{50};

// Runs Claims::claim on the blocking pool, again every 50 ms while it is
// Refused, until `limit` has passed since the call (the spawn path passes 2 s).
// Logs "owner_claim agent= outcome=held" for Held and, once the limit is
// reached, "owner_claim agent= outcome=refused held_by=<holder text or unknown>";
// Unavailable comes back at once (Claims::claim has logged its cause). The
// registry must outlive the wait.
boost::asio::awaitable<Claim> claim_wait(Claims& claims, std::string agent_id, std::chrono::milliseconds limit);

}  // namespace owners
