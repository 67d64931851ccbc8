// Update now against recording fake engines: which messages reach which
// engine and in what order for each plan, the refusals, a remote engine
// alone, the continue prompts of Muse workflow runs, a failed thread start,
// and calls that find (or race for) the stopping state.
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/engine_link/corrald_client/effects/effects_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/link/link_test_fake.hpp"
#include "agents-plugin/engine_link/corrald_client/link/probes.hpp"
#include "agents-plugin/engine_link/corrald_client/update/update_now.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/process.hpp"

namespace update_now_test {

namespace {

using namespace std::chrono_literals;
namespace cc = corrald_client;
namespace fs = std::filesystem;
using corrald_update::BlockerWork;
using corrald_update::CorraldUpdateBlocker;
using link_test::FakeEngine;
using P = corrald_update::UpdateProgress;

constexpr std::string_view kDash = "\u2014";

// The effects app with every engine client, and threads the test joins.
class UpdApp : public fx_test::TestEffectsApp {
 public:
  std::vector<cc::ClientPtr> all_clients() override {
    std::lock_guard lock(mutex_);
    std::vector<cc::ClientPtr> out;
    for (const auto& w : clients_) {
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
  }
  bool start_thread(std::string name, std::function<void()> body) override {
    std::lock_guard lock(mutex_);
    names_.push_back(name);
    if (refuse_threads.load()) return false;
    if (hold_threads.load()) return true;  // started, as far as the caller can tell, and never run
    threads_.emplace_back(std::move(body));
    return true;
  }
  // Held weakly, as the primary is: the clients hold the application.
  void set_clients(const std::vector<cc::ClientPtr>& clients) {
    std::lock_guard lock(mutex_);
    clients_.assign(clients.begin(), clients.end());
  }
  std::vector<std::string> thread_names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }
  std::atomic<bool> hold_threads{false};

  void join_all() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

 private:
  mutable std::mutex mutex_;  // guards the three below
  std::vector<std::weak_ptr<cc::CorraldClient>> clients_;
  std::vector<std::string> names_;
  std::vector<std::thread> threads_;
};

// Stops the engine it is told about as its keeper would.
class UpdKeeper : public cc::KeeperOps {
 public:
  explicit UpdKeeper(FakeEngine* engine) : engine_(engine) {}
  bool launchd_mode() override { return false; }
  std::string channel() override { return "channels"; }
  std::vector<std::string> own_labels() override { return {}; }
  void launchctl_bootout(const std::string&) override {}
  fs::path launch_agents_dir() override { return "/nonexistent"; }
  std::string tmux_socket() override { return "test-socket"; }
  std::string slot_session(std::uint16_t port) override { return fmt::format("engine-{}", port); }
  std::expected<bool, std::string> kill_tmux_session(const std::string&, const std::string& session) override {
    {
      std::lock_guard lock(mutex_);
      calls_.push_back("kill " + session);
    }
    return engine_->process->signal(SIGKILL);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  FakeEngine* engine_;
  mutable std::mutex mutex_;  // guards calls_
  std::vector<std::string> calls_;
};

// The messages the fake received, as "<agent or -> <type>[ cancelQueued]".
std::vector<std::string> upd_received(const FakeEngine& fake) {
  std::vector<std::string> out;
  std::istringstream in(fake.log_text());
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("text ")) continue;
    const auto doc = cc::parse_json_body(std::string_view(line).substr(5));
    if (!doc || !doc->is_object()) continue;
    const auto& o = doc->get_object();
    const auto* agent = o.if_contains("agentId");
    const auto* msg = o.if_contains("msg");
    if (!msg || !msg->is_object()) continue;
    const auto* type = msg->get_object().if_contains("type");
    const auto* cancel = msg->get_object().if_contains("cancelQueued");
    std::string text = agent && agent->is_string() ? std::string(agent->get_string()) : std::string("-");
    text += " " + std::string(type && type->is_string() ? std::string_view(type->get_string()) : "?");
    if (cancel && cancel->is_bool() && cancel->get_bool()) text += " cancelQueued";
    out.push_back(std::move(text));
  }
  return out;
}

cc::UpdateNowOptions upd_options(std::shared_ptr<cc::KeeperOps> keeper = nullptr) {
  cc::UpdateNowOptions o;
  o.keeper = std::move(keeper);
  o.timings.poll = 50ms;
  o.timings.health_timeout = 300ms;
  o.timings.keeper_wait = 3s;
  o.timings.remote_limit = 2s;
  o.timings.remote_poll = 50ms;
  o.timings.continue_poll = 50ms;
  o.timings.continue_limit = 10s;
  o.retire_budget = 300ms;
  o.release_budget = 300ms;
  return o;
}

// An engine client linked to a fake engine on a port the kernel chose (or
// on a unix socket, for a remote host's engine), ready, with no frames read.
struct Linked {
  std::unique_ptr<FakeEngine> fake;
  cc::ClientPtr client;

  // With an uptime in /health the watcher can tell a replacement, and stops
  // an engine that stays through its keeper.
  Linked(std::shared_ptr<UpdApp> app, bool remote, std::vector<std::string> features = {},
         std::string health = R"({"ok":true,"buildId":"old-build","uptimeSeconds":500})",
         cc::ClientRole role = cc::ClientRole::Primary) {
    fake = FakeEngine::start(fmt::format("health 200 {}\n", health), {}, false,
                             remote ? std::vector<std::string>{"FAKE_ENGINE_SOCKET=e.sock"} : std::vector<std::string>{});
    if (!fake) {
      ADD_FAILURE() << "fake engine did not start";
      return;
    }
    const cc::Endpoint ep = remote ? cc::Endpoint::remote("h1", (fake->dir.path() / "e.sock").string())
                                   : cc::Endpoint::local(fake->port);
    client = cc::CorraldClient::create(ep, role, std::move(app));
    auto io = cc::CorraldIo::connect(ep, "tok");
    if (!io) {
      ADD_FAILURE() << io.error().describe();
      return;
    }
    client->set_link(*io);
    if (!remote) client->port.set(fake->port);
    client->status.set(cc::CorraldStatus{cc::CorraldStatus::Ready{"0.0.0-fake"}});
    client->features.set(std::move(features));
  }
  std::vector<std::string> received() const { return fake ? upd_received(*fake) : std::vector<std::string>{}; }
};

P upd_waiting(std::vector<CorraldUpdateBlocker> blockers) { return P{P::Waiting{std::move(blockers), {}, {}, true}}; }

// A local engine with two live children (a1 in a turn), a1 and a2 blocking
// the update (a2 with a shell, so it gets no continue plan).
struct LocalWorld {
  std::shared_ptr<UpdApp> app = std::make_shared<UpdApp>();
  Linked local;
  std::shared_ptr<UpdKeeper> keeper;
  testing_support::LogCapture log;

  explicit LocalWorld(std::vector<std::string> features = {},
                      std::string health = R"({"ok":true,"buildId":"old-build","uptimeSeconds":500})")
      : local(app, false, std::move(features), std::move(health)) {
    keeper = std::make_shared<UpdKeeper>(local.fake.get());
    app->set_primary(local.client);
    app->set_clients({local.client});
    app->put_workspace(fx_test::fx_workspace({{"a1", std::nullopt}, {"a2", std::nullopt}, {"r1", "h1"}}));
    local.client->ready_doc.set(*cc::parse_json_body(
        R"({"children":[{"agentId":"a1","turnOpen":true,"alive":true},{"agentId":"a2","turnOpen":false}]})"));
    local.client->update.set(upd_waiting({{"a1", BlockerWork::turn}, {"a2", BlockerWork::shell}}));
  }
  ~LocalWorld() { app->join_all(); }
  std::uint16_t port() const { return local.fake->port; }
};

TEST(UpdateNow, EachPlanSendsItsMessagesThenTheWatcherAndTheContinueThreadFinish) {
  struct Case {
    std::string name;
    std::vector<std::string> features;
    std::vector<std::string> sent;
    std::string plan;
    std::string outcome;  // of the watcher
  };
  const std::vector<Case> cases = {
      {"without retireNow", {}, {"- shutdownWhenIdle", "a1 interrupt cancelQueued", "a1 release", "a2 release"},
       "releaseAllThenKill", "killed"},
      {"with retireNow", {"retireNow"}, {"- retireNow"}, "retireNow", "killed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalWorld world(c.features);
    ASSERT_TRUE(world.local.client);
    const auto result = cc::update_now_blocking(world.app, upd_options(world.keeper));
    EXPECT_TRUE(result) << result.error();
    ASSERT_TRUE(testing_support::eventually([&] { return world.local.received().size() >= c.sent.size(); }, e2e::kWait));
    EXPECT_EQ(world.local.received(), c.sent);
    EXPECT_EQ(world.log.matching("corrald.update_now_release").size(), c.plan == "retireNow" ? 0u : 1u);
    if (c.plan != "retireNow") {
      EXPECT_EQ(world.log.matching("INFO corrald.update_now_release targets=2 interrupted=1").size(), 1u);
    }
    EXPECT_EQ(world.log.matching(fmt::format("INFO corrald.update_now_start plan={} port={} remaining=2 sent=true",
                                             c.plan, world.port()))
                  .size(),
              1u);
    EXPECT_EQ(world.app->thread_names(),
              (std::vector<std::string>{"vantory-corrald-update-now", "vantory-corrald-continue-after-update"}));
    // The old engine stays: after its budget the keeper stops it.
    ASSERT_TRUE(testing_support::eventually(
        [&] { return !world.log.matching("corrald.update_continue outcome=done").empty(); }, e2e::kWait));
    EXPECT_EQ(world.keeper->calls(), std::vector<std::string>{fmt::format("kill engine-{}", world.port())});
    EXPECT_EQ(world.log.matching(fmt::format("INFO corrald.update_now outcome={} port={} plan={}", c.outcome,
                                             world.port(), c.plan))
                  .size(),
              1u);
    EXPECT_FALSE(world.local.client->stop_progress.copy().stopping);
    EXPECT_FALSE(world.local.client->update_running.load());
    // a2's blocker was a shell: only a1 is continued.
    EXPECT_EQ(world.app->calls(), (std::vector<std::string>{"spawn a1", "send a1 continue"}));
    EXPECT_EQ(world.log.matching("corrald.update_continue outcome=done sent=1 of=1").size(), 1u);
  }
}

TEST(UpdateNow, RefusalsSendNothingAndStartNoThread) {
  {
    // No link to the local engine, no remote engine.
    auto app = std::make_shared<UpdApp>();
    auto local = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Primary, app);
    local->port.set(1);
    local->update.set(upd_waiting({{"a1", BlockerWork::turn}}));
    app->set_primary(local);
    app->set_clients({local});
    testing_support::LogCapture log;
    EXPECT_EQ(cc::update_now_blocking(app, upd_options()).error(), "notConnected");
    EXPECT_EQ(log.matching("WARN corrald.update_now outcome=refused reason=notConnected").size(), 1u);
    EXPECT_TRUE(app->thread_names().empty());
    EXPECT_FALSE(local->stop_progress.copy().stopping);
  }
  {
    // A foreign engine wins over the missing port.
    LocalWorld world;
    world.local.client->foreign_engine.store(true);
    world.local.client->port.set(std::nullopt);
    EXPECT_EQ(cc::update_now_blocking(world.app, upd_options()).error(), "foreignDaemon");
    EXPECT_EQ(world.log.matching("WARN corrald.update_now outcome=refused reason=foreignDaemon").size(), 1u);
    EXPECT_TRUE(world.app->thread_names().empty());
    EXPECT_TRUE(world.local.received().empty());
    EXPECT_FALSE(world.local.client->stop_progress.copy().stopping);
  }
}

TEST(UpdateNow, ARemoteEngineAloneWhenTheLocalOneIsCurrent) {
  auto app = std::make_shared<UpdApp>();
  Linked local(app, false);
  Linked remote(app, true);
  ASSERT_TRUE(local.client && remote.client);
  app->set_primary(local.client);
  app->set_clients({local.client, remote.client});
  app->put_workspace(fx_test::fx_workspace({{"a1", std::nullopt}, {"r1", "h1"}}));
  local.client->update.set(P{P::Current{}});
  remote.client->update.set(upd_waiting({{"r1", BlockerWork::turn}}));
  remote.client->ready_doc.set(*cc::parse_json_body(R"({"children":[{"agentId":"r1","turnOpen":true}]})"));
  remote.client->note_child_live("r0");
  testing_support::LogCapture log;
  EXPECT_TRUE(cc::update_now_blocking(app, upd_options()));
  const std::vector<std::string> want = {"- shutdownWhenIdle", "r0 interrupt cancelQueued", "r0 release",
                                         "r1 interrupt cancelQueued", "r1 release"};
  ASSERT_TRUE(testing_support::eventually([&] { return remote.received().size() >= want.size(); }, e2e::kWait));
  EXPECT_EQ(remote.received(), want);
  EXPECT_TRUE(local.received().empty());
  EXPECT_EQ(log.matching("INFO corrald.update_now_start endpoint=host:h1 plan=releaseAll remaining=1 sent=true").size(),
            1u);
  // The remote engine's client answers ready: retired, and no longer stopping.
  ASSERT_TRUE(testing_support::eventually(
      [&] { return !log.matching("INFO corrald.update_now outcome=retired endpoint=host:h1").empty(); }, e2e::kWait));
  app->join_all();
  EXPECT_FALSE(remote.client->stop_progress.copy().stopping);
  EXPECT_FALSE(remote.client->update_running.load());
  // The local update state had no blockers: nothing to continue.
  EXPECT_EQ(app->thread_names(), std::vector<std::string>{"vantory-corrald-update-now-remote"});
}

// An older engine that still holds children is the one asked to go; the
// stopping state is the local client's, and the watcher waits for the legacy
// client to be dropped.
TEST(UpdateNow, ALegacyEngineHoldingChildrenIsTheTarget) {
  auto app = std::make_shared<UpdApp>();
  auto local = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Primary, app);
  Linked legacy(app, false, {"retireNow"}, R"({"ok":true,"buildId":"old-build"})", cc::ClientRole::Legacy);
  ASSERT_TRUE(legacy.client);
  local->legacy.set({legacy.client});
  local->status.set(cc::CorraldStatus{cc::CorraldStatus::Ready{"0.0.0-fake"}});
  app->set_primary(local);
  app->set_clients({local});
  testing_support::LogCapture log;
  auto options = upd_options();
  options.timings.legacy_wait = 300ms;
  EXPECT_TRUE(cc::update_now_blocking(app, options));
  ASSERT_TRUE(testing_support::eventually([&] { return !legacy.received().empty(); }, e2e::kWait));
  EXPECT_EQ(legacy.received(), std::vector<std::string>{"- retireNow"});
  EXPECT_EQ(log.matching(fmt::format("INFO corrald.update_now_start plan=retireNow port={} remaining=0 sent=true",
                                     legacy.fake->port))
                .size(),
            1u);
  EXPECT_TRUE(local->stop_progress.copy().stopping);
  EXPECT_TRUE(local->update_running.load());
  EXPECT_FALSE(legacy.client->stop_progress.copy().stopping);
  // A second call finds the local client stopping.
  EXPECT_TRUE(cc::update_now_blocking(app, options));
  EXPECT_EQ(log.matching("outcome=duplicate").size(), 1u);
  legacy.fake->process->kill_and_reap();
  ASSERT_TRUE(testing_support::eventually(
      [&] { return !local->stop_progress.copy().stopping; }, e2e::kWait));
  app->join_all();
  EXPECT_EQ(log.matching(fmt::format("INFO corrald.update_now outcome=retired port={} plan=retireNow",
                                     legacy.fake->port))
                .size(),
            1u);
  EXPECT_FALSE(local->update_running.load());
  EXPECT_EQ(app->thread_names(), std::vector<std::string>{"vantory-corrald-update-now"});
}

TEST(UpdateNow, ContinuePromptsNameTheMuseWorkflowRuns) {
  auto app = std::make_shared<UpdApp>();
  auto local = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Primary, app);
  auto legacy = cc::CorraldClient::create(cc::Endpoint::local(2), cc::ClientRole::Legacy, app);
  auto host = cc::CorraldClient::create(cc::Endpoint::remote("h1", "/nonexistent.sock"), cc::ClientRole::Primary, app);
  local->legacy.set({legacy});
  app->set_primary(local);
  app->set_clients({local, host});
  workspace::Workspace ws = fx_test::fx_workspace(
      {{"m2", std::nullopt}, {"m1", std::nullopt}, {"m3", std::nullopt}, {"c1", std::nullopt}, {"mh", "h1"},
       {"s1", std::nullopt}, {"gone-host", "h9"}});
  for (workspace::Agent& a : ws.projects[0].agents) {
    if (a.id != "c1") a.kind = workspace::AgentKind::muse;
  }
  app->put_workspace(ws);
  const std::string long_id(201, 'x');
  local->workflows.with([&](auto& m) {
    m["m1"] = {"r2", "r1"};
    m["m2"] = {"r1", long_id};
    m["m3"] = {long_id, "bad id"};
    m["c1"] = {"c-run"};
  });
  legacy->workflows.with([](auto& m) { m["m1"] = {"r2"}; });
  host->workflows.with([](auto& m) { m["mh"] = {"w.1_a-b"}; });
  local->update.set(P{P::Manual{corrald_update::ManualReason::gave_up,
                                {{"m1", BlockerWork::workflow},
                                 {"m2", BlockerWork::workflow},
                                 {"s1", BlockerWork::shell},
                                 {"m1", BlockerWork::turn},
                                 {"m3", BlockerWork::workflow},
                                 {"c1", BlockerWork::turn},
                                 {"mh", BlockerWork::workflow},
                                 {"gone-host", BlockerWork::workflow}}}});
  testing_support::LogCapture log;
  const auto plans = cc::continue_plans(*app, local);
  const std::string dash(kDash);
  const std::string two = "continue " + dash +
                          " the daemon update stopped your workflow runs r1, r2. They are not running now. Resume "
                          "each with muse.workflow and resumeFromRunId \"r1\", then \"r2\" (same script, same args). "
                          "Do not launch fresh runs. If one had already finished, report its result instead.";
  const auto one = [&](std::string_view r) {
    return "continue " + dash + " the daemon update stopped your workflow run " + std::string(r) +
           ". It is not running now. Resume it with muse.workflow and resumeFromRunId \"" + std::string(r) +
           "\" (same script, same args). Do not launch a fresh run. If it had already finished, report its result "
           "instead.";
  };
  const std::vector<cc::ContinueEntry> want = {
      {"m1", two, 2},         {"m2", one("r1"), 1},     {"m3", "continue", 0},
      {"c1", "continue", 0},  {"mh", one("w.1_a-b"), 1}, {"gone-host", "continue", 0},
  };
  ASSERT_EQ(plans.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(plans[i].agent_id, want[i].agent_id);
    EXPECT_EQ(plans[i].prompt, want[i].prompt) << want[i].agent_id;
    EXPECT_EQ(plans[i].workflow_runs, want[i].workflow_runs) << want[i].agent_id;
  }
  EXPECT_EQ(log.matching("WARN corrald.update_continue_run_id_rejected agent=m2 dropped=1").size(), 1u);
  EXPECT_EQ(log.matching("WARN corrald.update_continue_run_id_rejected agent=m3 dropped=2").size(), 1u);
  EXPECT_EQ(log.matching("update_continue_run_id_rejected").size(), 2u);
  EXPECT_TRUE(cc::valid_run_id(std::string(200, 'a')));
  EXPECT_FALSE(cc::valid_run_id(""));
}

TEST(UpdateNow, AFailedWatcherStartClearsTheStoppingState) {
  LocalWorld world({"retireNow"});
  world.app->refuse_threads.store(true);
  EXPECT_TRUE(cc::update_now_blocking(world.app, upd_options(world.keeper)));
  EXPECT_EQ(world.log.matching(fmt::format("WARN corrald.update_now outcome=failed reason=threadSpawn port={}",
                                           world.port()))
                .size(),
            1u);
  EXPECT_EQ(world.log.matching("WARN corrald.update_continue outcome=failed reason=threadSpawn").size(), 1u);
  EXPECT_FALSE(world.local.client->stop_progress.copy().stopping);
  EXPECT_FALSE(world.local.client->update_running.load());
  EXPECT_TRUE(testing_support::eventually([&] { return world.local.received().size() == 1; }, e2e::kWait));
}

// Two calls at once: one set of sends and one duplicate line; a later call
// that finds the engines stopping sends nothing and starts nothing.
TEST(UpdateNow, ConcurrentCallsSendOnceAndTheOtherFindsTheStoppingState) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Without an uptime the local watcher waits until the engine is gone.
    LocalWorld world({}, R"({"ok":true,"buildId":"old-build"})");
    Linked remote(world.app, true);
    ASSERT_TRUE(remote.client);
    world.app->set_clients({world.local.client, remote.client});
    remote.client->update.set(upd_waiting({{"r1", BlockerWork::turn}}));
    // An update is pending here too: the local engine takes part.
    world.local.client->update_pending.store(true);
    // The watchers wait while the test looks; they end once the fakes go.
    auto options = upd_options(world.keeper);
    options.release_budget = 30s;
    options.timings.remote_limit = 30s;
    // The continue thread starts with the first call and must outlast the
    // checks below, however slow the machine: it ends once the swap lands.
    options.timings.continue_limit = 120s;
    remote.client->status.set(cc::CorraldStatus{cc::CorraldStatus::Connecting{}});

    std::barrier start(2);
    std::vector<std::expected<void, std::string>> results(2);
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        results[i] = cc::update_now_blocking(world.app, options);
      });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_TRUE(results[0] && results[1]);
    const std::vector<std::string> local_sends = {"- shutdownWhenIdle", "a1 interrupt cancelQueued", "a1 release",
                                                  "a2 release"};
    ASSERT_TRUE(testing_support::eventually(
        [&] { return world.local.received().size() >= 4 && remote.received().size() >= 1; }, e2e::kWait));
    EXPECT_EQ(world.local.received(), local_sends);
    EXPECT_EQ(remote.received(), std::vector<std::string>{"- shutdownWhenIdle"});
    EXPECT_EQ(world.log.matching(fmt::format("INFO corrald.update_now outcome=duplicate {} already stopping", kDash))
                  .size(),
              1u);
    // The remote engine is no target once its state shows it stopping; a
    // call that read it before finds the stopping state.
    EXPECT_LE(world.log.matching("outcome=duplicate endpoint=host:h1").size(), 1u);
    EXPECT_EQ(world.log.matching("corrald.update_now_start").size(), 2u);
    auto names = world.app->thread_names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"vantory-corrald-continue-after-update", "vantory-corrald-update-now",
                                               "vantory-corrald-update-now-remote"}));

    // Both engines are stopping still: later calls send nothing, start nothing.
    EXPECT_TRUE(world.local.client->stop_progress.copy().stopping);
    const std::size_t duplicates = world.log.matching("outcome=duplicate").size();
    EXPECT_TRUE(cc::update_now_blocking(world.app, options));
    EXPECT_EQ(world.log.matching("outcome=duplicate").size(), duplicates + 1);
    remote.client->update.set(upd_waiting({{"r1", BlockerWork::turn}}));  // as a call that read it early saw it
    EXPECT_TRUE(cc::update_now_blocking(world.app, options));
    EXPECT_EQ(world.log.matching(fmt::format("INFO corrald.update_now outcome=duplicate endpoint=host:h1 {} already "
                                             "stopping",
                                             kDash))
                  .size(),
              world.log.matching("outcome=duplicate endpoint=host:h1").size());
    EXPECT_EQ(world.log.matching("outcome=duplicate").size(), duplicates + 3);
    EXPECT_EQ(world.app->thread_names().size(), 3u);
    EXPECT_EQ(world.local.received().size(), 4u);
    EXPECT_EQ(remote.received().size(), 1u);

    // Let the watchers go: the remote one sees its engine ready, the local
    // one sees its engine gone.
    remote.client->status.set(cc::CorraldStatus{cc::CorraldStatus::Ready{"0.0.0-fake"}});
    world.local.fake->process->kill_and_reap();
    // As the new engine's welcome leaves it: no update pending, the state
    // worked out again (the watcher's own refresh may have come first).
    world.local.client->update_pending.store(false);
    world.local.client->refresh_update();
    ASSERT_TRUE(testing_support::eventually(
        [&] { return !world.log.matching("corrald.update_continue outcome=done").empty(); }, e2e::kWait))
        << fmt::format("{}", fmt::join(world.log.lines(), "\n")) << "\nupdate state: "
        << cc::update_kind(world.local.client->update_now());
    world.app->join_all();
    EXPECT_FALSE(world.local.client->stop_progress.copy().stopping);
    EXPECT_FALSE(remote.client->stop_progress.copy().stopping);
  }
}

// Many callers at once, round after round: each round stops the engine once.
TEST(UpdateNow, ManyRacingCallsStopTheEngineOnceARound) {
  LocalWorld world({"retireNow"});
  world.app->hold_threads.store(true);
  constexpr int kRounds = 30;
  constexpr int kCallers = 8;
  for (int round = 0; round < kRounds; ++round) {
    world.local.client->stop_progress.set(cc::StopProgress{});
    std::barrier start(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        start.arrive_and_wait();
        (void)cc::update_now_blocking(world.app, upd_options(world.keeper));
      });
    }
    for (std::thread& t : callers) t.join();
    ASSERT_EQ(world.log.matching("corrald.update_now_start").size(), static_cast<std::size_t>(round + 1));
    ASSERT_EQ(world.log.matching("outcome=duplicate").size(), static_cast<std::size_t>((round + 1) * (kCallers - 1)));
  }
  EXPECT_TRUE(testing_support::eventually([&] { return world.local.received().size() == kRounds; }, e2e::kWait));
  const auto names = world.app->thread_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "vantory-corrald-update-now"), kRounds);
  // Only the first round had blockers to continue (later ones find the state stopping).
  EXPECT_EQ(std::count(names.begin(), names.end(), "vantory-corrald-continue-after-update"), 1);
}

}  // namespace

}  // namespace update_now_test
