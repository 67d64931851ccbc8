// A shell dock for tests: one fixed target, its session built on the
// application's tmux server (this computer or a host over ssh) with a plain
// login shell in the target's directory.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/command_run/shell_dock.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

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

// The shell of a test on a host: `dir` there, a plain /bin/sh, no configuration file.
gui::ShellTarget host_target(transport::Transport box, const std::filesystem::path& dir, std::string host_id);

// This computer's side of a run test: a HOME, a tmux server and a TMPDIR of
// the test's own; the server is ended at the end.
struct LocalTmux {
  testing_support::ChildReaper reaper;
  testing_support::OwnHome home;
  testing_support::TempDir tmux_dir{"vy-tmux"};
  testing_support::TempDir tmp{"vy-tmp"};
  testing_support::EnvGuard tmux_tmpdir{testing_support::EnvGuard::Unprefixed{}, "TMUX_TMPDIR",
                                        tmux_dir.path().string()};
  testing_support::EnvGuard tmpdir{testing_support::EnvGuard::Unprefixed{}, "TMPDIR", tmp.path().string()};
  LocalTmux() = default;
  LocalTmux(const LocalTmux&) = delete;
  LocalTmux& operator=(const LocalTmux&) = delete;
  ~LocalTmux();

  // The shell in HOME on this computer.
  gui::ShellTarget target() const;
  // The run directories ("vy-run.*") in the TMPDIR.
  std::vector<std::filesystem::path> run_dirs() const;
};

}  // namespace command_run_test
