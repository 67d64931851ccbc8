/*
 * Looks up an agent's host, wraps a bash script in an SSH command for it and runs that command
 * under a time and output budget. A stage that fails returns at once with its own step, so nothing
 * is built without a host and nothing runs without a command.
 */
#include "agents-plugin/agents/hosts/session_hosts/host_script.hpp"

#include "agents-plugin/agents/hosts/session_hosts/hosts_and_homes.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace gui {

std::expected<subprocess::Captured, HostScriptFailure> run_host_script(agents_plugin::AppState& state,
                                                                       std::string_view host_id,
                                                                       const HostScript& run) {
  auto host = host_for_agent(state, host_id);
  if (!host) return std::unexpected(HostScriptFailure{HostScriptStep::host, std::move(host.error())});
  const transport::Transport t = transport::Transport::ssh(host->ssh_target, host->control_path);
  auto command = t.command({"bash", "-c", run.script, std::string(run.name), run.argument});
  // The command and run steps leave host_error empty; the host step passes on the lookup's text,
  // so callers branch on the step first.
  if (!command) return std::unexpected(HostScriptFailure{HostScriptStep::command, {}});
  subprocess::CaptureBudget caps;
  caps.timeout = run.budget;
  caps.grace = std::chrono::seconds(2);
  caps.stdout_cap = run.stdout_cap;
  caps.stderr_cap = 65536;
  auto captured = transport::run_with_budget(*command, std::nullopt, caps, "remote exec");
  if (!captured) return std::unexpected(HostScriptFailure{HostScriptStep::run, {}});
  return std::move(*captured);
}

}  // namespace gui
