// The production side of a remote host's engine cycle: the workspace read
// afresh, the host's SSH connection facts, the remote ensure through
// remote_corrald::RemoteEnsure, the ControlMaster's socket forward control,
// the host's store hand-off and its transcript retention pass (both given at
// construction); and the
// engine services of a remote host's client, whose cycle is remote_cycle
// with that side.
//
// Contract: one SystemRemoteSide and one RemoteEngineServices per host
// client; the side is called from that client's supervisor thread only
// (remote_cycle's contract; the frame loop that asks remote_build runs
// there too). Every call blocks its thread for its ssh runs
// (the ensure up to its scripts' budgets, a forward control 15 s and 2 s of
// grace).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "agents-plugin/engine_link/corrald_client/remote/remote_cycle.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/engine_services.hpp"
#include "agents-plugin/engine_link/remote_corrald/deploy.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace store {
class AppHandle;
}

namespace corrald_client {

// The host's Transport::socket_forward_control: asks the running master to
// add ("forward") or drop ("cancel") the socket forward of `local` to
// `remote`, with its errors; any other operation is refused unrun.
std::expected<void, std::string> socket_forward_control(const HostConn& conn, std::string_view op,
                                                        const std::string& local, const std::string& remote);

// Starts the host's store hand-off for a served link; may give nothing.
using HostSyncFactory =
    std::function<std::unique_ptr<HostSyncHandle>(const ClientPtr&, const Endpoint&, const std::string& token)>;

struct RemoteSideOptions {
  // The user's workspace read afresh (the error's text); required.
  std::function<std::expected<workspace::Workspace, std::string>()> reload;
  // Where the application's engine builds lie.
  remote_corrald::BundlePaths bundle;
  // The application's engine build number; none: the engine's build stamp.
  std::optional<std::uint64_t> build_number;
  // The host's store hand-off; none: no hand-off.
  HostSyncFactory host_sync;
  // The transcript retention pass on the host, which the providers' room
  // fills (history_retention); it never fails. None: nothing is enforced.
  std::function<void(const HostConn&)> enforce_retention;
};

// store::reload_workspace of `app` with its error as text; `app` must outlive
// the function.
std::function<std::expected<workspace::Workspace, std::string>()> store_reload(const store::AppHandle& app);

class SystemRemoteSide final : public RemoteSide {
 public:
  explicit SystemRemoteSide(RemoteSideOptions options) : options_(std::move(options)) {}

  std::expected<workspace::Workspace, std::string> reload_workspace() override;
  std::expected<std::optional<HostConn>, std::string> host_conn(const workspace::Host& host) override;
  // RemoteEnsure over the host's SSH transport (it logs its
  // corrald.remote_ensure line); the failure's reason word.
  std::expected<RemoteEnsured, std::string> ensure(const workspace::Host& host, const HostConn& conn) override;
  std::expected<void, std::string> control_op(const HostConn& conn, std::string_view op, const std::string& local,
                                              const std::string& remote) override;
  void enforce_retention(const HostConn& conn) override;
  std::unique_ptr<HostSyncHandle> start_host_sync(const ClientPtr& client, const Endpoint& endpoint,
                                                  const std::string& token) override;

  // The id of the build the application deploys to the host: its record
  // read afresh, the record's system and machine mapped to a build target,
  // that target's build in the bundle and its id; none when a step fails.
  std::optional<std::string> deployed_build(std::string_view host_id);

 private:
  RemoteSideOptions options_;
};

// The services of a remote host's primary client: its cycle is remote_cycle
// with the side; its frames take the application's frame effects. The token
// comes from the host's ensure, so there is no local token to load.
class RemoteEngineServices final : public EngineServices {
 public:
  // The build the host should run, by host id (none: unknown).
  using DeployedBuild = std::function<std::optional<std::string>(std::string_view host_id)>;

  // With the system side of `options`, whose deployed_build is remote_build.
  RemoteEngineServices(std::shared_ptr<EffectsApp> app, RemoteSideOptions options);
  // With a side of the caller's; `deployed` may be empty (the build stays unknown).
  RemoteEngineServices(std::shared_ptr<EffectsApp> app, std::unique_ptr<RemoteSide> side, DeployedBuild deployed)
      : app_(std::move(app)), side_(std::move(side)), deployed_(std::move(deployed)) {}

  // "a remote engine's token comes from its host"
  std::expected<std::string, std::string> load_token() override;
  std::optional<std::string> remote_build(std::string_view host_id) override;
  std::unique_ptr<FrameEffects> frame_effects(const ClientPtr& client, std::chrono::nanoseconds decode) override;
  void tick(const ClientPtr& client) override;
  CycleResult run_cycle(const ClientPtr& client) override;

  // The frame loop's housekeeping; empty: none. Set before the supervisor starts.
  std::function<void(const ClientPtr&)> housekeeping;

 private:
  std::shared_ptr<EffectsApp> app_;   // outlives every frame's effects
  std::unique_ptr<RemoteSide> side_;  // used by run_cycle only
  DeployedBuild deployed_;            // may be empty
};

}  // namespace corrald_client
