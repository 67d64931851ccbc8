// The planned shutdown's shared pieces: why the engine is about to exit (the
// exit reason, first recorded wins), what SIGTERM and SIGINT do, the two
// retire requests (their tasks are in retire.cpp), and the exit path that
// turns the recorded reason into the process exit code.
//
// Contract: every function here is quick and thread-safe; none waits or
// awaits. The retire requests start their tasks on the shared io_context
// (`Shared::io`, filled at start-up; without it no task starts). The shutdown
// wake-up of server::Shared (see shared.hpp), on which the engine's main task
// waits before it calls exit_with, is raised at the end of a retire and on a
// repeated signal.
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
// else happens). Sets `retiring` (spawns are refused from then on),
// interrupts every live child with a turn in flight (queued messages
// cancelled), logs "retire_now live_agents= busy_agents= interrupted=" and
// starts the retire-now task: it waits up to 5 s for the interrupted turns to
// end, then runs release passes (at most `retire_passes`, 80 by default), each
// taking every child out of the agent table, releasing it through a ticket
// ("retire_release agent= reason=retireNow") and retrying the unconfirmed
// children already reaped, until nothing is alive, pending or in flight. It
// then sweeps the process tree of every child still known (cause retireNow),
// names the unreaped ones ("retire_now_unconfirmed count= pids="), logs
// "retire_now_done released= took_ms=" and "retire_exit uptime_s=", records
// retireNow when no reason is recorded, and raises the shutdown wake-up.
bool request_retire_now(Shared& shared);

// Starts retire when idle unless `retiring` is already set (then nothing at
// all happens, not even a log line). Logs "retire_requested live_agents=
// busy_agents=" and starts the retire-when-idle task: every 250 ms it takes
// the live idle children out of the agent table and releases them
// ("retire_release agent="), retries the unconfirmed ones at most once per
// `retire_wait_retry_every` (5 s by default; "retire_wait_unconfirmed
// count="), and once nothing is alive, pending, in flight or unconfirmed logs
// "retire_exit uptime_s=", records retire when no reason is recorded, and
// raises the shutdown wake-up. There is no time limit. Once retire now has
// started it logs "retire_when_idle_superseded reason=retireNow" (before its
// first round or after a pause) and leaves the exit to it.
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
