#include "agents-plugin/engine_link/keeper/tmux_keeper.hpp"

#include <system_error>

#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "kit/capture.hpp"
#include "kit/utf8.hpp"

namespace keeper::tmux {

std::expected<void, KeeperError> new_engine_session(const std::string& conf_path, const std::string& session,
                                                    const std::string& command_line) {
  auto command = transport::Transport::local().tmux_command(
      {"-L", std::string(::tmux::kSocketName), "-f", conf_path, "new-session", "-d", "-s", session, "sh", "-c",
       command_line});
  subprocess::CaptureBudget budget;
  budget.timeout = ::tmux::kTmuxRunDeadline;
  auto run = subprocess::capture_until(command, std::nullopt, budget);
  if (!run) {
    return std::unexpected(
        KeeperError{KeeperError::Kind::Failed, "launch vantory-engine in tmux: " + run.error().describe()});
  }
  if (!run->status.success()) {
    return std::unexpected(KeeperError{KeeperError::Kind::Failed, "tmux new-session for " + session + " exited non-zero"});
  }
  return {};
}

std::expected<void, KeeperError> TmuxKeeper::start(const corrald_client::LaunchPlan& launch) {
  const std::string session = slot_session_name(launch.port);
  std::error_code ec;
  std::filesystem::create_directories(launch.log_file.parent_path(), ec);
  const std::string command_line = corrald_client::keeper_command_line(launch);
  const auto box = transport::Transport::local();
  if (auto found = ::tmux::has_session(box, session); found && *found) (void)::tmux::kill_session(box, session);
  return new_engine_session(conf_path_, session, command_line);
}

}  // namespace keeper::tmux

namespace corrald_client {

std::expected<std::string, std::string> engine_tmux_conf(const kit::AppHandle& app) {
  auto path = pty::ensure_tmux_conf(app);
  if (!path) return std::unexpected("prepare vantory tmux.conf: " + path.error());
  if (!kit::valid_utf8(path->native())) return std::unexpected(std::string("tmux.conf path not UTF-8"));
  return path->string();
}

}  // namespace corrald_client
