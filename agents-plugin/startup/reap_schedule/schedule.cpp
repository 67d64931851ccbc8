/*
 * Runs the reap and eviction passes on the calling thread, blocking until the work is over or the
 * stop token fires. The start-up body polls for the page's focus and reaps once; the two loops
 * wait a period first and then run their passes. The short overloads forward to the full ones with
 * app_passes(). A pass is handed no token, so a stop takes effect in the waits and between passes.
 */
#include "agents-plugin/startup/reap_schedule/schedule.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/threads/idle_reap/pass.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/base/stop_wait/stop_wait.hpp"
#include "agents-plugin/history_and_disk/clone_eviction/eviction.hpp"

namespace reap_schedule {

namespace {

bool rs_focused(agents_plugin::AppState& state) {
  std::lock_guard lock(state.focused_agent_mutex);
  return state.focused_agent.has_value();
}

}  // namespace

Passes app_passes() {
  return Passes{[](agents_plugin::AppState& state) { (void)idle_reap::reap_idle_agents(state); },
                [](agents_plugin::AppState& state) { (void)clone_eviction::gc_evict_idle_clones(state); }};
}

void spawn_startup_reap(agents_plugin::AppState& state, std::stop_token stop, const Passes& passes,
                        const ScheduleTimings& timings) {
  const auto deadline = std::chrono::steady_clock::now() + timings.focus_deadline;
  while (!rs_focused(state)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      applog::info("reap.focus-wait", "timed_out=true");
      break;
    }
    if (!stop_wait::wait_or_stop(stop, timings.focus_poll)) return;
  }
  // Catches a stop that arrives after the last wait, when the loop ends through the focus or the
  // deadline and no further wait would see it.
  if (stop.stop_requested()) return;
  passes.reap(state);
}

void spawn_startup_reap(agents_plugin::AppState& state, std::stop_token stop) {
  spawn_startup_reap(state, std::move(stop), app_passes());
}

void spawn_periodic_maintenance(agents_plugin::AppState& state, std::stop_token stop, const Passes& passes,
                                const ScheduleTimings& timings) {
  while (stop_wait::wait_or_stop(stop, timings.maintenance_period)) {
    passes.reap(state);
    // A reap can take a while; a stop asked during it skips the eviction.
    if (stop.stop_requested()) return;
    passes.evict(state);
  }
}

void spawn_periodic_maintenance(agents_plugin::AppState& state, std::stop_token stop) {
  spawn_periodic_maintenance(state, std::move(stop), app_passes());
}

void spawn_dogfood_reap_loop(agents_plugin::AppState& state, std::uint64_t secs, std::stop_token stop,
                             const Passes& passes) {
  // A count of seconds beyond what the wait can hold waits its longest.
  using ms = std::chrono::milliseconds;
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<ms::rep>::max() / 1000);
  // The clamp keeps the multiplication in range: with a 64-bit count the cap is 9223372036854775
  // s, which times 1000 still fits, while secs=30 becomes 30000 ms.
  const ms period(static_cast<ms::rep>(std::min(secs, kMaxSecs)) * 1000);
  while (stop_wait::wait_or_stop(stop, period)) passes.reap(state);
}

void spawn_dogfood_reap_loop(agents_plugin::AppState& state, std::uint64_t secs, std::stop_token stop) {
  spawn_dogfood_reap_loop(state, secs, std::move(stop), app_passes());
}

}  // namespace reap_schedule
