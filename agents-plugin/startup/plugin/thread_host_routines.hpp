// The steps the application's thread host hands to the browser and the
// attachment files, registered as `state.services.thread_host` at setup.
#pragma once

#include <memory>

#include "agents-plugin/agents/thread_gate/app_thread_host.hpp"
#include "app/api/app.hpp"

namespace agents_plugin {

class AppState;

// Unloads the agent's live views in the application's browser (none made:
// nothing to unload) and deletes removed tasks' attachment files under the
// state's directories. Both hold the state weakly.
std::shared_ptr<thread_gate::HostRoutines> app_thread_host_routines(api::App& app, AppState& state);

}  // namespace agents_plugin
