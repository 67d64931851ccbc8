// The HTML server's agent lookups over the plug-in's state: the agent's
// working folder and host from its snapshot, the host's SSH transport from
// its record.
#pragma once

#include <memory>

#include "agents-plugin/agent_browser/html_serve/html_serve.hpp"

namespace agents_plugin {
class AppState;
}
namespace api {
class App;
}

namespace html_serve {

// The lookups of `state`, which must outlive the result.
std::shared_ptr<AgentPlaces> app_agent_places(agents_plugin::AppState& state);

// The application's one HTML server (managed state of `app`, over the
// lookups of `state`), made on first use.
std::shared_ptr<HtmlServer> app_html_server(api::App& app, agents_plugin::AppState& state);

}  // namespace html_serve
