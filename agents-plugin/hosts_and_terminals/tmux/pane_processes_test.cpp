#include "agents-plugin/hosts_and_terminals/tmux/pane_processes.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/hosts_and_terminals/tmux/state_test_world.hpp"
#include "testing/files.hpp"

namespace pane_processes_test {

namespace {

using tmux_test::StateWorld;
using Clock = std::chrono::steady_clock;

// A tmux first on PATH that prints `out` whatever it is asked.
struct FakeTmux {
  testing_support::TempDir dir{"vantory-fake-tmux"};
  std::optional<testing_support::PathGuard> path;
  explicit FakeTmux(const std::string& out) {
    const auto script = dir.path() / "tmux";
    testing_support::spill(script, "#!/bin/sh\nprintf '" + out + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    path.emplace(testing_support::path_with_first(dir.path().string()));
  }
};

TEST(PaneProcesses, PidsAboveOneOnly) {
  StateWorld world;
  for (const char* printed : {"1\\n", "0\\n", "x\\n", "4294967296\\n"}) {
    FakeTmux fake(printed);
    EXPECT_EQ(tmux::server_pid(), std::nullopt) << printed;
  }
  FakeTmux fake("123\\nx\\n1\\n +77 \\r\\n");
  EXPECT_EQ(tmux::session_pane_pids(transport::Transport::local(), "vantory-a1"),
            (std::vector<std::uint32_t>{123, 77}));
}

// The real server: its pid, the shells of a session's panes across its
// windows; then the same server stopped answers nothing within the deadline.
TEST(PaneProcesses, RealServerPanesAndAStoppedOne) {
  StateWorld world;
  const auto box = transport::Transport::local();
  EXPECT_EQ(tmux::server_pid(), std::nullopt) << "no server yet";
  EXPECT_EQ(tmux::session_pane_pids(box, "=vantory-a1"), std::vector<std::uint32_t>{});

  StateWorld::session("vantory-a1");
  ASSERT_TRUE(StateWorld::tmux({"new-window", "-t", "=vantory-a1:", "sleep 120; true"}));
  const auto server = tmux::server_pid();
  ASSERT_TRUE(server);
  EXPECT_EQ(static_cast<pid_t>(*server), StateWorld::server_pid());
  const auto panes = tmux::session_pane_pids(box, "=vantory-a1");
  ASSERT_EQ(panes.size(), 2u);

  tmux_test::Stopped stopped(static_cast<pid_t>(*server));
  const std::chrono::milliseconds deadline{1500};
  auto start = Clock::now();
  EXPECT_EQ(tmux::server_pid(deadline), std::nullopt);
  EXPECT_EQ(tmux::session_pane_pids(box, "=vantory-a1", deadline), std::vector<std::uint32_t>{});
  EXPECT_LT(Clock::now() - start, 2 * deadline + std::chrono::seconds(2));
}

}  // namespace

}  // namespace pane_processes_test
