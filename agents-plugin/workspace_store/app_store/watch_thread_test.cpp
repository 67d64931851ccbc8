// The watcher thread of agents.json and ui-state.json on real inotify, with a
// second process (sh) as the outside writer: bursts and their timing, own
// writes, the order of the two halves, the stamp re-decision, the engine
// backend, and files in a subdirectory.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "agents-plugin/workspace_store/app_store/cutover.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/watch_thread.hpp"
#include "agents-plugin/workspace_store/ui_state_file/file.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/cutover/stamps.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace watch_thread_test {

namespace {

namespace fs = std::filesystem;
namespace co = store::cutover;
namespace ww = workspace_watch;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kWait{5000};

struct Flush {
  ww::FlushReport report;
  Clock::time_point at;
};

// An engine that is never reached: the slot filled means the engine backend.
struct IdleEngine final : store::engine_backend::EngineBackend {
  std::expected<workspace::Workspace, std::string> read_step(workspace::Workspace& memory) override { return memory; }
  std::expected<workspace::Workspace, std::string> plain_read() override { return workspace::Workspace{}; }
  std::expected<void, std::string> commit(store::engine_backend::WriteSession&, const workspace::Workspace&) override {
    return {};
  }
  void catch_up(workspace::Workspace&) override {}
};

struct NoEngine final : co::EngineStatus {
  bool is_ready() const override { return false; }
  std::optional<std::vector<std::string>> features() const override { return std::nullopt; }
};

// One application in a HOME of its own with the watcher thread running.
struct Watching {
  store_testing::Home home;
  testing_support::TempDir scratch;  // outside the watched directory
  store::AppState state;
  workspace_lock::LastSeen last_seen;
  std::shared_ptr<store_testing::RecordingEmitter> emitter = std::make_shared<store_testing::RecordingEmitter>();
  std::shared_ptr<store::SystemApp> app;
  testing_support::TempDir engine_dir;
  co::CutoverState cut;
  mutable std::mutex mutex;  // guards flushes
  std::vector<Flush> flushes;
  std::jthread thread;  // last: stopped and joined before the rest goes

  Watching() {
    state.last_seen = &last_seen;
    app = store::SystemApp::make(kit::AppHandle{}, &state, emitter);
    // The decision starts settled on the file backend.
    state.store.open_gate();
    state.store.settle(nullptr);
  }

  co::CutoverEnv cutover_env() {
    co::CutoverEnv e;
    e.app = app.get();
    e.state = &cut;
    e.engine = std::make_shared<NoEngine>();
    e.endpoint = [] { return std::optional<store::engine_backend::LinkEndpoint>{}; };
    e.engine_dir = engine_dir.path();
    e.ready_wait = milliseconds(200);
    return e;
  }

  void start(kit::BurstTiming timing = {}) {
    ww::WatchEnv env;
    env.cutover = cutover_env();
    env.emitter = emitter;
    ww::WatchOptions options;
    options.burst = timing;
    options.on_flush = [this](const ww::FlushReport& r) {
      std::lock_guard lock(mutex);
      flushes.push_back({r, Clock::now()});
    };
    testing_support::LogCapture log;
    thread = std::jthread([env, options](std::stop_token stop) { ww::spawn(env, stop, options); });
    ASSERT_TRUE(testing_support::eventually([&] { return !log.matching("workspace.watch started").empty(); }, kWait));
  }

  std::vector<Flush> taken() const {
    std::lock_guard lock(mutex);
    return flushes;
  }
  bool wait_flushes(std::size_t n) const {
    return testing_support::eventually([&] { return taken().size() >= n; }, kWait);
  }

  fs::path dir() const { return home.agents_dir(); }
  fs::path stage(std::string_view name, std::string_view bytes) const {
    const fs::path p = scratch.path() / name;
    store_testing::put(p, bytes);
    return p;
  }
};

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Runs `script` in a second process and waits for it.
void outside(const std::string& script) { ASSERT_EQ(std::system(("sh -c \"" + script + "\"").c_str()), 0) << script; }

// The atomic save of another instance: a temporary file beside the target, renamed over it.
std::string atomic_save(const fs::path& from, const fs::path& target) {
  const fs::path tmp = target.string() + ".tmp";
  return "cp " + q(from) + " " + q(tmp) + " && mv " + q(tmp) + " " + q(target);
}

// No further flush can come once the hard cap of the last burst has passed.
void let_bursts_end(milliseconds hard = milliseconds(1000)) { std::this_thread::sleep_for(hard + milliseconds(300)); }

TEST(WorkspaceWatchThread, OutsideAtomicSaveReloadsOnceAfterTheQuietWindow) {
  Watching w;
  store_testing::put(w.home.primary(), store_testing::text_of(store_testing::sample(1)));
  w.start();
  const auto next = w.stage("next.json", store_testing::text_of(store_testing::sample(3, "outside")));

  const auto before = Clock::now();
  outside(atomic_save(next, w.home.primary()));
  const auto after = Clock::now();
  ASSERT_TRUE(w.wait_flushes(1));
  let_bursts_end();
  const auto flushes = w.taken();
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_TRUE(flushes[0].report.workspace);
  EXPECT_FALSE(flushes[0].report.ui_state);
  EXPECT_GE(flushes[0].at - before, milliseconds(150));
  EXPECT_LE(flushes[0].at - after, milliseconds(1000));
  EXPECT_EQ(w.state.workspace.lock()->projects.size(), 3u);
  EXPECT_EQ(w.emitter->count("agents:workspace-changed"), 1u) << ::testing::PrintToString(w.emitter->events());
}

// Events every 100 ms never give a quiet window: the hard cap flushes once a
// second (the 1 s cap kept; the quiet window is widened from 150 ms to 400 ms,
// so that a loaded machine's late write does not end a burst early: the 150 ms
// one is kept by the test above).
TEST(WorkspaceWatchThread, SteadyEventsFlushOnceASecond) {
  Watching w;
  w.start({milliseconds(400), milliseconds(1000)});
  const auto path = w.dir() / "ui-state.json";
  const auto before = Clock::now();
  outside("for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25; do echo \\$i > " + q(path) +
          "; sleep 0.1; done");
  const auto wrote_for = Clock::now() - before;  // about 2.5 s, longer on a busy machine
  ASSERT_TRUE(w.wait_flushes(3));
  let_bursts_end();
  const auto flushes = w.taken();
  ASSERT_GE(flushes.size(), 2u);
  // One flush per cap while the writer ran, and the quiet window's after it.
  ASSERT_LE(flushes.size(), static_cast<std::size_t>(wrote_for / milliseconds(900)) + 2) << flushes.size();
  // Every flush but the last (the quiet window after the writer stopped) is the cap's.
  for (std::size_t i = 1; i + 1 < flushes.size(); ++i) {
    const auto gap = flushes[i].at - flushes[i - 1].at;
    EXPECT_GE(gap, milliseconds(900)) << i;
    EXPECT_LE(gap, milliseconds(1300)) << i;
  }
  for (const auto& f : flushes) EXPECT_TRUE(f.report.ui_state_emitted);
  EXPECT_EQ(w.emitter->count("agents:ui-state-changed"), flushes.size());
}

// Saves of this process reach the watcher, but neither half acts on them.
TEST(WorkspaceWatchThread, OwnSavesChangeNothing) {
  Watching w;
  store_testing::put(w.home.primary(), store_testing::text_of(store_testing::sample(1)));
  w.start({milliseconds(50), milliseconds(1000)});
  {
    auto handle = store::Store::for_app(*w.app, w.state);
    ASSERT_TRUE(handle);
    auto guard = handle->lock_for_write();
    ASSERT_TRUE(guard) << guard.error().text();
    (*guard)->projects.push_back(store_testing::sample(1, "mine").projects[0]);
    (*guard)->projects.back().id = "mine";
    ASSERT_TRUE(store::save(*guard));
  }
  ASSERT_TRUE(w.wait_flushes(1));
  ui_state::Patch patch;
  patch.active_agent_id = std::optional<std::string>("a1");
  ASSERT_TRUE(ui_state::patch_in(w.dir(), patch));
  let_bursts_end();
  w.emitter->clear();  // whatever the save announced itself
  const auto flushes = w.taken();
  ASSERT_FALSE(flushes.empty());
  bool saw_workspace = false, saw_ui = false;
  for (const auto& f : flushes) {
    saw_workspace = saw_workspace || f.report.workspace;
    saw_ui = saw_ui || f.report.ui_state;
    EXPECT_FALSE(f.report.ui_state_emitted);
    EXPECT_FALSE(f.report.stamp_redecision);
  }
  EXPECT_TRUE(saw_workspace);
  EXPECT_TRUE(saw_ui);
  EXPECT_EQ(w.state.workspace.lock()->projects.size(), 2u);
}

// Both files in one burst: one flush, the reload's announcement before the
// UI-state event; an outside ui-state write emits once per burst.
TEST(WorkspaceWatchThread, BothFilesInOneBurstReloadFirst) {
  Watching w;
  store_testing::put(w.home.primary(), store_testing::text_of(store_testing::sample(1)));
  w.start();
  const auto ws = w.stage("next.json", store_testing::text_of(store_testing::sample(2, "outside")));
  const auto ui = w.stage("ui.json", R"({"version":1,"activeAgentId":"a0"})");
  outside(atomic_save(ws, w.home.primary()) + " && " + atomic_save(ui, w.dir() / "ui-state.json") + " && " +
          atomic_save(ui, w.dir() / "ui-state.json"));
  ASSERT_TRUE(w.wait_flushes(1));
  let_bursts_end();
  const auto flushes = w.taken();
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_TRUE(flushes[0].report.workspace);
  EXPECT_TRUE(flushes[0].report.ui_state_emitted);
  const auto events = w.emitter->events();
  ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(events);
  EXPECT_EQ(events[0], "agents:workspace-changed");
  EXPECT_EQ(events[1], "agents:ui-state-changed");
}

// A stamp written by another process starts one "store-stamp" re-decision
// (here it stays on the file: the engine's store is held); the same stamped
// bytes saved again start none.
TEST(WorkspaceWatchThread, NewStampRedecidesOnceSameBytesNot) {
  testing_support::LogCapture log;
  Watching w;
  const std::string plain = store_testing::text_of(store_testing::sample(1));
  store_testing::put(w.home.primary(), plain);
  store_testing::put(w.engine_dir.path() / "store-hold.json", "{}");
  w.start({milliseconds(50), milliseconds(1000)});
  const auto stamped = co::stamp(plain, "99999999-0000-4000-8000-000000000009", 3, "");
  ASSERT_TRUE(stamped);
  const auto from = w.stage("stamped.json", *stamped);

  outside(atomic_save(from, w.home.primary()));
  ASSERT_TRUE(w.wait_flushes(1));
  ASSERT_TRUE(testing_support::eventually([&] { return !w.cut.redecide_in_flight.load(); }, kWait));
  EXPECT_TRUE(w.taken()[0].report.stamp_redecision);
  EXPECT_EQ(log.matching("store.cutover decision=stayFile reason=held").size(), 1u);

  const auto seen = w.taken().size();
  outside(atomic_save(from, w.home.primary()));
  ASSERT_TRUE(w.wait_flushes(seen + 1));
  let_bursts_end();
  for (std::size_t i = seen; i < w.taken().size(); ++i) EXPECT_FALSE(w.taken()[i].report.stamp_redecision);
  EXPECT_EQ(log.matching("store.cutover decision=").size(), 1u);
}

// With the engine backend in effect a change of agents.json still goes to the
// reload, but no stamp check runs, stamped or not.
TEST(WorkspaceWatchThread, EngineBackendReloadsWithoutStampCheck) {
  testing_support::LogCapture log;
  Watching w;
  ASSERT_TRUE(w.state.store.offer(std::make_shared<IdleEngine>()));
  const std::string plain = store_testing::text_of(store_testing::sample(1));
  store_testing::put(w.home.primary(), plain);
  w.start({milliseconds(50), milliseconds(1000)});
  const auto stamped = co::stamp(plain, "99999999-0000-4000-8000-000000000009", 3, "");
  ASSERT_TRUE(stamped);
  outside(atomic_save(w.stage("stamped.json", *stamped), w.home.primary()));
  ASSERT_TRUE(w.wait_flushes(1));
  let_bursts_end();
  const auto flushes = w.taken();
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_TRUE(flushes[0].report.workspace);
  EXPECT_FALSE(flushes[0].report.stamp_redecision);
  EXPECT_FALSE(w.cut.redecide_in_flight.load());
  EXPECT_TRUE(log.matching("store.cutover").empty());
  EXPECT_EQ(w.emitter->count("agents:workspace-changed"), 0u);
}

// Files of the same names in a subdirectory are not seen; the temporary file
// of an atomic save counts for nothing on its own.
TEST(WorkspaceWatchThread, SubdirectoryAndOtherNamesUnseen) {
  Watching w;
  w.start({milliseconds(50), milliseconds(300)});
  const auto sub = w.dir() / "sub";
  outside("mkdir -p " + q(sub) + " && echo x > " + q(sub / "agents.json") + " && echo y > " +
          q(sub / "ui-state.json") + " && echo z > " + q(w.dir() / "agents.json.tmp"));
  // A marker after them: the first flush must be the marker's alone.
  outside("echo '{}' > " + q(w.dir() / "ui-state.json"));
  ASSERT_TRUE(w.wait_flushes(1));
  let_bursts_end(milliseconds(300));
  const auto flushes = w.taken();
  ASSERT_EQ(flushes.size(), 1u);
  EXPECT_FALSE(flushes[0].report.workspace);
  EXPECT_TRUE(flushes[0].report.ui_state);
}

// Without a directory to watch the thread logs one start_failed line and ends.
TEST(WorkspaceWatchThread, StartFailureEndsTheThread) {
  testing_support::LogCapture log;
  store_testing::Home home;
  // The data directory's place is taken by a file.
  store_testing::put(home.path() / ".config" / "vantory" / "apps", "not a directory");
  store::AppState state;
  auto app = store::SystemApp::make(kit::AppHandle{}, &state, nullptr);
  ww::WatchEnv env;
  env.cutover.app = app.get();
  ww::spawn(env, {}, {});
  EXPECT_EQ(log.matching("workspace.watch start_failed err=").size(), 1u);
  EXPECT_TRUE(log.matching("workspace.watch started").empty());
}

}  // namespace

}  // namespace watch_thread_test
