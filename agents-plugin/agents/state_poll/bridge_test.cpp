// The bridge thread on a scaled rhythm (busy 100 ms, quiet 600 ms, page
// window 300 ms): no poll without a remote agent, the short rhythm while a
// marker is due, the long one after, and silence while the page polls.
#include "agents-plugin/agents/state_poll/bridge.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state_poll/test_world.hpp"

namespace state_poll_test {

TEST(TarnhookBridge, PollsOnlyForRemoteAgentsOnItsRhythmAndNotWhileThePagePolls) {
  workspace::Workspace ws = one_project({agent("local")}, {host("h1", "one.test")});
  PollWorld w(ws);
  testing_support::TempDir root{"tarnhook"};
  w.answer("one.test", listing_line("vantory-p1-r1", "busy", 100));

  BridgeRhythm rhythm;
  rhythm.busy = 100ms;
  rhythm.quiet = 600ms;
  rhythm.ui_window = 300ms;
  rhythm.poll.budget.deadline = 3s;
  rhythm.tick.root = root.path() / "markers-root";
  std::jthread bridge([&](std::stop_token stop) { run_tarnhook_bridge(*w.state, stop, rhythm); });

  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(w.ssh_runs("one.test"), 0u) << "no remote agent: no poll";

  ws.projects[0].agents.push_back(agent("r1", "h1"));
  store_testing::write_workspace(w.home, ws);
  (void)store::read_through(w.state->store(), *w.state);
  std::this_thread::sleep_for(1600ms);  // the first wake within 600 ms, then every 100 ms
  const std::size_t busy_runs = w.ssh_runs("one.test");
  EXPECT_GE(busy_runs, 5u);
  EXPECT_TRUE(fs::exists(rhythm.tick.root / "markers" / "vantory-stable-r1"));

  w.answer("one.test", listing_line("vantory-p1-r1", "done", 100));
  std::this_thread::sleep_for(300ms);  // the turn ends; then the long rhythm
  const std::size_t done_runs = w.ssh_runs("one.test");
  std::this_thread::sleep_for(1300ms);
  EXPECT_LE(w.ssh_runs("one.test") - done_runs, 3u);
  EXPECT_GE(w.ssh_runs("one.test") - done_runs, 1u);
  EXPECT_FALSE(fs::exists(rhythm.tick.root / "markers" / "vantory-stable-r1"));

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

}  // namespace state_poll_test
