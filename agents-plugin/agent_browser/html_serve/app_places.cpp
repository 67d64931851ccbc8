/*
 * Answers the HTML server's two questions from the plug-in's state: which folder and host id an
 * agent has, and which SSH transport reaches a host. Each call looks the answer up anew, and a
 * failed lookup passes its error text on unchanged. The server receives these lookups when it is
 * first made, and the app then keeps it for later callers.
 */
#include "agents-plugin/agent_browser/html_serve/app_places.hpp"

#include "agents-plugin/agents/hosts/session_hosts/hosts_and_homes.hpp"
#include "agents-plugin/agents/creation/session_snapshot/snapshot.hpp"
#include "app/api/app.hpp"

namespace html_serve {

namespace {

class AppAgentPlaces final : public AgentPlaces {
 public:
  explicit AppAgentPlaces(agents_plugin::AppState& state) : state_(state) {}

  std::expected<AgentFolder, std::string> folder(std::string_view project_id, std::string_view agent_id) override {
    auto resolved = gui::resolve_cwd(state_, project_id, agent_id);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return AgentFolder{std::move(resolved->cwd), std::move(resolved->host_id)};
  }

  std::expected<transport::Transport, std::string> host(std::string_view host_id) override {
    auto endpoint = gui::host_for_agent(state_, host_id);
    if (!endpoint) return std::unexpected(std::move(endpoint.error()));
    return transport::Transport::ssh(std::move(endpoint->ssh_target), std::move(endpoint->control_path));
  }

 private:
  agents_plugin::AppState& state_;
};

}  // namespace

std::shared_ptr<AgentPlaces> app_agent_places(agents_plugin::AppState& state) {
  return std::make_shared<AppAgentPlaces>(state);
}

std::shared_ptr<HtmlServer> app_html_server(api::App& app, agents_plugin::AppState& state) {
  if (auto server = app.state<HtmlServer>()) return server;
  app.manage(std::make_shared<HtmlServer>(app_agent_places(state)));
  // Read back from the app, so the caller gets the instance the app holds and not merely the one
  // just made.
  return app.state<HtmlServer>();
}

}  // namespace html_serve
