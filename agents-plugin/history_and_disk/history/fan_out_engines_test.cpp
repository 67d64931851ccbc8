// The fan-out over two engine clients linked to fake engines, one of them
// SIGSTOPped as a slow host: it is offline from its cache within the
// deadline, and its answer after the deadline reaches neither the result nor
// the cache.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "agents-plugin/history_and_disk/history/engine_source.hpp"
#include "agents-plugin/history_and_disk/history/fan_out.hpp"

namespace fan_out_engines_test {

namespace {

using namespace std::chrono_literals;
namespace cc = corrald_client;
using Clock = std::chrono::steady_clock;

std::string answer(int n, std::string_view session, std::string_view cwd) {
  return fmt::format(
      R"(wait history-{0}-{1}
send {{"v":2,"msg":{{"type":"historyResults","requestId":"history-{0}-{1}","sessions":[{{"sessionId":"{2}","cwd":"{3}","title":"Fix {2}","firstAt":1,"lastAt":{1}}}]}}}}
)",
      ::getpid(), n, session, cwd);
}

struct Linked {
  std::shared_ptr<sv_test::TestServices> services = std::make_shared<sv_test::TestServices>("t");
  cc::ClientPtr client;
  std::unique_ptr<cc::Supervision> supervision;
  explicit Linked(std::uint16_t port)
      : client(cc::CorraldClient::create(cc::Endpoint::local(port))),
        supervision(std::make_unique<cc::Supervision>(client, services)) {}
  ~Linked() { supervision->stop(); }
};

TEST(HistoryFanOutEngines, AStoppedHostIsOfflineFromItsCacheAndItsLateAnswerIsDropped) {
  sv_test::ScriptedFake here(VANTORY_FAKE_ENGINE, R"("history")",
                             answer(0, "L0", "/home/u/web") + answer(1, "L1", "/home/u/web"));
  sv_test::ScriptedFake slow(VANTORY_FAKE_ENGINE, R"("history")",
                             answer(0, "S0", "/srv/h1/clones/3f9a1c2b/a") + answer(1, "LATE", "/srv/h1/clones/3f9a1c2b/b"));
  ASSERT_NE(here.port, 0);
  ASSERT_NE(slow.port, 0);
  Linked a(here.port), b(slow.port);
  ASSERT_TRUE(testing_support::eventually([&] { return a.client->is_ready() && b.client->is_ready(); }, e2e::kWait));

  workspace::Workspace ws;
  workspace::Project web;
  web.id = "3f9a1c2b";
  web.name = "web";
  web.path = "/home/u/web";
  ws.projects = {web};
  const std::vector<history::HostSource> sources{
      {std::nullopt, std::nullopt, a.client, std::make_shared<history::EngineHistorySource>(a.client)},
      {"h1", "/srv/h1", b.client, std::make_shared<history::EngineHistorySource>(b.client)}};
  history::HistoryCache cache;
  const history::HistoryRequest request{"fix", std::nullopt, std::nullopt, false};

  const auto first = history::fan_out(ws, std::nullopt, sources, cache, request, history::kQueryTimeout);
  ASSERT_EQ(first.rows.size(), 2u) << first.to_json();
  EXPECT_EQ(first.hosts[1].state, "ok");

  // every thread stopped before the query goes: a thread that has not yet
  // seen the signal would still answer it
  ASSERT_TRUE(slow.process->stop());
  const auto start = Clock::now();
  const auto second = history::fan_out(ws, std::nullopt, sources, cache, request, history::kQueryTimeout);
  const auto took = Clock::now() - start;
  slow.process->signal(SIGCONT);
  EXPECT_GE(took, 3000ms);
  EXPECT_LT(took, 3250ms);
  ASSERT_EQ(second.hosts.size(), 2u);
  EXPECT_EQ(second.hosts[0].state, "ok");
  EXPECT_EQ(second.hosts[1].state, "offline") << slow.log();
  ASSERT_EQ(second.rows.size(), 2u) << second.to_json();
  // the cached row is matched in its title here; the engine's own row says no match
  EXPECT_EQ(second.rows[0].session_id, "S0");
  EXPECT_EQ(second.rows[0].state, "hostOffline");
  EXPECT_EQ(second.rows[1].session_id, "L1");

  // the late answer goes out once the host runs again, and is dropped
  ASSERT_TRUE(testing_support::eventually(
      [&] { return slow.log().find(fmt::format("history-{}-1", ::getpid())) != std::string::npos; }, e2e::kWait));
  std::this_thread::sleep_for(300ms);
  std::lock_guard lock(cache.mutex);
  ASSERT_EQ(cache.by_host.at(std::optional<std::string>("h1")).size(), 1u);
  EXPECT_EQ(cache.by_host.at(std::optional<std::string>("h1"))[0].session_id, "S0");
  EXPECT_TRUE(b.client->history_gates.copy().empty());
}

}  // namespace

}  // namespace fan_out_engines_test
