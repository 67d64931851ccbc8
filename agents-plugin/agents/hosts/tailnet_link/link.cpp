/*
 * Adapts the application's state to the tailnet refresh. Both entry points build an
 * AppSurroundings on their own stack and pass it, with the state's shared `tailnet` member, to the
 * refresh loop or the status call, which reach the application through it. It holds just a
 * reference, so the state must outlive the call.
 */
#include "agents-plugin/agents/hosts/tailnet_link/link.hpp"

#include <mutex>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/app_state/lookups.hpp"

namespace tailnet {

std::vector<HostEntry> workspace_hosts(agents_plugin::AppState& state) {
  const auto ws = state.store().workspace.lock();
  std::vector<HostEntry> out;
  out.reserve(ws->hosts.size());
  for (const auto& host : ws->hosts) out.push_back({host.id, host.alias});
  return out;
}

std::vector<HostEntry> AppSurroundings::hosts() { return workspace_hosts(state_); }

bool AppSurroundings::reconnect_needed() {
  // A null client is skipped, so it never asks for a reconnect by itself.
  for (const auto& client : agents_plugin::all_corrald_clients(state_))
    if (client && !client->is_ready()) return true;
  return false;
}

std::expected<void, std::string> AppSurroundings::emit(std::string_view event, std::string_view payload_json) {
  return state_.emit(event, payload_json);
}

void AppSurroundings::wake(std::string_view host_id, std::string_view reason) {
  corrald_client::ClientPtr client;
  {
    std::lock_guard lock(state_.host_clients_mutex);
    const auto it = state_.host_clients.find(host_id);
    if (it == state_.host_clients.end()) return;
    // Copied out so that wake_reconnect runs without host_clients_mutex held.
    client = it->second;
  }
  if (client) client->wake_reconnect(reason);
}

void run_app_refresh_loop(agents_plugin::AppState& state, std::stop_token stop, const LoopParams& params) {
  AppSurroundings app(state);
  run_refresh_loop(state.tailnet, app, params, std::move(stop));
}

std::string app_tailnet_status(agents_plugin::AppState& state) {
  AppSurroundings app(state);
  return host_tailnet_status_blocking(state.tailnet, app, real_runners());
}

}  // namespace tailnet
