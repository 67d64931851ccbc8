// The engine client's slow housekeeping, once a second per served link:
// busy statuses the engine no longer backs settle to "done", a drained
// legacy engine or a freed slot makes the client plan again, a superseded
// engine is asked to retire once idle (three rounds at most), the readiness
// report is refreshed while the client watches its engine drain, the engine
// inventory runs every 600 s, and an idle engine on the other local slot is
// asked to retire after two idle checks.
//
// Contract: `link_tick` blocks its caller for its probes (each bounded by its
// limit) and the other slot's greeting; run it off the link's serving
// thread (housekeeping.hpp hands it to the blocking pool). It never fails:
// each step logs and goes on. It takes the client's mutexes one at a time,
// and the inventory schedule's mutex alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "agents-plugin/engine_link/corrald_client/link/link.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervisor.hpp"
#include "agents-plugin/engine_link/engine_install/install.hpp"
#include "agents-plugin/engine_link/engine_install/slot_plan.hpp"

namespace corrald_client {

// The periods and probe limits of the tick; tests shorten them.
struct TickTimings {
  Clock::duration settle_after = std::chrono::seconds(300);     // a "busy" without engine backing
  Clock::duration superseded_every = std::chrono::seconds(30);  // between retire rounds
  Clock::duration readiness_every = std::chrono::seconds(5);    // between readiness refreshes
  Clock::duration other_slot_every = std::chrono::seconds(30);  // between other-slot checks
  std::chrono::milliseconds retire_probe{1500};                 // GET /ready before a retire round
  std::chrono::milliseconds readiness_probe{500};               // GET /ready of the refresh
  std::chrono::milliseconds other_slot_probe{1500};             // GET /health and /ready of the other slot
};

// What the link loop keeps between its ticks (fresh for every served link).
struct TickCells {
  explicit TickCells(Instant start) : superseded_at(start), readiness_at(start), other_slot_at(start) {}
  bool had_legacy = false;       // the legacy list was non-empty at the previous tick
  Instant superseded_at;         // the last retire round
  Instant readiness_at;          // the last readiness refresh
  Instant other_slot_at;         // the last other-slot check
  bool other_seen_idle = false;  // the other slot's engine was idle at the previous check
};

// The process-wide schedule of the engine inventory: at most one runs at a
// time, and one starts when `interval` has passed since the last start.
class InventorySchedule {
 public:
  static constexpr Clock::duration kInterval = std::chrono::seconds(600);

  // The last run counts from `built` (its construction, by default).
  explicit InventorySchedule(Clock::duration interval = kInterval, Instant built = Clock::now())
      : interval_(interval), last_run_(built) {}
  InventorySchedule(const InventorySchedule&) = delete;
  InventorySchedule& operator=(const InventorySchedule&) = delete;

  // Under the mutex: when the interval has passed at `now` and no run is
  // marked running, marks one running, sets the last run to `now` and
  // answers true.
  bool claim(Instant now);
  // The run claimed last has ended (or never started).
  void finish() { running_.store(false, std::memory_order_release); }
  bool running() const { return running_.load(std::memory_order_acquire); }
  Instant last_run() const;

 private:
  const Clock::duration interval_;
  mutable std::mutex mutex_;      // guards last_run_; held alone
  Instant last_run_;
  std::atomic<bool> running_{false};
};

// The application's schedule, built on first use and never destroyed.
InventorySchedule& inventory_schedule();

// Runs `job` on a detached thread named "corrald-inventory"; when no thread
// can be started logs "corrald.inventory_skipped reason=threadSpawnFailed",
// drops the job and answers false. `starter` empty: the system's threads.
bool spawn_inventory(std::function<void()> job, const ThreadStarter& starter = {});

// What the tick is given from outside.
struct TickEnv {
  TickTimings timings;
  // Links opened to the other slot's engine.
  LinkOptions link_options;
  // The engine token (local clients only; the other slot's greeting).
  std::function<std::expected<std::string, std::string>()> token;
  // The installed engine's build, for classifying the other slot.
  std::function<LocalBuild()> build;
  // The slot check: the other slot of the client's `port` is free now and
  // the client should plan again (local/ensure_started.hpp's other_slot_freed).
  std::function<bool(const ClientPtr&, std::uint16_t port)> slots_freed;
  // The inventory job; it runs on "corrald-inventory". Empty: no inventory.
  std::function<void()> inventory;
  // Empty: spawn_inventory with the system's threads.
  ThreadStarter inventory_starter;
  // None: the process-wide one.
  InventorySchedule* schedule = nullptr;
};

// One tick over `client` at `now` (the steps in order; see the header).
void link_tick(const ClientPtr& client, TickCells& cells, const TickEnv& env, Instant now = Clock::now());

// The other slot's engine is idle: an engine of this family (Current or
// Stale, so never another user's listener) whose /ready report says a status
// other than "retiring" and 0 for "liveAgents", "busyAgents" and
// "connections".
bool other_slot_idle(const SlotState& state);

}  // namespace corrald_client
