/*
 * Finds the engine client for an agent in two steps: the host is read from the in-memory
 * workspace, then a client is looked up for that host. Each step takes its own mutex and releases
 * it before the next, so the two are never held together. The `existing_` functions stop at what
 * is registered, while the `corrald_` ones may have a missing client made.
 */
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"

#include <mutex>

#include "agents-plugin/agents/state/app_state/app_state.hpp"

namespace gui {

namespace {

Service<corrald_client::ClientPtr> hc_client_for(agents_plugin::AppState& state,
                                                 const std::optional<std::optional<std::string>>& host) {
  const std::optional<std::string> host_id = host ? *host : std::nullopt;
  // The look-up has released the host clients mutex when it returns, so the service below is
  // called without it.
  if (corrald_client::ClientPtr client = existing_corrald_for_host(state, host_id)) return client;
  if (!state.services.hosts) return std::unexpected(std::string(kNotBuilt));
  return state.services.hosts->client_for_host(state, *host_id);
}

}  // namespace

std::optional<std::optional<std::string>> agent_host(agents_plugin::AppState& state,
                                                     std::optional<std::string_view> project_id,
                                                     std::string_view agent_id) {
  auto ws = state.store().workspace.lock();
  for (const auto& p : ws->projects) {
    if (project_id && p.id != *project_id) continue;
    for (const auto& a : p.agents) {
      // This fills the outer optional even when `host_id` is empty, which is how a local agent
      // differs from one that was not found.
      if (a.id == agent_id) return a.host_id;
    }
  }
  return std::nullopt;
}

corrald_client::ClientPtr existing_corrald_for_host(agents_plugin::AppState& state,
                                                    const std::optional<std::string>& host_id) {
  if (!host_id) return state.local_client();
  std::lock_guard lock(state.host_clients_mutex);
  auto it = state.host_clients.find(*host_id);
  // `find` is used because indexing the map would add an empty entry for an unknown host.
  return it == state.host_clients.end() ? nullptr : it->second;
}

corrald_client::ClientPtr existing_corrald_for_agent(agents_plugin::AppState& state, std::string_view agent_id) {
  const auto host = agent_host(state, std::nullopt, agent_id);
  return existing_corrald_for_host(state, host ? *host : std::nullopt);
}

Service<corrald_client::ClientPtr> corrald_for_agent(agents_plugin::AppState& state, std::string_view project_id,
                                                     std::string_view agent_id) {
  return hc_client_for(state, agent_host(state, project_id, agent_id));
}

Service<corrald_client::ClientPtr> corrald_for_agent_id(agents_plugin::AppState& state, std::string_view agent_id) {
  return hc_client_for(state, agent_host(state, std::nullopt, agent_id));
}

}  // namespace gui
