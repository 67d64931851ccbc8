// When the reaper and the clone-cache eviction run: once at start-up as soon
// as the page has reported its focused agent (at the latest after 15 s), every
// six hours (reap, then eviction), and every N seconds when
// VANTORY_REAP_SWEEP_SECS arms the extra reap-only loop. Each body runs on a
// thread the plug-in's state owns and ends soon after its stop is asked; the
// passes log their own outcomes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

namespace agents_plugin {
class AppState;
}

namespace reap_schedule {

struct ScheduleTimings {
  std::chrono::milliseconds focus_deadline{15'000};  // the start-up reap's longest wait for a focus
  std::chrono::milliseconds focus_poll{100};
  std::chrono::milliseconds maintenance_period{std::chrono::hours(6)};
};

// The passes the bodies run; the defaults are the application's reap and
// eviction passes.
struct Passes {
  std::function<void(agents_plugin::AppState&)> reap;
  std::function<void(agents_plugin::AppState&)> evict;
};
Passes app_passes();

// Waits for the focused agent (or the deadline, logging
// "reap.focus-wait timed_out=true"), then runs one reap pass. A stop during
// the wait ends it without a pass.
void spawn_startup_reap(agents_plugin::AppState& state, std::stop_token stop, const Passes& passes,
                        const ScheduleTimings& timings = {});
void spawn_startup_reap(agents_plugin::AppState& state, std::stop_token stop);

// Every period (the first one period after start): a reap pass, then an
// eviction pass.
void spawn_periodic_maintenance(agents_plugin::AppState& state, std::stop_token stop, const Passes& passes,
                                const ScheduleTimings& timings = {});
void spawn_periodic_maintenance(agents_plugin::AppState& state, std::stop_token stop);

// Every `secs` seconds (the first after `secs`): a reap pass.
void spawn_dogfood_reap_loop(agents_plugin::AppState& state, std::uint64_t secs, std::stop_token stop,
                             const Passes& passes);
void spawn_dogfood_reap_loop(agents_plugin::AppState& state, std::uint64_t secs, std::stop_token stop);

}  // namespace reap_schedule
