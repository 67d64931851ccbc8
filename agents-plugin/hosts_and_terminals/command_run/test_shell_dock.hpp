// A shell dock for tests: one fixed target, its session built on the
// application's tmux server (this computer or a host over ssh) with a plain
// login shell in the target's directory.
#pragma once

#include <atomic>
#include <string>

#include "agents-plugin/hosts_and_terminals/command_run/shell_dock.hpp"

namespace command_run_test {

class TmuxShellDock final : public gui::ShellDock {
 public:
  explicit TmuxShellDock(gui::ShellTarget target) : target_(std::move(target)) {}

  std::expected<gui::ShellTarget, std::string> resolve_target(const gui::AgentSnapshot& snapshot) override;
  std::expected<std::uint32_t, std::string> persist_slot(std::string_view project_id, std::string_view agent_id,
                                                         bool prepare) override;
  std::expected<gui::ShellProbe, std::string> probe_session(const gui::ShellTarget& target, std::string_view session,
                                                            tmux::Exec& exec) override;
  std::expected<void, std::string> build_session(const gui::AgentSnapshot& snapshot, const gui::ShellTarget& target,
                                                 std::string_view session, std::uint16_t rows, std::uint16_t columns,
                                                 tmux::Exec& exec) override;

  std::atomic<int> builds{0};        // sessions built
  std::atomic<int> slots_stored{0};  // persist_slot calls

 private:
  gui::ShellTarget target_;
};

}  // namespace command_run_test
