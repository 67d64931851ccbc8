/*
 * Turns the settled hand-shake of a new child into messages for one connection. The coroutine
 * suspends on child::wait_ready and then takes one of two paths: a failure sends the error
 * handshake_error picks for the driver, a success sends the session ahead of the spawned message.
 */
#include "engine/server/requests/spawn_handshake_wait.hpp"

#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "engine/child/ops/wait_ready.hpp"
#include "engine/child/queries.hpp"

namespace server {

namespace {

namespace asio = boost::asio;

// The hand-shake failure a wire kind names; none for Claude Code, which has
// no hand-shake to wait for.
std::optional<protocol::Error> handshake_error(const child::Driver& driver) {
  if (std::holds_alternative<child::Codex>(driver)) {
    return protocol::Error{"codexHandshakeFailed", "codex app-server did not start a thread", std::nullopt,
                           std::nullopt};
  }
  if (std::holds_alternative<child::Muse>(driver)) {
    return protocol::Error{"museHandshakeFailed", "muse serve did not start a session", std::nullopt, std::nullopt};
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<void> spawn_handshake_wait(std::string agent_id, ConnHandle conn, ChildPtr child, std::uint32_t pid,
                                           bool bypass_launch) {
  if (!child) co_return;
  // An empty optional is a failed hand-shake, while a present false is a success that did not
  // resume; the test must stay on the optional, not on its value.
  const std::optional<bool> resumed = co_await child::wait_ready(child);
  if (!resumed) {
    if (std::optional<protocol::Error> error = handshake_error(child->driver)) {
      protocol::ServerMsg msg = std::move(*error);
      (void)co_await send_to_conn(std::move(msg), conn, agent_id);
    }
    co_return;
  }
  // Asked only after the wait; a child without a session id still gets its spawned message.
  if (std::optional<std::string> session = child::session_id(*child)) {
    protocol::ServerMsg msg = protocol::Session{std::move(*session)};
    (void)co_await send_to_conn(std::move(msg), conn, agent_id);
  }
  protocol::ServerMsg spawned = protocol::Spawned{pid, false, *resumed, {}, bypass_launch};
  (void)co_await send_to_conn(std::move(spawned), conn, agent_id);
}

}  // namespace server
