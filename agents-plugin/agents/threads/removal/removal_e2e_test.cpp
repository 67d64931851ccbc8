// Agent and project removal through the plug-in's own thread host, on real
// things: the real corrald (owner claims on) running fake_claude in a real
// git clone under the projects folder, a marked process working in the
// clone, a tmux session of the agent on a server of the test's own, another
// process rewriting agents.json, fake_engine for a child a peer holds or the
// engine never lets go, and no engine at all.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "agents-plugin/agents/state/agent_ownership/coordination.hpp"
#include "agents-plugin/agents/threads/app_thread_host/app_thread_host.hpp"
#include "agents-plugin/agents/hosts/host_links/host_links_test_world.hpp"
#include "agents-plugin/agents/threads/removal/removal.hpp"
#include "agents-plugin/agents/threads/removal/routines.hpp"
#include "agents-plugin/agents/state/session_services/engine_test_support.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/agent_ids.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace removal_e2e_test {
namespace {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using namespace std::chrono_literals;
using testing_support::LogCapture;
using testing_support::sh_ok;
using testing_support::sh_quote;

// The plug-in's state over agents.json with project p1 (a git repository)
// and its agents a1 and a2 (ids of this test's own: the removal scans the
// whole machine for their marked processes), each with a real clone of it
// under the projects folder, a task of a1 with an attachment; this instance
// declared; the application's thread host with the removal's routines and
// recorded browser and attachment steps; a tmux server of the test's own.
struct RmWorld {
  const std::string a1 = testing_support::own_agent_id("a1");
  const std::string a2 = testing_support::own_agent_id("a2");
  host_links_test::HlWorld world{{}, {}};
  testing_support::TempDir tmux_dir{"rm-tmux"};
  testing_support::EnvGuard tmux_tmpdir{testing_support::EnvGuard::Unprefixed{}, "TMUX_TMPDIR",
                                        tmux_dir.path().string()};
  fs::path project_dir = world.home.path() / "src" / "p1";
  thread_gate::AppThreadHost host{*world.state, 2000ms, 2000ms};
  std::vector<std::string> unloaded;
  std::vector<std::string> deleted;

  RmWorld() {
    fs::create_directories(project_dir);
    EXPECT_TRUE(sh_ok("cd " + sh_quote(project_dir) + " && echo p1 > README && " + std::string(testing_support::kGit) +
                      " init -q && " + std::string(testing_support::kGit) + " add README && " +
                      std::string(testing_support::kGit) + " commit -q -m first"));
    workspace::Project p;
    p.id = "p1";
    p.name = "p1";
    p.path = project_dir.string();
    for (const std::string& id : {a1, a2}) {
      workspace::Agent a = host_links_test::hl_agent(id);
      a.ui_mode = workspace::UiMode::gui;
      a.clone_path = clone(id).string();
      EXPECT_TRUE(sh_ok(std::string(testing_support::kGit) + " clone -q " + sh_quote(project_dir) + " " +
                        sh_quote(clone(id))));
      p.agents.push_back(a);
    }
    workspace::Task t;
    t.id = "t1";
    t.title = "t1";
    t.agent_id = a1;
    t.attachments.push_back(workspace::Attachment{1, (world.home.path() / "att" / "one.png").string(), {}});
    p.tasks.push_back(t);
    auto guard = store::lock_for_write(world.state->store(), *world.state);
    EXPECT_TRUE(guard.has_value());
    if (guard) {
      guard->workspace().projects = {std::move(p)};
      EXPECT_TRUE(store::save(*guard).has_value());
    }
    EXPECT_TRUE(agent_ownership::declare_instance(world.state->ownership, world.state->dirs()));
    auto routines = std::make_shared<thread_gate::HostRoutines>();
    removal::fill_host_routines(*routines, *world.state);
    routines->unload_live = [this](std::string_view agent, std::string_view reason) {
      unloaded.push_back(std::string(agent) + " " + std::string(reason));
    };
    routines->delete_attachments = [this](std::span<const std::string> paths) {
      deleted.insert(deleted.end(), paths.begin(), paths.end());
    };
    world.state->services.thread_host = routines;
  }
  ~RmWorld() { (void)std::system(("TMUX_TMPDIR=" + sh_quote(tmux_dir.path()) + " tmux -L vantory kill-server "
                                  ">/dev/null 2>&1").c_str()); }

  fs::path clone(std::string_view id) const {
    return agents::clone::agent_clone_dir("p1", "p1", id, id).value_or(fs::path());
  }
  // The line of `agent`'s removal refused "childReleaseUnconfirmed", up to its detail.
  static std::string refused(std::string_view agent) {
    return fmt::format("WARN agent_remove.refused agent={} reason=childReleaseUnconfirmed detail=", agent);
  }
  std::string tmux() const { return "TMUX_TMPDIR=" + sh_quote(tmux_dir.path()) + " tmux -L vantory "; }
  removal::RemoveResult remove(std::string_view agent) {
    auto store = store::Store::for_app(*world.state, world.state->store());
    if (!store) return std::unexpected("store: " + store.error().text());
    return removal::agent_remove_in(host, *world.state, *store, "p1", agent, {});
  }
  removal::TextResult remove_project(std::string_view project) {
    auto store = store::Store::for_app(*world.state, world.state->store());
    if (!store) return std::unexpected("store: " + store.error().text());
    return removal::project_remove_in(host, *world.state, *store, project, std::nullopt);
  }
  workspace::Workspace on_disk() const {
    auto ws = workspace_codec::decode(testing_support::slurp(world.state->workspace_file()));
    EXPECT_TRUE(ws);
    return ws ? std::move(*ws) : workspace::Workspace{};
  }
  std::vector<std::string> agents_on_disk() const {
    std::vector<std::string> ids;
    for (const auto& p : on_disk().projects)
      for (const auto& a : p.agents) ids.push_back(a.id);
    return ids;
  }
};

TEST(RemovalE2E, AMarkedProcessRefusesThenTheReleasedAgentLeavesNothingAndTheProjectFollows) {
  SESSION_IN_NETNS({
    auto engine = session_test::launch_slot_engine({}, {"--owner-claims"});
    ASSERT_TRUE(engine);
    RmWorld w;
    const cc::ClientPtr local = w.world.state->local_client();
    auto supervision = session_test::supervise_local(*w.world.state, *engine);
    ASSERT_TRUE(testing_support::eventually([&] { return local->is_ready(); }, e2e::kWait));

    // A process of the agent (marked, with its identity) still works in the clone.
    pid_t marked_group = 0;
    {
      testing_support::GroupChild marked(
          w.clone(w.a1), {"env", "VANTORY_AGENT_ID=" + w.a1, "sh", "-c", "sleep 600; : vantory-hooks-settings"});
      marked_group = marked.pid();
      const std::string before = testing_support::slurp(w.world.state->workspace_file());
      LogCapture log;
      auto removed = w.remove(w.a1);
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error(), "childReleaseUnconfirmed");
      EXPECT_EQ(log.matching(fmt::format("WARN thread.scan_found agent={} count=", w.a1)).size(), 1U)
          << fmt::format("{}", fmt::join(log.lines(), "\n"));
      EXPECT_EQ(log.matching(w.refused(w.a1) + "processRunning").size(), 1U);
      EXPECT_EQ(testing_support::slurp(w.world.state->workspace_file()), before);
      EXPECT_TRUE(fs::exists(w.clone(w.a1) / "README"));
      EXPECT_FALSE(w.world.state->ownership.owners.holds(w.a1));
    }
    // the group's sleep outlives its killed shell for a moment (then it is
    // reaped, by this test when it is the subreaper): the next scan must not
    // find it
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          while (::waitpid(-marked_group, nullptr, WNOHANG) > 0) {
          }
          return ::kill(-marked_group, 0) != 0;
        },
        std::chrono::seconds(10)));

    // fake_claude in the clone and the agent's tmux session with a process below it.
    auto request = sv_test::fake_claude_spawn(*engine, VANTORY_FAKE_CLAUDE);
    request.cwd = w.clone(w.a1).string();
    ASSERT_TRUE(cc::send_spawn_frame(local, w.a1, request, cc::kBypassFalse));
    ASSERT_TRUE(testing_support::eventually([&] { return local->child_live_here(w.a1); }, e2e::kWait));
    const std::string session = fmt::format("vantory-p1-{}", w.a1);
    ASSERT_TRUE(sh_ok(w.tmux() + "new-session -d -s " + session + " " +
                      sh_quote(std::string_view("sh -c 'sleep 3201; true'"))));
    pid_t sleeper = 0;
    ASSERT_TRUE(testing_support::eventually([&] {
      // the sleep in this test's own pane (its session): another run's may be on the machine
      sleeper = std::atoi(testing_support::sh_out("pgrep -x -f 'sleep 3201' -s \"$(" + w.tmux() +
                                                  "display-message -p -t =" + session + ": '#{pane_pid}')\"")
                              .c_str());
      return sleeper > 0;
    }));
    {
      LogCapture log;
      auto removed = w.remove(w.a1);
      ASSERT_TRUE(removed) << removed.error() << "\n" << fmt::format("{}", fmt::join(log.lines(), "\n"));
      EXPECT_FALSE(local->child_live_here(w.a1));
      EXPECT_FALSE(sh_ok(w.tmux() + "has-session -t =" + session + " 2>/dev/null"));
      EXPECT_TRUE(testing_support::eventually(
          [&] { return !testing_support::running(static_cast<std::uint32_t>(sleeper)); }));
      EXPECT_FALSE(fs::exists(w.clone(w.a1)));
      EXPECT_EQ(w.agents_on_disk(), std::vector<std::string>{w.a2});
      EXPECT_TRUE(w.on_disk().projects.at(0).tasks.empty());
      EXPECT_EQ(w.unloaded, std::vector<std::string>{w.a1 + " agentClosed"});
      EXPECT_EQ(w.deleted, std::vector<std::string>{(w.world.home.path() / "att" / "one.png").string()});
      EXPECT_TRUE(fs::exists(w.clone(w.a2) / "README"));
      EXPECT_FALSE(w.world.state->ownership.owners.holds(w.a1));
    }

    // Another process adds an agent to the project in agents.json.
    const fs::path file = w.world.state->workspace_file();
    {
      workspace::Workspace other = w.on_disk();
      other.projects.at(0).agents.push_back(host_links_test::hl_agent("z9"));
      auto text = workspace_codec::encode(other);
      ASSERT_TRUE(text);
      const fs::path staged = w.world.home.path() / "other-agents.json";
      testing_support::spill(staged, *text);
      ASSERT_TRUE(sh_ok("cp " + sh_quote(staged) + " " + sh_quote(file)));
      LogCapture log;
      auto removed = w.remove_project("p1");
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error(), "childReleaseUnconfirmed");
      EXPECT_EQ(
          log.matching("WARN project_remove.refused project=p1 reason=childReleaseUnconfirmed detail=rosterChanged")
              .size(),
          1U)
          << fmt::format("{}", fmt::join(log.lines(), "\n"));
      EXPECT_TRUE(fs::exists(w.clone(w.a2) / "README"));
      EXPECT_EQ(w.on_disk().projects.size(), 1U);
    }
    // The other agent goes again, through the store.
    {
      auto guard = store::lock_for_write(w.world.state->store(), *w.world.state);
      ASSERT_TRUE(guard);
      std::erase_if(guard->workspace().projects.at(0).agents, [](const workspace::Agent& a) { return a.id == "z9"; });
      ASSERT_TRUE(store::save(*guard));
    }

    EXPECT_EQ(w.remove_project("nope").error(), "project not found");
    {
      LogCapture log;
      auto removed = w.remove_project("p1");
      ASSERT_TRUE(removed) << removed.error() << "\n" << fmt::format("{}", fmt::join(log.lines(), "\n"));
      EXPECT_TRUE(w.on_disk().projects.empty());
      EXPECT_FALSE(fs::exists(w.clone(w.a2)));
      EXPECT_EQ(log.matching("INFO project.removed project_id=p1 agent_count=1 lossy_count=0").size(), 1U);
      EXPECT_EQ(log.matching("INFO project_remove: local clones removed project=p1").size(), 1U);
    }
    supervision->stop();
  });
}

TEST(RemovalE2E, WithoutAnEngineTheClonesCleanupCannotBeAdmittedAndNothingIsTouched) {
  SESSION_IN_NETNS({
    RmWorld w;
    const std::string before = testing_support::slurp(w.world.state->workspace_file());
    LogCapture log;
    auto removed = w.remove(w.a1);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "childReleaseUnconfirmed");
    // No engine can say which of its children work in the clone.
    EXPECT_EQ(log.matching(w.refused(w.a1) + "unreachable").size(), 1U)
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
    EXPECT_EQ(testing_support::slurp(w.world.state->workspace_file()), before);
    EXPECT_TRUE(fs::exists(w.clone(w.a1) / "README"));
  });
}

TEST(RemovalE2E, AChildAPeerHoldsOrTheEngineNeverLetsGoRefusesAndLeavesTheAgent) {
  sv_test::ScriptedFake fake(VANTORY_FAKE_ENGINE, "");
  ASSERT_NE(fake.port, 0);
  RmWorld w;
  // The agent runs on h1, whose engine client is linked to the fake.
  {
    auto guard = store::lock_for_write(w.world.state->store(), *w.world.state);
    ASSERT_TRUE(guard);
    guard->workspace().hosts = {host_links_test::hl_host("h1", "box", std::nullopt)};
    guard->workspace().projects.at(0).agents.at(0).host_id = "h1";
    ASSERT_TRUE(store::save(*guard));
  }
  const cc::ClientPtr local = cc::CorraldClient::create(cc::Endpoint::local(fake.port));
  {
    std::lock_guard lock(w.world.state->host_clients_mutex);
    w.world.state->host_clients.emplace("h1", local);
  }
  auto services = std::make_shared<sv_test::TestServices>("token");
  cc::Supervision supervision(local, services);
  ASSERT_TRUE(testing_support::eventually([&] { return local->is_ready(); }, e2e::kWait));
  const std::string before = testing_support::slurp(w.world.state->workspace_file());
  const auto releases = [&] {
    const std::string text = fake.log();
    std::size_t n = 0;
    for (std::size_t at = text.find(R"("type":"release")"); at != std::string::npos;
         at = text.find(R"("type":"release")", at + 1)) {
      ++n;
    }
    return n;
  };

  // A peer engine holds the child: nothing is sent.
  const cc::ClientPtr peer = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Peer);
  local->peers.set({peer});
  peer->note_child_live(w.a1);
  LogCapture log;
  auto removed = w.remove(w.a1);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "childReleaseUnconfirmed");
  EXPECT_EQ(log.matching(w.refused(w.a1) + "peerHeld").size(), 1U)
      << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_EQ(releases(), 0U);
  local->peers.set({});

  // The child there, and the engine never confirms that it let go.
  local->note_child_live(w.a1);
  removed = w.remove(w.a1);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "childReleaseUnconfirmed");
  EXPECT_EQ(log.matching(w.refused(w.a1) + "timeout").size(), 1U)
      << fmt::format("{}", fmt::join(log.lines(), "\n"));
  EXPECT_TRUE(testing_support::eventually([&] { return releases() > 0; }, e2e::kWait));
  EXPECT_EQ(testing_support::slurp(w.world.state->workspace_file()), before);
  EXPECT_TRUE(fs::exists(w.clone(w.a1) / "README"));
  EXPECT_FALSE(w.world.state->ownership.owners.holds(w.a1));
  supervision.stop();
}

}  // namespace
}  // namespace removal_e2e_test
