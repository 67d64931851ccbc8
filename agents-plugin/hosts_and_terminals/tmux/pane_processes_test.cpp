/*
 * Tests the search for claude processes and pane pids at three levels: pure parsing of written
 * tables, runs against fake ps and tmux scripts placed first on PATH, and a real tmux server. The
 * fakes bring out answers that a real program would seldom give, such as a pid of 0 or a failing
 * ps with good output. The last test builds a real pane with a process named claude under it, then
 * stops the server to check the deadlines.
 */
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

TEST(ClaudePidsUnder, ThreeGenerationsOfExactNames) {
  struct Case {
    const char* name;
    const char* table;
    std::vector<std::uint32_t> want;
  };
  // Every table is searched from root 100. In the row past 32 bits, 4294967396 is 2^32 + 100: cut
  // to 32 bits it would become the root, and 101 would wrongly be found under it.
  const Case cases[] = {
      {"a claude under the pane's shell", "100 1 zsh\n101 100 zsh\n102 101 /usr/local/bin/claude\n", {102}},
      {"two of them, ascending", " 101 100 zsh\n 103 101 claude\n 102 101 claude\n", {102, 103}},
      {"four generations down is too far", "101 100 a\n102 101 b\n103 102 c\n104 103 claude\n", {}},
      {"three generations down is found", "103 102 claude\n102 101 b\n101 100 a\n", {103}},
      {"names are exact", "101 100 claudex\n102 100 Claude\n103 100 /opt/claude/node\n", {}},
      {"pid 1 is never a child", "1 100 claude\n101 100 claude\n", {101}},
      {"other trees and junk lines", "200 1 claude\nx 100 claude\n105 +100 claude\n106 100\n107 100   \n", {105}},
      {"the root itself is not its own child", "100 100 claude\n", {}},
      {"numbers past 32 bits", "4294967396 100 claude\n101 4294967396 claude\n", {}},
      {"CRLF lines and Unicode spaces between the fields", "101\u00a0100\u2003claude\r\n", {101}},
      {"a command with spaces keeps its last name", "101 100 /opt/my tools/claude\n", {101}},
  };
  for (const Case& c : cases) EXPECT_EQ(tmux::claude_pids_under(c.table, 100), c.want) << c.name;
}

TEST(SplitToken, UnicodeWhiteSpace) {
  using Split = std::optional<std::pair<std::string_view, std::string_view>>;
  EXPECT_EQ(tmux::split_token("  12 34 x"), (Split{{"12", " 34 x"}}));
  EXPECT_EQ(tmux::split_token("\u00a0a\u2003b"), (Split{{"a", "\u2003b"}}));
  EXPECT_EQ(tmux::split_token("tail"), (Split{{"tail", ""}}));
  // Each é takes two bytes, and the token must hold both of them whole.
  EXPECT_EQ(tmux::split_token("\u00e9t\u00e9 x"), (Split{{"\u00e9t\u00e9", " x"}}));
  EXPECT_EQ(tmux::split_token(" \t\u3000"), Split{});
  EXPECT_EQ(tmux::split_token(""), Split{});
}

// A program first on PATH that runs `body` whatever it is asked.
struct FakeProgram {
  // Declared before `path`, so the guard on PATH is destroyed first and the directory goes after
  // it.
  testing_support::TempDir dir{"vantory-fake-program"};
  std::optional<testing_support::PathGuard> path;
  FakeProgram(const std::string& name, const std::string& body) {
    const auto script = dir.path() / name;
    testing_support::spill(script, "#!/bin/sh\n" + body + "\n");
    // The script needs its execute bit, or the search through PATH would not run it.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    path.emplace(testing_support::path_with_first(dir.path().string()));
  }
};

TEST(ClaudeUnderPane, AnswersAndErrors) {
  const auto local = transport::Transport::local();
  using Answer = std::expected<tmux::PaneClaude, std::string>;
  // The doubled backslashes leave \n in the script for printf to turn into line ends. The last row
  // prints a fitting line and exits with 1: the status outweighs the output.
  const struct {
    const char* ps;
    Answer want;
  } cases[] = {
      {"printf '101 100 zsh\\n102 101 claude\\n'", tmux::ClaudeSingle{102}},
      {"printf '102 100 claude\\n103 100 claude\\n'", tmux::ClaudeSeveral{2}},
      {"printf '102 100 node\\n'", tmux::ClaudeAbsent{}},
      {"printf '102 100 claude\\n'; exit 1", std::unexpected(std::string("ps -axo pid=,ppid=,comm= exited non-zero"))},
  };
  for (const auto& c : cases) {
    FakeProgram ps("ps", c.ps);
    EXPECT_EQ(tmux::claude_under_pane(local, 100), c.want) << c.ps;
  }

  // No ps here, and no way into a WSL distribution.
  testing_support::TempDir empty("vantory-no-programs");
  // PATH now names one empty directory, so neither ps nor a program that leads into WSL can be
  // found.
  testing_support::PathGuard nowhere(empty.path().string());
  const auto here = tmux::claude_under_pane(local, 100);
  ASSERT_FALSE(here);
  EXPECT_TRUE(here.error().starts_with("invoke ps for the reaper's process table: ")) << here.error();
  EXPECT_EQ(tmux::claude_under_pane(transport::Transport::wsl("Ubuntu"), 100),
            Answer(std::unexpected(std::string("invoke ps over the transport for the reaper's process table: wslMissing"))));
}

// A tmux first on PATH that prints `out` whatever it is asked.
struct FakeTmux {
  testing_support::TempDir dir{"vantory-fake-tmux"};
  std::optional<testing_support::PathGuard> path;
  explicit FakeTmux(const std::string& out) {
    const auto script = dir.path() / "tmux";
    // `out` lands between single quotes as the format of printf, so it must hold no single quote,
    // and a percent sign would be read as a conversion.
    testing_support::spill(script, "#!/bin/sh\nprintf '" + out + "'\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    path.emplace(testing_support::path_with_first(dir.path().string()));
  }
};

TEST(PaneProcesses, PidsAboveOneOnly) {
  StateWorld world;
  // 1 and 0 are too low, x is no number, and 4294967296 is one more than 32 bits can hold.
  for (const char* printed : {"1\\n", "0\\n", "x\\n", "4294967296\\n"}) {
    FakeTmux fake(printed);
    EXPECT_EQ(tmux::server_pid(), std::nullopt) << printed;
  }
  FakeTmux fake("123\\nx\\n1\\n +77 \\r\\n");
  EXPECT_EQ(tmux::session_pane_pids(transport::Transport::local(), "vantory-a1"),
            (std::vector<std::uint32_t>{123, 77}));
}

// The real server: its pid, the shells of a session's panes across its
// windows, the claude process under one of them; then the same server
// stopped answers nothing within the deadline.
TEST(PaneProcesses, RealServerPanesAndAStoppedOne) {
  StateWorld world;
  const auto box = transport::Transport::local();
  EXPECT_EQ(tmux::server_pid(), std::nullopt) << "no server yet";
  EXPECT_EQ(tmux::session_pane_pids(box, "=vantory-a1"), std::vector<std::uint32_t>{});

  const auto claude = world.tmux_dir.path() / "claude";
  // A copy of sleep under the name claude makes ps list a claude process that does nothing but
  // wait.
  std::filesystem::copy_file("/bin/sleep", claude);
  StateWorld::session("vantory-a1");
  // The closing "; true" keeps the shell as the parent. Given a single command, many shells
  // replace themselves with it, and claude would then be the pane's own process, which the search
  // does not count.
  ASSERT_TRUE(StateWorld::tmux({"new-window", "-t", "=vantory-a1:", claude.string() + " 120; true"}));
  const auto server = tmux::server_pid();
  ASSERT_TRUE(server);
  EXPECT_EQ(static_cast<pid_t>(*server), StateWorld::server_pid());
  const auto panes = tmux::session_pane_pids(box, "=vantory-a1");
  ASSERT_EQ(panes.size(), 2u);

  // The pane's shell starts claude a moment after the window opens.
  std::expected<tmux::PaneClaude, std::string> found = tmux::ClaudeAbsent{};
  // Repeats while the answer is "absent", for 10 seconds at most. An error ends the test inside
  // the loop, before the answer is dereferenced.
  for (const auto until = Clock::now() + std::chrono::seconds(10);
       found == tmux::PaneClaude{tmux::ClaudeAbsent{}} && Clock::now() < until;) {
    found = tmux::claude_under_pane(box, panes[1]);
    ASSERT_TRUE(found) << found.error();
    if (*found == tmux::PaneClaude{tmux::ClaudeAbsent{}}) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(std::holds_alternative<tmux::ClaudeSingle>(*found));
  EXPECT_GT(std::get<tmux::ClaudeSingle>(*found).pid, panes[1]);
  // The claude runs in the second window, so the shell of the first must have none under it.
  EXPECT_EQ(tmux::claude_under_pane(box, panes[0]), tmux::PaneClaude{tmux::ClaudeAbsent{}});

  tmux_test::Stopped stopped(static_cast<pid_t>(*server));
  const std::chrono::milliseconds deadline{1500};
  auto start = Clock::now();
  EXPECT_EQ(tmux::server_pid(deadline), std::nullopt);
  EXPECT_EQ(tmux::session_pane_pids(box, "=vantory-a1", deadline), std::vector<std::uint32_t>{});
  // Two calls share this bound, each with its own 1500 ms deadline: 3000 ms plus 2 s of slack.
  EXPECT_LT(Clock::now() - start, 2 * deadline + std::chrono::seconds(2));
}

}  // namespace

}  // namespace pane_processes_test
