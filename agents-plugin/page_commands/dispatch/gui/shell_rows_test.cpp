// The shell dock and command-run rows through the dispatcher over a real tmux
// server with a socket folder of the test's own and a real agents.json: opens
// and prewarms racing for one agent build one session, a killed session
// reattaches as "shellEnded", and a run cancelled twice finishes once.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/thread_gate/listed.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace shell_rows_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::EnvGuard;

struct World {
  testing_support::ChildReaper reaper;
  testing_support::OwnHome home;
  testing_support::TempDir tmux_dir{"vy-rows-tmux"};
  EnvGuard tmux_tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", tmux_dir.path().string()};
  EnvGuard shell{EnvGuard::Unprefixed{}, "SHELL", "/bin/sh"};
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  fs::path project = home.path() / "proj";

  World() {
    app.manage(state);
    app.manage(std::make_shared<agents_plugin::command_run::CommandRuns>());
    state->life_cycle.cleanup = std::make_shared<thread_gate::MarkerAdmission>();
    fs::create_directories(project);
    workspace::Agent a;
    a.id = "a1";
    a.in_place = true;
    a.port_slot = 0;
    a.ui_mode = workspace::UiMode::gui;
    workspace::Project p;
    p.id = "p1";
    p.name = "p1";
    p.path = project.string();
    p.agents.push_back(std::move(a));
    workspace::Workspace ws;
    ws.projects.push_back(std::move(p));
    const fs::path file = state->workspace_file();
    fs::create_directories(file.parent_path());
    auto text = workspace_codec::encode(ws);
    EXPECT_TRUE(text);
    std::ofstream(file) << *text;
    *state->store().workspace.lock() = std::move(ws);
  }
  ~World() {
    {
      std::lock_guard lock(state->sessions_mutex);
      for (auto& [id, session] : state->sessions)
        if (session && *session) (*session)->retire();
      state->sessions.clear();
    }
    (void)tmux::run_tmux(transport::Transport::local(), {"-L", "vantory", "kill-server"});
  }
  testing_support::Call send(std::string_view command, std::string args) {
    auto c = testing_support::make_call(std::string("plugin:agents|") + std::string(command), std::move(args));
    EXPECT_TRUE(gui::dispatch(app, c.invocation)) << command;
    return c;
  }
  std::string answer_of(testing_support::Call& c, std::chrono::milliseconds limit = 30s) {
    const auto a = c.box->wait(limit);
    if (!a) return "no answer";
    return (a->kind == testing_support::Answer::Kind::Error ? "err " : "ok ") + a->text;
  }
  std::vector<std::string> sessions() {
    auto listed = transport::Transport::local().run_tmux_control({"-L", "vantory", "list-sessions", "-F", "#{session_name}"});
    std::vector<std::string> out;
    if (!listed || !listed->status.success()) return out;
    std::string line;
    for (char ch : listed->stdout_bytes) {
      if (ch != '\n') {
        line += ch;
        continue;
      }
      out.push_back(line);
      line.clear();
    }
    return out;
  }
  // The run's events of state `state_word`.
  std::size_t run_events(const std::string& run_id, std::string_view state_word) {
    std::size_t n = 0;
    for (const auto& e : app.emitted()) {
      if (e.event != "gui:command:a1" || !e.payload) continue;
      if (e.payload->find("\"runId\":\"" + run_id + "\"") == std::string::npos) continue;
      if (e.payload->find(std::string("\"state\":\"") + std::string(state_word) + "\"") != std::string::npos) ++n;
    }
    return n;
  }
};

TEST(ShellRows, RacingOpensAndPrewarmsBuildOneSessionAndAKilledOneReattachesAsEnded) {
  World w;
  std::vector<testing_support::Call> opens;
  std::vector<testing_support::Call> prewarms;
  for (int i = 0; i < 10; ++i) {
    opens.push_back(w.send("gui_open_shell", R"({"projectId":"p1","agentId":"a1","rows":24,"cols":80})"));
    prewarms.push_back(w.send("gui_prewarm_shell", R"({"projectId":"p1","agentId":"a1"})"));
  }
  for (auto& c : opens) EXPECT_EQ(w.answer_of(c), R"(ok "gui-shell:a1")");
  for (auto& c : prewarms) EXPECT_EQ(w.answer_of(c), "ok null");
  // The prewarms run on after their answer; give them their turn.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(w.sessions(), std::vector<std::string>{"vantory-p1-a1-shell"});

  ASSERT_TRUE(tmux::run_tmux(transport::Transport::local(), {"-L", "vantory", "kill-session", "-t", "=vantory-p1-a1-shell"}));
  {
    std::lock_guard lock(w.state->sessions_mutex);
    for (auto& [id, session] : w.state->sessions)
      if (session && *session) (*session)->retire();
    w.state->sessions.clear();
  }
  auto again = w.send("gui_reattach_shell", R"({"projectId":"p1","agentId":"a1","rows":24,"cols":80})");
  EXPECT_EQ(w.answer_of(again), "err shellEnded");
  EXPECT_TRUE(w.sessions().empty()) << "a reattach built a session";
}

TEST(ShellRows, ARunCancelledTwiceFinishesOnceCancelled) {
  World w;
  auto run = w.send("gui_run_command",
                    R"({"projectId":"p1","agentId":"a1","script":"sleep 5","steps":null,"shell":"bash","anchor":"t"})");
  const std::string started = w.answer_of(run, 40s);
  ASSERT_EQ(started.rfind(R"(ok {"runId":")", 0), 0u) << started;
  const std::string run_id = started.substr(13, 36);
  for (int i = 0; i < 2; ++i) {
    auto cancel = w.send("gui_cancel_command", R"({"agentId":"a1","runId":")" + run_id + R"("})");
    EXPECT_EQ(w.answer_of(cancel), "ok null");
  }
  ASSERT_TRUE(testing_support::eventually([&] { return w.run_events(run_id, "finished") > 0; }, 20s))
      << "the run never finished";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(w.run_events(run_id, "finished"), 1u);
  auto listed = w.send("gui_list_commands", R"({"agentId":"a1"})");
  const std::string records = w.answer_of(listed);
  EXPECT_NE(records.find(R"("state":"finished","exitCode")"), std::string::npos) << records;
  EXPECT_NE(records.find(R"("cancelled":true)"), std::string::npos) << records;
}

}  // namespace shell_rows_test
