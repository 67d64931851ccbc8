// The keeper side the update threads stop an old local engine with: the
// keeper mode, labels and launch agents directory of this build's family,
// launchctl bootout, and the slot's session of the application's tmux server.
//
// Contract: blocks the calling thread for one launchctl or tmux run (each
// bounded by its runner's deadline). Holds no state of its own beyond the
// borrowed launchctl, which must outlive it; safe from any thread when that
// launchctl is.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/update/update_threads.hpp"
#include "agents-plugin/engine_link/keeper/launchd.hpp"

namespace corrald_client {

class SystemKeeperOps final : public KeeperOps {
 public:
  // With /bin/launchctl.
  SystemKeeperOps();
  // With a launchctl of the caller's (borrowed).
  explicit SystemKeeperOps(keeper::launchd::Launchctl& launchctl);

  bool launchd_mode() override;
  std::string channel() override;
  std::vector<std::string> own_labels() override;
  void launchctl_bootout(const std::string& label) override;
  std::filesystem::path launch_agents_dir() override;
  std::string tmux_socket() override;
  std::string slot_session(std::uint16_t port) override;
  // tmux -L <socket> kill-session -t =<session>: true when it exited 0, false
  // on another exit (no such session, no server); the error when tmux could
  // not be run or overran its deadline.
  std::expected<bool, std::string> kill_tmux_session(const std::string& socket, const std::string& session) override;

 private:
  std::unique_ptr<keeper::launchd::Launchctl> own_;  // the system launchctl, when none was given
  keeper::launchd::Launchctl& launchctl_;             // own_ or the caller's
};

}  // namespace corrald_client
