// The application's entry after main: the uninstall clean-up mode chosen by
// the command line, the builder the platform gets (menu, listeners,
// plug-ins, setup hook, the shell's commands), the application context built
// on a thread of its own, and the run loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agents-plugin/engine_link/uninstall/cleanup.hpp"
#include "app/api/builder.hpp"
#include "app/platform/shell.hpp"
#include "app/settings_hooks.hpp"
#include "app/setup.hpp"

namespace app_context {
class AssetTable;
struct AppContext;
}

namespace shell {

// ---- the uninstall mode --------------------------------------------------------

struct UninstallMode {
  bool remove_distro = false;
  friend bool operator==(const UninstallMode&, const UninstallMode&) = default;
};

// Clean-up when an argument after the program name is exactly
// "--uninstall-cleanup"; `remove_distro` when one is exactly "--remove-distro"
// (before or after it). None otherwise.
std::optional<UninstallMode> uninstall_mode_from_args(std::span<const std::string> args);

// What the mode reads and runs; tests replace the clean-up and the platform.
struct UninstallEnv {
  std::optional<std::filesystem::path> appdata;  // $APPDATA
  // The clean-up for the data root; none: uninstall::SystemCleanup::here.
  std::function<std::unique_ptr<uninstall::CleanupOps>(const std::optional<std::filesystem::path>&)> cleanup;
  uninstall::Platform platform = uninstall::this_platform();
};

// The environment of this process: APPDATA as set.
UninstallEnv system_uninstall_env();

// Runs the clean-up and answers the exit status (1 when a step failed). With
// APPDATA set, standard error first goes to <APPDATA>/com.vantory/logs/vantory.log.
// Logs "uninstall.cleanup_start remove_distro=<b>" and the report's line.
int run_uninstall_mode(UninstallMode mode, const UninstallEnv& env);

// ---- the normal start ----------------------------------------------------------

// What a test or another build replaces; every empty member takes its default.
struct RunConfig {
  std::vector<std::string> args;                    // the process's arguments, program name first
  const app_context::AssetTable* assets = nullptr;  // none: app_context::web_assets()
  std::function<api::Plugin()> agents;              // none: the stand-in (default_agents_plugin)
  std::function<void(api::App&, api::NativeWebview)> install_native_hooks;  // none: nothing
  std::shared_ptr<SettingsHooks> settings;          // none: SettingsHooks' defaults
  std::function<std::optional<api::Plugin>()> updater;
  std::vector<api::Plugin> extra_plugins;           // registered after the shell's own
  platform::Options platform;
  std::chrono::milliseconds fail_safe_delay{std::chrono::seconds(3)};
  // Changes the built context before the run loop starts (test programs add
  // windows); none: the context as built.
  std::function<void(app_context::AppContext&)> configure;
};

// The builder in the shell's order: menu, menu listener, window listener,
// the opener, dialog and clipboard-manager plug-ins, the updater's (when the
// hook makes one), the extra plug-ins, the setup hook, the shell's commands.
api::Builder make_builder(const RunConfig& config);

// The stack of the context thread.
inline constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it
// to end; fails with the reason when the thread cannot be made.
std::expected<void, std::string> run_on_own_stack(const std::function<void()>& work,
                                                  std::size_t stack_bytes = kContextStackBytes);

// The exit status of a fatal start-up failure.
inline constexpr int kFatalStatus = 101;

// The whole start: arguments checked (invalid UTF-8 is fatal), the uninstall
// mode or the builder, the window mode settled, the context built on its own
// thread, the run loop. Answers the exit status. Main thread, once.
int run(const RunConfig& config);

}  // namespace shell
