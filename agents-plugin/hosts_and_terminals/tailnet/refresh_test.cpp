// One refresh, apply, the refresh loop and the status command's body, with a
// recording application and the tailscale stand-in.
#include "agents-plugin/hosts_and_terminals/tailnet/refresh.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents-plugin/hosts_and_terminals/tailnet/fake_tailscale.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace tailnet {
namespace {

using namespace std::chrono_literals;
using tailnet_test::FakeTailscale;
using tailnet_test::status_json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The application as recorded: its hosts and engine-client need are set by
// the test; emitted events and wakes are kept.
class Recording : public Surroundings {
 public:
  // Hands out a copy under the lock, as the loop asks from its own thread while the test may set
  // the list.
  std::vector<HostEntry> hosts() override {
    std::lock_guard lock(mutex);
    return host_list;
  }
  bool reconnect_needed() override { return reconnecting.load(); }
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex);
    // Kept before the failure is decided, so a test also sees an event whose emit failed.
    events.push_back(std::string(event) + " " + std::string(payload));
    if (fail_emit) return std::unexpected(std::string("no window"));
    return {};
  }
  void wake(std::string_view host, std::string_view reason) override {
    std::lock_guard lock(mutex);
    wakes.push_back(std::string(host) + ":" + std::string(reason));
  }
  void set_hosts(std::vector<HostEntry> list) {
    std::lock_guard lock(mutex);
    host_list = std::move(list);
  }
  std::vector<std::string> take_events() {
    std::lock_guard lock(mutex);
    // Leaves the list empty, so a later call gets only newer events.
    return std::exchange(events, {});
  }

  std::mutex mutex;
  std::vector<HostEntry> host_list;
  std::vector<std::string> events;
  std::vector<std::string> wakes;
  std::atomic<bool> reconnecting{false};
  bool fail_emit = false;
};

// Runners that count their calls; ssh -G knows the given names.
struct Counted {
  // Read by resolve without a lock, so it is filled before the runners are used.
  std::map<std::string, std::string> known;
  std::atomic<int> resolves{0};
  std::atomic<int> reads{0};
  // Both closures hold this object by pointer, so it must outlive the Runners made from it. The
  // read goes through the real command-line call, so the fake's own run count still applies.
  Runners runners() {
    Runners r;
    r.resolve = [this](std::string_view alias) -> std::optional<std::string> {
      ++resolves;
      const auto hit = known.find(std::string(alias));
      if (hit == known.end()) return std::nullopt;
      return hit->second;
    };
    r.read = [this] {
      ++reads;
      return read_status_from_cli();
    };
    return r;
  }
};

// The same node in two conditions. The online one carries a CurAddr, and the tests expect a direct
// path for it. Hosts reach the node by the name box or by the address 100.64.0.1.
const std::string kOnline = R"("k1":{"DNSName":"box.t.ts.net.","TailscaleIPs":["100.64.0.1"],"Online":true,"CurAddr":"1.2.3.4:5"})";
const std::string kOffline = R"("k1":{"DNSName":"box.t.ts.net.","TailscaleIPs":["100.64.0.1"],"Online":false})";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look after the deadline, for a condition met during the final sleep.
  return done();
}

// The resolve count runs through four calls: both aliases are asked (2), then only alias-b, which
// has no name (3), then alias-b alone (4). That third call drops host a, so the fourth asks for
// both again (6).
TEST(TailnetRefresh, NamesResolvedOnceWhileRegistered) {
  FakeTailscale fake(VANTORY_FAKE_TAILSCALE);
  fake.status(status_json("Running", kOnline));
  TailnetState state;
  Counted counted;
  counted.known = {{"alias-a", "100.64.0.1"}};
  const std::vector<HostEntry> hosts = {{"a", "alias-a"}, {"b", "alias-b"}};
  auto r = refresh(state, hosts, 1, counted.runners());
  EXPECT_EQ(counted.resolves, 2);
  EXPECT_EQ(std::get<Online>(r.snapshot.hosts.at("a")).path, ReachPath::direct) << "matched by the resolved address";
  r = refresh(state, hosts, 2, counted.runners());
  EXPECT_EQ(counted.resolves, 3) << "only the unresolved alias is asked again";
  refresh(state, {{"b", "alias-b"}}, 3, counted.runners());
  refresh(state, hosts, 4, counted.runners());
  EXPECT_EQ(counted.resolves, 6) << "a removed host's name is forgotten";
  // A run that succeeds but prints unreadable text ends as a failed reading, with the state
  // unknown and the reason in the log.
  fake.status("garbage");
  r = refresh(state, hosts, 5, counted.runners());
  EXPECT_EQ(r.snapshot.self.state, SelfState::unknown);
  EXPECT_EQ(r.log_lines.front(), "[vantory] WARN tailnet.read outcome=unparsed");
}

TEST(TailnetRefresh, ApplyLogsEmitsAndWakes) {
  Recording app;
  testing_support::LogCapture log;
  CommitResult r;
  r.log_lines = {"[vantory] INFO host.tailnet host_id=a kind=online path=direct"};
  r.snapshot.read_at_ms = 42;
  r.snapshot.self.state = SelfState::running;
  r.snapshot.hosts["a"] = Online{ReachPath::direct};
  r.changed = true;
  r.wake = {{"a", "tailnetOnline"}};
  // With the emit failing, the wake must still go out and the warning must follow the result's own
  // line in the log.
  app.fail_emit = true;
  apply(app, r);
  EXPECT_THAT(app.events, ElementsAre("agents:tailnet {\"self\":{\"state\":\"running\",\"keyExpiresInDays\":null,"
                                      "\"keyExpired\":false},\"hosts\":{\"a\":{\"kind\":\"online\",\"path\":\"direct\"}},"
                                      "\"readAtMs\":42}"));
  EXPECT_THAT(app.wakes, ElementsAre("a:tailnetOnline"));
  EXPECT_THAT(log.lines(), ElementsAre("[vantory] INFO host.tailnet host_id=a kind=online path=direct",
                                       "[vantory] WARN tailnet.emit_failed err=no window"));
  r.changed = false;
  apply(app, r);
  EXPECT_EQ(app.events.size(), 1u) << "unchanged facts are not emitted";
}

TEST(TailnetCommand, CachedForTwoSecondsAndCoveringEveryHost) {
  FakeTailscale fake(VANTORY_FAKE_TAILSCALE);
  fake.status(status_json("Running", kOnline));
  TailnetState state;
  Recording app;
  Counted counted;
  const auto view = host_tailnet_status_blocking(state, app, counted.runners());
  EXPECT_EQ(fake.runs(), 0u) << "no hosts: nothing runs";
  EXPECT_THAT(view, ::testing::StartsWith(
                        R"({"self":{"state":"unknown","keyExpiresInDays":null,"keyExpired":false},"hosts":{},"readAtMs":)"));

  app.set_hosts({{"a", "box"}});
  const auto first = host_tailnet_status_blocking(state, app, counted.runners());
  const auto second = host_tailnet_status_blocking(state, app, counted.runners());
  EXPECT_EQ(fake.runs(), 1u) << "two calls within 2 s run tailscale once";
  EXPECT_EQ(first, second);
  EXPECT_THAT(first, ::testing::HasSubstr(R"("hosts":{"a":{"kind":"online","path":"direct"}})"));
  EXPECT_EQ(app.take_events().size(), 1u);

  app.set_hosts({{"a", "box"}, {"b", "100.64.0.2"}});
  const auto third = host_tailnet_status_blocking(state, app, counted.runners());
  EXPECT_EQ(fake.runs(), 2u) << "a new host refreshes at once";
  EXPECT_THAT(third, ::testing::HasSubstr(R"("b":{"kind":"offline","lastSeenMs":null})"));

  // No reading is younger than 0 ms, so this call cannot use the cache.
  host_tailnet_status_blocking(state, app, counted.runners(), 0ms);
  EXPECT_EQ(fake.runs(), 3u) << "the freshness window is a parameter";
}

TEST(TailnetLoop, ParksResumesOnAKickAndKeepsRefreshingForReconnects) {
  FakeTailscale fake(VANTORY_FAKE_TAILSCALE);
  fake.status(status_json("Running", kOffline));
  testing_support::LogCapture log;
  TailnetState state;
  Recording app;
  app.set_hosts({{"a", "box"}});
  LoopParams params;
  // Short times: the loop looks every 100 ms, and a poll counts as a watching page for 400 ms.
  params.period = 100ms;
  params.consumer = 400ms;
  params.runners = real_runners();
  // Declared after everything the loop refers to, so it is stopped and joined first, even when a
  // failed ASSERT leaves the test early.
  std::jthread loop([&](std::stop_token stop) { run_refresh_loop(state, app, params, stop); });

  // no poll, engines connected: parked once, quiet after
  ASSERT_TRUE(eventually([&] { return !log.matching("tailnet.refresh state=parked").empty(); }));
  // About three more passes fit in 350 ms; each stays parked and none may log again.
  std::this_thread::sleep_for(350ms);
  EXPECT_EQ(log.matching("tailnet.refresh").size(), 1u);
  EXPECT_EQ(fake.runs(), 0u) << "parked: no tailscale";

  // a state poll kicks it: resumed once, refreshed at once
  fake.status(status_json("Running", kOnline));
  state.polls.note(Clock::now());
  ASSERT_TRUE(eventually([&] { return fake.runs() >= 1; }, 1s));
  // an engine client still connecting keeps it refreshing once the page is gone
  app.reconnecting = true;
  EXPECT_THAT(log.matching("state=resumed"),
              ElementsAre("[vantory] INFO tailnet.refresh state=resumed consumer=true reconnect=false"));
  std::this_thread::sleep_for(600ms);  // past the page's window
  const auto runs = fake.runs();
  // Some six periods pass in 600 ms; asking for three runs leaves room for a slow machine.
  EXPECT_GE(runs, 3u) << "refreshing every period";
  // The poll is out of its window by now, so these further runs come from the reconnect need
  // alone.
  ASSERT_TRUE(eventually([&] { return fake.runs() >= runs + 3; }, 2s));
  // The reason passed from the poll to the reconnect without a gap, so the loop neither parked nor
  // resumed again.
  EXPECT_EQ(log.matching("state=resumed").size(), 1u);
  EXPECT_EQ(log.matching("state=parked").size(), 1u);

  // both gone: parked again, once
  app.reconnecting = false;
  ASSERT_TRUE(eventually([&] { return log.matching("state=parked").size() == 2; }, 2s));
  loop.request_stop();
  loop.join();
  EXPECT_EQ(app.take_events().size(), 1u) << "only the first reading changed the facts";
}

TEST(TailnetLoop, NoHostsRunsNothing) {
  FakeTailscale fake(VANTORY_FAKE_TAILSCALE);
  fake.status(status_json("Running", kOnline));
  testing_support::LogCapture log;
  TailnetState state;
  Recording app;
  // Both reasons to refresh are given, this and the poll below, so only the empty host list can
  // hold the program back over some eight periods.
  app.reconnecting = true;
  LoopParams params;
  params.period = 50ms;
  params.runners = real_runners();
  std::jthread loop([&](std::stop_token stop) { run_refresh_loop(state, app, params, stop); });
  state.polls.note(Clock::now());
  std::this_thread::sleep_for(400ms);
  loop.request_stop();
  // Joined before events is read, since that read takes no lock.
  loop.join();
  EXPECT_EQ(fake.runs(), 0u);
  EXPECT_THAT(app.events, IsEmpty());
}

TEST(TailnetLoop, StopEndsTheWait) {
  TailnetState state;
  Recording app;
  // The default period is far longer than the 2 s allowed below, so ending in time shows that the
  // stop request itself cuts the wait short.
  LoopParams params;  // 30 s
  const auto started = Clock::now();
  std::jthread loop([&](std::stop_token stop) { run_refresh_loop(state, app, params, stop); });
  // Gives the loop time to enter its wait before the stop is asked for.
  std::this_thread::sleep_for(50ms);
  loop.request_stop();
  loop.join();
  EXPECT_LT(Clock::now() - started, 2s);
}

}  // namespace
}  // namespace tailnet
