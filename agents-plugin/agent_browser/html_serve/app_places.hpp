// The HTML server's agent lookups over the plug-in's state: the agent's
// working folder and host from its snapshot, the host's SSH transport from
// its record.
#pragma once

#include <memory>

#include "agents-plugin/agent_browser/html_serve/html_serve.hpp"

namespace agents_plugin {
class AppState;
}

namespace html_serve {

// The lookups of `state`, which must outlive the result.
std::shared_ptr<AgentPlaces> app_agent_places(agents_plugin::AppState& state);

}  // namespace html_serve
