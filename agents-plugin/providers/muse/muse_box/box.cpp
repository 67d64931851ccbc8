/*
 * Works out where an agent's Muse runs and gives a way to run commands there. target_for looks the
 * agent up in the workspace and answers Local, or Remote with a HostShell built on the host's
 * alias and control socket. HostShell then runs scripts with a deadline and an output limit, or
 * builds the command for an interactive terminal.
 */
#include "agents-plugin/providers/muse/muse_box/box.hpp"

#include <utility>

#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/providers/muse/muse_config/settings.hpp"
#include "agents-plugin/workspace_store/app_store/state.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"

namespace muse_box {

std::expected<std::string, std::string> HostShell::run(std::string_view script,
                                                       std::chrono::milliseconds deadline) const {
  // Room for a settings file of the whole 64 MiB and the line that announces it.
  return host::run_remote_shell_within(transport_, script, deadline, muse_config::kMaxSettingsBytes + 4096);
}

transport::PtyCommand HostShell::pty_command(const std::vector<std::string>& argv) const {
  return transport_.interactive_command_builder(argv);
}

std::expected<Target, std::string> target_for(store::WorkspaceCell& workspace, std::string_view agent_id) {
  // Copies of what is needed, because the pointers into the workspace may be used only while its
  // lock is held.
  std::string host_id;
  std::string alias;
  std::optional<std::string> muse_path;
  std::optional<std::string> clone_dir;
  {
    auto ws = workspace.lock();
    const workspace::Project* project = nullptr;
    const workspace::Agent* agent = nullptr;
    for (const workspace::Project& p : ws->projects) {
      if (const auto at = workspace::agent_position(p.agents, agent_id)) {
        project = &p;
        agent = &p.agents[*at];
        break;
      }
    }
    // An agent that is not found is treated like one without a host: both are local.
    if (agent == nullptr || !agent->host_id) return Local{};
    const workspace::Host* host = workspace::find_host(std::as_const(ws->hosts), *agent->host_id);
    // A host id without a record is an error, so a remote agent is not taken for a local one.
    if (host == nullptr) return std::unexpected(std::string("host not found"));
    host_id = host->id;
    alias = host->alias;
    muse_path = host->remote_muse_path;
    // With base root "/srv/x", project "p1" and agent "a1" this gives "/srv/x/clones/p1/a1";
    // without a base root there is no clone directory.
    if (host->remote_base_root)
      clone_dir = transport::remote_path_join(transport::PathStyle::Posix, *host->remote_base_root,
                                              {"clones", project->id, agent->id});
  }
  // The socket's directory is made after the records are let go.
  auto control = transport::control_socket_path_ensured(alias);
  if (!control) return std::unexpected(std::move(control.error()));
  return Remote{std::move(host_id), std::move(muse_path), std::move(clone_dir),
                HostShell(std::move(alias), std::move(*control))};
}

}  // namespace muse_box
