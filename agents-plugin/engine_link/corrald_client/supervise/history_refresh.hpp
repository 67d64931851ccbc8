// After an agent's removal its engine's history index should pick up the
// agent's last session: the short-lived "history-refresh" thread asks the
// engine for a history refresh and logs whether the request went out.
// Nothing waits for the engine's answer.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervisor.hpp"

namespace corrald_client {

// The thread's body: request_history_refresh on `client` (sent only over a
// live link to an engine whose welcome lists "history"), then "[vantory]
// INFO agent_remove.history_refresh agent=<id> session=<id or -> outcome=sent|notSent".
// True when the request was sent.
bool run_history_refresh(const std::string& agent_id, const std::optional<std::string>& session_id,
                         const ClientPtr& client);

// Starts the body on a detached thread named "history-refresh" that owns its
// inputs; "spawnFailed" when no thread can be started (`starter` empty: the
// system's threads).
std::expected<void, std::string> start_history_refresh(std::string agent_id, std::optional<std::string> session_id,
                                                       ClientPtr client, const ThreadStarter& starter = {});

}  // namespace corrald_client
