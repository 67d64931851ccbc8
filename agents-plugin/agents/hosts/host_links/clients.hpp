// One engine client per remote host, made on first need and shared by every
// caller (the local engine has its own, the state's local client), and the
// look-ups of the client of an agent or a host.
//
// Contract: `corrald_for_host` and its callers block for the workspace
// look-up and the socket directory (no network: the client's supervisor does
// the remote work on its own thread); call them from the blocking pool or a
// plain thread. The workspace mutex and the clients' mutex are never held
// together, and neither while a client is made.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agents/state/session_services/services.hpp"
#include "agents-plugin/engine_link/corrald_client/hooks/remote_side.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"

namespace agents_plugin {
class AppState;
}

namespace host_links {

// The refusal of every client that cannot be made.
inline constexpr std::string_view kRemoteHostNotReady = "remoteHostNotReady";

// The local end of a host's forwarded engine socket:
// <home>/.vantory/ssh/corrald-<h>.sock, h the FNV-1a 64 of "com.vantory",
// one zero byte and the alias, as 16 lowercase hex digits.
std::filesystem::path remote_engine_socket_path(const std::filesystem::path& home, std::string_view alias);

// How a host's client is given its engine cycle. The production form runs
// the remote cycle (remote_side.hpp) with `side`'s bundle and retention; a
// test may start its own services instead.
struct ClientStarter {
  // The side's options without `reload`, which the starter fills with a
  // workspace read through the state (held weakly).
  corrald_client::RemoteSideOptions side;
  // Replaces the standard start (corrald_client::ensure_started with
  // RemoteEngineServices) when set.
  std::function<void(const corrald_client::ClientPtr&)> start;
};

// The shared client: the local one for no host; the host's registered one;
// else made for a provisioned host (its record has `remoteBaseRoot`), kept
// unless another thread registered one first, and started once. Every
// failure is "remoteHostNotReady": an unknown host, one without base root,
// no HOME, a socket path over 100 bytes, a directory that cannot be made.
std::expected<corrald_client::ClientPtr, std::string> corrald_for_host(agents_plugin::AppState& state,
                                                                       const std::optional<std::string>& host_id,
                                                                       const ClientStarter& starter);
// Each agent's activity from its host's existing client; empty facts when
// that host has none.
std::map<std::string, corrald_client::ActivityFacts> agent_activity_map(agents_plugin::AppState& state,
                                                                        const std::vector<std::string>& agent_ids);

// gui::HostClients over corrald_for_host: what `gui::corrald_for_agent`
// asks for a host without a client.
class AppHostClients final : public gui::HostClients {
 public:
  explicit AppHostClients(ClientStarter starter) : starter_(std::move(starter)) {}
  gui::Service<corrald_client::ClientPtr> client_for_host(agents_plugin::AppState& state,
                                                          std::string_view host_id) override;

 private:
  ClientStarter starter_;
};

// The production starter: engine builds next to this program's executable.
ClientStarter system_client_starter();

}  // namespace host_links
