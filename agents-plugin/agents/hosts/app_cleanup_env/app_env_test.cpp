// The application's cleanup environment on real things: sleeping processes
// in a temporary clone (one ignoring SIGTERM), the plug-in's state over a
// workspace file of the test's own, and the loopback SSH host for the fence,
// the removal shells and their leftovers.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/agent_ownership/coordination.hpp"
#include "agents-plugin/agents/state/agent_ownership/launches.hpp"
#include "agents-plugin/agents/hosts/app_cleanup_env/app_cleanups.hpp"
#include "agents-plugin/agents/hosts/app_cleanup_env/app_env.hpp"
#include "agents-plugin/agents/hosts/app_cleanup_env/without_engines.hpp"
#include "agents-plugin/agents/hosts/host_links/host_links_test_world.hpp"
#include "agents-plugin/clones/removal/cleanup/scratch.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/pane_processes.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/uuid.hpp"
#include "testing/env_guard.hpp"
#include "testing/process.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace cleanup {
namespace {

namespace fs = std::filesystem;
using host_links_test::hl_agent;
using host_links_test::hl_host;
using host_links_test::hl_project;
using host_links_test::HlWorld;

// A child running `argv` in `cwd`; killed and reaped when it goes.
class Child {
 public:
  Child(const fs::path& cwd, std::vector<std::string> argv) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (::chdir(cwd.c_str()) != 0) _exit(126);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      _exit(127);
    }
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    reap();
  }
  pid_t pid() const { return pid_; }
  // Reaped once it ended; false while it runs.
  bool ended_within(std::chrono::milliseconds limit) {
    return testing_support::eventually(
        [&] {
          if (done_) return true;
          int status = 0;
          done_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
          return done_;
        },
        limit);
  }

 private:
  void reap() {
    if (!done_) ::waitpid(pid_, nullptr, 0);
    done_ = true;
  }
  pid_t pid_ = -1;
  bool done_ = false;
};

// Each look at the loopback host is a few ssh round trips, slow on a loaded machine.
constexpr std::chrono::seconds kRemoteWait{30};

Footprint fp(std::string host, std::vector<std::string> roots, std::optional<std::string> project = std::nullopt) {
  Footprint f{std::move(host), {}, std::move(project), {}};
  for (auto& r : roots) f.roots.push_back(Root{std::move(r), false});
  return f;
}

workspace::Agent cloned(std::string id, const fs::path& clone, std::optional<std::string> host = std::nullopt) {
  workspace::Agent a = hl_agent(std::move(id), std::nullopt, std::move(host));
  a.clone_path = clone.string();
  return a;
}

TEST(AppCleanupEnvLocal, StraysInTheFootprintAreStoppedAndCountedAndTheFolderRemoved) {
  testing_support::ChildReaper reaper;
  testing_support::TempDir dir;
  HlWorld w({hl_project("p1", {})});
  const auto projects = agents::clone::projects_dir();
  ASSERT_TRUE(projects) << projects.error();
  const fs::path root = *projects / "p1" / "a1";
  fs::create_directories(root / "src");
  AppCleanupEnv env(*w.state);
  const Footprint f = fp("local", {root.string()});

  Child outside(dir.path(), {"sleep", "600"});
  EXPECT_EQ(env.host_scan(f), ScanOutcome::nothing());
  EXPECT_EQ(env.stop_strays(f), 0u);

  Child plain(root / "src", {"sleep", "600"});
  Child stubborn(root, {"sh", "-c", "trap '' TERM; sleep 600; true"});
  ASSERT_TRUE(testing_support::eventually([&] { return env.host_scan(f) == ScanOutcome::found_n(3); }));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(env.stop_strays(f), 3u);  // the shell, its sleep, the plain sleep
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));  // SIGKILL after the grace
  EXPECT_TRUE(plain.ended_within(std::chrono::seconds(5)));
  EXPECT_TRUE(stubborn.ended_within(std::chrono::seconds(5)));
  EXPECT_TRUE(testing_support::eventually([&] { return env.host_scan(f) == ScanOutcome::nothing(); }));
  EXPECT_FALSE(outside.ended_within(std::chrono::milliseconds(100)));

  EXPECT_EQ(env.containment(f), Containment::inside());
  EXPECT_EQ(env.advance_fence(f), std::string("local"));
  EXPECT_EQ(env.workers(f, "op"), WorkersOutcome::nothing());
  ASSERT_TRUE(env.remove(f, f.roots[0], "op", "local"));
  EXPECT_FALSE(fs::exists(root));
  ASSERT_TRUE(env.remove(f, f.roots[0], "op", "local"));  // already gone
  // An "ifEmpty" root stays while anything is in it, and that is no failure
  // (a failure would keep the marker); once empty it goes.
  fs::create_directories(root / "x");
  const Root if_empty{root.string(), true};
  EXPECT_TRUE(env.remove(f, if_empty, "op", "local"));
  EXPECT_TRUE(fs::exists(root / "x"));
  fs::remove(root / "x");
  EXPECT_TRUE(env.remove(f, if_empty, "op", "local"));
  EXPECT_FALSE(fs::exists(root));
  // Other failures are reported with their causes.
  const fs::path locked = *projects / "p1" / "locked";
  fs::create_directories(locked / "inner");
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  const auto failed = env.remove(f, Root{(locked / "inner").string(), false}, "op", "local");
  fs::permissions(locked, fs::perms::owner_all);
  if (::geteuid() != 0) {
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find(": "), std::string::npos) << failed.error();
  }
}

// Only what lies strictly inside the projects folder may be removed on this
// computer; a cleanup of anything else is refused before it touches a file.
// Unlike the folder holders, the stray stop spares the dedicated tmux server
// but not what runs in its panes: a shell left in a pane inside the
// footprint is a stray.
TEST(AppCleanupEnvLocal, AStrayStopEndsAPanesShellButNotTheTmuxServer) {
  testing_support::ChildReaper reaper;
  testing_support::TempDir tmux_dir{"vantory-tmux"};
  testing_support::EnvGuard tmux_tmpdir{testing_support::EnvGuard::Unprefixed{}, "TMUX_TMPDIR",
                                        tmux_dir.path().string()};
  HlWorld w({hl_project("p1", {})});
  const auto projects = agents::clone::projects_dir();
  ASSERT_TRUE(projects) << projects.error();
  const fs::path root = *projects / "p1" / "a1";
  fs::create_directories(root);
  AppCleanupEnv env(*w.state);
  const Footprint f = fp("local", {root.string()});
  const std::string tmux = "tmux -L vantory -f /dev/null ";
  ASSERT_TRUE(testing_support::sh_ok("cd " + testing_support::sh_quote(root) + " && " + tmux +
                                     "new-session -d -s agent \"sh -c 'sleep 603; true'\""));
  const auto server = tmux::server_pid();
  ASSERT_TRUE(server);
  // The server, the pane's shell and its sleep.
  ASSERT_TRUE(testing_support::eventually([&] { return env.host_scan(f) == ScanOutcome::found_n(3); }));
  EXPECT_EQ(env.stop_strays(f), 2u);
  EXPECT_TRUE(testing_support::eventually([&] { return env.host_scan(f) == ScanOutcome::nothing(); }));
  (void)testing_support::sh_ok(tmux + "kill-server 2>/dev/null");
}

// A folder whose name is not UTF-8 is not the one named with U+FFFD in its
// place: a process working there is no stray of that footprint.
TEST(AppCleanupEnvLocal, AFolderNameThatIsNotUtf8IsNotItsLookalike) {
  testing_support::ChildReaper reaper;
  HlWorld w({hl_project("p1", {})});
  const auto projects = agents::clone::projects_dir();
  ASSERT_TRUE(projects) << projects.error();
  const fs::path raw = *projects / "p1" / "a\xff";
  const fs::path lookalike = *projects / "p1" / "a\xef\xbf\xbd";
  fs::create_directories(raw);
  fs::create_directories(lookalike);
  AppCleanupEnv env(*w.state);
  const Footprint f = fp("local", {lookalike.string()});

  Child elsewhere(raw, {"sleep", "600"});
  ASSERT_TRUE(testing_support::eventually([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(elsewhere.pid()) + "/cwd", ec) == raw;
  }));
  EXPECT_EQ(env.host_scan(f), ScanOutcome::nothing());
  EXPECT_EQ(env.stop_strays(f), 0u);
  EXPECT_FALSE(elsewhere.ended_within(std::chrono::milliseconds(100)));
}

TEST(AppCleanupEnvLocal, AFootprintOutsideTheProjectsFolderEscapesAndIsKept) {
  HlWorld w({hl_project("p1", {})});
  const auto projects = agents::clone::projects_dir();
  ASSERT_TRUE(projects) << projects.error();
  AppCleanupEnv env(*w.state);
  const fs::path clone = *projects / "p1" / "a1";
  Footprint with_siblings = fp("local", {clone.string()});
  with_siblings.siblings = cleanup::scratch_siblings(clone.string());
  EXPECT_EQ(env.containment(with_siblings), Containment::inside());

  const fs::path project_folder = w.home.path() / "work" / "p1";
  struct Case {
    const char* name;
    Footprint footprint;
  };
  Footprint outside_sibling = fp("local", {clone.string()});
  outside_sibling.siblings.push_back(Siblings{(w.home.path() / "work").string(), "p1"});
  const std::vector<Case> cases = {
      {"the project's own folder", fp("local", {project_folder.string()})},
      {"the projects folder itself", fp("local", {projects->string()})},
      {"the projects folder with a trailing slash", fp("local", {projects->string() + "/"})},
      {"a project's whole clone folder", fp("local", {(*projects / "p1").string()})},
      {"a folder inside a clone", fp("local", {(clone / "src").string()})},
      {"a way out through ..", fp("local", {(*projects / "p1" / ".." / ".." / ".." / "work" / "p1").string()})},
      {"a relative path", fp("local", {"p1/a1"})},
      {"one root inside, one outside", fp("local", {clone.string(), project_folder.string()})},
      {"a scratch sibling outside", outside_sibling},
  };
  for (const Case& c : cases) EXPECT_EQ(env.containment(c.footprint), Containment::escaping()) << c.name;

  // The whole cleanup: refused, the folder byte for byte as it was.
  fs::create_directories(project_folder / "src");
  std::ofstream(project_folder / "src" / "main.c") << "int main(){}\n";
  ASSERT_TRUE(agent_ownership::declare_instance(w.state->ownership, w.state->dirs()));
  seed_plans::CleanupRequest request{"local", {{project_folder.string(), 0}}, {}, ""};
  EXPECT_EQ(AppHostCleanup{}.run(*w.state, request), std::optional<std::string>("rootEscapes"));
  std::ifstream kept(project_folder / "src" / "main.c");
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "int main(){}\n");
}

TEST(AppCleanupEnvLocal, AppActivityIsALaunchInFlightOrAnAgentOnAnUnknownHost) {
  testing_support::TempDir dir;
  const fs::path p = dir.path() / "projects" / "p1";
  workspace::Agent in_place = cloned("a3", p / "a3");
  in_place.in_place = true;
  HlWorld w({hl_project("p1", {cloned("a1", p / "a1"), cloned("a2", p / "a2"), in_place,
                               cloned("r1", "/srv/h9/clones/p1/r1", "h9")})});
  AppCleanupEnv env(*w.state);
  const Footprint mine = fp("local", {(p / "a1").string()});
  EXPECT_FALSE(env.app_activity(mine));  // no launch, no tmux session
  {
    auto other = LaunchInFlight::enter(*w.state, "a2");
    EXPECT_FALSE(env.app_activity(mine));
    auto launch = LaunchInFlight::enter(*w.state, "a1");
    EXPECT_TRUE(env.app_activity(mine));
    auto in_place_launch = LaunchInFlight::enter(*w.state, "a3");
    EXPECT_FALSE(env.app_activity(fp("local", {(p / "a3").string()})));  // in place: no folder of its own
  }
  EXPECT_FALSE(env.app_activity(mine));
  // A live session of the agent's, on a tmux server of the test's own (a
  // folder each: a server just killed may still hold the last one's socket).
  for (const std::string& name : {workspace::shell_session_name("p1", "a1"), workspace::session_name("p1", "a1")}) {
    SCOPED_TRACE(name);
    testing_support::TempDir tmux_dir;
    testing_support::EnvGuard tmux_tmpdir{testing_support::EnvGuard::Unprefixed{}, "TMUX_TMPDIR",
                                          tmux_dir.path().string()};
    ASSERT_EQ(std::system(("tmux -L vantory new-session -d -s '" + name + "' 'sleep 600'").c_str()), 0);
    EXPECT_TRUE(env.app_activity(mine));
    EXPECT_FALSE(env.app_activity(fp("local", {(p / "a2").string()})));
    ASSERT_EQ(std::system("tmux -L vantory kill-server"), 0);
  }
  EXPECT_FALSE(env.app_activity(mine));
  // A host that cannot be looked up: an agent inside counts as active, none inside does not.
  EXPECT_TRUE(env.app_activity(fp("h9", {"/srv/h9/clones/p1"})));
  EXPECT_FALSE(env.app_activity(fp("h9", {"/srv/h9/clones/p2"})));
  EXPECT_FALSE(env.app_activity(fp("local", {"/srv/h9/clones/p1"})));  // same path, other host
}

// Against the loopback host: the fence decides which removal may delete,
// a leftover removal shell is found by its marks and ended, and a missing
// root is removed.
TEST(AppCleanupEnvRemote, TheFenceKeepsAnOlderRemovalFromDeleting) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const fs::path base = sshd.home() / "vb";
  const fs::path root = base / "clones" / "p1" / "a1";
  fs::create_directories(root / "src");
  std::ofstream(root / "src" / "f") << "x";
  HlWorld w({hl_project("p1", {})}, {hl_host("h1", "box", base.string()), hl_host("h2", "box", std::nullopt)});
  AppCleanupEnv env(*w.state);
  const Footprint f = fp("h1", {root.string()}, "p1");
  const fs::path fence = base / "clones" / "p1" / ".vantory-fence-a1";

  EXPECT_EQ(env.containment(f), Containment::inside());
  auto older = env.advance_fence(f);
  ASSERT_TRUE(older) << older.error();
  EXPECT_EQ(older->size(), 36u);
  auto newer = env.advance_fence(f);
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_NE(*older, *newer);
  std::ifstream in(fence);
  std::string held((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(held, *newer);

  EXPECT_EQ(env.remove(f, f.roots[0], "op-1", *older), std::unexpected(std::string("fenced")));
  EXPECT_TRUE(fs::exists(root / "src" / "f"));
  env.clear_fence(f, *older);  // not its fence any more
  EXPECT_TRUE(fs::exists(fence));

  ASSERT_TRUE(env.remove(f, f.roots[0], "op-2", *newer));
  EXPECT_FALSE(fs::exists(root));
  ASSERT_TRUE(env.remove(f, f.roots[0], "op-2", *newer));  // a missing root is removed
  env.clear_fence(f, *newer);
  EXPECT_FALSE(fs::exists(fence));

  // Outside the deletable subtrees nothing runs.
  const Root clones_itself{(base / "clones").string(), false};
  EXPECT_EQ(env.remove(f, clones_itself, "op", *newer),
            std::unexpected(std::string("refusing remote rm outside the host's clones/base subtree")));
  EXPECT_EQ(env.containment(fp("h1", {(base / "clones").string()})), Containment::escaping());
  EXPECT_EQ(env.remove(fp("h2", {root.string()}), f.roots[0], "op", "t"),
            std::unexpected(std::string("host has no base root")));
  EXPECT_EQ(env.containment(fp("h2", {root.string()})), Containment::refused_by(PreflightRefusal::unreachable));
  EXPECT_EQ(env.advance_fence(fp("h9", {root.string()})), std::unexpected(std::string("host unknown")));
  EXPECT_EQ(env.workers(fp("h9", {root.string()}), "op"), WorkersOutcome::not_known());

  // A symbolic link inside the clones folder pointing outside both subtrees escapes.
  fs::create_directories(base / "clones" / "p1");
  fs::create_directories(sshd.home() / "elsewhere");
  fs::create_directory_symlink(sshd.home() / "elsewhere", base / "clones" / "p1" / "linked");
  EXPECT_EQ(env.containment(fp("h1", {(base / "clones" / "p1" / "linked").string()})), Containment::escaping());
}

TEST(AppCleanupEnvRemote, AnInheritedOperationsLeftoverRemovalShellIsFoundAndEnded) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const fs::path base = sshd.home() / "vb";
  const fs::path root = base / "clones" / "p1" / "a1";
  fs::create_directories(root);
  HlWorld w({hl_project("p1", {})}, {hl_host("h1", "box", base.string())});
  AppCleanupEnv env(*w.state);
  const Footprint f = fp("h1", {root.string()}, "p1");
  // An id of its own: removal shells of other tests may run beside it.
  const std::string op = kit::random_uuid_v4().value();
  EXPECT_EQ(env.workers(f, op), WorkersOutcome::nothing());

  // A removal shell as `remove` starts it, left running on the host.
  const std::string leftover = "setsid nohup env VANTORY_CLEANUP_OP=" + op +
                               " sh -c 'sleep 600; true' vantory-cleanup-" + op + " >/dev/null 2>&1 </dev/null &\n";
  ASSERT_TRUE(transport::run_bounded(sshd.transport(), leftover, std::chrono::seconds(8)));
  WorkersOutcome found;
  ASSERT_TRUE(testing_support::eventually([&] {
    found = env.workers(f, op);
    return found.kind == WorkersOutcome::Kind::pids;
  }, kRemoteWait));
  EXPECT_EQ(found.pids.size(), 2u);  // the shell and its sleep, which inherited the mark
  EXPECT_EQ(env.workers(f, "another-op"), WorkersOutcome::nothing());
  // A pid the host handed to another of the user's processes after the scan:
  // a process without the marks, listed beside the workers, is left running.
  auto other = transport::run_bounded(sshd.transport(), "setsid nohup sleep 600 >/dev/null 2>&1 </dev/null &\necho $!\n",
                                      std::chrono::seconds(8));
  ASSERT_TRUE(other);
  const std::uint32_t unmarked = static_cast<std::uint32_t>(std::stoul(other->out));
  const std::string unmarked_started = testing_support::start_time(static_cast<pid_t>(unmarked));
  ASSERT_FALSE(unmarked_started.empty());
  std::vector<std::uint32_t> listed = found.pids;
  listed.push_back(unmarked);
  env.stop_workers(f, listed);
  EXPECT_TRUE(testing_support::eventually([&] { return env.workers(f, op) == WorkersOutcome::nothing(); }, kRemoteWait));
  // (a zombie keeps its start time until it is reaped)
  EXPECT_TRUE(testing_support::running(unmarked) &&
              testing_support::start_time(static_cast<pid_t>(unmarked)) == unmarked_started)
      << "a listed process without the marks was killed";
  EXPECT_TRUE(testing_support::signal_if_same(static_cast<pid_t>(unmarked), unmarked_started, SIGKILL));
}

// A remote cleanup that a dead instance left "deleting", resumed: the
// leftover removal shell of the dead operation is ended, a stray process in
// the clone is stopped, the clone, the fence and the marker go.
TEST(AppCleanupEnvRemote, AResumedRemoteCleanupEndsTheLeftoversAndFinishes) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const fs::path base = sshd.home() / "vb";
  const fs::path root = base / "clones" / "p1" / "a1";
  fs::create_directories(root / "src");
  HlWorld w({hl_project("p1", {})}, {hl_host("h1", "box", base.string())});
  ASSERT_TRUE(agent_ownership::declare_instance(w.state->ownership, w.state->dirs()));
  auto handle = store::Store::for_app(*w.state, w.state->store());
  ASSERT_TRUE(handle);
  const Footprint f = fp("h1", {root.string()}, "p1");
  const std::string dead_op = kit::random_uuid_v4().value();
  {
    auto guard = handle->lock_for_write();
    ASSERT_TRUE(guard);
    write_marker(guard->workspace().settings.extra, marker_key(f),
                 CleanupMarker{"gone-instance", dead_op, Phase::deleting, f, {}});
    ASSERT_TRUE(store::save(*guard));
  }
  const std::string leftover = "setsid nohup env VANTORY_CLEANUP_OP=" + dead_op +
                               " sh -c 'sleep 600; true' vantory-cleanup-" + dead_op + " >/dev/null 2>&1 </dev/null &\n";
  ASSERT_TRUE(transport::run_bounded(sshd.transport(), leftover, std::chrono::seconds(8)));
  AppCleanupEnv app_env(*w.state);
  ASSERT_TRUE(testing_support::eventually(
      [&] { return app_env.workers(f, dead_op).kind == WorkersOutcome::Kind::pids; }, kRemoteWait));
  Child stray(root / "src", {"sleep", "600"});
  ASSERT_TRUE(testing_support::eventually([&] { return app_env.host_scan(f).kind == ScanOutcome::Kind::found; },
                                          kRemoteWait));

  WithoutEngines env(app_env);
  testing_support::LogCapture log;
  resume(env, *handle, "h1");
  for (const char* line : {"cleanup.recover host_id=h1 inherited=1", "cleanup.workers_running host_id=h1 count=2",
                           "cleanup.strays_stopped host_id=h1 stopped=1", "cleanup.completed host_id=h1 roots=1"}) {
    EXPECT_EQ(log.matching(line).size(), 1u) << line;
  }
  EXPECT_TRUE(stray.ended_within(std::chrono::seconds(5)));
  EXPECT_FALSE(fs::exists(root));
  EXPECT_FALSE(fs::exists(base / "clones" / "p1" / ".vantory-fence-a1"));
  EXPECT_TRUE(read_markers(handle->read_through().settings.extra).empty());
  EXPECT_EQ(app_env.workers(f, dead_op), WorkersOutcome::nothing());
}

TEST(AppCleanupEnvScripts, RemovalVerdictsByTheirMarkerLines) {
  EXPECT_TRUE(removal_verdict("VANTORY_CLEANUP=removed\n", 0));
  EXPECT_TRUE(removal_verdict("  VANTORY_CLEANUP=removed \r\nVANTORY_CLEANUP=fenced\n", 1));
  EXPECT_EQ(removal_verdict("VANTORY_CLEANUP=fenced\n", 0), std::unexpected(std::string("fenced")));
  EXPECT_EQ(removal_verdict("", 1), std::unexpected(std::string("removal failed code=Some(1)")));
  EXPECT_EQ(removal_verdict("noise", std::nullopt), std::unexpected(std::string("removal failed code=None")));
  // Every value is quoted: a quote in a path cannot end the string.
  EXPECT_EQ(fence_clear_script("/b/.vantory-fence-it's", "t"),
            "f='/b/.vantory-fence-it'\\''s'; [ \"$(cat \"$f\" 2>/dev/null)\" = 't' ] && rm -f \"$f\"; true\n");
}

}  // namespace
}  // namespace cleanup
