#include "agents-plugin/hosts_and_terminals/tmux/pane_processes.hpp"

#include <limits>

#include "kit/capture.hpp"
#include "kit/decimal.hpp"
#include "kit/utf8.hpp"

namespace tmux {

namespace {

// A pid as tmux or ps prints it, above 1 (0 and 1 are never ours).
std::optional<std::uint32_t> pp_pid(std::string_view text) {
  const auto value = kit::parse_unsigned(kit::trim_white_space(text), std::numeric_limits<std::uint32_t>::max());
  if (!value || *value <= 1) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

}  // namespace

std::optional<std::uint32_t> server_pid(std::chrono::milliseconds deadline) {
  auto command = transport::Transport::local().tmux_command({"-L", std::string(kSocketName), "display-message", "-p",
                                                             "#{pid}"});
  Blocking blocking(deadline);
  auto run = blocking.output(command);
  if (!run || !run->status.success()) return std::nullopt;
  return pp_pid(run->stdout_bytes);
}

std::vector<std::uint32_t> session_pane_pids(const transport::Transport& box, std::string_view name,
                                             std::chrono::milliseconds deadline) {
  auto command = box.tmux_command(
      {"-L", std::string(kSocketName), "list-panes", "-s", "-t", std::string(name), "-F", "#{pane_pid}"});
  Blocking blocking(deadline);
  auto run = blocking.output(command);
  std::vector<std::uint32_t> out;
  if (!run || !run->status.success()) return out;
  const std::string text = kit::lossy_utf8(run->stdout_bytes);
  for (const std::string& line : non_empty_lines(text))
    if (const auto pid = pp_pid(line)) out.push_back(*pid);
  return out;
}

std::expected<subprocess::Captured, subprocess::CaptureError> local_ps(std::string_view columns,
                                                                       std::chrono::milliseconds deadline) {
  auto command = spawn_gate::command("ps");
  command.args({"-axo", columns});
  subprocess::CaptureBudget budget;
  budget.timeout = deadline;
  budget.stdout_cap = 8 * 1024 * 1024;  // a process table of any machine
  return subprocess::capture_until(command, std::nullopt, budget);
}

}  // namespace tmux
