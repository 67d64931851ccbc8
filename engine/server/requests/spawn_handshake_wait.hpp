// The answer to a spawn request that started a new Codex or Muse child for a
// connection that does not follow the agent, or that began to follow it only
// after the driver had published the hand-shake's outcome: the child's driver
// tells its subscribers itself once the hand-shake settles, and this task
// tells the spawner: `session` (when the session id is known) and `spawned`,
// or the provider's hand-shake error.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/server/conn/out_queue.hpp"
#include "engine/server/lifecycle/shared.hpp"

namespace server {

// Waits for the child's hand-shake (child::wait_ready) and sends, to `conn`
// only and for `agent_id`: ready, `session` {the child's session id} when it
// has one, then `spawned` {pid, reused false, resumed, bypassLaunch, no env};
// failed, closed or out of time, `error` "codexHandshakeFailed" "codex
// app-server did not start a thread" (no message or request id). Without a
// child it sends nothing. Logs nothing; the send outcomes are not looked at.
boost::asio::awaitable<void> spawn_handshake_wait(std::string agent_id, ConnHandle conn, ChildPtr child,
                                                  std::uint32_t pid, bool bypass_launch);

}  // namespace server
