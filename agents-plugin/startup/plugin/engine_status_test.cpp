// The engine status commands against the real corrald that the plug-in's
// start-up started: ready, then not ready once it is killed, then ready again
// when the supervisor has started a new one.
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/startup/plugin/plugin.hpp"
#include "agents-plugin/startup/plugin/startup_test_support.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"
#include "tests/e2e/harness.hpp"

namespace engine_status_test {

namespace fs = std::filesystem;
using testing_support::RecordingApp;

// "error: <text>" for an error answer, the JSON text otherwise.
std::string es_call(RecordingApp& app, const std::string& command) {
  auto c = testing_support::make_call("plugin:agents|" + command, "{}");
  EXPECT_TRUE(gui::dispatch(app, c.invocation)) << command;
  const std::optional<testing_support::Answer> a = c.box->wait();
  if (!a) return "<no answer>";
  return a->kind == testing_support::Answer::Kind::Error ? "error: " + a->text : a->text;
}

// The pids of the engines the test's tmux server keeps, with their descendants.
std::vector<pid_t> es_engine_processes() {
  std::vector<pid_t> out;
  const auto sessions = testing_support::own_tmux({"list-sessions", "-F", "#{session_name}"});
  if (!sessions) return out;
  std::istringstream lines(*sessions);
  for (std::string name; std::getline(lines, name);) {
    if (!name.starts_with("vantory-engine")) continue;
    const auto pane = testing_support::own_tmux({"list-panes", "-t", "=" + name, "-F", "#{pane_pid}"});
    if (!pane) continue;
    std::vector<pid_t> todo{static_cast<pid_t>(std::stol(*pane))};
    while (!todo.empty()) {
      const pid_t pid = todo.back();
      todo.pop_back();
      out.push_back(pid);
      for (pid_t child : testing_support::children_of(pid)) todo.push_back(child);
    }
  }
  return out;
}

// The status commands follow the local engine that the start-up started: ready,
// then not ready once it is killed, then ready again when the supervisor has
// started a new one.
TEST(EngineStatusRows, TheStatusFollowsTheLocalEngineKilledAndStartedAgain) {
  startup_support::World world;
  world.write_workspace(workspace::Workspace{});
  agents_plugin::PluginOptions o;
  o.timings.engine_ready_wait = e2e::kStartWait;
  o.hooks.configure_engine = [&](corrald_client::LocalEngineServices& s) {
    s.options.shipped_engine = world.bundle_engine;
    s.options.start.resolve_probes = [] {};
    s.options.start.answer_wait = e2e::kStartWait;
    s.options.start.launcher = fs::path("/opt/Vantory.app/Contents/MacOS/vantory");
  };
  IN_NETNS({
    RecordingApp app;
    ASSERT_TRUE(app.register_plugin(agents_plugin::init(o)));
    const auto ready = [&] { return es_call(app, "gui_corrald_status").starts_with(R"({"kind":"ready")"); };
    ASSERT_TRUE(testing_support::eventually(ready, e2e::kStartWait)) << es_call(app, "gui_corrald_status");
    const std::string running = es_call(app, "gui_engine_status");
    EXPECT_TRUE(running.starts_with(R"({"state":"running")")) << running;

    const auto engines = es_engine_processes();
    ASSERT_FALSE(engines.empty());
    for (pid_t pid : engines) ::kill(pid, SIGKILL);
    std::string down;
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          down = es_call(app, "gui_corrald_status");
          return !down.starts_with(R"({"kind":"ready")");
        },
        e2e::kWait));
    EXPECT_TRUE(down.starts_with(R"({"kind":")")) << down;

    ASSERT_TRUE(testing_support::eventually(ready, e2e::kStartWait)) << es_call(app, "gui_corrald_status");
    const auto again = es_engine_processes();
    ASSERT_FALSE(again.empty());
    EXPECT_NE(again.front(), engines.front()) << "a new engine";
    const std::string update = es_call(app, "gui_corrald_update");
    EXPECT_TRUE(update.starts_with(R"({"kind":")")) << update;
  });
}

}  // namespace engine_status_test
