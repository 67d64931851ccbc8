/*
 * Deletes an agent's clone in the distro with one `rm -rf` run through `DistroExec`, and reports
 * the outcome through the log alone, since nothing is returned.
 */
#include <string>

#include <fmt/format.h>

#include "agents-plugin/agents/threads/removal/removal.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/this_pc/this_pc.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "engine/enginelog/escape.hpp"

namespace removal {

void remove_this_pc_clone(this_pc_io::DistroExec& exec, std::string_view agent_id, std::string_view clone_path,
                          std::string_view label) {
  using enginelog::value;
  // This has to come before the script is built: a path that `box_root_from_clone` does not accept
  // must never reach `rm -rf`.
  if (!this_pc::box_root_from_clone(clone_path)) {
    applog::warn(label, fmt::format("this-pc clone outside the clones subtree — nothing removed agent={}",
                                    value(agent_id)));
    return;
  }
  // Both paths are quoted and follow `--`, so neither is split or read as an option. For `/c/a1`
  // the second is `/c/a1.building`. With `-f`, a path that is already gone still counts as
  // removed.
  const std::string script = fmt::format("rm -rf -- {} {}", transport::shell_quote(clone_path),
                                         transport::shell_quote(std::string(clone_path) + ".building"));
  auto ran = exec.exec(script, "");
  std::string error;
  if (!ran) {
    error = ran.error();
  } else if (!ran->exited_normally || ran->exit_code != 0) {
    error = fmt::format("wsl clone removal failed (code {}): {}", ran->exit_code, ran->stdout_bytes);
  } else {
    applog::info("this_pc.clone_removed", fmt::format("agent={}", value(agent_id)));
    return;
  }
  applog::warn(label, fmt::format("this-pc clone removal failed agent={}: {} (clone left in the distro)",
                                  value(agent_id), enginelog::escaped(error)));
}

}  // namespace removal
