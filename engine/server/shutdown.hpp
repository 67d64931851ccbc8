// The planned shutdown's shared pieces: why the engine is about to exit (the
// exit reason, first recorded wins), what SIGTERM and SIGINT do, the retire
// requests as far as an engine without children needs them, and the exit path
// that turns the recorded reason into the process exit code.
//
// Contract: every function here is quick and thread-safe; none waits or
// awaits. They raise the shutdown wake-up of server::Shared (see shared.hpp),
// on which the engine's main task waits before it calls exit_with.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace server {

class Shared;

// One byte; the values are the codes the exit path reports.
enum class ExitReason : std::uint8_t {
  retire = 0,       // retire when idle
  retire_now = 1,   // retire now
  abandoned = 2,    // the reaper: no client for the abandon grace
  binary_gone = 3,  // the reaper: the engine's executable went away
  no_launcher = 4,  // the keeper's self-removal: every launcher gone for 24 h
  signal = 5,       // SIGTERM or SIGINT
};

// "retire", "retireNow", "abandoned", "binaryGone", "noLauncher", "signal".
std::string_view exit_reason_name(ExitReason reason);

// Whether the keeper entry is removed at exit for this reason: the engine is
// no longer wanted (retire, retireNow, abandoned, noLauncher). After
// binaryGone (an update replaced it) or a signal the entry stays.
bool removes_keeper_entry(ExitReason reason);

// Records `reason` when no reason is recorded yet, under the slot's mutex;
// true when this call recorded it. Later reasons are dropped.
bool record_exit_reason(Shared& shared, ExitReason reason);

// The recorded reason; none before the first record.
std::optional<ExitReason> recorded_exit_reason(const Shared& shared);

// Starts retire now unless it was started before (then false and nothing
// else happens). Sets `retiring` (spawns are refused from then on), logs
// "retire_now live_agents= busy_agents= interrupted=", and, since this engine
// has no children to release yet, finishes at once: "retire_now_done
// released=0 took_ms=", "retire_exit uptime_s=", records retireNow when no
// reason is recorded, and raises the shutdown wake-up.
bool request_retire_now(Shared& shared);

// Starts retire when idle unless `retiring` is already set (then nothing at
// all happens, not even a log line). Logs "retire_requested live_agents=
// busy_agents="; when retire now has started meanwhile it logs
// "retire_when_idle_superseded reason=retireNow" and leaves the exit to it;
// otherwise, with no child to wait for, "retire_exit uptime_s=", records
// retire when no reason is recorded, and raises the shutdown wake-up.
void request_retire_when_idle(Shared& shared);

// Called by the signal task once per SIGTERM ("TERM") or SIGINT ("INT").
// Records the reason signal when none is recorded. The first signal starts
// retire now ("signal sig= action=retire", or "action=joined" when a retire
// now was already running); any later one logs "action=exit" and raises the
// shutdown wake-up at once.
void on_signal(Shared& shared, std::string_view sig);

// The exit path, called once after the shutdown wake-up: without a recorded
// reason logs "exit_unexpected code=1" and gives 1. With one, removes the
// keeper entry (when one is registered and the reason says the engine is no
// longer wanted) and logs "keeper_entry_removed label= reason= plist=
// bootout=", then logs "exit_deliberate reason= code=0" and gives 0.
int exit_with(Shared& shared);

}  // namespace server
