// A first GUI launch settles end to end: `gui_spawn` through the dispatcher
// with the plug-in's session services and its settle thread, the real
// corrald (in a network namespace of the test's own, on the local slot port)
// starting fake_claude in a clone of a bare origin, then `gui_await_settled`
// returns once the clone is settled and agents.json holds the result.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/launch/new_thread_settle/settle_thread.hpp"
#include "agents-plugin/agents/state/session_services/engine_test_support.hpp"
#include "agents-plugin/agents/sessions/session_hydrate/hydrate.hpp"
#include "agents-plugin/agents/launch/session_launch/session_launch_parts.hpp"
#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"
#include "agents-plugin/agents/sessions/spawn_wiring/admission_sessions.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/shell.hpp"
#include "tests/e2e/harness.hpp"

namespace settle_e2e_test {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using namespace std::chrono_literals;
using testing_support::git_in;
using testing_support::kGit;
using testing_support::sh_ok;
using testing_support::sh_quote;

// The application's services; the PATH the child gets finds "claude"
// (fake_claude) in the test's ~/.local/bin.
class SeAppServices final : public gui::AppLaunchServices {
 public:
  fs::path bin;
  std::optional<std::string> resolvable_path() override { return bin.string() + ":/usr/bin:/bin"; }
};

struct SeLinked : session_test::Rig {
  std::unique_ptr<e2e::Engine> engine;
  std::unique_ptr<cc::Supervision> supervision;
  e2e::Leftovers leftovers;
  cc::ClientPtr client = state->local_client();
  SeAppServices services;
  fs::path origin = home.path() / "origin.git";
  fs::path project = home.path() / "proj";
  fs::path clone = home.path() / "clones" / "a1";

  ~SeLinked() {
    for (const auto& [agent, pid] : client->child_pids.copy()) leftovers.add(pid);
    if (supervision) supervision->stop();
  }
  // A project that ignores its .env, pushed to a bare origin, and the
  // agent's clone of it.
  bool start(const workspace::Agent& agent) {
    fs::create_directories(project);
    fs::create_directories(clone.parent_path());
    testing_support::spill(project / ".gitignore", ".env\n");
    testing_support::spill(project / ".env", "TOKEN=1\n");
    if (!sh_ok(std::string(kGit) + " init -q --bare " + sh_quote(origin)) ||
        !sh_ok(std::string(kGit) + " init -q " + sh_quote(project)) || !sh_ok(git_in(project) + "add .gitignore") ||
        !sh_ok(git_in(project) + "commit -q -m first") ||
        !sh_ok(git_in(project) + "remote add origin " + sh_quote(origin)) ||
        !sh_ok(git_in(project) + "push -q origin main") ||
        !sh_ok(std::string(kGit) + " clone -q " + sh_quote(origin) + " " + sh_quote(clone))) {
      ADD_FAILURE() << "git fixture failed";
      return false;
    }
    services.bin = home.path() / ".local" / "bin";
    fs::create_directories(services.bin);
    fs::create_symlink(VANTORY_FAKE_CLAUDE, services.bin / "claude");
    engine = session_test::launch_slot_engine({{"FAKE_CLAUDE_REPLY", "ok"}});
    if (!engine) return false;
    workspace::Workspace ws = session_test::test_workspace({agent}, project.string());
    if (!session_test::write_workspace_file(*state, ws)) return false;
    put_workspace(std::move(ws));
    supervision = session_test::supervise_local(*state, *engine);
    return true;
  }
  // Sessions through the admission, the launch with the test's services.
  void use_sessions() {
    gui::SpawnSeams seams = gui::plugin_spawn_seams();
    seams.launch = [this](api::App& app, agents_plugin::AppState& s, std::string_view project_id,
                          std::string_view agent_id, gui::AgentSnapshot snapshot) {
      return gui::launch_session(app, s, project_id, agent_id, std::move(snapshot),
                                 gui::LaunchOptions{.engine_budget = 20s, .services = &services});
    };
    state->services.sessions =
        std::make_shared<gui::PluginSessions>(std::make_shared<gui::AdmissionSessions>(std::move(seams)));
  }
};

// The state's holders at rest: the engine client takes it for a moment now
// and then, so the least of a few looks.
long se_resting_holders(const std::shared_ptr<agents_plugin::AppState>& state) {
  long least = state.use_count();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(5ms);
    least = std::min(least, state.use_count());
  }
  return least;
}

workspace::Agent se_agent(const fs::path& clone) {
  workspace::Agent a = session_test::test_agent("a1");
  a.label = "first";
  a.clone_path = clone.string();
  a.permission_mode = "auto";
  return a;
}

TEST(SettleE2e, AFirstGuiSpawnSettlesAndGuiAwaitSettledSeesIt) {
  SESSION_IN_NETNS({
    SeLinked l;
    ASSERT_TRUE(l.start(se_agent(l.clone)));
    l.use_sessions();
    // What the plug-in's setup installs.
    l.state->life_cycle.settle = std::make_shared<new_thread::SettleThreads>();
    l.state->services.latches = std::make_shared<new_thread::StateSettleLatches>(l.state);
    const long held = se_resting_holders(l.state);

    testing_support::LogCapture log;
    const std::string spawned = l.call("gui_spawn", R"({"projectId":"p1","agentId":"a1"})");
    ASSERT_EQ(spawned.rfind("ok ", 0), 0u) << spawned << "\n" << l.engine->stderr_text();
    EXPECT_NE(spawned.find(R"("settling":true)"), std::string::npos) << spawned;

    ASSERT_EQ(l.run(testing_support::make_call("plugin:agents|gui_await_settled", R"({"agentId":"a1"})"), 60s), "ok null");
    EXPECT_EQ(log.matching("INFO gui.await_settled agent=a1 outcome=settled").size(), 1u);
    EXPECT_EQ(log.matching("INFO thread.settle agent=a1 catch_up=current ").size(), 1u);
    const workspace::Agent saved = session_test::agent_on_disk(*l.state, "a1");
    EXPECT_EQ(saved.preparation, std::nullopt);
    EXPECT_NE(saved.baseline_fingerprint.find(".env"), saved.baseline_fingerprint.end());
    EXPECT_EQ(testing_support::slurp(l.clone / ".env"), "TOKEN=1\n");
    EXPECT_TRUE(testing_support::eventually([&] { return l.client->child_live_here("a1"); }, e2e::kWait))
        << l.engine->stderr_text();
    // The settle thread lets go of the state when it ends (after the latch,
    // it still looks for deferred folders: slow on a loaded machine).
    EXPECT_TRUE(testing_support::eventually([&] { return l.state.use_count() <= held; }, 30s))
        << "held " << l.state.use_count() << ", before the spawn " << held;
  });
}

// Origin gained a CLAUDE.md after the clone was made: the settle
// fast-forwards the clone, the engine releases the session's child and the
// session starts again (the respawn through the plug-in's sessions, whose
// launch finds fake_claude).
TEST(SettleE2e, ACatchUpThatChangesClaudeMdRelaunchesTheSession) {
  SESSION_IN_NETNS({
    SeLinked l;
    ASSERT_TRUE(l.start(se_agent(l.clone)));
    const fs::path pusher = l.home.path() / "pusher";
    ASSERT_TRUE(sh_ok(std::string(kGit) + " clone -q " + sh_quote(l.origin) + " " + sh_quote(pusher)));
    testing_support::spill(pusher / "CLAUDE.md", "be brief\n");
    ASSERT_TRUE(sh_ok(git_in(pusher) + "add CLAUDE.md"));
    ASSERT_TRUE(sh_ok(git_in(pusher) + "commit -q -m instructions"));
    ASSERT_TRUE(sh_ok(git_in(pusher) + "push -q origin main"));
    l.use_sessions();
    new_thread::SettleSeams seams;
    seams.respawn = [](agents_plugin::AppState& state, std::string_view project_id,
                       std::string_view agent_id) -> std::expected<void, std::string> {
      auto spawned = state.services.sessions->spawn_blocking(state.app(), state, project_id, agent_id);
      if (!spawned) return std::unexpected(std::move(spawned.error()));
      return {};
    };
    l.state->life_cycle.settle = std::make_shared<new_thread::SettleThreads>(std::move(seams));
    l.state->services.latches = std::make_shared<new_thread::StateSettleLatches>(l.state);
    const long held = se_resting_holders(l.state);

    testing_support::LogCapture log;
    const std::string spawned = l.call("gui_spawn", R"({"projectId":"p1","agentId":"a1"})");
    ASSERT_EQ(spawned.rfind("ok ", 0), 0u) << spawned << "\n" << l.engine->stderr_text();
    ASSERT_EQ(l.run(testing_support::make_call("plugin:agents|gui_await_settled", R"({"agentId":"a1"})"), 60s),
              "ok null");
    EXPECT_EQ(log.matching("INFO thread.settle agent=a1 catch_up=advanced:1 ").size(), 1u);
    EXPECT_EQ(testing_support::slurp(l.clone / "CLAUDE.md"), "be brief\n");
    EXPECT_EQ(log.matching("INFO thread.settle_relaunch agent=a1 release=released").size(), 1u)
        << l.engine->stderr_text();
    EXPECT_TRUE(log.matching("WARN thread.settle_relaunch").empty());
    EXPECT_EQ(log.matching("INFO gui.spawn agent=a1 project=p1 ui=gui").size(), 2u);
    EXPECT_TRUE(testing_support::eventually([&] { return l.client->child_live_here("a1"); }, e2e::kWait))
        << l.engine->stderr_text();
    EXPECT_TRUE(testing_support::eventually([&] { return l.state.use_count() <= held; }, 30s))
        << "held " << l.state.use_count() << ", before the spawn " << held;
  });
}

}  // namespace settle_e2e_test
