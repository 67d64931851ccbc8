/*
 * Tests the walk over pane listings, first on hand-written lines and then on the output of a real
 * tmux server, and the guard that lets one reattach probe per agent fly at a time. The listing
 * tests collect a whole walk into a vector, so order and number of the accepted panes are both
 * checked.
 */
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
  // The walk keeps a view of `output` and a pointer to `skip`. Both outlive it here, even when the
  // caller passes {} for the set.
  auto walk = tmux::theme_nudge_pane(output, skip);
  while (auto pane = walk.next()) out.push_back(*pane);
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
  // %1 runs vim, %3 has the skipped pid 4711, and %4 is left; a refused line must not end the
  // walk.
  EXPECT_EQ(all_panes("%1 1 vim 0 1\n%3 4711 zsh 0 1\n%4 4712 sh 0 1\n", {"4711"}), (std::vector<std::string>{"%4"}));
}

// The same walk over what a real tmux server prints for the format: a shell
// pane with the hook is found, one without it and one running another
// program are not.
TEST(ThemeNudgePane, RealListPanesOutput) {
  if (!sh_ok("command -v tmux")) GTEST_SKIP() << "no tmux";
  testing_support::TempDir dir("nudge");
  // A socket in the temporary directory and an empty configuration keep the user's own tmux server
  // and settings out of the test.
  const std::string tmux = "tmux -f /dev/null -S " + sh_quote(dir.path() / "sock");
  ASSERT_TRUE(sh_ok(tmux + " new-session -d -s hooked -x 80 -y 24 sh"));
  ASSERT_TRUE(sh_ok(tmux + " set-option -p -t hooked @vantory_prompt_hook 1"));
  ASSERT_TRUE(sh_ok(tmux + " new-session -d -s plain sh"));
  ASSERT_TRUE(sh_ok(tmux + " new-session -d -s other 'sleep 60'"));
  ASSERT_TRUE(sh_ok(tmux + " set-option -p -t other @vantory_prompt_hook 1"));
  const std::string listing = sh_out(tmux + " list-panes -a -F " + sh_quote(tmux::kThemeNudgeFormat));
  const std::string hooked = sh_out(tmux + " display-message -p -t hooked '#{pane_id}'");
  const std::string hooked_pid = sh_out(tmux + " display-message -p -t hooked '#{pane_pid}'");
  // Comes before the assertions, since a failed ASSERT returns at once and would leave the server
  // running.
  sh_ok(tmux + " kill-server");
  ASSERT_FALSE(hooked.empty()) << listing;
  EXPECT_EQ(all_panes(listing, {}), (std::vector<std::string>{hooked})) << listing;
  EXPECT_TRUE(all_panes(listing, {hooked_pid}).empty()) << listing;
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
    // Destroys the moved-from guard while `moved` still holds a1.
    first.reset();
    EXPECT_TRUE(set.agents.contains("a1")) << "the moved-from guard releases nothing";
    {
      // Takes a2 away while its guard `other` is alive. When the block ends, `moved` releases a1,
      // `other` finds nothing to release, and z must stay.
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
