// The terminal sessions of a real plug-in state: events as the page gets
// them, the session environment with the theme flag, the sessions registry
// and the spawn timeline's marks.
#include "agents-plugin/agents/hosts/pty_app/pty_app.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"

namespace pty_app_test {

namespace {

using agents_plugin::AppState;
using namespace std::chrono_literals;

struct PaWorld {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  std::shared_ptr<AppState> state = AppState::make(app);
  PaWorld() { app.manage(state); }

  std::vector<testing_support::Emitted> emitted(std::string_view prefix) const {
    std::vector<testing_support::Emitted> out;
    for (auto& e : app.emitted())
      if (e.event.starts_with(prefix)) out.push_back(e);
    return out;
  }
};

// A raw session's output and end reach the page as the events say; the
// registry takes the session as the timeline's take expects.
TEST(PtyApp, RawSessionEventsReachThePageAndTheRegistryHoldsIt) {
  PaWorld world;
  const pty::SessionHost host = pty_app::session_host(world.state);
  auto command = spawn_gate::command("sh");
  command.args({"-c", "printf 'caf\\303\\251 \"q\"\\n'; read line; exit 1"});
  auto session = pty::spawn_raw_session(host, "host-login:h1", std::move(command), 24, 80);
  ASSERT_TRUE(session) << session.error();
  {
    std::lock_guard lock(world.state->sessions_mutex);
    world.state->sessions["host-login:h1"] = *session;
  }
  ASSERT_TRUE(testing_support::eventually(
      [&] { return (*session)->replay->contents().find("\"q\"") != std::string::npos; }));
  ASSERT_TRUE((*session)->replay->subscribe([](std::string_view) { return true; }));
  ASSERT_TRUE((*session)->input->push("\r"));
  // the echo and the end come from threads of their own, in either order
  ASSERT_TRUE(testing_support::eventually(
      [&] { return !world.emitted("pty:exit:").empty() && !world.emitted("pty:data:").empty(); }));
  const auto exits = world.emitted("pty:exit:");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].event, "pty:exit:host-login:h1");
  EXPECT_EQ(exits[0].payload, R"({"code":1})");
  const auto data = world.emitted("pty:data:");
  ASSERT_FALSE(data.empty()) << "the echoed line after the subscribe";
  EXPECT_EQ(data[0].event, "pty:data:host-login:h1");
  EXPECT_TRUE(data[0].payload->starts_with(R"({"chunk":")")) << *data[0].payload;

  std::lock_guard lock(world.state->sessions_mutex);
  const auto taken = spawn_timeline::take_session(world.state->sessions, "host-login:h1");
  ASSERT_EQ(taken, *session);
  EXPECT_FALSE(taken->live->load());
}

// The host's environment is the agents' session environment, with the theme
// the state's flag holds; its tmux.conf is the data directory's.
TEST(PtyApp, HostEnvironmentFollowsTheThemeFlag) {
  PaWorld world;
  const pty::SessionHost host = pty_app::session_host(world.state);
  EXPECT_FALSE(host.theme_dark());
  const auto light = host.session_env("a1", "p1", 4100, host.theme_dark());
  ASSERT_EQ(light.size(), 7u);
  EXPECT_EQ(light[0], (std::pair<std::string, std::string>{"VANTORY_AGENT_ID", "a1"}));
  EXPECT_EQ(light[5], (std::pair<std::string, std::string>{"VANTORY_THEME", "light"}));
  {
    std::lock_guard lock(world.state->theme_dark_mutex);
    world.state->theme_dark = true;
  }
  EXPECT_EQ(host.session_env("a1", "p1", 4100, host.theme_dark())[6],
            (std::pair<std::string, std::string>{"COLORFGBG", "15;0"}));
  world.state->tmux_conf_reload.started = true;  // no live reload here
  auto conf = host.ensure_conf();
  ASSERT_TRUE(conf) << conf.error();
  EXPECT_EQ(conf->filename(), "tmux.conf");
}

// The timeline as the pump reads it: the attach's marks where they were
// set, "-" for the rest; a mark on an agent without a record makes one.
TEST(PtyApp, SpawnMarksFromTheAgentsTimeline) {
  PaWorld world;
  AppState& state = *world.state;
  pty_app::mark_transport(state, "a1", "mosh", "tailnet");
  pty_app::mark_spawn_start(state, "a1", false, true);
  auto taken = spawn_timeline::take_spawn_timeline(state, "a1");
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->remote) << "a transport mark makes a remote record";
  const pty::SpawnMarks marks = pty_app::spawn_marks(*taken);
  ASSERT_TRUE(marks.spawn_start);
  const std::string line = pty::spawn_timeline_fields(marks, *marks.spawn_start + 7ms);
  EXPECT_EQ(line, "agent=a1 remote=true first_launch=false create_to_attach_ms=- clone_wait_ms=- spawn_ms=- "
                  "pty_first_output_ms=- total_ms=0 remote_io_ms=- transport=mosh via=tailnet plan=- plan_ms=-");

  spawn_timeline::begin_spawn_timeline(state, "a2", false);
  pty_app::mark_spawn_start(state, "a2", true, false);
  pty_app::mark_transport(state, "a2", "wsl", "ignored");
  auto second = spawn_timeline::take_spawn_timeline(state, "a2");
  ASSERT_TRUE(second);
  const pty::SpawnMarks begun = pty_app::spawn_marks(*second);
  EXPECT_TRUE(begun.created);
  EXPECT_FALSE(begun.remote) << "the begun record keeps its flag";
  EXPECT_TRUE(begun.first_launch);
  EXPECT_EQ(begun.transport, "wsl");
  EXPECT_FALSE(begun.via);
}

}  // namespace

}  // namespace pty_app_test
