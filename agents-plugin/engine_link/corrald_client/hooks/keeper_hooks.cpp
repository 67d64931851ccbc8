/*
 * Answers the update threads' questions about the keeper by passing them on to the keeper, launchd
 * and tmux helpers. Labels, session names and directories are computed on each call and not
 * cached. The two actions treat failure differently: launchctl_bootout drops its result, while
 * kill_tmux_session reports it.
 */
#include "agents-plugin/engine_link/corrald_client/hooks/keeper_hooks.hpp"

#include "agents-plugin/engine_link/engine_install/keeper_names.hpp"
#include "agents-plugin/engine_link/engine_install/ports.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "kit/capture.hpp"

namespace corrald_client {

// own_ is declared before launchctl_ and so is built first; swapping the two members would bind
// the reference through an empty pointer.
SystemKeeperOps::SystemKeeperOps()
    : own_(std::make_unique<keeper::launchd::SystemLaunchctl>()), launchctl_(*own_) {}

SystemKeeperOps::SystemKeeperOps(keeper::launchd::Launchctl& launchctl) : launchctl_(launchctl) {}

bool SystemKeeperOps::launchd_mode() { return keeper::keeper_mode_from_env() == keeper::KeeperMode::launchd; }

std::string SystemKeeperOps::channel() { return keeper::family_dir_name(); }

std::vector<std::string> SystemKeeperOps::own_labels() {
  const auto labels = keeper::own_labels(keeper::build_is_dev(), engine_port_base());
  return {labels.begin(), labels.end()};
}

// The service target is the domain, a slash and the label, such as gui/501/<label>. The outcome is
// discarded, so a caller that needs to know whether the job is gone must check for itself.
void SystemKeeperOps::launchctl_bootout(const std::string& label) {
  (void)launchctl_.run({"bootout", keeper::launchd::context(&launchctl_).domain + "/" + label});
}

std::filesystem::path SystemKeeperOps::launch_agents_dir() { return keeper::launchd::context(&launchctl_).agents_dir; }

std::string SystemKeeperOps::tmux_socket() { return std::string(tmux::kSocketName); }

std::string SystemKeeperOps::slot_session(std::uint16_t port) { return keeper::slot_session_name(port); }

std::expected<bool, std::string> SystemKeeperOps::kill_tmux_session(const std::string& socket,
                                                                    const std::string& session) {
  // The leading "=" makes tmux match the session name exactly. Without it a name that is only a
  // prefix of another session's could kill that one.
  auto status = tmux::run_tmux(transport::Transport::local(), {"-L", socket, "kill-session", "-t", "=" + session});
  if (!status) return std::unexpected(std::move(status).error());
  return status->success();
}

}  // namespace corrald_client
