#include "agents-plugin/hosts_and_terminals/command_run/test_shell_dock.hpp"

#include "agents-plugin/hosts_and_terminals/command_run/ops.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

namespace command_run_test {

std::expected<gui::ShellTarget, std::string> TmuxShellDock::resolve_target(const gui::AgentSnapshot&) {
  return target_;
}

std::expected<std::uint32_t, std::string> TmuxShellDock::persist_slot(std::string_view, std::string_view, bool) {
  ++slots_stored;
  return 0;
}

std::expected<gui::ShellProbe, std::string> TmuxShellDock::probe_session(const gui::ShellTarget& target,
                                                                         std::string_view session, tmux::Exec& exec) {
  auto probed = tmux::probe_session(exec, target.transport, session);
  if (!probed) return std::unexpected(std::string("invoke tmux has-session (probe)"));
  switch (*probed) {
    case tmux::CallOutcome::Succeeded:
      return gui::ShellProbe::present;
    case tmux::CallOutcome::NonZero:
      return gui::ShellProbe::absent;
    case tmux::CallOutcome::TransportFailure:
      return gui::ShellProbe::unreachable;
  }
  return gui::ShellProbe::absent;
}

std::expected<void, std::string> TmuxShellDock::build_session(const gui::AgentSnapshot&, const gui::ShellTarget& target,
                                                              std::string_view session, std::uint16_t rows,
                                                              std::uint16_t columns, tmux::Exec& exec) {
  tmux::NewSession request;
  request.conf = target.tmux_conf;
  request.name = std::string(session);
  request.dir = target.dir;
  request.program = target.shell;
  request.command = "exec " + transport::shell_quote(target.shell) + " -l";
  request.width = columns;
  request.height = rows;
  auto made = tmux::new_session(exec, target.transport, request);
  if (!made) return std::unexpected(std::move(made.error()));
  ++builds;
  return {};
}

gui::ShellTarget host_target(transport::Transport box, const std::filesystem::path& dir, std::string host_id) {
  gui::ShellTarget t;
  t.dir = dir.string();
  t.tmux_conf = "/dev/null";
  t.shell = "/bin/sh";
  t.transport = std::move(box);
  t.remote = true;
  t.host_id = std::move(host_id);
  return t;
}

LocalTmux::~LocalTmux() { (void)command_run::run_quick(command_run::tmux_call({}, {"kill-server"}), "kill-server"); }

gui::ShellTarget LocalTmux::target() const {
  gui::ShellTarget t;
  t.dir = home.path().string();
  t.tmux_conf = "/dev/null";
  t.shell = "/bin/sh";
  return t;
}

std::vector<std::filesystem::path> LocalTmux::run_dirs() const {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
    if (e.path().filename().string().starts_with("vy-run.")) out.push_back(e.path());
  return out;
}

}  // namespace command_run_test
