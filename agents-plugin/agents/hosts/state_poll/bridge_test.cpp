// The bridge thread on a scaled rhythm (busy 100 ms, quiet 1.5 s, page
// window 300 ms): no host poll without a remote agent, the short rhythm while
// a marker is due, the long one after, and silence while the page polls; a
// person with only local agents has their sessions polled too.
#include "agents-plugin/agents/hosts/state_poll/bridge.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "agents-plugin/agents/hosts/state_poll/test_world.hpp"

namespace state_poll_test {

TEST(TarnhookBridge, PollsHostsOnlyForRemoteAgentsOnItsRhythmAndNotWhileThePagePolls) {
  workspace::Workspace ws = one_project({agent("local")}, {host("h1", "one.test")});
  PollWorld w(ws);
  testing_support::TempDir root{"tarnhook"};
  w.answer("one.test", listing_line("vantory-p1-r1", "busy", 100));

  BridgeRhythm rhythm;
  rhythm.busy = 100ms;
  rhythm.quiet = 1500ms;
  rhythm.ui_window = 300ms;
  rhythm.poll.budget.deadline = 3s;
  rhythm.tick.root = root.path() / "markers-root";
  std::jthread bridge([&](std::stop_token stop) { run_tarnhook_bridge(*w.state, stop, rhythm); });
  // Whether the host has been polled `n` times within `limit`. A loaded
  // machine only makes the rhythms slower: the short one is bounded from
  // above with room to spare, the long one from below.
  const auto polled = [&](std::size_t n, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (w.ssh_runs("one.test") < n && Clock::now() < until) std::this_thread::sleep_for(10ms);
    return w.ssh_runs("one.test") >= n;
  };

  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(w.ssh_runs("one.test"), 0u) << "no remote agent: no host poll";

  ws.projects[0].agents.push_back(agent("r1", "h1"));
  store_testing::write_workspace(w.home, ws);
  (void)store::read_through(w.state->store(), *w.state);
  ASSERT_TRUE(polled(1, 10s)) << "the remote agent's host is polled";
  const auto first_busy = Clock::now();
  ASSERT_TRUE(polled(5, 10s));
  EXPECT_LT(Clock::now() - first_busy, 3s) << "four more polls on the short rhythm, not 6 s of the long one";
  EXPECT_TRUE(fs::exists(rhythm.tick.root / "markers" / "vantory-stable-r1"));

  w.answer("one.test", listing_line("vantory-p1-r1", "done", 100));
  const auto marker_until = Clock::now() + 10s;
  while (fs::exists(rhythm.tick.root / "markers" / "vantory-stable-r1") && Clock::now() < marker_until)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(fs::exists(rhythm.tick.root / "markers" / "vantory-stable-r1")) << "the turn ends";
  const std::size_t done_runs = w.ssh_runs("one.test");
  const auto turn_over = Clock::now();
  ASSERT_TRUE(polled(done_runs + 1, 10s)) << "the long rhythm goes on polling";
  EXPECT_GE(Clock::now() - turn_over, 1000ms) << "after the turn, the long rhythm";

  std::this_thread::sleep_for(700ms);  // any poll in flight is over
  const std::size_t before_page = w.ssh_runs("one.test");
  const auto page_until = Clock::now() + 1500ms;
  while (Clock::now() < page_until) {
    note_ui_poll(w.state->poll);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LE(w.ssh_runs("one.test") - before_page, 1u) << "the page polls: the bridge stays quiet";
  bridge.request_stop();
}

TEST(TarnhookBridge, LocalAgentsAloneArePolledSoTheirSessionIdsAndActivityAreKept) {
  workspace::Workspace ws = one_project({agent("l1")});
  EXPECT_FALSE(has_terminal_session(workspace::Workspace{})) << "no project";
  EXPECT_FALSE(has_terminal_session(one_project({}))) << "a project without agents";
  EXPECT_TRUE(has_terminal_session(ws));

  PollWorld w(ws);
  testing_support::TempDir root{"tarnhook"};
  tmux_test::StateWorld::session("vantory-p1-l1");
  tmux_test::StateWorld::option("vantory-p1-l1", "@vantory_claude_session_id", "sid-local");

  BridgeRhythm rhythm;
  rhythm.busy = 100ms;
  rhythm.quiet = 200ms;
  rhythm.ui_window = 300ms;
  rhythm.tick.root = root.path() / "markers-root";
  std::jthread bridge([&](std::stop_token stop) { run_tarnhook_bridge(*w.state, stop, rhythm); });

  const auto until = Clock::now() + 10s;
  while (Clock::now() < until && stored_session(w, "l1") != "sid-local") std::this_thread::sleep_for(20ms);
  EXPECT_EQ(stored_session(w, "l1"), "sid-local") << "the hook's session id of a local agent is kept";
  const auto saved = store_testing::read_workspace(w.home);
  EXPECT_TRUE(saved.projects[0].agents[0].last_active_at.has_value()) << "its activity is stamped";
  EXPECT_EQ(w.ssh_runs(), 0u);
  bridge.request_stop();
}

}  // namespace state_poll_test
