/*
 * Sends a history refresh from a detached thread that holds its own ids and client reference, so
 * the caller can return at once and learns only whether the thread started.
 */
#include "agents-plugin/engine_link/corrald_client/supervise/history_refresh.hpp"

#include <fmt/format.h>

#include <system_error>
#include <thread>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/gates.hpp"
#include "engine/enginelog/escape.hpp"

namespace corrald_client {

bool run_history_refresh(const std::string& agent_id, const std::optional<std::string>& session_id,
                         const ClientPtr& client) {
  // A null client is allowed and logged as notSent.
  const bool sent = client && request_history_refresh(*client);
  applog::info("agent_remove.history_refresh",
               fmt::format("agent={} session={} outcome={}", enginelog::value(agent_id),
                           session_id ? enginelog::value(*session_id) : std::string("-"), sent ? "sent" : "notSent"));
  return sent;
}

std::expected<void, std::string> start_history_refresh(std::string agent_id, std::optional<std::string> session_id,
                                                       ClientPtr client, const ThreadStarter& starter) {
  // Everything is moved into the closure because the detached thread may outlive the caller's
  // variables.
  auto body = [agent_id = std::move(agent_id), session_id = std::move(session_id), client = std::move(client)] {
    run_history_refresh(agent_id, session_id, client);
  };
  try {
    std::thread thread =
        starter ? starter("history-refresh", std::move(body)) : start_named_thread("history-refresh", std::move(body));
    // A std::thread destroyed while still joinable terminates the process, so it is detached
    // before leaving the scope. Only std::system_error becomes an error text; other exceptions
    // pass through.
    thread.detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string("spawnFailed"));
  }
  return {};
}

}  // namespace corrald_client
