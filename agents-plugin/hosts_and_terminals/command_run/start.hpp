// The start of a command run: the script built from the caller's script or
// steps, the run registered and announced, the agent's gates held, and the
// script started in a new window of the agent's shell session, its output
// piped into a private run directory, before the watcher takes over.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/hosts_and_terminals/command_run/services.hpp"

namespace command_run {

// The script as run and as shown, and the kept steps (0: a plain script).
struct BuiltScript {
  std::string run;
  std::string shown;
  std::size_t steps = 0;
};
// Steps blank after trimming are dropped; each kept step is followed by a
// check that ends the script with its status when it fails. Without a kept
// step the script itself, "emptyScript" when it is blank.
std::expected<BuiltScript, std::string> build_script(std::string_view script,
                                                     const std::optional<std::vector<std::string>>& steps);

// A run directory path as the prepare script must print it: "/" first, then
// only ASCII letters, digits and "._/-+".
bool acceptable_run_dir(std::string_view path);

// What a started run hands to its watcher.
struct Started {
  RunTarget target;
  std::string run_dir;
  std::string pane_id;
  std::optional<std::string> host_label;
};

// The tmux part of the start, with the agent's gates already held.
std::expected<Started, std::string> start_in_tmux(RunServices& services, std::string_view project_id,
                                                  std::string_view agent_id, const std::string& script,
                                                  std::string_view shell, StartBudget& budget);

// Registers, starts and hands the run to its watcher: the run id, or the
// error text the run's startFailed record carries ("emptyScript" with
// nothing registered). Blocks for the start (the budget, plus cleanup).
std::expected<std::string, std::string> run_command_blocking(std::shared_ptr<RunServices> services,
                                                             std::string_view project_id, std::string_view agent_id,
                                                             std::string_view script,
                                                             const std::optional<std::vector<std::string>>& steps,
                                                             std::string_view shell, std::string_view anchor);

}  // namespace command_run
