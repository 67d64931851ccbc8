/*
 * Turns retire requests and signals into one recorded exit reason plus a raised shutdown, and
 * later turns that reason into log lines and a process exit code. Racing callers are sorted out by
 * atomic exchanges on flags in Shared, so the caller that flips a flag does the work. The retire
 * and signal paths record the reason before they raise the shutdown, because exit_with treats an
 * empty slot as an unexpected exit.
 */
#include "engine/server/shutdown.hpp"

#include <fmt/format.h>

#include <chrono>

#include "engine/enginelog/enginelog.hpp"
#include "engine/keeper/keeper.hpp"
#include "engine/server/shared.hpp"

namespace server {

namespace {

using Clock = std::chrono::steady_clock;

// Truncates to whole seconds, so 59.9 s gives 59; a start later than now gives 0 rather than a
// negative uptime.
std::int64_t whole_seconds_since(Clock::time_point since) {
  const auto d = Clock::now() - since;
  return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Steps of retire now up to the start of its task; false when a retire now was started before.
bool begin_retire_now(Shared& shared) {
  // Set before `retiring`, so a when-idle request that finds `retiring` still clear can detect
  // this retire now by loading this flag afterwards. `retiring` itself is not tested here: a
  // retire now goes ahead even after a when-idle request has set it.
  if (shared.retire_now_started.exchange(true)) return false;
  shared.retiring.store(true);
  // No child can hold a turn in flight without the child module: nothing to interrupt.
  const std::size_t interrupted = 0;
  enginelog::info("retire_now", fmt::format("live_agents={} busy_agents={} interrupted={}", live_agent_count(shared),
                                            busy_agent_count(shared), interrupted));
  return true;
}

// The retire-now task for an engine without children to release.
void finish_retire_now(Shared& shared, Clock::time_point requested) {
  const std::size_t released = 0;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - requested).count();
  enginelog::info("retire_now_done", fmt::format("released={} took_ms={}", released, took < 0 ? 0 : took));
  enginelog::info("retire_exit", fmt::format("uptime_s={}", whole_seconds_since(shared.started)));
  record_exit_reason(shared, ExitReason::retire_now);
  raise_shutdown(shared);
}

}  // namespace

std::string_view exit_reason_name(ExitReason reason) {
  switch (reason) {
    case ExitReason::retire: return "retire";
    case ExitReason::retire_now: return "retireNow";
    case ExitReason::abandoned: return "abandoned";
    case ExitReason::binary_gone: return "binaryGone";
    case ExitReason::no_launcher: return "noLauncher";
    case ExitReason::signal: return "signal";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // when a new enumerator lacks a case.
  return "retire";
}

bool removes_keeper_entry(ExitReason reason) {
  switch (reason) {
    case ExitReason::retire:
    case ExitReason::retire_now:
    case ExitReason::abandoned:
    case ExitReason::no_launcher: return true;
    case ExitReason::binary_gone:
    case ExitReason::signal: return false;
  }
  return false;
}

// Test and assignment run inside one `with` call, so two racing callers cannot both find the slot
// empty.
bool record_exit_reason(Shared& shared, ExitReason reason) {
  return shared.exit_reason.with([reason](std::optional<ExitReason>& slot) {
    if (slot) return false;
    slot = reason;
    return true;
  });
}

std::optional<ExitReason> recorded_exit_reason(const Shared& shared) { return shared.exit_reason.copy(); }

bool request_retire_now(Shared& shared) {
  // Taken before the start steps, so took_ms also covers counting the agents and writing the first
  // log line.
  const auto requested = Clock::now();
  if (!begin_retire_now(shared)) return false;
  finish_retire_now(shared, requested);
  return true;
}

void request_retire_when_idle(Shared& shared) {
  if (shared.retiring.exchange(true)) return;
  const std::size_t live = live_agent_count(shared);
  enginelog::info("retire_requested", fmt::format("live_agents={} busy_agents={}", live, busy_agent_count(shared)));
  // Catches a retire now that started around the exchange above. One starting after this load may
  // run alongside; the first recorded reason then stands.
  if (shared.retire_now_started.load()) {
    enginelog::info("retire_when_idle_superseded", "reason=retireNow");
    return;
  }
  // Releasing live children needs the child module; an engine without any
  // has nothing to wait for.
  if (live != 0 || !shared.unconfirmed_releases.with([](const auto& list) { return list.empty(); })) return;
  enginelog::info("retire_exit", fmt::format("uptime_s={}", whole_seconds_since(shared.started)));
  record_exit_reason(shared, ExitReason::retire);
  raise_shutdown(shared);
}

void on_signal(Shared& shared, std::string_view sig) {
  // Must precede finish_retire_now, which records retire_now: with signal already in the slot that
  // later record is dropped, so exit_with reports "signal" and leaves the keeper entry in place.
  record_exit_reason(shared, ExitReason::signal);
  if (shared.signalled.exchange(true)) {
    enginelog::info("signal", fmt::format("sig={} action=exit", sig));
    raise_shutdown(shared);
    return;
  }
  const auto requested = Clock::now();
  const bool started = begin_retire_now(shared);
  // Logged between the two halves, so the line lands after "retire_now" and before
  // "retire_now_done".
  enginelog::info("signal", fmt::format("sig={} action={}", sig, started ? "retire" : "joined"));
  if (started) finish_retire_now(shared, requested);
}

int exit_with(Shared& shared) {
  const std::optional<ExitReason> reason = recorded_exit_reason(shared);
  if (!reason) {
    enginelog::warn("exit_unexpected", "code=1");
    return 1;
  }
  const std::string_view name = exit_reason_name(*reason);
  if (const keeper::Keeper* entry = keeper_entry(shared); entry != nullptr && removes_keeper_entry(*reason)) {
    // The outcome is only logged; whatever it says, a recorded reason still ends in code 0.
    const keeper::RemoveOutcome outcome = keeper::remove_entry(*entry);
    enginelog::info("keeper_entry_removed", fmt::format("label={} reason={} plist={} bootout={}", entry->label, name,
                                                        outcome.plist, outcome.bootout));
  }
  enginelog::info("exit_deliberate", fmt::format("reason={} code=0", name));
  return 0;
}

}  // namespace server
