// The page's commands of the application's WSL distribution and of the
// first-run flow: distro_status, distro_presence, distro_create,
// distro_remove, and wsl_enable_begin, firstrun_arm_runonce,
// firstrun_restart_now, distro_git_setup, distro_claude_login_begin,
// distro_claude_login_status, claude_subset_sync.
//
// Distribution work runs as one job on the blocking pool; a creation runs on
// a thread of its own and reports through "distro://progress". The runner,
// the environment and the engine's readiness come from a factory that tests
// replace.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "agents-plugin/engine_link/distro_removal/remove.hpp"
#include "agents-plugin/hosts_and_terminals/distro/create.hpp"
#include "agents-plugin/hosts_and_terminals/distro/model.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/command_row.hpp"

namespace agents_plugin {
class AppState;
}

namespace distro_commands {

struct Factory {
  std::function<std::unique_ptr<distro::WslRunner>()> runner;       // the real wsl.exe runner
  std::function<distro::DistroEnv()> env;                           // distro::real_env
  std::function<std::unique_ptr<distro::RemovalKeeper>()> keeper;   // the engine keeper's task
  std::function<bool(agents_plugin::AppState&)> engine_ready;       // the local engine client is ready
  distro::UndoHandBack undo;                                        // store::rehome::put_back
  distro::CreateOptions create;
};
// The real pieces.
Factory real_factory();
// What the commands use from now on (the real pieces until replaced).
void set_factory(Factory factory);
Factory factory();

// {"state","distro"[,"revision"][,"generation"][,"user"][,"reason"]}.
std::string distro_status_to_json(const distro::DistroStatus& status);

}  // namespace distro_commands

namespace gui {

std::span<const CommandRow> distro_rows();

}  // namespace gui
