#include "agents-plugin/agents/session_snapshot/host_clients.hpp"

#include <optional>
#include <string>

#include "agents-plugin/agents/app_state/app_state.hpp"

namespace gui {

namespace {

// Found: the agent's host id (none: this computer).
std::optional<std::optional<std::string>> hc_host_of(agents_plugin::AppState& state, std::string_view agent_id) {
  auto ws = state.store().workspace.lock();
  for (const auto& p : ws->projects) {
    for (const auto& a : p.agents) {
      if (a.id == agent_id) return a.host_id;
    }
  }
  return std::nullopt;
}

corrald_client::ClientPtr hc_registered(agents_plugin::AppState& state, std::string_view host_id) {
  std::lock_guard lock(state.host_clients_mutex);
  auto it = state.host_clients.find(host_id);
  return it == state.host_clients.end() ? nullptr : it->second;
}

}  // namespace

corrald_client::ClientPtr existing_corrald_for_agent(agents_plugin::AppState& state, std::string_view agent_id) {
  const auto host = hc_host_of(state, agent_id);
  if (!host || !*host) return state.local_client();
  return hc_registered(state, **host);
}

Service<corrald_client::ClientPtr> corrald_for_agent_id(agents_plugin::AppState& state, std::string_view agent_id) {
  const auto host = hc_host_of(state, agent_id);
  if (!host || !*host) return state.local_client();
  if (auto client = hc_registered(state, **host)) return client;
  if (!state.services.hosts) return std::unexpected(std::string(kNotBuilt));
  return state.services.hosts->client_for_host(state, **host);
}

}  // namespace gui
