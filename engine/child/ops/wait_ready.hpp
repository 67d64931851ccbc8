// Waiting for a new Codex or Muse child's hand-shake to settle: the spawn hand-shake
// wait asks it whether the child became ready (and whether its thread or
// session was resumed) before it answers a spawner that does not follow the agent.
// Includes Asio's awaitable: only .cpp files and tests include it.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "engine/child/handle.hpp"

namespace child {

// Watches the driver's phase until it leaves Starting or the child settings'
// hand-shake wait (31 s by default: past the drivers' own start deadlines)
// has passed, and answers `resumed` once the child runs: false on a thread or
// session it started, true on one it resumed. Nothing when the hand-shake failed, the
// phase watch closed or the wait ran out (a phase that turned running just
// then still counts), and at once for a child without a JSON-RPC driver. Holds
// the handle for the wait; never touches the child.
boost::asio::awaitable<std::optional<bool>> wait_ready(ChildPtr child);

}  // namespace child
