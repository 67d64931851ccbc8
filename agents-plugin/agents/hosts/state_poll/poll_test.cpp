// The state poll over the real tmux server here and hosts reached through a
// logging `ssh` on PATH: one query per host, hosts in parallel, back-off of
// failing and idle hosts with their last-known sessions standing in, the
// degraded master reaped at most once a minute, and the masters' hook that
// clears a clean host's back-off.
#include "agents-plugin/agents/hosts/state_poll/poll.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents-plugin/agents/state/agent_ownership/coordination.hpp"
#include "agents-plugin/agents/hosts/state_poll/test_world.hpp"
#include "agents-plugin/hosts_and_terminals/transport/master.hpp"

namespace state_poll_test {

namespace {

workspace::Workspace two_hosts() {
  return one_project({agent("l1"), agent("r1", "h1"), agent("r2", "h1"), agent("r3", "h2"), agent("r4", "gone")},
                     {host("h1", "one.test"), host("h2", "two.test")});
}

}  // namespace

TEST(StatePoll, LocalOnlyLeavesTheHostTablesAlone) {
  workspace::Workspace ws = two_hosts();
  ws.projects[0].agents = {agent("l1")};
  PollWorld w(ws);
  tmux_test::StateWorld::session("vantory-p1-l1");
  tmux_test::StateWorld::option("vantory-p1-l1", "@vantory_claude_state", "busy");
  tmux_test::StateWorld::session("other-session");

  auto polled = w.poll();
  ASSERT_TRUE(polled) << polled.error();
  ASSERT_EQ(names(*polled), std::vector<std::string>{"vantory-p1-l1"});
  EXPECT_EQ((*polled)[0].state, "busy");
  EXPECT_EQ(w.ssh_runs(), 0u);
  EXPECT_TRUE(w.state->poll.poll_cache.empty());
  EXPECT_TRUE(w.state->poll.poll_health.empty());
  EXPECT_TRUE(w.state->poll.master_reaps.empty());
}

TEST(StatePoll, EachHostOnceInOrderAndInParallel) {
  PollWorld w(two_hosts());
  EnvGuard verbose("LOG_POLL", "");
  tmux_test::StateWorld::session("vantory-p1-l1");
  w.answer("one.test", listing_line("vantory-p1-r1", "busy", 100) + listing_line("vantory-p1-r2", "", 100));
  w.answer("two.test", listing_line("vantory-p1-r3", "done", 100));
  // each host's run waits for the other's to begin: they meet only when the
  // hosts are asked at once (a time limit would measure the machine's load)
  w.mode("one.test", "meet");
  w.mode("two.test", "meet");

  auto polled = w.poll();
  ASSERT_TRUE(polled) << polled.error();
  EXPECT_EQ(names(*polled), (std::vector<std::string>{"vantory-p1-l1", "vantory-p1-r1", "vantory-p1-r2", "vantory-p1-r3"}));
  EXPECT_EQ(w.ssh_runs("one.test"), 1u) << "two agents on one host, one query";
  EXPECT_EQ(w.ssh_runs("two.test"), 1u);
  EXPECT_TRUE(std::filesystem::exists(w.bin.path() / "one.test.met") &&
              std::filesystem::exists(w.bin.path() / "two.test.met"))
      << "the two hosts' runs overlap";
  EXPECT_EQ(w.logs.matching("INFO state_poll host_id=h1 sessions=2 dur_ms=").size(), 1u);
  EXPECT_FALSE(w.health("h1"));
}

TEST(StatePoll, FailingHostBacksOffWithItsLastKnownSessions) {
  PollWorld w(two_hosts());
  w.answer("one.test", listing_line("vantory-p1-r1", "busy", 100));
  w.mode("two.test", "fail");
  ASSERT_TRUE(w.poll());  // h1 answers and is cached; h2 has never answered
  EXPECT_EQ(w.logs.matching("WARN state_poll host_id=h2 poll failed, using last-known cache stale_count=0 "
                            "failures=1 ").size(), 1u);

  w.mode("one.test", "fail");
  struct Row {
    std::uint32_t failures;
    std::int64_t backoff_ms;
  };
  for (const Row row : {Row{1, 5000}, Row{2, 10000}, Row{3, 20000}}) {
    SCOPED_TRACE(row.failures);
    const std::size_t runs = w.ssh_runs("one.test");
    auto polled = w.poll();
    ASSERT_TRUE(polled);
    EXPECT_EQ(names(*polled), std::vector<std::string>{"vantory-p1-r1"}) << "the cached session stands in";
    EXPECT_EQ(w.ssh_runs("one.test"), runs + 1);
    EXPECT_EQ(w.logs.matching(fmt::format("WARN state_poll host_id=h1 poll failed, using last-known cache "
                                          "stale_count=1 failures={} ",
                                          row.failures))
                  .size(),
              1u);
    EXPECT_EQ(w.logs.matching(fmt::format("failures={} dur_ms=", row.failures)).size() >= 1, true);
    EXPECT_EQ(w.logs.matching(fmt::format("backoff_ms={} err=ssh transport failure reaching host (exit 255)",
                                          row.backoff_ms))
                  .size() >= 1,
              true);
    // Skipped until the back-off ends, its cache still standing in.
    w.advance(std::chrono::milliseconds(row.backoff_ms - 1));
    polled = w.poll();
    ASSERT_TRUE(polled);
    EXPECT_EQ(names(*polled), std::vector<std::string>{"vantory-p1-r1"});
    EXPECT_EQ(w.ssh_runs("one.test"), runs + 1) << "not queried within its back-off";
    w.advance(1ms);
  }
  EXPECT_EQ(failure_backoff(4), 30s);
  EXPECT_EQ(failure_backoff(40), 30s);
}

TEST(StatePoll, EmptyHostIdlesAfterFiveAnswersAndASessionHealsIt) {
  workspace::Workspace ws = two_hosts();
  ws.hosts = {host("h1", "one.test")};
  PollWorld w(ws);
  w.mode("one.test", "down");  // no tmux server there: an empty answer
  for (std::uint32_t n = 1; n <= 5; ++n) {
    ASSERT_TRUE(w.poll());
    ASSERT_TRUE(w.health("h1"));
    EXPECT_EQ(w.health("h1")->empty_polls, n);
    EXPECT_EQ(w.health("h1")->failures, 0u);
  }
  EXPECT_EQ(w.ssh_runs("one.test"), 5u);
  w.advance(29'999ms);
  ASSERT_TRUE(w.poll());
  EXPECT_EQ(w.ssh_runs("one.test"), 5u) << "idle for 30 s";
  w.advance(1ms);
  w.mode("one.test", "");
  w.answer("one.test", listing_line("vantory-p1-r1", "busy", 100));
  ASSERT_TRUE(w.poll());
  EXPECT_EQ(w.ssh_runs("one.test"), 6u);
  EXPECT_FALSE(w.health("h1"));
}

TEST(StatePoll, DegradedMasterIsReapedOncePerMinute) {
  workspace::Workspace ws = two_hosts();
  ws.hosts = {host("h1", "one.test")};
  PollWorld w(ws);
  w.answer("one.test", listing_line("vantory-p1-r1", "busy", 100));
  w.mode("one.test", "degraded");
  const std::string warning =
      "WARN master_degraded host_id=h1 ssh fell back off the ControlMaster (re-authenticating per op); reaping it "
      "unless another instance rides on it";
  ASSERT_TRUE(w.poll());
  w.advance(20s);
  ASSERT_TRUE(w.poll());
  EXPECT_EQ(w.logs.matching(warning).size(), 1u);
  w.advance(40s);
  ASSERT_TRUE(w.poll());
  EXPECT_EQ(w.logs.matching(warning).size(), 2u);
}

// A degraded master for an hour, a minute a poll. Beside another instance
// of this home the reap would only keep the master up: no thread is started
// and it is said once, until the instances change. Alone, a reap runs every
// minute and each thread is let go once it has ended.
TEST(StatePoll, AnHourOfADegradedMasterKeepsTheThreadCountFlat) {
  workspace::Workspace ws = two_hosts();
  ws.hosts = {host("h1", "one.test")};
  PollWorld w(ws);
  w.answer("one.test", listing_line("vantory-p1-r1", "busy", 100));
  w.mode("one.test", "degraded");
  testing_support::RecordingApp other_app;
  const auto other = agents_plugin::AppState::make(other_app);
  ASSERT_TRUE(agent_ownership::declare_instance(w.state->ownership, w.state->dirs()));
  ASSERT_TRUE(agent_ownership::declare_instance(other->ownership, other->dirs()));
  const std::string reaping =
      "WARN master_degraded host_id=h1 ssh fell back off the ControlMaster (re-authenticating per op); reaping it "
      "unless another instance rides on it";

  const std::size_t threads = w.state->owned_threads();
  for (int minute = 0; minute <= 60; ++minute) {
    ASSERT_TRUE(w.poll());
    w.advance(60s);
  }
  EXPECT_EQ(w.state->owned_threads(), threads);
  EXPECT_EQ(w.logs.matching("master_degraded"),
            std::vector<std::string>{"[vantory] INFO master_degraded host_id=h1 master kept for other instances peers=1"});

  {
    std::lock_guard lock(other->ownership.declaration_mutex);
    other->ownership.declaration.reset();  // the other instance is gone
  }
  for (int minute = 0; minute <= 60; ++minute) {
    ASSERT_TRUE(w.poll());
    w.advance(60s);
  }
  EXPECT_EQ(w.logs.matching(reaping).size(), 61u);
  // the last reap is let go at the next start of one; the one before may be
  // still ending as the last is started
  EXPECT_LE(w.state->owned_threads(), threads + 2);
}

TEST(StatePoll, NewMasterClearsACleanHostsBackOff) {
  workspace::Workspace ws = two_hosts();
  PollWorld w(ws);
  {
    std::lock_guard lock(w.state->poll.health_mutex);
    w.state->poll.poll_health["h1"] = PollHealth{w.now() + 30s, 0, 5};
    w.state->poll.poll_health["h2"] = PollHealth{w.now() + 30s, 2, 0};
  }
  w.state->masters.budgets = {2s, 2s, 2s};
  for (const auto& h : ws.hosts) transport::ensure_host_master(w.state->masters, *transport::host_conn(h));
  EXPECT_FALSE(w.health("h1")) << "an idle host is polled again at once";
  ASSERT_TRUE(w.health("h2")) << "a failing host keeps its back-off";
  EXPECT_EQ(w.health("h2")->failures, 2u);
}

TEST(StatePoll, DistinctHostsSkipMissingRecords) {
  PollWorld w(two_hosts());
  const auto hosts = distinct_remote_hosts(two_hosts());
  ASSERT_EQ(hosts.size(), 2u);
  EXPECT_EQ(hosts[0].id, "h1");
  EXPECT_EQ(hosts[0].alias, "one.test");
  EXPECT_EQ(hosts[1].id, "h2");
}

}  // namespace state_poll_test
