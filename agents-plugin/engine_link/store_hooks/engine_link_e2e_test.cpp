// The store's link, its follow loop and the engine backend's commit against
// the real corrald of the build tree, over a loopback port and a unix socket.
#include "agents-plugin/workspace_store/app_store/engine_link.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <signal.h>
#include <string_view>
#include <thread>

#include "agents-plugin/engine_link/store_hooks/store_link_test_support.hpp"
#include "agents-plugin/workspace_store/app_store/cutover.hpp"
#include "agents-plugin/workspace_store/app_store/engine_backend_persist.hpp"
#include "agents-plugin/workspace_store/app_store/engine_backend_store.hpp"
#include "agents-plugin/workspace_store/app_store/engine_view.hpp"
#include "agents-plugin/workspace_store/app_store/handoff.hpp"
#include "agents-plugin/workspace_store/app_store/rehome.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/cutover/stamps.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/harness.hpp"

namespace engine_link_e2e_test {

namespace {

using namespace store::engine_backend;
using SteadyE2e = std::chrono::steady_clock;

// Maps a running engine to the address kind a link dials: a socket engine becomes remote host "h1"
// with its socket path, a port engine a local address. The listen mode in the EngineConfig
// therefore decides which kind a test covers, and tests that depend on the host name "h1" need a
// socket engine.
LinkEndpoint le_endpoint(const e2e::Engine& engine) {
  const auto& ep = engine.endpoint();
  if (ep.is_unix()) return {store::engine_backend::EngineAddress::remote("h1", ep.socket.string()), engine.token()};
  return {store::engine_backend::EngineAddress::local(ep.port), engine.token()};
}

// An engine with its store in `engine_dir` (without one it offers no store).
std::unique_ptr<e2e::Engine> le_start(const std::filesystem::path& engine_dir, e2e::EngineConfig cfg = {}) {
  // A directory named as the stable family's, so that the engine knows its identity.
  cfg.args.insert(cfg.args.end(), {"--engine-dir", (engine_dir / "channels").string()});
  // A failed start is recorded with EXPECT and answered with null, because gtest's ASSERT macros
  // cannot be used in a function that returns a value. Callers have to assert the pointer before
  // they use it.
  auto engine = e2e::Engine::start(std::move(cfg));
  EXPECT_TRUE(engine) << (engine ? "" : engine.error());
  return engine ? std::move(*engine) : nullptr;
}

// A version-1 workspace file of two projects with an agent each.
std::filesystem::path le_workspace(const std::filesystem::path& dir) {
  const auto path = dir / "agents.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the path is handed to an engine. Opening it truncates, so a repeated call puts the same
  // plain file back.
  std::ofstream(path) << R"({"schemaVersion":1,"projects":[)"
                      << R"({"id":"p1","name":"one","path":"/nonexistent/one","createdAt":1,"agents":[{"id":"a1","kind":"claude","label":"x","createdAt":1}]},)"
                      << R"({"id":"p2","name":"two","path":"/nonexistent/two","createdAt":2,"agents":[{"id":"a2","kind":"claude","label":"y","createdAt":2}]}]})";
  return path;
}

TEST(StoreLinkE2e, RequestsOnPortAndSocket) {
  testing_support::TempDir dir;
  // Each transport gets an engine directory of its own, so the second round again meets a store
  // that nothing was imported into. Only the directory of the workspace file is shared, and that
  // file is rewritten before each import.
  for (const auto listen : {e2e::EngineConfig::Listen::port, e2e::EngineConfig::Listen::socket}) {
    e2e::EngineConfig cfg;
    cfg.listen = listen;
    testing_support::TempDir engine_dir;
    auto engine = le_start(engine_dir.path(), cfg);
    ASSERT_TRUE(engine);
    auto link = store_link_test::host_link(le_endpoint(*engine));
    auto snap = link->snapshot();
    ASSERT_TRUE(snap) << snap.error();
    EXPECT_FALSE(snap->engine_id.empty());

    auto migrated = link->migrate(le_workspace(dir.path()).string(), "import");
    ASSERT_EQ(migrated.kind, MigrateOutcome::Kind::migrated) << migrated.message;
    // The plain file is written anew just before this call, so the answer cannot come from a mark
    // in the file; the engine's store has to know that it was filled.
    EXPECT_EQ(link->migrate(le_workspace(dir.path()).string(), "import").kind,
              MigrateOutcome::Kind::already_migrated);

    // The first snapshot is older than the import, so its revision is no base for an apply. The
    // two threads are the agents a1 and a2, one from each project.
    snap = link->snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->threads.size(), 2u);
    const std::vector<json::Value> ops{
        json::Object{{"op", "catalogSet"}, {"kind", "projects"}, {"id", "p1"}, {"field", "name"}, {"value", "renamed"}}};
    // The apply names the revision it builds on. With a snapshot at revision R the batch lands as
    // R + 1, and a repeat that still names R is a conflict.
    auto applied = link->apply(snap->revision, ops);
    ASSERT_TRUE(applied);
    EXPECT_EQ(*applied, snap->revision + 1);
    auto conflict = link->apply(snap->revision, ops);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().kind, ApplyError::Kind::conflict);
    // The conflict carries the store's present revision, here the one the first apply made, so a
    // writer learns what to rebase on from the error itself.
    EXPECT_EQ(conflict.error().current, *applied);
    // Without a base revision there is nothing to be in conflict with, so the refusal has to come
    // from the op: its kind is unknown to the engine.
    auto invalid = link->apply(std::nullopt, {json::Object{{"op", "catalogSet"}, {"kind", "nope"}, {"id", "x"},
                                                          {"field", "f"}, {"value", 1}}});
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().kind, ApplyError::Kind::op_invalid);
    EXPECT_EQ(invalid.error().text, "unknownKind");
  }
}

TEST(StoreLinkE2e, BadTokenAndUnknownEngine) {
  testing_support::TempDir engine_dir;
  auto engine = le_start(engine_dir.path());
  ASSERT_TRUE(engine);
  auto ep = le_endpoint(*engine);
  // The address stays right and only the token is wrong, so the engine is there but the connection
  // is not established. Only the prefix of the error is compared, the part after "err=" being left
  // open.
  ep.token = "wrong-token";
  auto snap = store_link_test::host_link(ep)->snapshot();
  ASSERT_FALSE(snap);
  EXPECT_TRUE(snap.error().starts_with("connectFailed err=")) << snap.error();
  // The endpoint callback has no address to give. This is reported under a name of its own, apart
  // from an address that was tried and failed.
  WsLink nowhere([] { return std::optional<LinkEndpoint>(); });
  EXPECT_EQ(nowhere.snapshot().error(), "engineUnknown");

  // An engine without a store: every request fails the same way.
  testing_support::TempDir other_dir;
  // Started directly and not through le_start, which adds --engine-dir to every engine it starts.
  auto plain = e2e::Engine::start({});
  ASSERT_TRUE(plain);
  EXPECT_EQ(store_link_test::host_link(le_endpoint(**plain))->snapshot().error(), "engineWithoutStore");
}

// A pinned link keeps to the first engine it met: another engine on its
// endpoint (its own directory, so its own store) is refused before any
// request reaches it, and the first one is served again.
TEST(StoreLinkE2e, PinnedLinkRefusesAnotherEngine) {
  testing_support::TempDir first_dir;
  testing_support::TempDir second_dir;
  auto first = le_start(first_dir.path());
  auto second = le_start(second_dir.path());
  ASSERT_TRUE(first && second);
  // Guards `at`, which the link reads through its callback and point_at rewrites. One link can so
  // be moved between engines without being rebuilt, which would lose what it knows.
  std::mutex at_mutex;
  LinkEndpoint at = le_endpoint(*first);
  LinkLimits limits = store_link_test::limits();
  // The pin is held by shared pointer, so the limits handed to the link and the test's own copy
  // refer to the same one. That lets the test read which engine id the link recorded.
  limits.pin = std::make_shared<EnginePin>();
  auto link = std::make_shared<WsLink>(
      [&]() -> std::optional<LinkEndpoint> {
        std::lock_guard lock(at_mutex);
        return at;
      },
      limits);
  const auto point_at = [&](const e2e::Engine& engine) {
    std::lock_guard lock(at_mutex);
    at = le_endpoint(engine);
  };
  auto snap = link->snapshot();
  ASSERT_TRUE(snap) << snap.error();
  const std::string first_id = snap->engine_id;
  // The pin starts without an id from the test; the first successful request fills it with the id
  // of the engine that answered.
  EXPECT_EQ(limits.pin->id, first_id);

  point_at(*second);
  EXPECT_EQ(link->snapshot().error(), "engineReplaced");
  // The same op without a base revision is accepted by a fresh engine in the follow loop test
  // below. Had it been sent here, the second store would have moved on from revision 0.
  auto applied = link->apply(std::nullopt, {json::Object{{"op", "catalogSet"}, {"kind", "settings"}, {"id", ""},
                                                          {"field", "model"}, {"value", "opus"}}});
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().text, "engineReplaced");
  // A separate link looks at the second engine directly, since the pinned one refuses to. Its
  // different id shows that there really were two engines, and its revision that nothing was
  // written.
  auto untouched = store_link_test::host_link(le_endpoint(*second))->snapshot();
  ASSERT_TRUE(untouched) << untouched.error();
  EXPECT_NE(untouched->engine_id, first_id);
  EXPECT_EQ(untouched->revision, 0u) << "the refused apply reached the other engine's store";

  point_at(*first);
  snap = link->snapshot();
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_EQ(snap->engine_id, first_id);
  // The refusals in between neither moved nor cleared the pin, so the way back to the first engine
  // needs no new pinning.
  EXPECT_EQ(limits.pin->id, first_id);
}

TEST(StoreLinkE2e, ReconnectsAfterEngineRestart) {
  testing_support::TempDir dir;
  testing_support::LogCapture log;
  e2e::EngineConfig cfg;
  cfg.listen = e2e::EngineConfig::Listen::socket;
  // A fixed socket path gives the restarted engine the same address, so the endpoint the link was
  // built with still leads to it. The engine directory is reused as well.
  cfg.socket_path = dir.path() / "engine.sock";
  auto engine = le_start(dir.path() / "engine", cfg);
  ASSERT_TRUE(engine);
  auto link = store_link_test::host_link(le_endpoint(*engine));
  // Opens the connection that the kill below breaks. Without this request the later snapshot would
  // be a first connect and not a reconnect.
  ASSERT_TRUE(link->snapshot());
  engine->process().kill_and_reap();
  engine.reset();
  // A killed process does not remove its socket file, and binding a unix socket to an existing
  // path fails. The path has to be free before the second start.
  std::filesystem::remove(cfg.socket_path);
  engine = le_start(dir.path() / "engine", cfg);
  ASSERT_TRUE(engine);
  auto snap = link->snapshot();
  ASSERT_TRUE(snap) << snap.error();
  // The dead connection is found and replaced within the one snapshot call: the caller sees a
  // plain success, and a single log line tells of the reconnect.
  EXPECT_EQ(log.matching("store.link outcome=reconnect").size(), 1u);
}

TEST(StoreLinkE2e, FollowLoopReportsAndStops) {
  testing_support::LogCapture log;
  testing_support::TempDir engine_dir;
  auto engine = le_start(engine_dir.path());
  ASSERT_TRUE(engine);
  auto link = store_link_test::host_link(le_endpoint(*engine));
  // Shared by the test and the follow thread. It carries the stop request one way and the count of
  // reads the other, which the test uses below to know that the loop is back in a read.
  auto stop = std::make_shared<FollowStop>();
  std::mutex seen_mutex;
  std::vector<std::uint64_t> seen;
  // The callback runs on the follow thread while the test looks at `seen`, hence the mutex on both
  // sides.
  auto thread = WsLink::subscribe(link, stop, [&](std::uint64_t r) {
    std::lock_guard lock(seen_mutex);
    seen.push_back(r);
  });
  ASSERT_TRUE(thread);
  // Polls until at least n revisions were reported or the deadline passes. The lock is confined to
  // the inner block, so it is free during the sleep; held any longer, it would keep the callback
  // from adding what is waited for.
  const auto wait_for = [&](std::size_t n) {
    const auto deadline = SteadyE2e::now() + e2e::kWait;
    while (SteadyE2e::now() < deadline) {
      {
        std::lock_guard lock(seen_mutex);
        if (seen.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  // A failed assertion leaves the test early, and destroying a joinable std::thread ends the
  // process. This guard stops and joins on every way out. It is declared after `seen` and its
  // mutex, so it is destroyed before them and the callback cannot touch dead objects. After the
  // regular join below, joinable() is false and only the stop request is repeated.
  struct Joiner {
    std::shared_ptr<FollowStop> stop;
    std::thread& thread;
    ~Joiner() {
      stop->request_stop();
      if (thread.joinable()) thread.join();
    }
  } joiner{stop, *thread};
  // Nothing has been changed yet, so the first report comes from the subscription itself. On
  // failure the log is added to the test output, without the lines that contain "corrald.".
  if (!wait_for(1)) {
    for (const auto& line : log.lines())
      if (line.find("corrald.") == std::string::npos) ADD_FAILURE() << line;
    FAIL() << "no revision after the subscription";
  }
  // The change is made over a second link, so the follow loop can only learn of it from the
  // engine's announcement.
  auto other = store_link_test::host_link(le_endpoint(*engine));
  auto applied = other->apply(std::nullopt, {json::Object{{"op", "catalogSet"}, {"kind", "settings"}, {"id", ""},
                                                           {"field", "model"}, {"value", "opus"}}});
  ASSERT_TRUE(applied);
  ASSERT_TRUE(wait_for(2));
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_EQ(seen.back(), *applied);
  }
  // Blocked in a read: the stop ends it at once, without a "lost" line.
  while (stop->reads.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto t0 = SteadyE2e::now();
  stop->request_stop();
  thread->join();
  // Well under 20 ms on a quiet machine; the bound leaves room for a loaded
  // one and still tells a woken read from one that waits for its 1 s time-out.
  EXPECT_LT(SteadyE2e::now() - t0, std::chrono::milliseconds(250));
  EXPECT_TRUE(log.matching("store.subscribe outcome=lost").empty());
}

TEST(StoreLinkE2e, FollowLoopBacksOffWhileEngineIsDown) {
  testing_support::LogCapture log;
  // A port nothing listens on: every attempt fails to connect.
  testing_support::TempDir engine_dir;
  // An engine is started and destroyed just to obtain a port that was valid and is now closed. The
  // endpoint is taken before the reset, while there still is an engine to ask.
  auto gone = le_start(engine_dir.path());
  ASSERT_TRUE(gone);
  const auto ep = le_endpoint(*gone);
  gone.reset();
  auto link = std::make_shared<WsLink>([ep] { return std::optional<LinkEndpoint>(ep); }, store_link_test::limits());
  auto stop = std::make_shared<FollowStop>();
  std::vector<SteadyE2e::time_point> at;
  auto thread = WsLink::subscribe(link, stop, [](std::uint64_t) {});
  ASSERT_TRUE(thread);
  // The attempts' times are the lines' own, taken as they were written: a
  // look that comes late on a loaded machine does not move them.
  constexpr std::string_view kLost = "store.subscribe outcome=lost reason=connectFailed";
  // Four attempts are needed for three gaps. The waits add up to 200 + 400 + 800 = 1400 ms, well
  // inside the limit of 5 s.
  EXPECT_TRUE(testing_support::eventually([&] { return log.matching(kLost).size() >= 4; }, std::chrono::seconds(5)));
  at = log.times_of(kLost);
  const auto t0 = SteadyE2e::now();
  stop->request_stop();
  thread->join();
  // The loop is between two attempts at this point, where the next wait would be hundreds of
  // milliseconds long. Joining within 40 ms shows that a stop interrupts the wait.
  EXPECT_LT(SteadyE2e::now() - t0, std::chrono::milliseconds(40));
  ASSERT_GE(at.size(), 4u);
  // 200 ms, 400 ms, 800 ms between attempts (each plus the connect's time).
  const auto gap = [&](std::size_t i) { return std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]); };
  // The lower bounds leave 10 ms for the clock and for rounding. The upper bound on the first gap
  // sets it apart from the second step: a loop that began at 400 ms would fail it.
  EXPECT_GE(gap(0).count(), 190);
  EXPECT_GE(gap(1).count(), 390);
  EXPECT_GE(gap(2).count(), 790);
  EXPECT_LT(gap(0).count(), 390);
  // Counted after the join, so the number must stand still; a line added during the pause would
  // mean that something still tries to connect.
  const auto after = log.matching("outcome=lost").size();
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(log.matching("outcome=lost").size(), after);
}

// Two writers on one engine: both changes are kept, the second after a conflict.
TEST(StoreLinkE2e, TwoWritersKeepBothChanges) {
  testing_support::TempDir dir;
  testing_support::LogCapture log;
  auto engine = le_start(dir.path() / "engine");
  ASSERT_TRUE(engine);
  const auto ep = le_endpoint(*engine);
  ASSERT_EQ(store_link_test::host_link(ep)->migrate(le_workspace(dir.path()).string(), "import").kind,
            MigrateOutcome::Kind::migrated);
  // Each backend has its own link and its own idea of the current revision, as two separate
  // applications would.
  EngineStoreBackend a(store_link_test::host_link(ep));
  EngineStoreBackend b(store_link_test::host_link(ep));
  workspace::Workspace ma, mb;
  WriteSession sa, sb;
  auto view = view_of(a.link()->snapshot());
  ASSERT_TRUE(view) << view.error();
  // Both writers read before either commits, so they start from the same revision. That makes the
  // second commit's base outdated for certain and not by chance of timing.
  ASSERT_TRUE(a.read_step(ma));
  ASSERT_TRUE(b.read_step(mb));
  // The edits touch different projects. They can both survive because a commit brings in the
  // writer's own change and does not replace the whole catalog with its copy.
  ma.projects[0].name = "from a";
  mb.projects[1].name = "from b";
  ASSERT_TRUE(a.commit(sa, ma));
  EXPECT_FALSE(sa.stale);
  auto committed = b.commit(sb, mb);
  ASSERT_TRUE(committed) << committed.error();
  // The retry succeeded on top of a's change, but mb was read before that change and still lacks
  // it. The stale flag tells the caller that its copy needs a catch_up; the first writer met no
  // conflict and has none.
  EXPECT_TRUE(sb.stale);
  EXPECT_EQ(log.matching("outcome=conflictRetried").size(), 1u);
  // Brings a's name into mb and keeps b's own. Before this call mb.projects[0] still has the name
  // from the imported file.
  b.catch_up(mb);
  EXPECT_EQ(mb.projects[0].name, "from a");
  EXPECT_EQ(mb.projects[1].name, "from b");
  EXPECT_EQ(log.matching("store.catch_up outcome=ok").size(), 1u);
}

}  // namespace

// ---- The decision and the cut-over with the real engine ----------------------

namespace {

namespace co = store::cutover;

// Engine status under the test's control: the features are fixed and include "engineStore", so
// what varies between the tests is the readiness, the endpoint and the workspace file.
struct CoStatus final : co::EngineStatus {
  std::atomic<bool> ready{false};
  bool is_ready() const override { return ready.load(); }
  std::optional<std::vector<std::string>> features() const override {
    return std::vector<std::string>{"history", "engineStore"};
  }
};

struct CoApp {
  // The outcomes reload through the file backend: a HOME of the test's own.
  store_testing::Home home;
  testing_support::TempDir dir;
  store::AppState state;
  // Built with a pointer to `state`, which is why `state` is declared first: it is constructed
  // before the app and destroyed after it.
  std::shared_ptr<store::SystemApp> app = store::SystemApp::make(kit::AppHandle{}, &state, nullptr);
  std::shared_ptr<CoStatus> status = std::make_shared<CoStatus>();
  std::mutex ep_mutex;
  std::optional<LinkEndpoint> ep;
  co::CutoverState cut;  // last: its follow loops read the endpoint

  // The result holds raw pointers into this object and a callback that captures it, so it must not
  // outlive the CoApp. The endpoint is looked up at each call, not stored, so a later set_endpoint
  // also reaches an env made earlier; the test that starts without an engine depends on this.
  co::CutoverEnv env() {
    co::CutoverEnv e;
    e.app = app.get();
    e.state = &cut;
    e.engine = status;
    e.endpoint = [this] {
      std::lock_guard lock(ep_mutex);
      return ep;
    };
    e.workspace = dir.path() / "agents.json";
    // Keeps a decision without a ready engine short. The test of the real wait puts the default
    // back for its first decision.
    e.ready_wait = std::chrono::milliseconds(300);
    e.link = store_link_test::limits();
    return e;
  }
  void set_endpoint(std::optional<LinkEndpoint> e) {
    std::lock_guard lock(ep_mutex);
    ep = std::move(e);
  }
};

TEST(StoreCutoverE2e, PlainFileIsCutOverAndNextStartUsesTheStore) {
  testing_support::LogCapture log;
  CoApp a;
  testing_support::TempDir engine_dir;
  auto engine = le_start(engine_dir.path());
  ASSERT_TRUE(engine);
  a.set_endpoint(le_endpoint(*engine));
  a.status->ready = true;
  le_workspace(a.dir.path());
  a.state.store.open_gate();
  auto env = a.env();
  // The facts are taken from the file as it is at this moment, so they have to be gathered again
  // for each decision. run decides and carries out the migration; the application's backend
  // changes only in apply_outcome below.
  const auto outcome = co::run(env, co::local_facts(env.workspace, std::nullopt));
  EXPECT_EQ(outcome.kind, co::DecisionOutcome::Kind::engine);
  EXPECT_EQ(outcome.reason, "cutover");
  EXPECT_EQ(log.matching("store.cutover decision=cutover reason=-").size(), 1u);
  EXPECT_EQ(log.matching("store.migrate mode=cutover outcome=ok step=f").size(), 1u);
  // The file now bears the stamp of a finished cut-over. It is what turns the second decision from
  // "cutover" into "useStore".
  EXPECT_EQ(co::file_state(env.workspace, std::nullopt).kind, co::FileState::Kind::stamped);
  co::apply_outcome(env, outcome, false);
  ASSERT_TRUE(a.state.store.selected_engine());
  EXPECT_EQ(a.state.workspace.lock()->projects.size(), 2u);
  EXPECT_EQ(log.matching("store.backend kind=engine reason=cutover").size(), 1u);

  // The next start finds the stamp and the sealed store.
  const auto again = co::run(env, co::local_facts(env.workspace, std::nullopt));
  EXPECT_EQ(again.kind, co::DecisionOutcome::Kind::engine);
  EXPECT_EQ(again.reason, "useStore");

  // The distribution is gone: the file from now on; an engine outcome switches back.
  store::rehome::after_remove(env);
  EXPECT_FALSE(a.state.store.selected_engine());
  EXPECT_EQ(log.matching("store.backend kind=file reason=distroRemoved").size(), 1u);
  // The outcome of the second decision is applied only here, after the file was selected, and is
  // enough to bring the engine back without another run.
  co::apply_outcome(env, again, false);
  EXPECT_TRUE(a.state.store.selected_engine());
}

// A writer forced the file while the decision ran: its late engine outcome
// still attaches the engine, and the gate stays closed.
TEST(StoreCutoverE2e, LateOutcomeSwitchesAWriterThatForcedTheFile) {
  testing_support::LogCapture log;
  CoApp a;
  testing_support::TempDir engine_dir;
  auto engine = le_start(engine_dir.path());
  ASSERT_TRUE(engine);
  a.set_endpoint(le_endpoint(*engine));
  a.status->ready = true;
  le_workspace(a.dir.path());
  a.state.store.open_gate();
  // No decision has been applied yet, so a writer that waits just 1 ms runs out of time and gets
  // the file. The reason logged is engineNotReady although the status says ready: what was missing
  // is the outcome.
  ASSERT_TRUE(store::wait_settled(a.state.store, std::chrono::milliseconds(1), true));
  EXPECT_EQ(log.matching("store.backend kind=file reason=engineNotReady").size(), 1u);
  auto env = a.env();
  // The forced writer has written nothing, so the file is still plain and the decision is an
  // ordinary cut-over.
  const auto outcome = co::run(env, co::local_facts(env.workspace, std::nullopt));
  ASSERT_EQ(outcome.kind, co::DecisionOutcome::Kind::engine);
  co::apply_outcome(env, outcome, false);
  ASSERT_TRUE(a.state.store.selected_engine());
  EXPECT_FALSE(a.state.store.pending());
  EXPECT_EQ(a.state.workspace.lock()->projects.size(), 2u);
  EXPECT_EQ(log.matching("store.backend kind=engine reason=cutover").size(), 1u);
  EXPECT_TRUE(log.matching("store.backend_discarded").empty());
  // A second late outcome re-attaches the same backend, no second one.
  const auto first = a.state.store.engine();
  co::apply_outcome(env, outcome, false);
  EXPECT_EQ(a.state.store.engine(), first);
}

TEST(StoreCutoverE2e, StartWithoutEngineThenEngineReady) {
  testing_support::LogCapture log;
  // The status starts as not ready and no endpoint is set, so the decision has nothing to reach
  // until the test provides an engine further down.
  CoApp a;
  le_workspace(a.dir.path());
  a.state.store.open_gate();
  auto env = a.env();
  // The real readiness wait: 20 s.
  env.ready_wait = co::CutoverEnv{}.ready_wait;
  const auto t0 = SteadyE2e::now();
  const auto outcome = co::run(env, co::local_facts(env.workspace, std::nullopt));
  EXPECT_GE(SteadyE2e::now() - t0, std::chrono::milliseconds(20'000));
  // Only the first decision is meant to take the full time; the later one gets the short wait
  // again.
  env.ready_wait = std::chrono::milliseconds(300);
  EXPECT_EQ(outcome.kind, co::DecisionOutcome::Kind::file);
  EXPECT_EQ(log.matching("store.cutover decision=stayFile reason=engineUnreachable").size(), 1u);
  co::apply_outcome(env, outcome, false);
  EXPECT_FALSE(a.state.store.selected_engine());

  testing_support::TempDir engine_dir;
  auto engine = le_start(engine_dir.path());
  ASSERT_TRUE(engine);
  a.set_endpoint(le_endpoint(*engine));
  a.status->ready = true;
  co::redecide_on_engine_ready(env);
  co::redecide_on_engine_ready(env);  // a second trigger while one runs is dropped
  // The re-decision runs in the background and applies its own outcome, so there is no result to
  // look at here; the selected backend is polled instead.
  const auto deadline = SteadyE2e::now() + e2e::kWait;
  while (!a.state.store.selected_engine() && SteadyE2e::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(a.state.store.selected_engine());
  EXPECT_GE(log.matching("redecide trigger=engineReady").size(), 1u);
  // One re-decision ran: one cut-over.
  EXPECT_EQ(log.matching("store.migrate mode=cutover outcome=ok").size(), 1u);
  while (a.cut.redecide_in_flight.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

TEST(StoreCutoverE2e, StampOfAnotherEngineIsReadOnlyWithTheNewestCatalog) {
  testing_support::LogCapture log;
  CoApp a;
  testing_support::TempDir engine_dir;
  auto engine = le_start(engine_dir.path());
  ASSERT_TRUE(engine);
  a.set_endpoint(le_endpoint(*engine));
  a.status->ready = true;
  auto env = a.env();
  const std::string plain = R"({"schemaVersion":1,"projects":[]})";
  // The stamp names an engine id that the running engine does not have. The file thus says that
  // its data lives in a store which cannot be reached, and neither the file nor this engine may
  // take its place for writing.
  std::ofstream(env.workspace) << *store::cutover::stamp(plain, "99999999-0000-4000-8000-000000000009", 3, "");
  const auto backups = store::rehome::backups_dir(env.workspace);
  std::filesystem::create_directories(backups);
  // Of the two backups only this one contains project "p", which the assertions look for in the
  // view. The higher number does not win by itself: catalog-9 carries a stamp and is passed over
  // for the plain catalog-5.
  std::ofstream(backups / "catalog-5.json") << R"({"schemaVersion":1,"projects":[{"id":"p","name":"n","path":"/x","createdAt":1,"agents":[]}]})";
  std::ofstream(backups / "catalog-9.json") << *store::cutover::stamp(plain, "e", 3, "");
  a.state.store.open_gate();
  const auto outcome = co::run(env, co::local_facts(env.workspace, std::nullopt));
  EXPECT_EQ(outcome.kind, co::DecisionOutcome::Kind::read_only);
  EXPECT_EQ(outcome.reason, "engineMismatch");
  co::apply_outcome(env, outcome, false);
  EXPECT_EQ(a.state.store.read_only_reason(), "engineMismatch");
  // The thread count is 0 because project "p" has no agents; the view itself is not empty.
  EXPECT_EQ(log.matching("store.read_only_view source=catalog threads=0 reason=engineMismatch").size(), 1u);
  ASSERT_TRUE(store::rehome::read_only_view());
  EXPECT_NE(store::rehome::read_only_view()->find("\"id\":\"p\""), std::string::npos);
  // The view is reached through free functions and not through the CoApp, so it would outlast this
  // test. Clearing it keeps it from the tests that follow in the same process.
  store::rehome::set_read_only_view(std::nullopt);
}

}  // namespace

// ---- More of the link and the hand-off with real engines ---------------------

namespace {

TEST(StoreLinkE2e, TimeoutOnReusedConnectionIsNotResent) {
  testing_support::LogCapture log;
  testing_support::TempDir engine_dir;
  auto engine = le_start(engine_dir.path());
  ASSERT_TRUE(engine);
  // The real reply limit: 10 s.
  auto link = store_link_test::host_link(le_endpoint(*engine));
  // Makes the next request one on a reused connection, the case in which a link might be tempted
  // to reconnect and send again.
  ASSERT_TRUE(link->snapshot());
  // The process is suspended, not ended: the connection stays open and the request gets no answer,
  // so the reply limit is what ends the wait.
  ASSERT_TRUE(engine->process().stop());
  const auto t0 = SteadyE2e::now();
  auto snap = link->snapshot();
  const auto took = SteadyE2e::now() - t0;
  // The engine is resumed before the assertions, because a failing ASSERT would otherwise leave
  // the test with a suspended process to clean up.
  engine->process().signal(SIGCONT);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error(), "timedOut");
  EXPECT_GE(took, std::chrono::milliseconds(10'000));
  // One reply limit is 10 s, so a second attempt would take the call to about 20 s. Staying under
  // 19 s rules it out. A resend could apply a request twice, since a timed-out one may still be
  // carried out.
  EXPECT_LT(took, std::chrono::milliseconds(19'000));
  EXPECT_TRUE(log.matching("store.link outcome=reconnect").empty());
}

// A thread waiting for its host ends owned by the host's engine, cached here.
TEST(StoreLinkE2e, HandOffToASecondEngine) {
  testing_support::TempDir dir, local_dir, host_dir;
  auto local = le_start(local_dir.path());
  e2e::EngineConfig host_cfg;
  // The socket makes le_endpoint describe this engine as host "h1", the same name as the agent's
  // hostId and the argument of hand_off.
  host_cfg.listen = e2e::EngineConfig::Listen::socket;
  auto host = le_start(host_dir.path(), host_cfg);
  ASSERT_TRUE(local && host);
  const auto path = dir.path() / "agents.json";
  std::ofstream(path) << R"({"schemaVersion":1,"projects":[{"id":"p1","name":"one","path":"/x","createdAt":1,"agents":[)"
                      << R"({"id":"remote-1","kind":"claude","label":"r","createdAt":1,"hostId":"h1"}]}]})";
  auto local_link = store_link_test::host_link(le_endpoint(*local));
  auto host_link = store_link_test::host_link(le_endpoint(*host));
  // Only the local store is filled. Whatever the host's store holds afterwards was brought there
  // by the hand-off.
  ASSERT_EQ(local_link->migrate(path.string(), "import").kind, MigrateOutcome::Kind::migrated);
  std::vector<std::string> lines;
  auto report = store::handoff::hand_off(*local_link, *host_link, "h1", [&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(report.outcome, store::handoff::HandoffReport::Outcome::ok);
  EXPECT_EQ(report.threads, 1u);
  auto here = local_link->snapshot();
  auto there = host_link->snapshot();
  ASSERT_TRUE(here && there);
  // Both stores keep the thread, but just one owns it. The local entry is a cache that names the
  // host's engine id as owner, and the host's entry carries the record itself, label included.
  EXPECT_EQ(here->threads.at("remote-1").owner.state, "cached");
  EXPECT_EQ(here->threads.at("remote-1").owner.engine_id, there->engine_id);
  EXPECT_EQ(there->threads.at("remote-1").owner.state, "owned");
  EXPECT_EQ(there->threads.at("remote-1").record.at("label"), "r");
}

}  // namespace

namespace {

// Through the store handle: two applications on one engine, each with its own
// backend; the second's save retries after the conflict and catches up when
// its guard drops.
TEST(StoreCutoverE2e, TwoApplicationsThroughTheStoreHandle) {
  testing_support::LogCapture log;
  testing_support::TempDir engine_dir, dir;
  auto engine = le_start(engine_dir.path());
  ASSERT_TRUE(engine);
  const auto ep = le_endpoint(*engine);
  ASSERT_EQ(store_link_test::host_link(ep)->migrate(le_workspace(dir.path()).string(), "import").kind,
            MigrateOutcome::Kind::migrated);
  // The state comes first because the app is made with a pointer to it. Each instance has its own
  // workspace in memory, so the two share nothing but the engine.
  struct App {
    store::AppState state;
    std::shared_ptr<store::SystemApp> app = store::SystemApp::make(kit::AppHandle{}, &state, nullptr);
  };
  App a, b;
  for (App* x : {&a, &b}) {
    x->state.store.open_gate();
    // Settles the store with a ready-made backend, so no cut-over decision takes part in this
    // test.
    ASSERT_TRUE(x->state.store.settle(std::make_shared<EngineStoreBackend>(store_link_test::host_link(ep))));
  }
  // B takes its guard before A saves. Its base is then older than A's change, which is what leads
  // to the conflict in B's save.
  auto locked = store::lock_for_write(b.state, *b.app);
  ASSERT_TRUE(locked) << locked.error().text();
  std::optional<store::Guard> gb;
  // Held in an optional so that the test can choose the moment at which the guard is dropped.
  gb.emplace(std::move(*locked));
  // A saves a copy while B holds its guard.
  workspace::Workspace copy = store::read_through(a.state, *a.app);
  copy.projects[0].name = "from a";
  ASSERT_TRUE(store::persist(a.state, *a.app, copy));
  gb->workspace().projects[1].name = "from b";
  ASSERT_TRUE(store::save(*gb));
  EXPECT_EQ(log.matching("outcome=conflictRetried").size(), 1u);
  // The drop runs the catch-up, so it has to come before the look at B's workspace. Until then B's
  // copy has its own change but not A's.
  gb.reset();
  auto seen = b.state.workspace.lock();
  EXPECT_EQ(seen->projects[0].name, "from a");
  EXPECT_EQ(seen->projects[1].name, "from b");
  EXPECT_EQ(log.matching("store.catch_up outcome=ok").size(), 1u);
}

}  // namespace

namespace {

// A host connection that is always ready and offers the engine store, so the sync worker can make
// its first pass at once.
struct HsClient final : store::handoff::HostClient {
  explicit HsClient(LinkEndpoint e) : ep(std::move(e)) {}
  LinkEndpoint ep;
  bool is_ready() const override { return true; }
  std::optional<std::vector<std::string>> features() const override { return std::vector<std::string>{"engineStore"}; }
  LinkEndpoint endpoint() const override { return ep; }
};

// A host connection registers the host after its first pass; dropping the
// worker unregisters it once; a file backend registers nothing.
TEST(StoreLinkE2e, HostSyncRegistersAndForgets) {
  testing_support::LogCapture log;
  testing_support::TempDir local_dir, host_dir;
  auto local = le_start(local_dir.path());
  e2e::EngineConfig host_cfg;
  host_cfg.listen = e2e::EngineConfig::Listen::socket;
  auto host = le_start(host_dir.path(), host_cfg);
  ASSERT_TRUE(local && host);
  auto backend = std::make_shared<EngineStoreBackend>(store_link_test::host_link(le_endpoint(*local)));
  auto client = std::make_shared<HsClient>(le_endpoint(*host));
  // The worker sees the store through two callbacks: one gives the selected backend, the other
  // stands for the wait until a backend is settled and here returns true without waiting.
  store::handoff::HostSync::Store selected{[backend] { return backend; }, [](std::chrono::milliseconds) { return true; }};
  store::handoff::HostSyncLimits limits;
  limits.link = store_link_test::limits();
  {
    // The scope is the worker's lifetime. Registration happens on its own thread and is polled
    // for, while leaving the block has to complete the unregistration, since the checks after it
    // do not wait.
    auto sync = store::handoff::HostSync::start(selected, client, std::string("h1"), limits);
    const auto deadline = SteadyE2e::now() + e2e::kWait;
    while (!backend->host_engine("h1") && SteadyE2e::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(backend->host_engine("h1"));
    EXPECT_EQ(log.matching("store.host_engine host=h1 state=online").size(), 1u);
  }
  EXPECT_FALSE(backend->host_engine("h1"));
  EXPECT_EQ(log.matching("store.host_engine host=h1 state=offline").size(), 1u);

  store::handoff::HostSync::Store file{[] { return std::shared_ptr<EngineStoreBackend>(); },
                                       [](std::chrono::milliseconds) { return true; }};
  { auto sync = store::handoff::HostSync::start(file, client, std::string("h2"), limits); }
  // There is no event to wait for when nothing should happen, so a fixed pause gives a stray line
  // time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(log.matching("host=h2").empty());
}

}  // namespace

namespace {

// The follow callback through the real engine store: an outside storeApply
// reaches the in-memory workspace through the follow loop; a stopping plug-in
// or an authoritative file reads nothing; an announcement at or below the
// known revision reads nothing either.
TEST(StoreFollowE2e, OutsideApplyReachesTheWorkspaceUnlessFileOrStopping) {
  CoApp a;
  testing_support::TempDir engine_dir;
  auto engine = le_start(engine_dir.path());
  ASSERT_TRUE(engine);
  a.set_endpoint(le_endpoint(*engine));
  a.status->ready = true;
  le_workspace(a.dir.path());
  a.state.store.open_gate();
  auto env = a.env();
  const auto outcome = co::run(env, co::local_facts(env.workspace, std::nullopt));
  ASSERT_EQ(outcome.kind, co::DecisionOutcome::Kind::engine);
  co::apply_outcome(env, outcome, false);
  // The concrete type is needed for engine_follow and known_revision below. The cast gives null
  // for another backend, which the assertion catches.
  const auto backend = std::dynamic_pointer_cast<EngineStoreBackend>(a.state.store.selected_engine());
  ASSERT_TRUE(backend);
  // Takes the workspace lock and releases it on return, handing back a copy of the name. It must
  // not be called while the test itself holds that lock.
  const auto name_of_p1 = [&] {
    auto ws = a.state.workspace.lock();
    for (const auto& p : ws->projects) {
      if (p.id == "p1") return p.name;
    }
    return std::string("(no p1)");
  };
  ASSERT_EQ(name_of_p1(), "one");

  auto outside = store_link_test::host_link(le_endpoint(*engine));
  // Reads the revision anew for each rename, so its own base is current. It returns the new
  // revision, which is the number the engine announces, or 0 if the apply failed.
  const auto rename = [&](std::string_view name) {
    auto snap = outside->snapshot();
    EXPECT_TRUE(snap);
    const std::vector<json::Value> ops{json::Object{
        {"op", "catalogSet"}, {"kind", "projects"}, {"id", "p1"}, {"field", "name"}, {"value", json::Value(name)}}};
    auto applied = outside->apply(snap->revision, ops);
    EXPECT_TRUE(applied);
    return applied ? *applied : 0;
  };

  rename("renamed outside");
  const auto deadline = SteadyE2e::now() + e2e::kWait;
  while (name_of_p1() != "renamed outside" && SteadyE2e::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(name_of_p1(), "renamed outside") << "the follow loop read the outside change";

  // From here on one of the three blockers stays on, so the live loop's own
  // callback reads nothing either.
  a.state.file_authority = true;
  const auto second = rename("second");
  store::engine_follow(*a.app, *backend, second);
  EXPECT_EQ(name_of_p1(), "renamed outside") << "file authority";
  // The hold is raised before the flag is cleared, and `stopping` is likewise set before the hold
  // goes. In the other order there would be a moment without a blocker in which the live loop
  // could read "second".
  a.state.file_authority_holds = 1;
  a.state.file_authority = false;
  store::engine_follow(*a.app, *backend, second);
  EXPECT_EQ(name_of_p1(), "renamed outside") << "a file-authority hold";
  a.state.stopping = true;
  a.state.file_authority_holds = 0;
  store::engine_follow(*a.app, *backend, second);
  EXPECT_EQ(name_of_p1(), "renamed outside") << "stopping";
  a.state.stopping = false;
  // The same announcement as in the blocked calls now gets through. Those calls therefore did not
  // record the revision as known, or this one would be ignored.
  store::engine_follow(*a.app, *backend, second);
  EXPECT_EQ(name_of_p1(), "second");

  // The cached revision now is `second` and nothing changes outside any
  // more: an announcement of it, or of an older one, leaves a local edit
  // alone; a newer one reads the engine again.
  ASSERT_EQ(backend->known_revision(), second);
  {
    // The edit is made in memory only and never committed, so the engine still has "second". The
    // block ends the lock before engine_follow works on the same workspace.
    auto ws = a.state.workspace.lock();
    for (auto& p : ws->projects) {
      if (p.id == "p1") p.name = "local edit";
    }
  }
  store::engine_follow(*a.app, *backend, second);
  store::engine_follow(*a.app, *backend, second - 1);
  EXPECT_EQ(name_of_p1(), "local edit");
  // No such revision exists in the engine. The announced number only has to exceed the known one
  // to cause a read, and that read replaces the local edit with what the engine has.
  store::engine_follow(*a.app, *backend, second + 1);
  EXPECT_EQ(name_of_p1(), "second");
}

}  // namespace

}  // namespace engine_link_e2e_test
