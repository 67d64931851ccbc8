// The project teardown over the plug-in's state, real tmux sessions on a
// server of the test's own with real processes in their panes, an SSH host
// that refuses connections, and recorded cleanups: what is left afterwards,
// what the unreachable host keeps for its sweep; and the orphan lists of a
// host on their own. The this-PC clone removal runs its command in a local
// shell standing for the distribution.
#include <unistd.h>

#include <cstdlib>

#include "agents-plugin/agents/threads/removal/test_world.hpp"
#include "agents-plugin/agents/creation/seed_plans/seed_plans.hpp"
#include "agents-plugin/hosts_and_terminals/this_pc/this_pc.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/process.hpp"
#include "testing/shell.hpp"

namespace removal_test {
namespace {

using testing_support::LogCapture;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;

// A tmux server of the test's own under the application's socket name.
struct OwnTmux {
  testing_support::TempDir dir{"td-tmux"};
  testing_support::EnvGuard tmpdir{testing_support::EnvGuard::Unprefixed{}, "TMUX_TMPDIR", dir.path().string()};
  ~OwnTmux() { (void)std::system("tmux -L vantory kill-server >/dev/null 2>&1"); }
  std::string tmux() const { return "TMUX_TMPDIR=" + sh_quote(dir.path()) + " tmux -L vantory "; }
  // A session whose pane runs a shell with `sleep <seconds>` below it; the sleep's pid.
  pid_t session(const std::string& name, int seconds) const {
    EXPECT_TRUE(sh_ok(tmux() + "new-session -d -s " + name + " " +
                      sh_quote(std::string_view("sh -c 'sleep " + std::to_string(seconds) + "; true'"))));
    pid_t pid = 0;
    testing_support::eventually([&] {
      // the sleep in this session's pane (its process session): another run's may be on the machine
      pid = std::atoi(sh_out("pgrep -x -f 'sleep " + std::to_string(seconds) + "' -s \"$(" + tmux() +
                             "display-message -p -t =" + name + ": '#{pane_pid}')\"")
                          .c_str());
      return pid > 0;
    });
    return pid;
  }
  bool has(const std::string& name) const { return sh_ok(tmux() + "has-session -t =" + name + " 2>/dev/null"); }
};

// h1 answers nothing: its ssh destination refuses every connection.
void td_unreachable_h1(const RtWorld& w) {
  store_testing::put(w.home.path() / ".ssh" / "config", "Host h1\n  HostName 127.0.0.1\n  Port 1\n");
}

std::shared_ptr<cleanup::CleanupOp> td_begin(RtWorld& w, cleanup::Footprint footprint) {
  store::Store s = w.store();
  auto begun = cleanup::begin(w.env, s, std::move(footprint));
  EXPECT_TRUE(begun);
  if (!begun) return nullptr;
  return std::make_shared<cleanup::CleanupOp>(std::move(*begun));
}

TEST(TeardownProject, NothingOfTheProjectIsLeftAndTheUnreachableHostKeepsItsSessionsAndFolders) {
  OwnTmux tmux;
  testing_support::TempDir clones{"td-clones"};
  workspace::Agent remote = rt_agent("a2", "/srv/vb/clones/p1/a2");
  remote.host_id = "h1";
  remote.port_slot = 2;
  RtWorld w({rt_agent("a1", (clones.path() / "a1").string()), remote},
            {rt_task("t1", "a1", {"/att/one.png"}), rt_task("t2", std::nullopt, {"/att/two.png"})});
  td_unreachable_h1(w);
  const pid_t main_sleep = tmux.session("vantory-p1-a1", 3101);
  const pid_t shell_sleep = tmux.session("vantory-p1-a1-shell", 3102);
  ASSERT_GT(main_sleep, 0);
  ASSERT_GT(shell_sleep, 0);
  {
    std::lock_guard held(w.state->seed_plans.locks_mutex);
    w.state->seed_plans.locks["p1"] = std::make_shared<std::mutex>();
  }

  tg::ProjectFacts facts;
  facts.project_id = "p1";
  facts.agents.push_back(tg::TeardownRecord{"a1", (clones.path() / "a1").string(), std::nullopt, false, std::nullopt});
  auto conn = transport::host_conn(w.state->store().workspace.lock()->hosts[0]);
  ASSERT_TRUE(conn);
  facts.agents.push_back(tg::TeardownRecord{"a2", remote.clone_path, *conn, false, 2});
  facts.admitted.push_back(td_begin(w, cleanup::Footprint{"local", {{clones.path().string(), false}}, "p1", {}}));
  facts.admitted.push_back(td_begin(w, cleanup::Footprint{"h1", {{"/srv/vb/clones/p1", false}}, "p1", {}}));
  w.env.remove_fails["/srv/vb/clones/p1"] = "host went away";
  facts.deferred_hosts = {"h9"};

  std::vector<std::string> unloaded;
  std::vector<std::string> deleted;
  removal::TeardownHooks hooks;
  hooks.unload_live = [&](std::string_view agent, std::string_view reason) {
    unloaded.push_back(std::string(agent) + " " + std::string(reason));
  };
  hooks.delete_attachments = [&](std::span<const std::string> paths) { deleted.assign(paths.begin(), paths.end()); };

  LogCapture log;
  store::Store s = w.store();
  auto torn = removal::teardown_project(*w.state, s, hooks, std::move(facts));
  ASSERT_TRUE(torn) << torn.error();

  EXPECT_FALSE(tmux.has("vantory-p1-a1"));
  EXPECT_FALSE(tmux.has("vantory-p1-a1-shell"));
  EXPECT_TRUE(testing_support::eventually([&] {
    return !testing_support::running(static_cast<std::uint32_t>(main_sleep)) &&
           !testing_support::running(static_cast<std::uint32_t>(shell_sleep));
  }));
  EXPECT_EQ(unloaded, (std::vector<std::string>{"a1 agentClosed", "a2 agentClosed"}));
  EXPECT_EQ(deleted, (std::vector<std::string>{"/att/one.png", "/att/two.png"}));

  const workspace::Workspace ws = w.on_disk();
  EXPECT_TRUE(ws.projects.empty());
  ASSERT_EQ(ws.hosts.size(), 1U);
  EXPECT_EQ(ws.hosts[0].orphaned_sessions, (std::vector<std::string>{"vantory-p1-a2", "vantory-p1-a2-shell"}));
  EXPECT_EQ(ws.hosts[0].orphaned_projects, std::vector<std::string>{"p1"});
  EXPECT_EQ(ws.hosts[0].seeded_projects, std::vector<std::string>{"p7"});

  EXPECT_TRUE(w.env.called("remove " + clones.path().string()));
  EXPECT_EQ(log.matching("INFO project_remove: local clones removed project=p1").size(), 1U);
  EXPECT_EQ(log.matching("WARN project_remove: remote project teardown interrupted (orphaned, swept later) host_id=h1 "
                         "reason=interrupted")
                .size(),
            1U);
  EXPECT_EQ(log.matching("INFO project_remove: remote project teardown deferred host_id=h9").size(), 1U);
  EXPECT_EQ(log.matching("INFO session.orphaned host_id=h1 (deferred to reconnect sweep)").size(), 2U);
  EXPECT_EQ(log.matching("INFO cleanup.deferred host_id=h1 entries=1").size(), 1U);
  EXPECT_EQ(log.matching("INFO agent.tree_swept agent=project:p1 tree=").size(), 1U);
  EXPECT_EQ(log.matching("INFO project.removed project_id=p1 agent_count=2 lossy_count=0").size(), 1U);
  std::lock_guard held(w.state->seed_plans.locks_mutex);
  EXPECT_FALSE(w.state->seed_plans.locks.contains("p1"));
}

TEST(TeardownProject, AProjectAlreadyGoneEndsIt) {
  RtWorld w({});
  w.state->store().workspace.lock()->projects.clear();
  store::Store s = w.store();
  tg::ProjectFacts facts;
  facts.project_id = "p1";
  EXPECT_EQ(removal::teardown_project(*w.state, s, {}, std::move(facts)).error(), "project not found");
}

TEST(TeardownProject, AHostsOrphanListsTakeEachEntryOnceAndOnlyForAKnownHost) {
  RtWorld w({});
  store::Store s = w.store();
  LogCapture log;
  removal::mark_session_orphaned(s, "h1", "vantory-p1-a1");
  removal::mark_session_orphaned(s, "h1", "vantory-p1-a1");
  removal::mark_session_orphaned(s, "h-unknown", "vantory-p1-a1");
  removal::mark_project_orphaned(s, "h1", "p1");
  removal::mark_project_orphaned(s, "h1", "p1");
  removal::clear_seeded_project(s, "h1", "p1");
  removal::clear_seeded_project(s, "h1", "p-not-seeded");
  const workspace::Workspace ws = w.on_disk();
  EXPECT_EQ(ws.hosts[0].orphaned_sessions, std::vector<std::string>{"vantory-p1-a1"});
  EXPECT_EQ(ws.hosts[0].orphaned_projects, std::vector<std::string>{"p1"});
  EXPECT_EQ(ws.hosts[0].seeded_projects, std::vector<std::string>{"p7"});
  EXPECT_EQ(log.matching("session.orphaned").size(), 1U);
  EXPECT_EQ(log.matching("project.orphaned").size(), 1U);
  // Listed after each call, whether it was added or already there.
  EXPECT_EQ(log.matching("INFO cleanup.deferred host_id=h1 entries=1").size(), 2U);
}

// The distribution: a local shell that runs the command as WSL's would.
struct LocalDistro final : this_pc_io::DistroExec {
  std::vector<std::string> scripts;
  std::expected<this_pc_io::ExecOutput, std::string> exec(std::string_view script, std::string_view) override {
    scripts.emplace_back(script);
    const std::string out = sh_out(std::string(script) + " 2>&1; echo \"exit=$?\"");
    const auto at = out.rfind("exit=");
    return this_pc_io::ExecOutput{out.substr(0, at), true,
                                  static_cast<std::uint8_t>(std::atoi(out.substr(at + 5).c_str()))};
  }
};

TEST(ThisPcClone, TheCloneAndItsStagingGoAQuoteIsKeptAndAPathOutsideTheClonesIsNeverTouched) {
  testing_support::TempDir box{"tp-box"};
  const fs::path clone = box.path() / "root" / "clones" / "p1" / "it's a1";
  fs::create_directories(clone / "src");
  fs::create_directories(fs::path(clone.string() + ".building") / "x");
  const fs::path outside = box.path() / "elsewhere" / "a1";
  fs::create_directories(outside);
  LocalDistro distro;
  LogCapture log;
  removal::remove_this_pc_clone(distro, "a1", clone.string(), "agent_remove:");
  EXPECT_FALSE(fs::exists(clone));
  EXPECT_FALSE(fs::exists(clone.string() + ".building"));
  EXPECT_TRUE(fs::exists(clone.parent_path()));
  EXPECT_EQ(log.matching("INFO this_pc.clone_removed agent=a1").size(), 1U);
  // Gone already: rm -rf has nothing to do and says so with 0.
  removal::remove_this_pc_clone(distro, "a1", clone.string(), "agent_remove:");
  EXPECT_EQ(log.matching("INFO this_pc.clone_removed agent=a1").size(), 2U);

  removal::remove_this_pc_clone(distro, "a1", outside.string(), "gui.target_clone_teardown");
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(distro.scripts.size(), 2U);
  EXPECT_EQ(log.matching("WARN gui.target_clone_teardown this-pc clone outside the clones subtree — nothing removed "
                         "agent=a1")
                .size(),
            1U);

  struct Failing final : this_pc_io::DistroExec {
    std::expected<this_pc_io::ExecOutput, std::string> exec(std::string_view, std::string_view) override {
      return this_pc_io::ExecOutput{"rm: cannot remove", true, 1};
    }
  } failing;
  removal::remove_this_pc_clone(failing, "a1", clone.string(), "agent_remove:");
  EXPECT_EQ(log.matching("WARN agent_remove: this-pc clone removal failed agent=a1: wsl clone removal failed (code 1): "
                         "rm: cannot remove (clone left in the distro)")
                .size(),
            1U);
}

}  // namespace
}  // namespace removal_test
