#include "agents-plugin/agents/hosts/host_links/clients.hpp"

#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/session_snapshot/host_clients.hpp"
#include "agents-plugin/engine_link/corrald_client/local/ensure_started.hpp"
#include "agents-plugin/engine_link/corrald_client/tick/housekeeping.hpp"
#include "agents-plugin/engine_link/remote_corrald/deploy.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/providers/claude/history_retention/enforce.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"

namespace host_links {

namespace {

namespace fs = std::filesystem;
namespace cc = corrald_client;

// A unix socket path holds 107 bytes; the forward's own suffixes need room.
constexpr std::size_t kSocketPathMaxBytes = 100;

std::uint64_t hl_fnv1a(std::string_view bytes, std::uint64_t h = 0xcbf29ce484222325ull) {
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string hl_socket_name(std::string_view alias) {
  std::string key = "com.vantory";
  key.push_back('\0');
  key.append(alias);
  return fmt::format("corrald-{:016x}.sock", hl_fnv1a(key));
}

void hl_start(agents_plugin::AppState& state, const cc::ClientPtr& client, const ClientStarter& starter) {
  if (starter.start) {
    starter.start(client);
    return;
  }
  cc::RemoteSideOptions options = starter.side;
  // The supervisor may outlive the state at the application's end.
  options.reload = [weak = state.weak_from_this()]() -> std::expected<workspace::Workspace, std::string> {
    auto held = weak.lock();
    if (!held) return std::unexpected(std::string("application state is gone"));
    auto ws = store::reload_workspace(*held);
    if (!ws) return std::unexpected(ws.error().text());
    return std::move(*ws);
  };
  auto services = std::make_shared<cc::RemoteEngineServices>(state.client_handle(), std::move(options));
  services->housekeeping = cc::link_housekeeping(cc::TickEnv{});
  cc::ensure_started(client, std::move(services));
}

}  // namespace

fs::path remote_engine_socket_path(const fs::path& home, std::string_view alias) {
  return home / ".vantory" / "ssh" / hl_socket_name(alias);
}

std::expected<cc::ClientPtr, std::string> corrald_for_host(agents_plugin::AppState& state,
                                                           const std::optional<std::string>& host_id,
                                                           const ClientStarter& starter) {
  if (!host_id) return state.local_client();
  std::optional<workspace::Host> host;
  {
    auto ws = state.store().workspace.lock();
    for (const auto& h : ws->hosts) {
      if (h.id == *host_id) host = h;
    }
  }
  // A host whose engine this build lacks is refused at once, in words, where
  // its link would only fail again and again (a client started by a test's
  // own starter deploys nothing). Its platform is the record's, else the one
  // a probe found; a host whose platform is not known yet is probed by the
  // link's own start.
  if (host && !starter.start) {
    const remote_corrald::HostFacts facts{host->id, host->os, host->arch, host->remote_base_root};
    const auto platform = remote_corrald::platform_from_record(facts, remote_corrald::cached_platform(host->id));
    if (platform && platform->os && platform->arch) {
      if (auto missing = remote_corrald::missing_engine(starter.side.bundle, platform->os, platform->arch)) {
        return std::unexpected(std::move(*missing));
      }
    }
  }
  if (auto client = gui::existing_corrald_for_host(state, host_id)) return client;
  const auto not_ready = [] { return std::unexpected(std::string(kRemoteHostNotReady)); };
  if (!host || !host->remote_base_root) return not_ready();

  // The control socket's directory is the engine socket's too: making the
  // one makes the other's.
  auto control = transport::control_socket_path_ensured(host->alias);
  if (!control) return not_ready();
  const fs::path socket = control->parent_path() / hl_socket_name(host->alias);
  if (socket.native().size() > kSocketPathMaxBytes) return not_ready();

  cc::ClientPtr made = cc::CorraldClient::create(cc::Endpoint::remote(*host_id, socket.string()),
                                                 cc::ClientRole::Primary, state.client_handle());
  cc::ClientPtr kept;
  {
    std::lock_guard lock(state.host_clients_mutex);
    auto [it, inserted] = state.host_clients.try_emplace(*host_id, made);
    kept = it->second;
  }
  // Starting runs once per client: a second caller's start does nothing.
  if (kept == made) hl_start(state, kept, starter);
  return kept;
}

std::map<std::string, cc::ActivityFacts> agent_activity_map(agents_plugin::AppState& state,
                                                            const std::vector<std::string>& agent_ids) {
  std::map<std::string, cc::ActivityFacts> out;
  for (const std::string& id : agent_ids) {
    const cc::ClientPtr client = gui::existing_corrald_for_agent(state, id);
    out[id] = client ? client->agent_activity(id) : cc::ActivityFacts{};
  }
  return out;
}

gui::Service<cc::ClientPtr> AppHostClients::client_for_host(agents_plugin::AppState& state,
                                                            std::string_view host_id) {
  return corrald_for_host(state, std::string(host_id), starter_);
}

ClientStarter system_client_starter() {
  ClientStarter starter;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) starter.side.bundle.executable = exe;
  starter.side.enforce_retention = history_retention::enforce_on_host;
  return starter;
}

}  // namespace host_links
