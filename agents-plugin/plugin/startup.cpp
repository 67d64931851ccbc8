/*
 * Calls the instance declaration hook when one is set, then places the workspace file for the
 * state's install.
 */
#include "agents-plugin/plugin/startup.hpp"

#include "agents-plugin/plugin/app_state.hpp"
#include "agents-plugin/plugin/placement.hpp"

namespace agents_plugin {

void continue_startup(api::App& app, AppState& state, const StartupHooks& hooks) {
  if (hooks.declare_instance) hooks.declare_instance(app, state);
  place_workspace_file(state.dirs());
}

}  // namespace agents_plugin
