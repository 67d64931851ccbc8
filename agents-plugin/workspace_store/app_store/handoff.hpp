// The hand-off between the local engine's store and a remote host's: the pass
// that gives the host its waiting threads, refreshes stale cached copies,
// marks for hand-over copies the host lost and removes strays; the
// re-synchronisation of one host under its sync lock; and `HostSync`, the
// worker each connection to a host engine starts (first pass, registration,
// then following the host's store).
//
// Everything blocks on links (10 s per reply): run it on plain threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/workspace_store/app_store/engine_backend_store.hpp"
#include "agents-plugin/workspace_store/app_store/engine_link.hpp"
#include "agents-plugin/workspace_store/app_store/state.hpp"

namespace store::handoff {

struct HandoffReport {
  enum class Outcome { ok, partial, failed };
  std::optional<std::string> engine_id;  // the host store's; none when it could not be read
  std::uint64_t threads = 0;
  std::uint64_t refreshed = 0;
  std::uint64_t pending = 0;
  std::uint64_t strays = 0;
  Outcome outcome = Outcome::ok;
};

using LogSink = std::function<void(std::string_view line)>;
// Writes each line and a line break to standard error.
void stderr_sink(std::string_view line);

// One pass between the two stores; every line goes through `sink`.
HandoffReport hand_off(engine_backend::EngineLink& local, engine_backend::EngineLink& host, const std::string& host_id,
                       const LogSink& sink);

// The pass for a registered host, under its sync lock; none when the host is
// not registered.
std::optional<HandoffReport> resync(engine_backend::EngineStoreBackend& backend, const std::string& host_id,
                                    const LogSink& sink = stderr_sink);

// Runs resync for `host_id` on a "store-handoff" thread of its own, which
// holds `backend` until the pass ends; false (after the WARN line
// "store.handoff spawn_failed err=<text>") when no thread could be started.
bool start_resync(std::shared_ptr<engine_backend::EngineStoreBackend> backend, std::string host_id);

// After a message was sent to `agent_id`: when the engine backend is
// selected and the agent runs on a registered host, a "store-handoff" thread
// re-runs that host's pass.
void after_target_locked(const std::shared_ptr<engine_backend::EngineStoreBackend>& selected,
                         store::WorkspaceCell& workspace, std::string_view agent_id);

// What HostSync needs of the host's engine client.
class HostClient {
 public:
  virtual ~HostClient() = default;
  virtual bool is_ready() const = 0;
  virtual std::optional<std::vector<std::string>> features() const = 0;
  // How to reach the host engine's store.
  virtual engine_backend::LinkEndpoint endpoint() const = 0;
};

struct HostSyncLimits {
  std::chrono::milliseconds decision{60'000};  // the wait for a pending backend decision
  std::chrono::milliseconds ready{20'000};     // the wait for the host's client
  engine_backend::LinkLimits link{};
};

// One worker per connection to a host engine. Dropping it stops its follower
// and unregisters the host.
class HostSync {
 public:
  // The selected engine backend now (none while the file backend is used),
  // and a wait for the decision gate (true once settled).
  struct Store {
    std::function<std::shared_ptr<engine_backend::EngineStoreBackend>()> selected;
    std::function<bool(std::chrono::milliseconds)> wait_settled;
  };

  // Without a host id: an inactive worker.
  static HostSync start(Store store, std::shared_ptr<HostClient> client, std::optional<std::string> host_id,
                        HostSyncLimits limits = {});
  HostSync(HostSync&&) noexcept = default;
  HostSync& operator=(HostSync&&) noexcept = default;
  ~HostSync();

 private:
  HostSync() = default;
  Store store_;
  std::optional<std::string> host_id_;
  std::shared_ptr<engine_backend::FollowStop> stop_;  // shared with the worker and its follower
};

}  // namespace store::handoff
