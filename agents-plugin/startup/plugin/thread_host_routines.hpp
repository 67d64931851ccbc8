// The steps the application's thread host hands to the browser, the
// attachment files and the removal procedures, registered as
// `state.services.thread_host` at setup.
#pragma once

#include <memory>

#include "agents-plugin/agents/threads/app_thread_host/app_thread_host.hpp"
#include "app/api/app.hpp"

namespace agents_plugin {

class AppState;

// Unloads the agent's live views in the application's browser (none made:
// nothing to unload) and deletes removed tasks' attachment files under the
// state's directories (both hold the state weakly); the removal's roster,
// project teardown, this-PC clone removal and orphaned-session record.
std::shared_ptr<thread_gate::HostRoutines> app_thread_host_routines(api::App& app, AppState& state);

}  // namespace agents_plugin
