// The shell's settings and self-update as the shell's setup and commands
// reach them (shell::SettingsHooks): the shell state loaded at setup and the
// settings commands run on the blocking pool; the update manager, its loop
// and its three commands. `configure` hands them, and the updater plug-in,
// to the real program's RunConfig.
#pragma once

#include <memory>

#include "app/app_update/component.hpp"
#include "app/settings_hooks.hpp"

namespace shell {
struct RunConfig;
}

namespace app_update {

class ShellHooks : public shell::SettingsHooks {
 public:
  void load_settings(api::App& app) override;
  void start_updates(api::App& app) override;
  void main_close_requested(api::App& app) override;

  void workspace_load(api::App& app, api::Invocation& call) override;
  void update_state(api::App& app, api::Invocation& call) override;
  void update_check(api::App& app, api::Invocation& call) override;
  void update_restart(api::App& app, api::Invocation& call) override;
  void set_app_enabled(api::App& app, api::Invocation& call, std::string app_id, bool enabled) override;
  void set_close_to_tray(api::App& app, api::Invocation& call, bool enabled) override;
  void set_last_active_app(api::App& app, api::Invocation& call, std::string app_id) override;
};

// The updater plug-in: registers `component` as the application's updater
// component (managed state) when it is set up.
api::Plugin updater_plugin(std::shared_ptr<UpdaterComponent> component);

// The component of the running program: the system clock and timings, and
// the installer of the directory that holds the running executable.
std::shared_ptr<UpdaterComponent> system_component(const std::vector<std::string>& args);

// Sets config.settings and config.updater for the real program. A test build
// (`test_build`) also reads VANTORY_TEST_UPDATE_ENDPOINT, _PUBKEY, _CA and
// _TICK_MS (the loop's minute and first check, in milliseconds) and
// VANTORY_TEST_VERSION, so a test can point it at its own feed.
void configure(shell::RunConfig& config, bool test_build);

}  // namespace app_update
