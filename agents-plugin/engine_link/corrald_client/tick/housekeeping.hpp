// The frame loop's once-a-second housekeeping as the services hand it in:
// each call hands one `link_tick` for the client to the blocking pool and
// returns at once, so no probe of the tick stalls the thread that serves the
// link. One tick at a time per client: a call while the client's previous
// tick still runs is skipped. The cells live as long as the client's link;
// a new link starts with fresh ones.
//
// Contract: the function may be called from any serving thread at any time;
// its own mutex is held alone, never while a tick or a client call runs.
// Ticks still running when the last copy of the function goes finish on
// their own (they hold what they use).
#pragma once

#include <functional>
#include <memory>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/tick/link_tick.hpp"
#include "kit/dirs.hpp"

namespace corrald_client {

// Runs one job off the caller's thread.
using TickPoster = std::function<void(std::function<void()> job)>;
// Posts to the process's blocking pool.
void post_to_blocking_pool(std::function<void()> job);

// The housekeeping over `env`; `post` empty: the blocking pool.
std::function<void(const ClientPtr&)> link_housekeeping(TickEnv env, TickPoster post = {});

// The application's tick environment for the engines of `dirs`: the local
// engine token, the installed engine's build, the slot check and the
// inventory job (take_engine_inventory, no launchctl on this system).
TickEnv app_tick_env(const kit::AppHandle& dirs);

}  // namespace corrald_client
