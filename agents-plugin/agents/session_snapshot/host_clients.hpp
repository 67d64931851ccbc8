// The engine client of an agent's host: the local primary for an agent of
// this computer, else the client registered for its remote host.
#pragma once

#include <string_view>

#include "agents-plugin/agents/session_services/services.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

// The client already there for the agent's host: the local client for an
// agent of this computer or an unknown id, the registered one for a remote
// host, none when that host has no client yet (callers answer "corrald not
// connected"). Takes the workspace mutex for the look-up only.
corrald_client::ClientPtr existing_corrald_for_agent(agents_plugin::AppState& state, std::string_view agent_id);

// The same, but a remote host without a client gets one made, registered and
// started (the host clients service; "notBuilt" without it). Errors: the
// creation's text.
Service<corrald_client::ClientPtr> corrald_for_agent_id(agents_plugin::AppState& state, std::string_view agent_id);

}  // namespace gui
