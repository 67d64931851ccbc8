// What the workspace store gives the engine clients: the local primary
// client's readiness as the backend decision reads it, the re-decision when
// that client answers ready, and the store hand-off a host client's remote
// cycle starts. The application assembly plugs them into its
// `corrald_client::EngineServices::redecide_store` and
// `corrald_client::RemoteSide::start_host_sync`. Both links the hooks start
// open their connections through the engine client (store_conn.hpp).
//
// Contract: the `AppHandle` and `CutoverState` named by the environment
// outlive the hooks and every thread they start. Both hooks return at once;
// the work runs on the store's own threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/remote/remote_cycle.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/workspace_store/app_store/cutover.hpp"
#include "agents-plugin/workspace_store/app_store/handoff.hpp"

namespace store::client_hooks {

// An engine client's status for the decision: ready (a link, status ready
// or staleBinary) and its welcome features while ready. Holds the client weakly.
class ClientStatus final : public cutover::EngineStatus {
 public:
  explicit ClientStatus(std::weak_ptr<corrald_client::CorraldClient> client) : client_(std::move(client)) {}
  bool is_ready() const override;
  std::optional<std::vector<std::string>> features() const override;

 private:
  std::weak_ptr<corrald_client::CorraldClient> client_;
};

class StoreHooks {
 public:
  // A link without an opener gets the engine client's (`open_store_conn`).
  explicit StoreHooks(cutover::CutoverEnv env, handoff::HostSyncLimits limits = {});

  // For `EngineServices::redecide_store` of the local primary client (called
  // on its frame loop once it answers ready): re-runs the backend decision
  // on `store-redecide` when the last one found no engine.
  void redecide_store() const;

  // For `RemoteSide::start_host_sync`: the host's hand-off worker (first
  // pass, registration with the engine backend, then following the host's
  // store) on the host engine `endpoint` with `token`. Dropping the handle
  // stops the follower and unregisters the host. None for a local endpoint.
  std::unique_ptr<corrald_client::HostSyncHandle> start_host_sync(const corrald_client::ClientPtr& client,
                                                                  const corrald_client::Endpoint& endpoint,
                                                                  const std::string& token) const;

  const cutover::CutoverEnv& env() const { return env_; }

 private:
  cutover::CutoverEnv env_;          // the decision's environment (the local engine's store)
  handoff::HostSyncLimits limits_;   // the hand-off's waits
};

}  // namespace store::client_hooks
