#include "agents-plugin/hosts_and_terminals/tmux/listings.hpp"

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/hosts_and_terminals/tmux/reattach_flight.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace tmux_listings_test {

namespace {

using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;

std::vector<std::string> all_panes(std::string_view output, const std::set<std::string>& skip) {
  std::vector<std::string> out;
  auto walk = tmux::theme_nudge_pane(output, skip);
  while (auto pane = walk.next()) out.push_back(*pane);
  return out;
}

std::vector<tmux::ProcessEntry> all_entries(std::string_view listing) {
  std::vector<tmux::ProcessEntry> out;
  auto walk = tmux::parse_process_line(listing);
  while (auto e = walk.next()) out.push_back(*e);
  return out;
}

TEST(ThemeNudgePane, AcceptsOnlyIdleShellPanesWithTheHook) {
  struct Case {
    std::string line;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"%3 4711 zsh 0 1", true},       {"%3 4711 vim 0 1", false},  {"%3 4711 zsh 1 1", false},
      {"%3 4711 zsh 0 0", false},      {"%3 4711 zsh 0", false},    {"3 4711 zsh 0 1", false},
      {"  %4   12 bash 0 1  ", true},  {"%5 13 fish 0 1 extra", true}, {"%6 14 -zsh 0 1", false},
      {"%7 15 dash 0 ", false},        {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(all_panes(c.line, {}).size(), c.accepted ? 1u : 0u) << c.line;
  }
  EXPECT_TRUE(all_panes("%3 4711 zsh 0 1", {"4711"}).empty());
  EXPECT_EQ(all_panes("%1 1 vim 0 1\n%3 4711 zsh 0 1\n%4 4712 sh 0 1\n", {"4711"}), (std::vector<std::string>{"%4"}));
}

// The same walk over what a real tmux server prints for the format: a shell
// pane with the hook is found, one without it and one running another
// program are not.
TEST(ThemeNudgePane, RealListPanesOutput) {
  if (!sh_ok("command -v tmux")) GTEST_SKIP() << "no tmux";
  testing_support::TempDir dir("nudge");
  const std::string tmux = "tmux -f /dev/null -S " + sh_quote(dir.path() / "sock");
  ASSERT_TRUE(sh_ok(tmux + " new-session -d -s hooked -x 80 -y 24 sh"));
  ASSERT_TRUE(sh_ok(tmux + " set-option -p -t hooked @vantory_prompt_hook 1"));
  ASSERT_TRUE(sh_ok(tmux + " new-session -d -s plain sh"));
  ASSERT_TRUE(sh_ok(tmux + " new-session -d -s other 'sleep 60'"));
  ASSERT_TRUE(sh_ok(tmux + " set-option -p -t other @vantory_prompt_hook 1"));
  const std::string listing = sh_out(tmux + " list-panes -a -F " + sh_quote(tmux::kThemeNudgeFormat));
  const std::string hooked = sh_out(tmux + " display-message -p -t hooked '#{pane_id}'");
  const std::string hooked_pid = sh_out(tmux + " display-message -p -t hooked '#{pane_pid}'");
  sh_ok(tmux + " kill-server");
  ASSERT_FALSE(hooked.empty()) << listing;
  EXPECT_EQ(all_panes(listing, {}), (std::vector<std::string>{hooked})) << listing;
  EXPECT_TRUE(all_panes(listing, {hooked_pid}).empty()) << listing;
}

TEST(ParseProcessLine, Table) {
  struct Case {
    std::string line;
    std::optional<tmux::ProcessEntry> want;
  };
  const std::vector<Case> cases{
      {"12 1 /usr/bin/login", tmux::ProcessEntry{12, 1, "login"}},
      {"   12    1    /usr/bin/login  ", tmux::ProcessEntry{12, 1, "login"}},
      {"+12 1 login", tmux::ProcessEntry{12, 1, "login"}},
      {"7 +0 /opt/my tools/run it", tmux::ProcessEntry{7, 0, "run it"}},
      {"4294967295 2 a", tmux::ProcessEntry{4294967295u, 2, "a"}},
      {"12 x login", std::nullopt},
      {"12 1", std::nullopt},
      {"12 1   ", std::nullopt},
      {"4294967296 1 a", std::nullopt},
      {"+ 1 a", std::nullopt},
      {"-3 1 a", std::nullopt},
      {"1a 1 a", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = all_entries(c.line);
    if (c.want)
      EXPECT_EQ(got, (std::vector<tmux::ProcessEntry>{*c.want})) << c.line;
    else
      EXPECT_TRUE(got.empty()) << c.line;
  }
  EXPECT_EQ(all_entries("PID PPID COMMAND\n5 1 a\nbad\n6 5 /b/c\n").size(), 2u);
}

// A real process table, of this test process and its parent (the machine's
// other rows are not this test's): the process is in it with its parent,
// under its own program name, and the header-less listing reads whole.
TEST(ParseProcessLine, RealProcessTable) {
  const std::string listing =
      sh_out("ps -o pid=,ppid=,comm= -p " + std::to_string(::getpid()) + "," + std::to_string(::getppid()));
  ASSERT_FALSE(listing.empty());
  const auto entries = all_entries(listing);
  std::size_t lines = 1;
  for (char c : listing) lines += c == '\n' ? 1 : 0;
  EXPECT_EQ(entries.size(), lines);
  bool found = false;
  for (const auto& e : entries) {
    if (e.pid != static_cast<std::uint32_t>(::getpid())) continue;
    found = true;
    EXPECT_EQ(e.ppid, static_cast<std::uint32_t>(::getppid()));
    EXPECT_FALSE(e.name.empty());
  }
  EXPECT_TRUE(found) << listing;
  // args= gives whole command lines: their program is named after its last "/".
  const auto with_args = all_entries(sh_out("ps -o pid=,ppid=,args= -p " + std::to_string(::getpid())));
  ASSERT_EQ(with_args.size(), 1u);
  EXPECT_EQ(with_args[0].pid, static_cast<std::uint32_t>(::getpid()));
}

TEST(ReattachFlight, OneProbePerAgentAndDropRemovesOnlyItsOwn) {
  tmux::ReattachSet set;
  {
    auto first = tmux::ReattachFlight::begin(set, "a1");
    ASSERT_TRUE(first);
    EXPECT_FALSE(tmux::ReattachFlight::begin(set, "a1")) << "a probe of a1 already flies";
    auto other = tmux::ReattachFlight::begin(set, "a2");
    ASSERT_TRUE(other);
    auto moved = std::move(*first);
    first.reset();
    EXPECT_TRUE(set.agents.contains("a1")) << "the moved-from guard releases nothing";
    {
      std::lock_guard lock(set.mutex);
      set.agents.erase("a2");
      set.agents.insert("z");
    }
  }
  EXPECT_EQ(set.agents, (std::set<std::string>{"z"})) << "a guard whose agent went leaves the rest";
  EXPECT_TRUE(tmux::ReattachFlight::begin(set, "a1"));
}

}  // namespace

}  // namespace tmux_listings_test
