/*
 * Connects the remote engine cycle to SSH, the workspace store and the engine installer.
 * SystemRemoteSide carries out the steps on a host, and the parts an application may leave out
 * come in as functions in its options. RemoteEngineServices owns that side and hands it, together
 * with itself, to remote_cycle for each run. Failures travel as text in the expected values, while
 * deployed_build reduces all of its own to none.
 */
#include "agents-plugin/engine_link/corrald_client/hooks/remote_side.hpp"

#include <fmt/format.h>

#include "agents-plugin/engine_link/engine_install/install.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"

namespace corrald_client {

// Maps the operation word to the transport's enum. Only "forward" and "cancel" in exactly this
// spelling are accepted; any other word gives an error without running ssh.
std::expected<void, std::string> socket_forward_control(const HostConn& conn, std::string_view op,
                                                        const std::string& local, const std::string& remote) {
  const auto box = transport::Transport::ssh(conn.alias, conn.control_path);
  if (op == "forward") return box.socket_forward_control(transport::Transport::ForwardOp::Forward, local, remote);
  if (op == "cancel") return box.socket_forward_control(transport::Transport::ForwardOp::Cancel, local, remote);
  return std::unexpected(fmt::format("ssh -O {} (socket forward): not a forward operation", op));
}

// The returned function keeps a reference to app, not a copy, so the handle must outlive each
// holder of the function. The store is read anew on each call.
std::function<std::expected<workspace::Workspace, std::string>()> store_reload(const store::AppHandle& app) {
  return [&app]() -> std::expected<workspace::Workspace, std::string> {
    auto ws = store::reload_workspace(app);
    if (!ws) return std::unexpected(ws.error().text());
    return std::move(*ws);
  };
}

// A reader that was not supplied is an error and not an empty workspace, which would look as if
// there were no hosts.
std::expected<workspace::Workspace, std::string> SystemRemoteSide::reload_workspace() {
  if (!options_.reload) return std::unexpected(std::string("workspace reader unavailable"));
  return options_.reload();
}

// Success can carry no connection: that means the host has no SSH route, whereas an error means
// its connection could not be worked out.
std::expected<std::optional<HostConn>, std::string> SystemRemoteSide::host_conn(const workspace::Host& host) {
  // A record without an alias is not reached over SSH.
  if (host.alias.empty()) return std::optional<HostConn>();
  return transport::host_conn(host);
}

std::expected<RemoteEnsured, std::string> SystemRemoteSide::ensure(const workspace::Host& host,
                                                                   const HostConn& conn) {
  remote_corrald::HostFacts facts{host.id, host.os, host.arch, conn.remote_base_root};
  auto transport = transport::Transport::ssh(conn.alias, conn.control_path);
  // With a build number in the options that number is passed on; without one the constructor that
  // takes only the bundle is used. Each branch moves transport and facts, and just one of them
  // runs, so neither is used after the move.
  auto ensure = options_.build_number
                    ? remote_corrald::RemoteEnsure(std::move(transport), std::move(facts), options_.bundle,
                                                   *options_.build_number)
                    : remote_corrald::RemoteEnsure(std::move(transport), std::move(facts), options_.bundle);
  auto ensured = ensure.run();
  // Only the reason text of a failure is kept; on success the token is the one thing passed on.
  if (!ensured) return std::unexpected(std::move(ensured.error().reason));
  return RemoteEnsured{std::move(ensured->token)};
}

std::expected<void, std::string> SystemRemoteSide::control_op(const HostConn& conn, std::string_view op,
                                                              const std::string& local, const std::string& remote) {
  return socket_forward_control(conn, op, local, remote);
}

// Does nothing when no retention function was supplied.
void SystemRemoteSide::enforce_retention(const HostConn& conn) {
  if (options_.enforce_retention) options_.enforce_retention(conn);
}

// A null handle means that no host sync was configured, so callers must allow for it.
std::unique_ptr<HostSyncHandle> SystemRemoteSide::start_host_sync(const ClientPtr& client, const Endpoint& endpoint,
                                                                  const std::string& token) {
  if (!options_.host_sync) return nullptr;
  return options_.host_sync(client, endpoint, token);
}

// Works from the local bundle and does not contact the host: the host's os and arch give a target
// triple, the triple selects the bundled build, and that file gives the id. An unreadable
// workspace, an unknown host, an unsupported target and a missing build all give none, so the
// caller cannot tell them apart.
std::optional<std::string> SystemRemoteSide::deployed_build(std::string_view host_id) {
  // Reads the workspace on each call, so a change to the host's os or arch takes effect without a
  // restart.
  auto ws = reload_workspace();
  if (!ws) return std::nullopt;
  for (const workspace::Host& host : ws->hosts) {
    if (host.id != host_id) continue;
    const std::optional<std::string> target = host::engine_target_triple(host.os, host.arch);
    if (!target) return std::nullopt;
    const std::optional<std::filesystem::path> build = remote_corrald::local_build_for(options_.bundle, *target);
    if (!build) return std::nullopt;
    // The id comes from a cached lookup, so repeated calls need not derive it from the file each
    // time.
    return engine_build_id_cached(*build);
  }
  return std::nullopt;
}

RemoteEngineServices::RemoteEngineServices(std::shared_ptr<EffectsApp> app, RemoteSideOptions options)
    : app_(std::move(app)) {
  auto side = std::make_unique<SystemRemoteSide>(std::move(options));
  // The plain pointer is taken before ownership moves into side_. Moving the unique_ptr does not
  // move the object, so the pointer held by deployed_ stays good for as long as side_ keeps this
  // object; replacing side_ means replacing deployed_ as well.
  SystemRemoteSide* system = side.get();
  side_ = std::move(side);
  deployed_ = [system](std::string_view host_id) { return system->deployed_build(host_id); };
}

std::optional<std::string> RemoteEngineServices::remote_build(std::string_view host_id) {
  // Calling an empty std::function throws, so an unset one is answered with none.
  if (!deployed_) return std::nullopt;
  return deployed_(host_id);
}

// Always an error: for remote engines the token is the one that ensure returns for the host.
std::expected<std::string, std::string> RemoteEngineServices::load_token() {
  return std::unexpected(std::string("a remote engine's token comes from its host"));
}

// Each call makes a new object that shares app_; the client is not used.
std::unique_ptr<FrameEffects> RemoteEngineServices::frame_effects(const ClientPtr& /*client*/,
                                                                  std::chrono::nanoseconds decode) {
  return std::make_unique<AppFrameEffects>(app_, decode);
}

// The housekeeping function is optional, and a tick without one does nothing.
void RemoteEngineServices::tick(const ClientPtr& client) {
  if (housekeeping) housekeeping(client);
}

// Passes this object as the services, so the cycle can call back into the methods above while it
// runs; both it and side_ must stay alive until the cycle returns.
CycleResult RemoteEngineServices::run_cycle(const ClientPtr& client) { return remote_cycle(client, *side_, *this); }

}  // namespace corrald_client
