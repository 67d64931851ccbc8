// Spawn timelines, the session take, the spawn error text, flag values, the
// state row and the last-active stamp on a real workspace file in a HOME of
// the test's own.
#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/recording_app.hpp"

namespace spawn_timeline_test {

using agents_plugin::AppState;
using namespace spawn_timeline;

struct StWorld {
  store_testing::Home home;
  testing_support::RecordingApp app;
  std::shared_ptr<AppState> state = AppState::make(app);

  StWorld() { app.manage(state); }

  void write(const workspace::Workspace& ws) const {
    auto text = workspace_codec::encode(ws);
    ASSERT_TRUE(text) << text.error();
    store_testing::put(home.primary(), *text);
  }
  workspace::Workspace read() const {
    auto ws = workspace_codec::decode(store_testing::slurp(home.primary()).value_or(""));
    EXPECT_TRUE(ws);
    return ws ? std::move(*ws) : workspace::Workspace{};
  }
  ino_t inode() const {
    struct stat st {};
    return ::stat(home.primary().c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

TEST(SpawnTimeline, ABeginReplacesTheEntryAndATakeEmptiesIt) {
  StWorld world;
  AppState& state = *world.state;
  EXPECT_FALSE(take_spawn_timeline(state, "a1")) << "nothing begun";

  begin_spawn_timeline(state, "a1", false);
  {
    std::lock_guard lock(state.spawn_timelines.mutex);
    Timeline& t = state.spawn_timelines.entries.at("a1");
    t.attached = true;  // as the attach would
    t.session_spawned = Clock::now();
  }
  const auto first_start = state.spawn_timelines.entries.at("a1").start;
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a later instant for the second begin
  begin_spawn_timeline(state, "a1", true);
  begin_spawn_timeline(state, "b2", false);

  auto taken = take_spawn_timeline(state, "a1");
  ASSERT_TRUE(taken);
  ASSERT_TRUE(taken->start && first_start);
  EXPECT_GT(*taken->start, *first_start);
  EXPECT_EQ(taken->agent_id, "a1");
  EXPECT_TRUE(taken->remote);
  EXPECT_FALSE(taken->attached) << "the replaced record's phases are gone";
  EXPECT_FALSE(taken->session_spawned);
  EXPECT_FALSE(take_spawn_timeline(state, "a1")) << "a second take";
  EXPECT_TRUE(take_spawn_timeline(state, "b2")) << "another agent's entry is its own";
}

struct StSession {
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
};

TEST(TakeSession, ClearsTheLiveFlagOfATakenSessionOnly) {
  std::map<std::string, std::optional<std::shared_ptr<StSession>>> sessions;
  auto running = std::make_shared<StSession>();
  const auto flag = running->live;  // what the session's reader thread watches
  sessions["vantory-p-a"] = running;
  sessions["vantory-p-b"] = std::nullopt;
  running.reset();

  auto taken = take_session(sessions, "vantory-p-a");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(flag->load());
  EXPECT_EQ(taken->live, flag);
  EXPECT_FALSE(sessions.contains("vantory-p-a"));

  EXPECT_EQ(take_session(sessions, "vantory-p-b"), nullptr) << "an entry without a session";
  EXPECT_FALSE(sessions.contains("vantory-p-b"));
  EXPECT_EQ(take_session(sessions, "vantory-p-c"), nullptr) << "no entry";
  EXPECT_TRUE(sessions.empty());
}

TEST(MapSpawnErr, OnlyAMissingTmuxProgramReadsAsNotInstalled) {
  const std::string install = "tmux is not installed (install it via your package manager)";
  struct Case {
    SpawnError error;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {tmux_start_failed(kit::from_errno(ENOENT)), install},
      {tmux_start_failed(kit::from_errno(EACCES)), tmux_start_failed(kit::from_errno(EACCES)).chain},
      {{"attach: session not found: vantory-p-a", std::nullopt}, "attach: session not found: vantory-p-a"},
      {{"spawn: agent not found", std::nullopt}, "spawn: agent not found"},
      {{"open pane log: No Such File or directory", std::nullopt}, "open pane log: No Such File or directory"},
      {{"new-session: Duplicate Session: X", std::nullopt}, "new-session: Duplicate Session: X"},
  };
  for (const Case& c : cases) {
    testing_support::LogCapture log;
    EXPECT_EQ(map_spawn_err(c.error), c.shown) << c.error.chain;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[vantory] ERROR spawn_session: " + c.error.chain);
  }
}

TEST(ArgvFlagValue, TheElementAfterTheFirstMatch) {
  struct Case {
    std::vector<std::string> argv;
    std::string flag;
    std::string value;
  };
  const std::vector<Case> cases = {
      {{"claude", "--model", "opus"}, "--model", "opus"},
      {{"claude", "--model"}, "--model", "-"},
      {{"claude", "--effort", "high"}, "--model", "-"},
      {{"claude", "--model", "opus", "--model", "haiku"}, "--model", "opus"},
      {{"claude", "--model=opus"}, "--model", "-"},
      {{}, "--model", "-"},
  };
  for (const Case& c : cases) EXPECT_EQ(argv_flag_value(c.argv, c.flag), c.value) << testing::PrintToString(c.argv);
}

TEST(BuildStateRow, LastActivityStateAndFlags) {
  const SessionRecord recorded_990{"vantory-p-a", 990, 77, true};
  const SessionRecord recorded_960{"vantory-p-a", 960, 77, false};
  const SessionRecord unrecorded{"vantory-p-a", std::nullopt, 77, false};
  const PaneReport idle_30{false, false, 30, true, false};
  struct Case {
    const char* what;
    SessionRecord session;
    std::optional<PaneReport> pane;
    std::optional<std::string> on_screen;
    std::int64_t last_activity;
    std::string state;
  };
  const std::vector<Case> cases = {
      {"recorded inside the idle window", recorded_990, idle_30, std::nullopt, 990, ""},
      {"recorded before the idle window", recorded_960, idle_30, std::nullopt, 970, ""},
      {"nothing recorded", unrecorded, idle_30, std::nullopt, 970, ""},
      {"no idle time", recorded_960, PaneReport{true, true, std::nullopt, false, true}, std::nullopt, 1000, "busy"},
      {"attention", recorded_960, PaneReport{false, true, 5, false, false}, "vantory-p-a", 995, "attention"},
      {"idle longer than the epoch", recorded_960, PaneReport{false, false, 5000, false, false}, std::nullopt, 960, ""},
      {"no pane report", recorded_990, std::nullopt, "vantory-p-b", 1000, ""},
  };
  for (const Case& c : cases) {
    const StateRow row = build_state_row(c.session, c.pane, c.on_screen, 1000);
    EXPECT_TRUE(row.present && row.running) << c.what;
    EXPECT_EQ(row.session, "vantory-p-a") << c.what;
    EXPECT_EQ(row.created, 77) << c.what;
    EXPECT_EQ(row.last_activity, c.last_activity) << c.what;
    EXPECT_EQ(row.state, c.state) << c.what;
    EXPECT_EQ(row.attached, c.session.attached) << c.what;
    EXPECT_EQ(row.background_running, c.pane && c.pane->background_running) << c.what;
    EXPECT_EQ(row.awaiting_input, c.pane && c.pane->awaiting_input) << c.what;
    EXPECT_EQ(row.on_screen, c.on_screen == c.session.name) << c.what;
  }
}

workspace::Workspace st_workspace() {
  workspace::Workspace ws;
  workspace::Project p;
  p.id = "p1";
  p.name = "p1";
  p.path = "/work/p1";
  for (const char* id : {"a1", "a2"}) {
    workspace::Agent a;
    a.id = id;
    a.label = id;
    a.last_active_at = 5;
    p.agents.push_back(a);
  }
  ws.projects.push_back(p);
  return ws;
}

TEST(StampAgentActiveNow, PersistsTheStampOfThatAgentOnly) {
  StWorld world;
  world.write(st_workspace());
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  stamp_agent_active_now(*world.state, world.state->store(), "a2");
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();

  const workspace::Workspace ws = world.read();
  ASSERT_EQ(ws.projects.size(), 1u);
  ASSERT_EQ(ws.projects[0].agents.size(), 2u);
  EXPECT_EQ(ws.projects[0].agents[0].last_active_at, 5);
  const auto stamped = ws.projects[0].agents[1].last_active_at;
  ASSERT_TRUE(stamped);
  EXPECT_GE(*stamped, before);
  EXPECT_LE(*stamped, after);
}

TEST(StampAgentActiveNow, AnUnknownAgentWritesNothing) {
  StWorld world;
  world.write(st_workspace());
  const auto bytes = store_testing::slurp(world.home.primary());
  const ino_t inode = world.inode();
  testing_support::LogCapture log;
  stamp_agent_active_now(*world.state, world.state->store(), "zz");
  EXPECT_EQ(world.inode(), inode) << "no save";
  EXPECT_EQ(store_testing::slurp(world.home.primary()), bytes);
  EXPECT_TRUE(log.matching("agent_attach").empty());
}

}  // namespace spawn_timeline_test
