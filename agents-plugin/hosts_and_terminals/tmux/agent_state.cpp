#include "agents-plugin/hosts_and_terminals/tmux/agent_state.hpp"

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/transport/master.hpp"
#include "kit/capture.hpp"
#include "kit/utf8.hpp"

namespace tmux {

namespace {

constexpr std::size_t kListingCap = 8 * 1024 * 1024;  // a runaway listing stops here
// A master that answers does so at once; one that hangs is not waited on long.
constexpr std::chrono::milliseconds kMasterCheckBudget{std::chrono::seconds(3)};

std::vector<std::string> as_listing() {
  return {"-L", std::string(kSocketName), "list-windows", "-a", "-F", std::string(kSessionStateFormat)};
}

std::vector<std::string> as_show_window(std::string_view name) {
  // "=NAME:" is the session's current window: tmux 3.3 refuses a bare
  // "=NAME" as a window target ("no such window").
  return {"-L", std::string(kSocketName), "show-options", "-w", "-t", exact_window(name)};
}

std::expected<void, std::string> as_refuse(std::string_view name) {
  if (name.starts_with("vantory-")) return {};
  return std::unexpected(fmt::format("refusing to clear state on non-vantory session {:?}", name));
}

}  // namespace

std::expected<std::vector<SessionState>, std::string> list_sessions_with_state(const transport::Transport& box,
                                                                               std::chrono::milliseconds deadline) {
  auto command = box.tmux_command(as_listing());
  subprocess::CaptureBudget budget;
  budget.timeout = deadline;
  budget.stdout_cap = kListingCap;
  auto run = subprocess::capture_until(command, std::nullopt, budget);
  if (!run) return std::unexpected("invoke tmux list-windows: " + run.error().describe());
  if (run->stdout_truncated)
    return std::unexpected("invoke tmux list-windows: " + subprocess::StdoutTruncated{kListingCap}.message());
  if (!run->status.success()) return std::vector<SessionState>{};
  return parse_session_states(run->stdout_bytes);
}

WindowStateRead read_window_state(const transport::Transport& box, std::string_view name,
                                  std::chrono::milliseconds deadline) {
  auto command = box.tmux_command(as_show_window(name));
  Blocking blocking(deadline);
  auto run = blocking.output(command);
  if (!run) return std::unexpected("invoke tmux show-options -w: " + run.error());
  if (!run->status.success()) return WindowClaudeState{};
  const std::string text = kit::lossy_utf8(run->stdout_bytes);
  return WindowClaudeState{option_value(text, "@vantory_claude_state"),
                           !option_value(text, "@vantory_claude_bg_running").empty()};
}

std::expected<void, std::string> clear_session_state(const transport::Transport& box, std::string_view name) {
  if (auto refused = as_refuse(name); !refused) return refused;
  const std::string target(name);
  auto run = box.run_tmux_control({"-L", std::string(kSocketName), "set-option", "-w", "-t", target, "-u",
                                   "@vantory_claude_state", ";", "set-option", "-w", "-t", target, "-u",
                                   "@vantory_claude_bg"});
  if (!run) return std::unexpected("invoke tmux set-option -u (chained): " + run.error());
  const std::string who = fmt::format("clear_session_state({})", name);
  if (run->status.code() == 255)
    applog::warn(who, "transport failure (ssh 255) \u2014 state NOT confirmed cleared");
  else if (!run->status.success())
    applog::debug(who, "returned non-zero \u2014 likely already gone");
  return {};
}

std::expected<bool, std::string> clear_state_if_busy(const transport::Transport& box, std::string_view name,
                                                     std::chrono::milliseconds deadline) {
  if (auto refused = as_refuse(name); !refused) return std::unexpected(refused.error());
  auto command = box.tmux_command(as_show_window(name));
  Blocking blocking(deadline);
  auto run = blocking.output(command);
  if (!run) return std::unexpected("invoke tmux show-options -w: " + run.error());
  if (!run->status.success()) return false;
  const std::string text = kit::lossy_utf8(run->stdout_bytes);
  if (option_value(text, "@vantory_claude_state") != "busy" || option_value(text, "@vantory_claude_bg") == "1")
    return false;
  if (auto cleared = clear_session_state(box, name); !cleared) return std::unexpected(cleared.error());
  return true;
}

namespace {

// Whether the run's ssh fell back off the host's control master for good. A
// refused session ("mux_client_request_session") did. A bare "ControlSocket
// ... already exists, disabling multiplexing" is said both by a run that
// found a dead or foreign file at the socket and by one that merely started
// before another made the master and finished after (it ran on a connection
// of its own, and the master it lost to is sound): reaping that master would
// cut every operation riding on it, so it counts only when no master answers
// at the socket.
bool fell_back_off_master(const transport::Transport& box, std::string_view err) {
  if (err.find("mux_client_request_session") != std::string_view::npos) return true;
  if (err.find("disabling multiplexing") == std::string_view::npos) return false;
  const auto* ssh = std::get_if<transport::Transport::Ssh>(&box.where);
  return ssh == nullptr || !transport::master_answers(ssh->alias, ssh->control_path, kMasterCheckBudget);
}

}  // namespace

std::pair<std::chrono::steady_clock::duration, std::expected<HostPoll, std::string>> poll_host(
    const transport::Transport& box, HostPollBudget budget) {
  const auto start = std::chrono::steady_clock::now();
  const auto done = [&](std::expected<HostPoll, std::string> result) {
    return std::pair{std::chrono::steady_clock::now() - start, std::move(result)};
  };
  auto command = box.tmux_command(as_listing());
  subprocess::CaptureBudget capture;
  capture.timeout = budget.deadline;
  capture.grace = budget.grace;
  capture.stdout_cap = kListingCap;
  capture.stderr_cap = kListingCap;
  auto run = subprocess::capture_until(command, std::nullopt, capture);
  if (!run || run->stdout_truncated) return done(std::unexpected(std::string("tmux list-windows timed out or failed to start")));
  const std::string err = kit::lossy_utf8(run->stderr_bytes);
  const bool degraded = fell_back_off_master(box, err);
  if (run->status.code() == 255)
    return done(std::unexpected(std::string("ssh transport failure reaching host (exit 255)")));
  if (!run->status.success()) return done(HostPoll{{}, degraded});
  return done(HostPoll{parse_session_states(run->stdout_bytes), degraded});
}

}  // namespace tmux
