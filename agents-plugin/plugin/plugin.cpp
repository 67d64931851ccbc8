/*
 * Takes the shell's default agents plug-in and gives it a setup that registers the state first,
 * then runs the start-up steps on it.
 */
#include "agents-plugin/plugin/plugin.hpp"

#include <memory>
#include <utility>

#include "agents-plugin/plugin/app_state.hpp"
#include "app/agents_stand_in.hpp"

namespace agents_plugin {

api::Plugin init() { return init(PluginOptions{}); }

api::Plugin init(PluginOptions options) {
  api::Plugin plugin = shell::default_agents_plugin();
  // Shared ownership keeps the options alive for the setup callback, which runs after init has
  // returned.
  auto shared = std::make_shared<const PluginOptions>(std::move(options));
  plugin.setup = [shared](api::App& app) -> api::Result<> {
    // The first registration of each type stays; a second setup works on it.
    app.manage(AppState::make(app, shared->dirs));
    app.manage(std::make_shared<command_run::CommandRuns>());
    continue_startup(app, *app.state<AppState>(), shared->hooks);
    return {};
  };
  plugin.on_run_event = [](api::App&, api::RunEvent) {};
  return plugin;
}

}  // namespace agents_plugin
