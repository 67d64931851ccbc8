// The local primary engine's planning cycle: the token, a fresh-engine
// request, the install of the shipped build, the launcher record, the probes
// of both slots and of the ports of earlier releases, the slot plan, legacy
// engines attached (and the one that became the primary detached), the peer
// hook, the keeper start, then the link: hello, serve until it ends, link
// loss. Also the process-wide records the cycle keeps (the installed engine
// path, the local engine's display name, the latest inventory summary) and
// the production `EngineServices` of the local primary client.
//
// Contract: `run_local_cycle` runs on the local client's supervisor thread
// only (one cycle at a time per client) and blocks it for the probes, the
// install, the keeper start and the whole life of the served link. The
// services outlive every thread they start (legacy clients' threads); their
// destructor stops those clients and joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "agents-plugin/engine_link/corrald_client/link/probes.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/engine_services.hpp"
#include "agents-plugin/engine_link/engine_install/slot_plan.hpp"
#include "agents-plugin/engine_link/keeper/local_start.hpp"
#include "json/value.hpp"
#include "kit/dirs.hpp"

namespace corrald_client {

// ---- Process-wide records --------------------------------------------------

// The engine file the last cycle installed (or the shipped one when the
// install was skipped); none before a cycle found an engine file.
std::optional<std::filesystem::path> installed_engine_path();
void set_installed_engine_path(std::filesystem::path path);
// "Vantory engine (<engines dir name>)" while the primary is a slot.
std::optional<std::string> local_engine_display_name();
// The summary of the last engine inventory.
std::optional<std::string> latest_inventory_summary();
// Takes the engine inventory (`launchctl` asked only under launchd; none
// here), logs its "corrald.inventory" line and keeps it as the latest
// summary. Blocks for the keepers' listings and the engines' /ready.
void take_engine_inventory(keeper::launchd::Launchctl* launchctl);

// ---- Legacy engines ---------------------------------------------------------

// The threads of the legacy clients the cycles attached. Destroying the
// holder stops those clients and joins their threads.
class LegacyThreads {
 public:
  LegacyThreads() = default;
  ~LegacyThreads();
  LegacyThreads(const LegacyThreads&) = delete;
  LegacyThreads& operator=(const LegacyThreads&) = delete;

  // Runs `body` on "vantory-corrald-legacy-<port>"; false when the thread
  // could not be started. Threads that have ended are joined first.
  bool start(const ClientPtr& legacy, std::uint16_t port, std::function<void()> body);
  // Stops every client started here and joins its thread.
  void stop_all();

 private:
  struct Entry {
    ClientPtr legacy;
    std::shared_ptr<std::atomic<bool>> done;  // set by the thread as it ends
    std::thread thread;
  };
  std::mutex mutex_;  // guards entries_; never held while a thread is joined
  std::vector<Entry> entries_;
};

// The attach of the plan's legacy engines, in plan order: a port that has a
// legacy client already is left alone; otherwise a new Legacy client gets
// the port's roster (`rosters`: the /ready documents by port), is appended
// to `client`'s legacy list, takes over its subscriptions and attached views
// and runs on its own thread in `threads` (the body is secondary.hpp's
// `ensure_legacy` for one legacy client), which must be stopped before
// `services` goes. Lock order: `client`'s attached_views, then its legacy or
// its subscribed, then the new client's mutexes.
void ensure_legacy(const ClientPtr& client, const std::vector<std::uint16_t>& ports,
                   const std::map<std::uint16_t, json::Value>& rosters, EngineServices& services,
                   LegacyThreads& threads);

// Removes every legacy client of `client` on `port` (logged "reason=nowPrimary")
// and stops it; the others keep their order. The number removed.
std::size_t detach_primary_legacy(const ClientPtr& client, std::uint16_t port);

// ---- The cycle --------------------------------------------------------------

struct LocalCycleOptions {
  // The probes of the slots and candidate ports.
  std::chrono::milliseconds health_timeout = kProbeTimeout;
  std::chrono::milliseconds ready_timeout = kReadyHalfTimeout;
  // The engine file the application ships; none: the bundle's.
  std::optional<std::filesystem::path> shipped_engine;
  // The keeper start (its answer wait, keeper mode, launchctl).
  LocalStartOptions start;
};

// The local primary engine's services: the token file, the expected build
// from the installed engine path, the planning cycle, and what the
// application assembly plugs in (frame effects, housekeeping, the store's
// re-decision, the legacy migration, the peer attach). A hook left empty
// does nothing. Set the options and hooks before the supervisor starts: its
// threads read them without a lock.
class LocalEngineServices : public EngineServices {
 public:
  LocalEngineServices(kit::AppHandle dirs, std::shared_ptr<EffectsApp> effects_app);
  ~LocalEngineServices() override;

  std::expected<std::string, std::string> load_token() override;
  LocalBuildFacts local_build() override;
  std::unique_ptr<FrameEffects> frame_effects(const ClientPtr& client, std::chrono::nanoseconds decode) override;
  void tick(const ClientPtr& client) override;
  void redecide_store() override;
  void start_legacy_migration(const ClientPtr& legacy) override;
  // run_local_cycle for the local client; a remote client gets the plain
  // connect-and-serve.
  CycleResult run_cycle(const ClientPtr& client) override;
  void attach_or_spawn_peer(const ClientPtr& client) override;

  const kit::AppHandle& dirs() const { return dirs_; }
  LegacyThreads& legacy_threads() { return legacy_threads_; }

  LocalCycleOptions options;
  std::function<std::unique_ptr<FrameEffects>(const ClientPtr&, std::chrono::nanoseconds)> make_effects;
  std::function<void(const ClientPtr&)> housekeeping;
  std::function<void()> store_redecision;
  std::function<void(const ClientPtr&)> legacy_migration;
  std::function<void(const ClientPtr&)> peer_attach;

 private:
  kit::AppHandle dirs_;                        // the application's directories
  std::shared_ptr<EffectsApp> effects_app_;    // AppFrameEffects' handle; may be null
  LegacyThreads legacy_threads_;               // declared last: joined first
};

// One planning cycle of the local client: success once the served link has
// ended, else the failure of the first step that failed ("noToken",
// "corraldTokenInsecure", "notAnswering", "enginePortsForeign", the keeper
// start's code, "connectFailed").
CycleResult run_local_cycle(const ClientPtr& client, LocalEngineServices& services);

}  // namespace corrald_client
