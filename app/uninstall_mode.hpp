// The uninstall clean-up mode the command line chooses ("--uninstall-cleanup",
// with "--remove-distro"): no window, the clean-up steps of the agents
// library's uninstall module, one report line, the exit status. main hands
// it to the shell as `RunConfig::uninstall`.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "agents-plugin/engine_link/uninstall/cleanup.hpp"

namespace shell {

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

// The hook for `RunConfig::uninstall`: the mode of the system environment
// when the arguments select it, none otherwise.
std::optional<int> uninstall_if_asked(std::span<const std::string> args);

}  // namespace shell
