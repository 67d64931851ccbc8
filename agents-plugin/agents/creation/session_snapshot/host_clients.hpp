// The engine client of an agent's host: the local primary for an agent of
// this computer, else the client registered for its remote host.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agents/state/session_services/services.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

// The agent's host as its record names it (an empty optional: this
// computer), looked for in project `project_id`, or in every project when
// none is given; none when no project looked in holds the agent. Takes the
// workspace mutex for the look-up only.
std::optional<std::optional<std::string>> agent_host(agents_plugin::AppState& state,
                                                     std::optional<std::string_view> project_id,
                                                     std::string_view agent_id);

// The local client for no host, the host's registered client, else null;
// never makes one.
corrald_client::ClientPtr existing_corrald_for_host(agents_plugin::AppState& state,
                                                    const std::optional<std::string>& host_id);

// The client already there for the agent's host: the local client for an
// agent of this computer or an unknown id, the registered one for a remote
// host, none when that host has no client yet (callers answer "corrald not
// connected").
corrald_client::ClientPtr existing_corrald_for_agent(agents_plugin::AppState& state, std::string_view agent_id);

// The client of the agent's host, the agent looked up in project
// `project_id` (the local client for an unknown project or agent, or an
// agent without host). A remote host without a client gets one made,
// registered and started by the host clients service ("notBuilt" without
// it). Errors: the creation's text.
Service<corrald_client::ClientPtr> corrald_for_agent(agents_plugin::AppState& state, std::string_view project_id,
                                                     std::string_view agent_id);
// The same with the agent looked up in every project.
Service<corrald_client::ClientPtr> corrald_for_agent_id(agents_plugin::AppState& state, std::string_view agent_id);

}  // namespace gui
