// The tmux keeper: the engine of a keeper slot runs in a detached session
// "vantory-engine-<family>-<port>" of the application's dedicated tmux server,
// started with the LaunchPlan's command line. Starting a slot again
// replaces its session. The keeper waits for the tmux client only; whether
// the engine answers is the caller's check.
#pragma once

#include <expected>
#include <string>

#include "agents-plugin/engine_link/keeper/keeper_error.hpp"
#include "kit/dirs.hpp"

namespace keeper::tmux {

class TmuxKeeper final : public EngineKeeper {
 public:
  explicit TmuxKeeper(std::string conf_path) : conf_path_(std::move(conf_path)) {}
  std::expected<void, KeeperError> start(const corrald_client::LaunchPlan& launch) override;

 private:
  std::string conf_path_;  // the dedicated server's configuration file
};

// Runs tmux -L vantory -f <conf> new-session -d -s <session> sh -c <command>
// and waits for it: Failed "launch vantory-engine in tmux: <error>" when tmux
// cannot start, "tmux new-session for <session> exited non-zero" on a
// non-zero exit.
std::expected<void, KeeperError> new_engine_session(const std::string& conf_path, const std::string& session,
                                                    const std::string& command_line);

}  // namespace keeper::tmux

namespace corrald_client {

// The dedicated tmux server's configuration path as text: "prepare vantory
// tmux.conf: <cause>" or "tmux.conf path not UTF-8" on failure.
std::expected<std::string, std::string> engine_tmux_conf(const kit::AppHandle& app);

}  // namespace corrald_client
