#include "agents-plugin/engine_link/store_hooks/client_hooks.hpp"

#include <variant>

#include "agents-plugin/engine_link/store_hooks/store_conn.hpp"

namespace store::client_hooks {

namespace {

// The host client as the hand-off worker sees it.
class ChHostClient final : public handoff::HostClient {
 public:
  ChHostClient(std::weak_ptr<corrald_client::CorraldClient> client, engine_backend::LinkEndpoint endpoint)
      : status_(std::move(client)), endpoint_(std::move(endpoint)) {}
  bool is_ready() const override { return status_.is_ready(); }
  std::optional<std::vector<std::string>> features() const override { return status_.features(); }
  engine_backend::LinkEndpoint endpoint() const override { return endpoint_; }

 private:
  ClientStatus status_;
  engine_backend::LinkEndpoint endpoint_;  // the host engine and its token
};

class ChSync final : public corrald_client::HostSyncHandle {
 public:
  explicit ChSync(handoff::HostSync sync) : sync_(std::move(sync)) {}

 private:
  handoff::HostSync sync_;  // stops and unregisters when dropped
};

}  // namespace

StoreHooks::StoreHooks(cutover::CutoverEnv env, handoff::HostSyncLimits limits)
    : env_(std::move(env)), limits_(std::move(limits)) {
  env_.link = with_opener(std::move(env_.link));
  limits_.link = with_opener(std::move(limits_.link));
}

bool ClientStatus::is_ready() const {
  const auto client = client_.lock();
  return client && client->is_ready();
}

std::optional<std::vector<std::string>> ClientStatus::features() const {
  const auto client = client_.lock();
  if (!client) return std::nullopt;
  return client->ready_features();
}

void StoreHooks::redecide_store() const { cutover::redecide_on_engine_ready(env_); }

std::unique_ptr<corrald_client::HostSyncHandle> StoreHooks::start_host_sync(const corrald_client::ClientPtr& client,
                                                                           const corrald_client::Endpoint& endpoint,
                                                                           const std::string& token) const {
  const auto* remote = std::get_if<corrald_client::Endpoint::Remote>(&endpoint.where);
  AppState* state = env_.app ? env_.app->state() : nullptr;
  if (remote == nullptr || state == nullptr) return nullptr;
  handoff::HostSync::Store store{
      [state] {
        return std::dynamic_pointer_cast<engine_backend::EngineStoreBackend>(state->store.selected_engine());
      },
      [state](std::chrono::milliseconds limit) { return wait_settled(state->store, limit, false); }};
  auto host = std::make_shared<ChHostClient>(client, engine_backend::LinkEndpoint{store_address(endpoint), token});
  return std::make_unique<ChSync>(handoff::HostSync::start(std::move(store), std::move(host), remote->host_id, limits_));
}

}  // namespace store::client_hooks
