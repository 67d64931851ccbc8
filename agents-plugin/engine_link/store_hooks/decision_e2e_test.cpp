// The backend decision's threads with the real corrald: the dev build's
// selection, the start-up thread, the re-decision after another process
// stamped agents.json, the bring-home outcomes, and the repair of a failed
// base replay after a commit.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "agents-plugin/engine_link/store_hooks/store_link_test_support.hpp"
#include "agents-plugin/workspace_store/app_store/cutover.hpp"
#include "agents-plugin/workspace_store/app_store/dev_decision.hpp"
#include "agents-plugin/workspace_store/app_store/engine_backend_store.hpp"
#include "agents-plugin/workspace_store/app_store/rehome.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/cutover/stamps.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/harness.hpp"

namespace decision_e2e_test {

namespace {

using namespace store::engine_backend;
namespace co = store::cutover;
using RdClock = std::chrono::steady_clock;

LinkEndpoint rd_endpoint(const e2e::Engine& engine) {
  const auto& ep = engine.endpoint();
  if (ep.is_unix()) return {store::engine_backend::EngineAddress::remote("h1", ep.socket.string()), engine.token()};
  return {store::engine_backend::EngineAddress::local(ep.port), engine.token()};
}

// An engine with its store in `engine_dir`.
std::unique_ptr<e2e::Engine> rd_start(const std::filesystem::path& engine_dir) {
  e2e::EngineConfig cfg;
  cfg.args.insert(cfg.args.end(), {"--engine-dir", (engine_dir / "channels").string()});
  auto engine = e2e::Engine::start(std::move(cfg));
  EXPECT_TRUE(engine) << (engine ? "" : engine.error());
  return engine ? std::move(*engine) : nullptr;
}

constexpr std::string_view kRdPlain =
    R"({"schemaVersion":1,"projects":[)"
    R"({"id":"p1","name":"one","path":"/nonexistent/one","createdAt":1,"agents":[{"id":"a1","kind":"claude","label":"x","createdAt":1}]},)"
    R"({"id":"p2","name":"two","path":"/nonexistent/two","createdAt":2,"agents":[{"id":"a2","kind":"claude","label":"y","createdAt":2}]}]})";

struct RdStatus final : co::EngineStatus {
  std::atomic<bool> ready{false};
  std::vector<std::string> list{"history", "engineStore"};
  std::function<bool()> ready_when;  // when set, decides readiness instead of `ready`
  bool is_ready() const override { return ready_when ? ready_when() : ready.load(); }
  std::optional<std::vector<std::string>> features() const override { return list; }
};

struct RdApp {
  store_testing::Home home;  // outcomes reload through the file backend
  testing_support::TempDir dir;
  store::AppState state;
  std::shared_ptr<store_testing::RecordingEmitter> emitter = std::make_shared<store_testing::RecordingEmitter>();
  std::shared_ptr<store::SystemApp> app = store::SystemApp::make(kit::AppHandle{}, &state, emitter);
  std::shared_ptr<RdStatus> status = std::make_shared<RdStatus>();
  std::optional<LinkEndpoint> ep;  // set before any thread reads it
  co::CutoverState cut;            // last: its follow loops read the fields above

  // Where the file backend reads agents.json (it reloads after an outcome).
  std::filesystem::path workspace() const { return home.primary(); }
  co::CutoverEnv env() {
    co::CutoverEnv e;
    e.app = app.get();
    e.state = &cut;
    e.engine = status;
    e.endpoint = [this] { return ep; };
    e.workspace = workspace();
    e.ready_wait = std::chrono::milliseconds(300);
    e.link = store_link_test::limits();
    return e;
  }
  void write(std::string_view bytes) const { store_testing::put(workspace(), bytes); }
  bool wait_idle() const {
    return testing_support::eventually([&] { return !cut.redecide_in_flight.load(); }, e2e::kWait);
  }
};

TEST(StoreDevSelectE2e, ReasonsWithoutAnImport) {
  struct Case {
    const char* name;
    bool ready, dev, held;
    std::vector<std::string> features;
    bool path_known;
    std::string_view line;
  };
  const Case cases[] = {
      {"dev build, engine without a store", true, true, false, {"history"}, true, "kind=file reason=engineWithoutStore"},
      {"dev build, engine not ready in time", false, true, false, {"engineStore"}, true,
       "kind=file reason=engineWithoutStore"},
      {"not a dev build", true, false, false, {"engineStore"}, true, "kind=file reason=cutoverNotEnabled"},
      {"held", true, true, true, {"engineStore"}, true, "kind=file reason=held"},
      {"no path", true, true, false, {"engineStore"}, false, "kind=file reason=workspacePathUnknown"},
  };
  for (const auto& c : cases) {
    testing_support::LogCapture log;
    RdApp a;
    a.status->ready = c.ready;
    a.status->list = c.features;
    a.write(kRdPlain);
    a.state.store.open_gate();
    auto env = a.env();
    if (!c.path_known) env.workspace.clear();
    auto thread = store::spawn_dev_decision(env, c.dev, c.held);
    ASSERT_TRUE(thread) << c.name;
    thread->join();
    EXPECT_FALSE(a.state.store.pending()) << c.name;
    EXPECT_FALSE(a.state.store.engine()) << c.name;
    EXPECT_EQ(log.matching("store.backend " + std::string(c.line)).size(), 1u) << c.name;
    EXPECT_EQ(log.matching("store.backend").size(), 1u) << c.name;
    EXPECT_TRUE(log.matching("store.migrate").empty()) << c.name;
  }
}

// The dev build imports agents.json into a fresh engine store once; the file
// keeps its bytes and the next start finds the store without importing again.
TEST(StoreDevSelectE2e, ImportsOnceThenUsesTheDevStore) {
  testing_support::TempDir engine_dir;
  auto engine = rd_start(engine_dir.path());
  ASSERT_TRUE(engine);
  {
    testing_support::LogCapture log;
    RdApp a;
    a.ep = rd_endpoint(*engine);
    a.status->ready = true;
    a.write(kRdPlain);
    a.state.store.open_gate();
    auto thread = store::spawn_dev_decision(a.env(), true, false);
    ASSERT_TRUE(thread);
    thread->join();
    EXPECT_EQ(log.matching("store.migrate mode=import outcome=ok reason=- projects=2 threads=2 took_ms=").size(), 1u);
    EXPECT_EQ(log.matching("store.backend kind=engine reason=devStore").size(), 1u);
    EXPECT_TRUE(a.state.store.selected_engine());
    EXPECT_EQ(a.state.workspace.lock()->projects.size(), 2u);
    EXPECT_EQ(store_testing::slurp(a.workspace()), std::string(kRdPlain));
  }
  {
    testing_support::LogCapture log;
    RdApp b;
    b.ep = rd_endpoint(*engine);
    b.status->ready = true;
    b.write(kRdPlain);
    b.state.store.open_gate();
    store::dev_decision(b.env(), true, false);
    EXPECT_TRUE(log.matching("store.migrate").empty());
    EXPECT_EQ(log.matching("store.backend kind=engine reason=devStore").size(), 1u);
    EXPECT_EQ(b.state.workspace.lock()->projects.size(), 2u);
  }
}

// A file the engine cannot import stays the file; an engine backend chosen
// after a writer forced the file is discarded.
TEST(StoreDevSelectE2e, RefusedImportAndLateEngine) {
  testing_support::TempDir engine_dir;
  auto engine = rd_start(engine_dir.path());
  ASSERT_TRUE(engine);
  {
    testing_support::LogCapture log;
    RdApp a;
    a.ep = rd_endpoint(*engine);
    a.status->ready = true;
    a.write("not json");
    a.state.store.open_gate();
    store::dev_decision(a.env(), true, false);
    EXPECT_EQ(log.matching("store.migrate mode=import outcome=refused").size(), 1u);
    EXPECT_EQ(log.matching("store.backend kind=file reason=importRefused").size(), 1u);
    EXPECT_FALSE(a.state.store.engine());
  }
  {
    testing_support::LogCapture log;
    RdApp a;
    a.ep = rd_endpoint(*engine);
    a.status->ready = true;
    a.write(kRdPlain);
    a.state.store.open_gate();
    ASSERT_TRUE(store::wait_settled(a.state.store, std::chrono::milliseconds(1), true));
    store::dev_decision(a.env(), true, false);
    EXPECT_EQ(log.matching("store.backend_discarded kind=engine reason=decidedFile").size(), 1u);
    EXPECT_FALSE(a.state.store.engine());
  }
}

// The start-up thread finds no engine in time; the engine is ready by the
// time the outcome is applied: the thread re-decides and cuts over.
TEST(StoreCutoverThreadE2e, EngineReadyAfterTheWaitRedecides) {
  testing_support::LogCapture log;
  testing_support::TempDir engine_dir;
  auto engine = rd_start(engine_dir.path());
  ASSERT_TRUE(engine);
  RdApp a;
  a.ep = rd_endpoint(*engine);
  a.write(kRdPlain);
  // Not ready until the first outcome is applied.
  a.status->ready_when = [&a] {
    std::lock_guard lock(a.cut.outcome_mutex);
    return a.cut.last_outcome.has_value();
  };
  a.state.store.open_gate();
  auto env = a.env();
  auto thread = co::spawn_decision(env, co::local_facts(env.workspace, std::nullopt));
  ASSERT_TRUE(thread);
  thread->join();
  ASSERT_TRUE(a.wait_idle());
  EXPECT_EQ(log.matching("store.cutover decision=stayFile reason=engineUnreachable").size(), 1u);
  EXPECT_EQ(log.matching("store.backend kind=file reason=engineUnreachable").size(), 1u);
  EXPECT_EQ(log.matching("store.cutover redecide trigger=engineReady").size(), 1u);
  EXPECT_EQ(log.matching("store.migrate mode=cutover outcome=ok").size(), 1u);
  EXPECT_EQ(log.matching("store.backend kind=engine reason=cutover").size(), 1u);
  EXPECT_TRUE(a.state.store.selected_engine());
}

TEST(StoreCutoverThreadE2e, UnknownPathStaysOnTheFile) {
  testing_support::LogCapture log;
  RdApp a;
  a.status->ready = true;
  a.state.store.open_gate();
  auto env = a.env();
  env.workspace.clear();
  auto thread = co::spawn_decision(env, co::local_facts(env.workspace, std::nullopt));
  ASSERT_TRUE(thread);
  thread->join();
  EXPECT_EQ(log.matching("store.backend kind=file reason=workspacePathUnknown").size(), 1u);
  EXPECT_TRUE(log.matching("store.cutover decision=").empty());
  EXPECT_FALSE(a.state.store.pending());
}

// Another process cuts agents.json over while this one stays on the file: the
// watcher's trigger re-decides once on store-stamp and attaches the engine
// ("migratedElsewhere"); with the engine in effect no stamp check runs.
TEST(StoreStampE2e, StampedElsewhereSwitchesOnce) {
  testing_support::LogCapture log;
  testing_support::TempDir engine_dir;
  auto engine = rd_start(engine_dir.path());
  ASSERT_TRUE(engine);
  RdApp a;
  a.ep = rd_endpoint(*engine);
  a.status->ready = true;
  a.write(kRdPlain);
  auto env = a.env();
  a.state.store.open_gate();
  // This process decided on the plain file.
  {
    std::lock_guard lock(a.cut.fingerprint_mutex);
    a.cut.fingerprint = co::fingerprint(kRdPlain);
  }
  co::apply_outcome(env, {co::DecisionOutcome::Kind::file, "engineUnreachable"}, false);
  EXPECT_FALSE(co::redecide_on_stamp(env)) << "no stamp: nothing to do";

  ASSERT_EQ(store_link_test::host_link(*a.ep)->migrate(a.workspace().string(), "cutover").kind, MigrateOutcome::Kind::migrated);
  ASSERT_TRUE(co::redecide_on_stamp(env));
  EXPECT_FALSE(co::redecide_on_stamp(env)) << "one in flight";
  ASSERT_TRUE(a.wait_idle());
  EXPECT_EQ(log.matching("store.cutover decision=useStore").size(), 1u);
  EXPECT_EQ(log.matching("store.backend kind=engine reason=migratedElsewhere").size(), 1u);
  EXPECT_TRUE(a.state.store.selected_engine());
  EXPECT_EQ(a.state.workspace.lock()->projects.size(), 2u);
  a.write(*store::cutover::stamp(kRdPlain, "99999999-0000-4000-8000-000000000009", 3, ""));
  EXPECT_FALSE(co::redecide_on_stamp(env)) << "the engine backend is in effect";
  EXPECT_EQ(log.matching("store.cutover decision=").size(), 1u);
}

// A stamp-triggered run that stays on the file (a store hold) writes no
// store.backend line, and the same stamped bytes start no second run; one
// that goes read-only writes the line.
TEST(StoreStampE2e, StayFileIsQuietReadOnlyIsNot) {
  testing_support::LogCapture log;
  RdApp a;
  a.status->ready = true;
  testing_support::TempDir engine_dir;
  auto env = a.env();
  env.engine_dir = engine_dir.path();
  store_testing::put(engine_dir.path() / "store-hold.json", "{}");
  a.write(*store::cutover::stamp(kRdPlain, "99999999-0000-4000-8000-000000000009", 3, ""));
  a.state.store.open_gate();
  EXPECT_FALSE(co::redecide_on_stamp(env)) << "the start-up decision is under way";
  co::apply_outcome(env, {co::DecisionOutcome::Kind::file, "engineUnreachable"}, false);
  ASSERT_EQ(log.matching("store.backend").size(), 1u);
  ASSERT_TRUE(co::redecide_on_stamp(env));
  ASSERT_TRUE(a.wait_idle());
  EXPECT_EQ(log.matching("store.cutover decision=stayFile reason=held").size(), 1u);
  EXPECT_EQ(log.matching("store.backend").size(), 1u);
  EXPECT_FALSE(co::redecide_on_stamp(env)) << "the same stamped bytes";

  // Without the hold and without an engine the stamp makes it read-only.
  std::filesystem::remove(engine_dir.path() / "store-hold.json");
  a.status->ready = false;
  a.write(*store::cutover::stamp(kRdPlain, "99999999-0000-4000-8000-000000000009", 4, ""));
  ASSERT_TRUE(co::redecide_on_stamp(env));
  ASSERT_TRUE(a.wait_idle());
  EXPECT_EQ(log.matching("store.backend kind=file reason=engineUnreachable").size(), 2u);
  EXPECT_EQ(a.state.store.read_only_reason(), "engineUnreachable");
  // Each outcome over the stamped file said why it is read-only: every save
  // there is refused, kept on the file or not.
  const std::vector<std::string> said = {
      "agents:workspace-compat {\"state\":\"readOnly\",\"reason\":\"engineUnreachable\"}",
      "agents:workspace-compat {\"state\":\"readOnly\",\"reason\":\"held\"}",
      "agents:workspace-compat {\"state\":\"readOnly\",\"reason\":\"engineUnreachable\"}",
  };
  std::vector<std::string> compat;
  for (const auto& e : a.emitter->events())
    if (e.starts_with("agents:workspace-compat")) compat.push_back(e);
  EXPECT_EQ(compat, said);
}

// A file outcome over an agents.json of version 2 (whose every save the file
// backend refuses) makes the workspace read-only and says why; a file that
// can be written stays writable, and one written plain again ends it.
TEST(StoreReadOnlyE2e, AFileKeptWhoseSavesAreRefusedSaysSo) {
  testing_support::TempDir engine_dir;
  auto engine = rd_start(engine_dir.path());
  ASSERT_TRUE(engine);
  const std::string stamped = *store::cutover::stamp(kRdPlain, "99999999-0000-4000-8000-000000000009", 3,
                                                      "premigration-3.json");
  std::string version2(kRdPlain);
  version2.replace(version2.find("\"schemaVersion\":1"), std::string_view("\"schemaVersion\":1").size(), "\"schemaVersion\":2");
  struct Case {
    const char* name;
    std::string bytes;
    bool hold, engine;
    std::optional<std::string> reason;
    bool dev = false;  // the dev build's selection, which imports instead
  };
  const Case cases[] = {
      // The rollback wrote its hold and stopped before it replaced agents.json.
      {"a rollback stopped after its hold", stamped, true, false, "held"},
      // The cut-over refuses it at step c: "already migrated".
      {"version 2 without a stamp", version2, false, true, "unstampedVersion2"},
      {"a plain file kept by the hold", std::string(kRdPlain), true, false, std::nullopt},
      {"a dev build's refused import of version 2", version2, false, true, "unstampedVersion2", true},
  };
  for (const auto& c : cases) {
    testing_support::LogCapture log;
    RdApp a;
    testing_support::TempDir own_engine_dir;
    if (c.engine) {
      a.ep = rd_endpoint(*engine);
      a.status->ready = true;
    }
    if (c.hold) {
      ASSERT_TRUE(store::cutover::write_hold(own_engine_dir.path(), 5)) << c.name;
    }
    a.write(c.bytes);
    a.state.store.open_gate();
    auto env = a.env();
    env.engine_dir = own_engine_dir.path();
    auto thread = c.dev ? store::spawn_dev_decision(env, true, c.hold)
                        : co::spawn_decision(env, co::local_facts(env.workspace, env.engine_dir));
    ASSERT_TRUE(thread) << c.name;
    thread->join();
    ASSERT_TRUE(a.wait_idle()) << c.name;
    EXPECT_EQ(a.state.store.read_only_reason(), c.reason) << c.name << ::testing::PrintToString(log.matching("store."));
    if (c.dev) {
      EXPECT_EQ(log.matching("store.backend kind=file reason=importRefused").size(), 1u) << c.name;
    } else if (c.engine) {
      EXPECT_EQ(log.matching("store.migrate mode=cutover outcome=failed step=c reason=alreadyMigrated").size(), 1u)
          << c.name;
    }
    const std::string said = c.reason ? "{\"state\":\"readOnly\",\"reason\":\"" + *c.reason + "\"}" : "";
    EXPECT_EQ(a.emitter->count("agents:workspace-compat " + said), c.reason ? 1u : 0u)
        << c.name << ::testing::PrintToString(a.emitter->events());
    {
      auto guard = store::lock_for_write(a.state, *a.app);
      ASSERT_TRUE(guard) << c.name;
      ASSERT_FALSE(guard->workspace().projects.empty()) << c.name;
      guard->workspace().projects[0].name = "renamed";
      auto saved = store::save(*guard);
      EXPECT_EQ(saved ? std::string("saved") : saved.error().text(), c.reason ? "workspaceReadOnly" : "saved") << c.name;
    }
    if (!c.reason) continue;
    EXPECT_EQ(store_testing::slurp(a.workspace()), c.bytes) << c.name;
    // Written plain again (the rollback finished, the file mended): the next
    // file outcome ends read-only.
    a.write(kRdPlain);
    co::apply_outcome(env, {co::DecisionOutcome::Kind::file, "held"}, false);
    EXPECT_EQ(a.state.store.read_only_reason(), std::nullopt) << c.name;
    EXPECT_EQ(a.emitter->count("agents:workspace-compat {\"state\":\"ok\"}"), 1u)
        << c.name << ::testing::PrintToString(a.emitter->events());
  }
}

// The distribution is gone: the stamped file comes home from the newest
// usable catalog copy without waiting for an engine; read-only ends.
TEST(StoreRevertE2e, BringsHomeWithoutWaitingForTheEngine) {
  const std::string catalog =
      R"({"schemaVersion":1,"projects":[{"id":"p","name":"home","path":"/nonexistent/home","createdAt":1,"agents":[]}]})";
  {
    testing_support::LogCapture log;
    RdApp a;
    auto env = a.env();
    env.ready_wait = co::CutoverEnv{}.ready_wait;
    a.write(*store::cutover::stamp(kRdPlain, "99999999-0000-4000-8000-000000000009", 3, ""));
    store_testing::put(store::rehome::backups_dir(env.workspace) / "catalog-7.json", catalog);
    a.state.store.open_gate();
    a.state.store.set_read_only_reason("engineUnreachable");
    auto facts = co::local_facts(env.workspace, std::nullopt);
    facts.distro_absent = true;
    const auto t0 = RdClock::now();
    const auto outcome = co::run(env, facts);
    EXPECT_LT(RdClock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(outcome.kind, co::DecisionOutcome::Kind::file);
    EXPECT_EQ(outcome.reason, "distroAbsent");
    EXPECT_EQ(log.matching("store.cutover decision=revert reason=distroAbsent").size(), 1u);
    EXPECT_EQ(log.matching("INFO store.revert outcome=ok source=catalog backup=catalog-7.json projects=1 threads=0 "
                           "kept=agents.json.stamped-")
                  .size(),
              1u);
    co::apply_outcome(env, outcome, false);
    EXPECT_EQ(a.state.store.read_only_reason(), std::nullopt);
    EXPECT_FALSE(a.state.store.pending());
    ASSERT_EQ(a.state.workspace.lock()->projects.size(), 1u);
    EXPECT_EQ(a.state.workspace.lock()->projects[0].name, "home");
    EXPECT_EQ(a.emitter->count("agents:workspace-compat {\"state\":\"ok\""), 1u) << ::testing::PrintToString(a.emitter->events());
  }
  {
    // Nothing usable to bring home: read-only "revertFailed".
    testing_support::LogCapture log;
    RdApp a;
    a.write(*store::cutover::stamp(R"({"schemaVersion":1,"projects":"none"})", "e", 3, ""));
    auto facts = co::local_facts(a.workspace(), std::nullopt);
    facts.distro_absent = true;
    const auto outcome = co::run(a.env(), facts);
    EXPECT_EQ(outcome.kind, co::DecisionOutcome::Kind::read_only);
    EXPECT_EQ(outcome.reason, "revertFailed");
    EXPECT_EQ(log.matching("ERROR store.revert outcome=failed err=").size(), 1u);
  }
}

// The stamp's engine was replaced by a fresh one: the file comes home from its
// own stamp and is cut over into the new engine.
TEST(StoreRehomeE2e, BringsHomeThenCutsOverAnew) {
  testing_support::LogCapture log;
  testing_support::TempDir engine_dir;
  auto engine = rd_start(engine_dir.path());
  ASSERT_TRUE(engine);
  RdApp a;
  a.ep = rd_endpoint(*engine);
  a.status->ready = true;
  a.write(*store::cutover::stamp(kRdPlain, "99999999-0000-4000-8000-000000000009", 3, ""));
  a.state.store.open_gate();
  auto env = a.env();
  auto facts = co::local_facts(env.workspace, std::nullopt);
  facts.engine_replaced_at = 4;
  const auto outcome = co::run(env, facts);
  EXPECT_EQ(log.matching("store.cutover decision=rehome reason=engineReplaced").size(), 1u);
  EXPECT_EQ(log.matching("INFO store.rehome outcome=ok source=stamp backup=- projects=2 threads=2").size(), 1u);
  EXPECT_EQ(log.matching("store.migrate mode=cutover outcome=ok step=f").size(), 1u);
  EXPECT_EQ(outcome.kind, co::DecisionOutcome::Kind::engine);
  EXPECT_EQ(outcome.reason, "cutover");
  const auto snap = store_link_test::host_link(*a.ep)->snapshot();
  ASSERT_TRUE(snap);
  const auto stamp = store::cutover::read_stamp(*store_testing::slurp(env.workspace));
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->engine_id, snap->engine_id);
  EXPECT_EQ(snap->threads.size(), 2u);
}

// A commit whose replay onto the base fails: the base is repaired from the
// engine's snapshot at the committed revision, or, when another writer came
// in between, marked unknown so the session refuses further commits.
TEST(StoreReplayE2e, FailedReplayIsRepairedBySnapshot) {
  testing_support::LogCapture log;
  testing_support::TempDir engine_dir, dir;
  auto engine = rd_start(engine_dir.path());
  ASSERT_TRUE(engine);
  const auto ep = rd_endpoint(*engine);
  store_testing::put(dir.path() / "agents.json", kRdPlain);
  ASSERT_EQ(store_link_test::host_link(ep)->migrate((dir.path() / "agents.json").string(), "import").kind,
            MigrateOutcome::Kind::migrated);
  EngineStoreBackend backend(store_link_test::host_link(ep));
  auto other = store_link_test::host_link(ep);
  bool interleave = false;
  backend.set_replay_step([&](store::StoreDoc&, const WireOps&) -> std::optional<std::pair<std::string, std::size_t>> {
    if (interleave)
      (void)other->apply(std::nullopt, {json::Object{{"op", "catalogSet"}, {"kind", "settings"}, {"id", ""},
                                                     {"field", "model"}, {"value", "opus"}}});
    return std::pair<std::string, std::size_t>("injected", 0);
  });

  workspace::Workspace memory;
  WriteSession session;
  ASSERT_TRUE(backend.read_step(memory));
  memory.projects[0].name = "first";
  ASSERT_TRUE(backend.commit(session, memory));
  EXPECT_EQ(log.matching("store.base_replay outcome=failed index=0 reason=injected").size(), 1u);
  EXPECT_FALSE(session.stale);
  EXPECT_FALSE(session.base_unknown);
  auto base = backend.base_of(session);
  auto now = store_link_test::host_link(ep)->snapshot();
  ASSERT_TRUE(base && now);
  EXPECT_EQ(base->revision, now->revision);
  // The repaired base carries the change: the next commit sends only the new one.
  memory.projects[1].name = "second";
  ASSERT_TRUE(backend.commit(session, memory));
  // (The first write after an import sends more: the file's order and extras.)
  EXPECT_EQ(log.matching("store.apply ops=1 outcome=ok").size(), 1u) << ::testing::PrintToString(log.matching("store."));
  EXPECT_TRUE(log.matching("conflictRetried").empty());

  interleave = true;
  memory.projects[0].name = "third";
  ASSERT_TRUE(backend.commit(session, memory));
  EXPECT_TRUE(session.stale);
  EXPECT_TRUE(session.base_unknown);
  memory.projects[1].name = "fourth";
  auto refused = backend.commit(session, memory);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "storeUnavailable");
  EXPECT_EQ(log.matching("store.apply ops=- outcome=failed reason=baseUnknown").size(), 1u);
}

}  // namespace

}  // namespace decision_e2e_test
