// The application's entry after main: the builder the platform gets (menu,
// listeners, plug-ins, setup hook, the shell's commands), the application
// context built on a thread of its own, and the run loop. The uninstall
// clean-up mode comes in from main as a hook (app/uninstall_mode.hpp).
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

#include "app/api/builder.hpp"
#include "app/platform/shell.hpp"
#include "app/settings_hooks.hpp"
#include "app/setup.hpp"

namespace app_context {
class AssetTable;
struct AppContext;
}

namespace shell {

// ---- the normal start ----------------------------------------------------------

// What a test or another build replaces; every empty member takes its default.
struct RunConfig {
  std::vector<std::string> args;                    // the process's arguments, program name first
  // The uninstall clean-up (main hands in shell::uninstall_if_asked): its
  // exit status when the arguments select it, none to start the window.
  // None: the arguments never select it.
  std::function<std::optional<int>(std::span<const std::string> args)> uninstall;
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
// hook or the builder, the window mode settled, the context built on its own
// thread, the run loop. Answers the exit status. Main thread, once.
int run(const RunConfig& config);

}  // namespace shell
