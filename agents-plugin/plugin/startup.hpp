// The plug-in's start-up sequence, run once by the setup on the shell's setup
// thread after the state is registered. Steps owned by other modules are
// named hooks, empty until those modules fill them in.
//
// Built so far: the instance declaration's hook (step 1) and the workspace
// file placement (step 2). Still to come, in this order: the file-state probe
// and the store backend decision with its "store-select"/"store-cutover"
// threads (3-4), the workspace load (5), the preserved-clone note, heal and
// repoint persistence (6), browser MCP listeners (7), base refresh (8),
// thread audit (9), disk-usage snapshot (10), maintenance (11), start-up reap
// (12), identity backfill (13), tarnhook sweep (14), the background loops
// (15), the VANTORY_REAP_SWEEP_SECS reap loop (16), the watchers and cleanup
// resumption (17), the local Claude Code and Muse checks (18-19), the local
// engine's supervisor (20) and the orphan attachment sweep (21).
#pragma once

#include <functional>

#include "app/api/app.hpp"

namespace agents_plugin {

class AppState;

struct StartupHooks {
  // Step 1: declares this application instance (fills the state's
  // declaration); none: nothing is declared.
  std::function<void(api::App&, AppState&)> declare_instance;
};

// Runs the synchronous steps in order and returns; never fails (every
// failure is a log line and the next step runs).
void continue_startup(api::App& app, AppState& state, const StartupHooks& hooks = {});

}  // namespace agents_plugin
