// The state poll and the marker bridge against the loopback SSH host: its
// real tmux server answers over a real control master, and a host whose
// tmux server is gone counts as an empty answer.
#include <gtest/gtest.h>

#include "agents-plugin/agents/hosts/state_poll/poll.hpp"
#include "agents-plugin/agents/hosts/state_poll/tarnhook.hpp"
#include "agents-plugin/agents/hosts/state_poll/test_world.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"

namespace state_poll_test {

namespace {

// Runs one tmux command on the box's `vantory` socket and waits for it. A capture that fails and a
// command that exits nonzero both give false.
bool remote_tmux(const transport::Transport& box, const std::vector<std::string>& args) {
  std::vector<std::string> full{"-L", "vantory"};
  full.insert(full.end(), args.begin(), args.end());
  auto command = box.tmux_command(full);
  auto r = subprocess::capture_until(command, std::nullopt, subprocess::CaptureBudget{});
  return r && r->status.success();
}

}  // namespace

// Follows one remote session through the poll, the stash and the marker tick, then stops the
// remote tmux server to check that an empty answer is not counted as a failure.
TEST(StatePollRemote, TheLoopbackHostsSessionsComeOverItsMaster) {
  const workspace::Workspace ws = one_project({agent("r1", "h1"), agent("r2", "h1")}, {host("h1", "box")});
  PollWorld w(ws);
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const auto conn = transport::host_conn(ws.hosts[0]);
  ASSERT_TRUE(conn) << conn.error();
  const auto box = transport::Transport::ssh(conn->alias, conn->control_path);
  ASSERT_TRUE(remote_tmux(box, {"new-session", "-d", "-s", "vantory-p1-r1", "sleep 120"}));
  // The `=` makes tmux match the session name exactly instead of as a prefix, and `-w` sets the
  // option on the session's window.
  ASSERT_TRUE(remote_tmux(box, {"set-option", "-w", "-t", "=vantory-p1-r1:", "@vantory_claude_state", "attention"}));
  ASSERT_TRUE(remote_tmux(box, {"set-option", "-w", "-t", "=vantory-p1-r1:", "@vantory_claude_session_id", "sid-r1"}));
  w.options.budget.deadline = std::chrono::seconds(8);

  const auto instant = Clock::now();
  auto polled = w.poll();
  ASSERT_TRUE(polled) << polled.error();
  // Agent r2 is on the same host but no session was started for it, so a single name comes back.
  ASSERT_EQ(names(*polled), std::vector<std::string>{"vantory-p1-r1"});
  EXPECT_EQ((*polled)[0].state, "attention");
  EXPECT_EQ((*polled)[0].session_id, "sid-r1");
  EXPECT_FALSE(w.health("h1"));
  EXPECT_EQ(stored_session(w, "r1"), "sid-r1") << "the stash took the remote session id";

  testing_support::TempDir root{"tarnhook"};
  // The tick returns true for the waiting session, which is what puts the bridge on its short
  // rhythm.
  EXPECT_TRUE(tarnhook::tarnhook_tick(*w.state, *polled, instant, {.root = root.path()}));
  EXPECT_TRUE(fs::exists(root.path() / "pending" / "vantory-stable-r1"));

  sshd.kill_remote_tmux();
  polled = w.poll();
  ASSERT_TRUE(polled) << polled.error();
  // The successful empty answer replaces the cached session; after a failed query vantory-p1-r1
  // would still be listed.
  EXPECT_TRUE(polled->empty());
  ASSERT_TRUE(w.health("h1")) << "no tmux server there: an empty answer";
  EXPECT_EQ(w.health("h1")->failures, 0u);
  EXPECT_EQ(w.health("h1")->empty_polls, 1u);
}

}  // namespace state_poll_test
