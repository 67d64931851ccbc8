// The housekeeping tick against real things: the real corrald on the slot
// ports 3044 and 3045 (inside a network namespace of the test's own), fake
// engines that log every request, and an impostor listening as uid 65534.
// The design's periods are kept where the test is about them (300 s, 600 s
// and 30 s, by handing the tick a later "now"), shortened elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/engine_link/corrald_client/link/link_test_fake.hpp"
#include "agents-plugin/engine_link/corrald_client/link/probes.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client_recorders.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervisor.hpp"
#include "agents-plugin/engine_link/corrald_client/tick/housekeeping.hpp"
#include "agents-plugin/engine_link/corrald_client/tick/link_tick.hpp"
#include "agents-plugin/engine_link/corrald_client/local/local_cycle.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/enginelog/rotating.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"
#include "testing/netns.hpp"
#include "testing/process.hpp"
#include "tests/e2e/harness.hpp"

namespace tick_test {

namespace {

namespace cc = corrald_client;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::eventually;

// The real corrald listening on `port` (0: one the kernel picks).
std::unique_ptr<e2e::Engine> tt_engine(std::uint16_t port = 0) {
  if (port == 0) {
    auto engine = e2e::Engine::start(e2e::EngineConfig{});
    if (!engine) ADD_FAILURE() << engine.error();
    return engine ? std::move(*engine) : nullptr;
  }
  e2e::EngineConfig cfg;
  cfg.listen = e2e::EngineConfig::Listen::none;
  cfg.args = {"--port", std::to_string(port)};
  auto engine = e2e::Engine::launch(cfg);
  if (!engine) {
    ADD_FAILURE() << engine.error();
    return nullptr;
  }
  if (!eventually([&] { return cc::probe_health_json(port).has_value(); }, e2e::kStartWait)) {
    ADD_FAILURE() << "corrald on " << port << " never answered: " << (*engine)->stderr_text();
    return nullptr;
  }
  return std::move(*engine);
}

// fake_engine's answers for an idle engine of this family.
constexpr const char* kIdleScript =
    "health 200 {\"status\":\"ok\",\"flavor\":\"channels\"}\n"
    "ready 200 {\"status\":\"ready\",\"liveAgents\":0,\"busyAgents\":0,\"connections\":0,\"children\":[]}\n";

// An environment whose periods are all over at once and whose token is the
// test engines'.
cc::TickEnv tt_env() {
  cc::TickEnv env;
  env.timings.superseded_every = 0s;
  env.timings.readiness_every = 0s;
  env.timings.other_slot_every = 0s;
  env.token = [] { return std::expected<std::string, std::string>(std::string(e2e::kToken)); };
  return env;
}

// Opens a link to the client's engine and makes it the client's, hello sent.
bool tt_link(const cc::ClientPtr& client, std::uint16_t port) {
  auto io = cc::CorraldIo::connect(cc::Endpoint::local(port), e2e::kToken);
  if (!io) {
    ADD_FAILURE() << io.error().describe();
    return false;
  }
  client->set_link(*io);
  return client->send_here(std::nullopt, cc::main_hello()).has_value();
}

std::size_t tt_count(const testing_support::LogCapture& log, std::string_view needle) {
  return log.matching(needle).size();
}

// A "busy" word stands only while the engine backs it: a turn, a background
// task or a workflow; without them it settles after 300 s, not before.
TEST(LinkTick, BusyWithoutEngineBackingSettlesAfterFiveMinutes) {
  auto app = std::make_shared<cc::recorders::RecordingApp>();
  const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Primary, app);
  const cc::Instant now = cc::Clock::now();
  struct Row {
    const char* agent;
    std::chrono::seconds quiet;
    const char* backing;  // "turn", "task", "workflow" or ""
    bool settles;
  };
  const std::vector<Row> rows = {
      {"quiet", 301s, "", true},           {"just-under", 299s, "", false}, {"in-turn", 900s, "turn", false},
      {"with-task", 900s, "task", false},  {"in-workflow", 900s, "workflow", false},
  };
  for (const Row& r : rows) {
    cc::note_agent_status(*client, r.agent, "busy");
    client->last_output.with([&](auto& m) { m[r.agent] = now - r.quiet; });
    const std::string_view backing = r.backing;
    if (backing == "turn") client->turns.with([&](auto& s) { s.insert(r.agent); });
    if (backing == "task") client->tasks.with([&](auto& m) { m[r.agent]["t1"] = cc::TaskMark{true, true}; });
    if (backing == "workflow") client->workflows.with([&](auto& m) { m[r.agent].insert("run-1"); });
  }
  cc::note_agent_status(*client, "idle-one", "idle");
  client->last_output.with([&](auto& m) { m["idle-one"] = now - 900s; });

  testing_support::LogCapture log;
  cc::TickCells cells(now);
  cc::TickEnv env;  // the design's 300 s
  cc::link_tick(client, cells, env, now);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.agent);
    EXPECT_EQ(client->agent_status_word(r.agent), r.settles ? "done" : "busy");
    EXPECT_EQ(tt_count(log, fmt::format("INFO corrald.status_settled agent={} reason=idle", r.agent)),
              r.settles ? 1u : 0u);
  }
  EXPECT_EQ(app->payloads("gui:status"), std::vector<std::string>{R"({"agentId":"quiet","status":"done"})"});
  // Settled once; a second later the one 299 s quiet has its 300 s.
  cc::link_tick(client, cells, env, now + 1s);
  EXPECT_EQ(app->payloads("gui:status"), (std::vector<std::string>{R"({"agentId":"quiet","status":"done"})",
                                                                   R"({"agentId":"just-under","status":"done"})"}));
  EXPECT_EQ(tt_count(log, "status_settled"), 2u);
}

// A superseded engine held by its agents logs each reason once; once idle it
// is asked to retire, and after three rounds (the engine relaunched each
// time, still superseded) the client gives up once.
TEST(LinkTick, SupersededEngineRetiresInThreeRoundsThenGivesUp) {
  auto engine = tt_engine();
  ASSERT_TRUE(engine);
  const std::uint16_t port = engine->endpoint().port;
  const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(port), cc::ClientRole::Legacy);
  client->port.set(port);
  client->superseded.store(true);
  client->set_retire_reason("engineUpdate");
  ASSERT_TRUE(tt_link(client, port));

  testing_support::LogCapture log;
  const cc::TickEnv env = tt_env();
  cc::TickCells cells(cc::Clock::now());
  // Held by a turn, then by a task: one line each, however many ticks.
  client->live_children.with([](auto& s) { s.insert("a1"); });
  client->turns.with([](auto& s) { s.insert("a1"); });
  for (int i = 0; i < 3; ++i) cc::link_tick(client, cells, env);
  client->turns.with([](auto& s) { s.clear(); });
  client->tasks.with([](auto& m) { m["a1"]["t1"] = cc::TaskMark{true, true}; });
  for (int i = 0; i < 3; ++i) cc::link_tick(client, cells, env);
  EXPECT_EQ(tt_count(log, "INFO corrald.stale_drain_held scope=app reason=turn — keeping"), 1u);
  EXPECT_EQ(tt_count(log, "INFO corrald.stale_drain_held scope=app reason=task — keeping"), 1u);
  EXPECT_EQ(tt_count(log, "stale_retire round="), 0u);
  client->tasks.with([](auto& m) { m.clear(); });
  client->live_children.with([](auto& s) { s.clear(); });

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      // Relaunched on the same port, still superseded.
      engine = tt_engine(port);
      ASSERT_TRUE(engine);
      ASSERT_TRUE(tt_link(client, port));
    }
    cc::link_tick(client, cells, env);
    EXPECT_EQ(tt_count(log, fmt::format("INFO corrald.stale_retire round={} reason=engineUpdate live_agents=0", round)),
              1u);
    EXPECT_TRUE(client->retire_requested.load());
    client->retire_requested.store(false);
    ASSERT_TRUE(engine->wait_exit(e2e::kWait)) << "the idle engine did not retire";
  }
  cc::link_tick(client, cells, env);
  cc::link_tick(client, cells, env);
  EXPECT_EQ(tt_count(log, "WARN corrald.stale_retire_giving_up rounds=3 reason=engineUpdate — a relaunched daemon is "
                          "still superseded; leaving it alone"),
            1u);
  EXPECT_FALSE(client->superseded.load());
  EXPECT_EQ(tt_count(log, "stale_retire round="), 3u);

  // The rounds keep their period: a round 29 s after the last one waits.
  const cc::ClientPtr again = cc::CorraldClient::create(cc::Endpoint::local(port), cc::ClientRole::Legacy);
  again->superseded.store(true);
  again->retire_rounds.store(3);
  const cc::Instant start = cc::Clock::now();
  cc::TickCells fresh(start);
  cc::link_tick(again, fresh, cc::TickEnv{}, start + 29s);
  EXPECT_TRUE(again->superseded.load());
  cc::link_tick(again, fresh, cc::TickEnv{}, start + 30s);
  EXPECT_FALSE(again->superseded.load());

  // Giving up takes back the status's promise of an automatic swap, and the
  // status is published again; a status without it is left as it is.
  struct Row {
    const char* name;
    cc::CorraldStatus before;
    cc::CorraldStatus after;
    std::size_t published;
  };
  const std::vector<Row> rows = {
      {"stale, swapping", cc::CorraldStatus{cc::CorraldStatus::StaleBinary{"old", "new", true}},
       cc::CorraldStatus{cc::CorraldStatus::StaleBinary{"old", "new", false}}, 1},
      {"stale, held", cc::CorraldStatus{cc::CorraldStatus::StaleBinary{"old", "new", false}},
       cc::CorraldStatus{cc::CorraldStatus::StaleBinary{"old", "new", false}}, 0},
      {"ready", cc::CorraldStatus{cc::CorraldStatus::Ready{"1"}}, cc::CorraldStatus{cc::CorraldStatus::Ready{"1"}},
       0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testing_support::LogCapture status_log;
    const cc::ClientPtr gave_up = cc::CorraldClient::create(cc::Endpoint::local(port), cc::ClientRole::Legacy);
    gave_up->port.set(port);
    gave_up->status.set(r.before);
    gave_up->superseded.store(true);
    gave_up->retire_rounds.store(3);
    cc::TickCells c(start);
    cc::link_tick(gave_up, c, cc::TickEnv{}, start + 30s);
    EXPECT_FALSE(gave_up->superseded.load());
    std::string got, want;
    gave_up->status_now().to_json(got);
    r.after.to_json(want);
    EXPECT_EQ(got, want);
    EXPECT_EQ(tt_count(status_log, fmt::format("INFO corrald.legacy_status port={} kind=", port)), r.published);
  }
}

// When the last legacy engine has drained and the slot check finds the
// other slot free, the link is closed so that the supervisor plans again;
// while legacy engines remain, nothing is checked.
TEST(LinkTick, TheLastLegacyDrainedClosesTheLinkWhenASlotIsFree) {
  auto engine = tt_engine();
  ASSERT_TRUE(engine);
  const std::uint16_t port = engine->endpoint().port;
  const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(0), cc::ClientRole::Primary);
  client->port.set(port);
  ASSERT_TRUE(tt_link(client, port));
  const cc::ClientPtr legacy = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Legacy);
  client->legacy.set({legacy});
  int checks = 0;
  cc::TickEnv env = tt_env();
  env.slots_freed = [&](const cc::ClientPtr& c, std::uint16_t p) {
    EXPECT_EQ(c, client);
    EXPECT_EQ(p, port);
    ++checks;
    return true;
  };
  cc::TickCells cells(cc::Clock::now());
  cc::link_tick(client, cells, env);
  cc::link_tick(client, cells, env);
  EXPECT_EQ(checks, 0);
  EXPECT_TRUE(client->current_link()->is_open());
  client->legacy.set({});
  cc::link_tick(client, cells, env);
  EXPECT_EQ(checks, 1);
  EXPECT_FALSE(client->current_link()->is_open());
  cc::link_tick(client, cells, env);
  EXPECT_EQ(checks, 1) << "once per drain";
}

// A superseded engine whose own report counts busy agents (none of them
// known to the client) is held once with scope=daemon and not retired.
TEST(LinkTick, SupersededEngineBusyByItsOwnReportIsHeld) {
  auto fake = link_test::FakeEngine::start(
      "health 200 {\"status\":\"ok\"}\nready 200 {\"status\":\"ready\",\"busyAgents\":2,\"children\":[]}\n");
  ASSERT_TRUE(fake);
  const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(fake->port), cc::ClientRole::Legacy);
  client->port.set(fake->port);
  client->superseded.store(true);
  testing_support::LogCapture log;
  cc::TickCells cells(cc::Clock::now());
  for (int i = 0; i < 3; ++i) cc::link_tick(client, cells, tt_env());
  EXPECT_EQ(tt_count(log, "INFO corrald.stale_drain_held scope=daemon busy_agents=2 — keeping the superseded daemon "
                          "until its children are idle"),
            1u);
  EXPECT_EQ(tt_count(log, "stale_retire"), 0u);
  EXPECT_EQ(client->retire_rounds.load(), 0u);
  EXPECT_TRUE(client->superseded.load());
}

// The readiness report is fetched only while the client watches its engine
// drain: never for a plain "ready" client, at once for a stale binary.
TEST(LinkTick, ReadinessIsFetchedOnlyWhileWatchingADrain) {
  auto fake = link_test::FakeEngine::start(kIdleScript);
  ASSERT_TRUE(fake);
  struct Row {
    const char* name;
    cc::CorraldStatus status;
    bool fetches;
    bool legacy_just_stopped = false;  // the client holds the time its last legacy engine stopped
  };
  const std::vector<Row> rows = {
      {"ready", cc::CorraldStatus{cc::CorraldStatus::Ready{"1"}}, false},
      {"connecting", cc::CorraldStatus{cc::CorraldStatus::Connecting{}}, false},
      {"stale binary", cc::CorraldStatus{cc::CorraldStatus::StaleBinary{"old", "new", true}}, true},
      {"version skew", cc::CorraldStatus{cc::CorraldStatus::VersionSkew{3, 2}}, true},
      {"ready, last legacy engine just stopped", cc::CorraldStatus{cc::CorraldStatus::Ready{"1"}}, true, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    if (fs::exists(fake->log_path())) fs::resize_file(fake->log_path(), 0);
    // A legacy client: the local primary's other-slot and inventory steps stay out.
    const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(fake->port), cc::ClientRole::Legacy);
    client->port.set(fake->port);
    client->status.set(r.status);
    if (r.legacy_just_stopped) client->updated_at.set(cc::Clock::now());
    cc::TickCells cells(cc::Clock::now());
    for (int i = 0; i < 3; ++i) cc::link_tick(client, cells, tt_env());
    EXPECT_EQ(fake->log_has("request /ready"), r.fetches) << fake->log_text();
    EXPECT_EQ(client->ready_doc.copy().has_value(), r.fetches);
  }
}

// The other slot: an idle real engine on 3045 is seen idle once and asked to
// retire on the next check (it exits); a client on 3100 checks no slot; an
// impostor of another user idle on 3045 is never greeted, so it never sees
// the token.
TEST(LinkTick, OtherSlotRetiresAnIdleEngineOfOursOnly) {
  const auto refused = testing_support::in_own_netns([&] {
    auto ours = tt_engine(cc::kSlotPortA);
    auto idle = tt_engine(cc::kSlotPortB);
    ASSERT_TRUE(ours && idle);
    const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(0), cc::ClientRole::Primary);
    client->port.set(cc::kSlotPortA);
    ASSERT_TRUE(tt_link(client, cc::kSlotPortA));
    testing_support::LogCapture log;
    const cc::Instant start = cc::Clock::now();
    cc::TickCells cells(start);
    cc::TickEnv env = tt_env();
    env.timings = cc::TickTimings{};  // the design's 30 s between checks
    cc::link_tick(client, cells, env, start + 29s);
    EXPECT_EQ(tt_count(log, "other_slot"), 0u);
    cc::link_tick(client, cells, env, start + 30s);
    EXPECT_EQ(tt_count(log, "INFO corrald.other_slot_idle port=3045 — asking it to retire if still idle next check"),
              1u);
    cc::link_tick(client, cells, env, start + 59s);
    EXPECT_EQ(tt_count(log, "other_slot_retire"), 0u);
    cc::link_tick(client, cells, env, start + 60s);
    EXPECT_EQ(tt_count(log, "INFO corrald.other_slot_retire port=3045 outcome=requested"), 1u)
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_TRUE(idle->wait_exit(e2e::kWait)) << "the idle engine on 3045 did not retire";
    EXPECT_FALSE(cells.other_seen_idle);
    // Our own engine is untouched.
    EXPECT_TRUE(cc::probe_health_json(cc::kSlotPortA).has_value());
    client->stop();
  });
  if (refused) GTEST_SKIP() << *refused;
}

TEST(LinkTick, AClientOffTheSlotsChecksNoSlot) {
  const auto refused = testing_support::in_own_netns([&] {
    auto a = link_test::FakeEngine::start(kIdleScript, {}, false, {"FAKE_ENGINE_PORT=3044"});
    auto b = link_test::FakeEngine::start(kIdleScript, {}, false, {"FAKE_ENGINE_PORT=3045"});
    ASSERT_TRUE(a && b);
    const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(0), cc::ClientRole::Primary);
    client->port.set(3100);
    testing_support::LogCapture log;
    cc::TickCells cells(cc::Clock::now());
    cells.other_seen_idle = true;
    for (int i = 0; i < 3; ++i) cc::link_tick(client, cells, tt_env());
    EXPECT_FALSE(cells.other_seen_idle);
    EXPECT_FALSE(a->log_has("request")) << a->log_text();
    EXPECT_FALSE(b->log_has("request")) << b->log_text();
    EXPECT_EQ(tt_count(log, "other_slot"), 0u);
  });
  if (refused) GTEST_SKIP() << *refused;
}

TEST(LinkTick, AnImpostorOnTheOtherSlotNeverSeesTheToken) {
  const fs::path setpriv = "/usr/bin/setpriv";
  if (::geteuid() != 0 || !fs::exists(setpriv)) GTEST_SKIP() << "needs root and setpriv to listen as another user";
  bool skipped = false;
  const auto refused = testing_support::in_own_netns([&] {
    auto impostor = link_test::FakeEngine::start(
        kIdleScript, {setpriv.string(), "--reuid=65534", "--regid=65534", "--clear-groups"}, true,
        {"FAKE_ENGINE_PORT=3045"});
    if (!impostor) {
      skipped = true;
      return;
    }
    const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(0), cc::ClientRole::Primary);
    client->port.set(cc::kSlotPortA);
    testing_support::LogCapture log;
    cc::TickCells cells(cc::Clock::now());
    for (int i = 0; i < 4; ++i) cc::link_tick(client, cells, tt_env());
    // Its owner is known before any request: it is not even asked for /health.
    EXPECT_FALSE(impostor->log_has("request")) << impostor->log_text();
    EXPECT_FALSE(impostor->log_has("auth")) << impostor->log_text();
    EXPECT_FALSE(impostor->log_has("upgraded")) << impostor->log_text();
    EXPECT_EQ(tt_count(log, "other_slot"), 0u);
    EXPECT_FALSE(cells.other_seen_idle);
  });
  if (refused) GTEST_SKIP() << *refused;
  if (skipped) GTEST_SKIP() << "the fake engine cannot run as uid 65534 here (its path is closed to that user)";
}

// The inventory runs on "corrald-inventory" once its 600 s have passed, one
// at a time in the process; a thread that cannot start is logged and frees
// the schedule again.
TEST(LinkTick, InventoryEveryTenMinutesOneAtATime) {
  const cc::Instant built = cc::Clock::now();
  cc::InventorySchedule schedule(cc::InventorySchedule::kInterval, built);
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  std::string thread_name;
  std::mutex name_mutex;
  cc::TickEnv env;
  env.schedule = &schedule;
  env.inventory = [&] {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    {
      std::lock_guard lock(name_mutex);
      thread_name = name;
    }
    runs.fetch_add(1);
    while (!release.load()) std::this_thread::sleep_for(1ms);
  };
  const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(0), cc::ClientRole::Primary);
  client->port.set(3100);
  cc::TickCells cells(built);
  cc::link_tick(client, cells, env, built + 599s);
  EXPECT_FALSE(schedule.running());
  cc::link_tick(client, cells, env, built + 600s);
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  // Due again, but the first still runs.
  cc::link_tick(client, cells, env, built + 1300s);
  EXPECT_EQ(schedule.last_run(), built + 600s);
  release.store(true);
  ASSERT_TRUE(eventually([&] { return !schedule.running(); }));
  {
    std::lock_guard lock(name_mutex);
    EXPECT_EQ(thread_name, "corrald-invento");  // the kernel keeps 15 bytes
  }
  // A stopping client takes no inventory.
  client->stop_progress.set(cc::StopProgress{true, 0});
  cc::link_tick(client, cells, env, built + 1300s);
  EXPECT_FALSE(schedule.running());
  client->stop_progress.set(cc::StopProgress{});

  testing_support::LogCapture log;
  env.inventory_starter = [](std::string, std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  cc::link_tick(client, cells, env, built + 1300s);
  EXPECT_EQ(tt_count(log, "WARN corrald.inventory_skipped reason=threadSpawnFailed"), 1u);
  EXPECT_FALSE(schedule.running());
  EXPECT_EQ(runs.load(), 1);
}

// The services' housekeeping hands the tick to the blocking pool: a tick
// blocked 3 s neither holds up the frames of the link it serves nor is
// joined by a second one.
class TickServices : public sv_test::TestServices {
 public:
  using TestServices::TestServices;
  void tick(const cc::ClientPtr& client) override {
    TestServices::tick(client);
    if (housekeeping) housekeeping(client);
  }
  std::function<void(const cc::ClientPtr&)> housekeeping;
};

void blocked_tick_body() {
  auto engine = tt_engine();
  ASSERT_TRUE(engine);
  auto services = std::make_shared<TickServices>(std::string(e2e::kToken));
  services->timings.tick = 50ms;
  // Held by the ticks too: one may still run on the pool when the test ends.
  auto ticks_done = std::make_shared<std::atomic<int>>(0);
  auto blocks = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& ticks = *ticks_done;
  std::atomic<int>& blocked = *blocks;
  cc::TickEnv env = tt_env();
  // The other-slot step ends with the slot check: there the tick blocks.
  env.slots_freed = [ticks_done, blocks](const cc::ClientPtr&, std::uint16_t) {
    if (blocks->fetch_add(1) == 0) std::this_thread::sleep_for(3s);
    ticks_done->fetch_add(1);
    return false;
  };
  services->housekeeping = cc::link_housekeeping(env);
  const cc::ClientPtr client =
      cc::CorraldClient::create(cc::Endpoint::local(engine->endpoint().port), cc::ClientRole::Primary);
  // A slot port, so the tick reaches the other-slot step (nothing answers on 3045 here).
  client->port.set(cc::kSlotPortA);
  {
    cc::Supervision supervision(client, services);
    ASSERT_TRUE(eventually([&] { return client->is_ready(); }, e2e::kWait));
    ASSERT_TRUE(eventually([&] { return blocked.load() >= 1; }));
    const auto block_start = cc::Clock::now();
    const int ticks_before = services->ticks.load();
    // While the first tick sleeps, pings come back at once.
    for (int i = 0; i < 5; ++i) {
      const int before = services->frames.load();
      const auto sent = cc::Clock::now();
      ASSERT_TRUE(client->send_here(std::nullopt, protocol::ClientMsg{protocol::Ping{}}));
      ASSERT_TRUE(eventually([&] { return services->frames.load() > before; }, 2s));
      EXPECT_LT(cc::Clock::now() - sent, 500ms);
      std::this_thread::sleep_for(300ms);
    }
    // The loop kept ticking, but no second tick started beside the blocked one.
    ASSERT_LT(cc::Clock::now() - block_start, 2900ms) << "too slow a machine to tell";
    EXPECT_GE(services->ticks.load() - ticks_before, 10);
    EXPECT_EQ(blocked.load(), 1);
    EXPECT_TRUE(eventually([&] { return ticks.load() >= 3; }, 10s));
    supervision.stop();
  }
}


TEST(LinkHousekeeping, ABlockedTickDelaysNoFrame) {
  const auto refused = testing_support::in_own_netns([&] { blocked_tick_body(); });
  if (refused) GTEST_SKIP() << *refused;
}

}  // namespace

namespace {

// Standard error into a file while the object lives.
class StderrToFile {
 public:
  explicit StderrToFile(const fs::path& file) {
    saved_ = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  int saved_ = -1;
};

// The inventory's line goes to the engine log when one is installed, and to
// standard error when none is or its write fails.
TEST(EngineInventory, TheLineInEachLogState) {
  const auto refused = testing_support::in_own_netns([&] {
    testing_support::OwnHome home;
    testing_support::TempDir dir;
    struct Row {
      const char* name;
      std::optional<fs::path> log;  // none: no log installed
      bool in_file;
    };
    const std::vector<Row> rows = {
        {"file", dir.path() / "engine.log", true},
        {"standard error", std::nullopt, false},
        {"unwritable", fs::path("/dev/full"), false},
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(r.name);
      std::shared_ptr<enginelog::LineSink> sink;
      if (r.log) {
        auto opened = enginelog::RotatingLog::open(*r.log, {});
        ASSERT_TRUE(opened) << r.name;
        sink = std::shared_ptr<enginelog::LineSink>(std::move(*opened));
      }
      const fs::path err = dir.path() / fmt::format("stderr-{}", r.in_file ? "file" : r.log ? "full" : "none");
      const auto previous = enginelog::install(sink);
      {
        StderrToFile capture(err);
        cc::take_engine_inventory(nullptr);
      }
      enginelog::install(previous);
      const std::string summary = cc::latest_inventory_summary().value_or("?");
      const std::string line_tail = " INFO corrald.inventory " + summary;
      const std::string err_text = testing_support::slurp(err);
      const std::string file_text = r.in_file ? testing_support::slurp(*r.log) : std::string();
      EXPECT_EQ(file_text.find(line_tail) != std::string::npos, r.in_file) << file_text;
      EXPECT_EQ(err_text.find(line_tail) != std::string::npos, !r.in_file) << err_text;
      const std::string& text = r.in_file ? file_text : err_text;
      EXPECT_TRUE(text.starts_with("[vantory] 20")) << text;
    }
  });
  if (refused) GTEST_SKIP() << *refused;
}

}  // namespace

}  // namespace tick_test
