// The host sweep's bookkeeping over the real workspace store in a HOME of
// the test's own, with the host's commands and cleanups recorded: which
// entries are handled, kept or dropped unrun, what leaves the lists, and the
// deferred count.
#include "agents-plugin/agents/hosts/host_sweep/host_sweep.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/agent_ownership/coordination.hpp"
#include "agents-plugin/agents/hosts/app_cleanup_env/app_env.hpp"
#include "agents-plugin/agents/hosts/app_cleanup_env/without_engines.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/host_cleanup/operation.hpp"
#include "agents-plugin/agents/hosts/host_links/host_links_test_world.hpp"
#include "agents-plugin/hosts_and_terminals/transport/master.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/recording_app.hpp"

namespace host_sweep {
namespace {

using agents_plugin::AppState;

// Stands in for the host: it notes each request and gives scripted answers, while sweep_host works
// on the real store. The notes show what was attempted, the store what was kept.
struct RecordingEnv final : SweepEnv {
  struct Projects final : seed_plans::HostCleanup {
    std::vector<std::string> ran;
    // A project named "busy" is refused and must therefore stay listed; any other name counts as
    // cleaned.
    std::optional<std::string> run(AppState&, const seed_plans::CleanupRequest& r) override {
      ran.push_back(r.project_name);
      if (r.project_name == "busy") return std::string("cleanupInProgress");
      return std::nullopt;
    }
  } projects;
  // The outcome to report for each session name. A kill of a name not entered here throws from
  // at() and fails the test.
  std::map<std::string, std::expected<tmux::CallOutcome, std::string>> sessions;
  std::vector<std::string> killed, cleaned, resumed;
  // Runs in the middle of a clone's cleanup, after the sweep has copied its lists and before it
  // writes them back, so a test can change the store in that gap.
  std::function<void(AppState&)> during_clean;

  std::expected<tmux::CallOutcome, std::string> kill_session(const transport::HostConn&, std::string_view name) override {
    killed.emplace_back(name);
    return sessions.at(std::string(name));
  }
  std::optional<std::string> clean(AppState& state, cleanup::Footprint footprint) override {
    cleaned.push_back(footprint.roots.at(0).path);
    if (during_clean) during_clean(state);
    // Only the ending of the path decides, so a test chooses a refused clone by its folder name.
    if (footprint.roots.at(0).path.ends_with("/busy-clone")) return std::string("inUse");
    return std::nullopt;
  }
  seed_plans::HostCleanup& project_cleanup() override { return projects; }
  void resume(AppState&, store::Backend&, std::string_view host_id) override { resumed.emplace_back(host_id); }
};

// Members are built in the order they are declared, which matters here: the test's HOME is in
// place before the state is made, and the state needs the app. They are destroyed in reverse, so
// the HOME goes last.
struct World {
  store_testing::Home home;
  testing_support::RecordingApp app;
  std::shared_ptr<AppState> state = AppState::make(app);
  World() { app.manage(state); }

  // Replaces the whole in-memory workspace, leaving this host as the only one.
  void set_host(workspace::Host host) {
    workspace::Workspace ws;
    ws.hosts.push_back(std::move(host));
    *state->store().workspace.lock() = std::move(ws);
  }
  // Returns a copy, so the workspace lock is not held while a test compares its fields.
  workspace::Host host() const { return state->store().workspace.lock()->hosts.at(0); }
};

// The id is enough here: sweep_host finds the record by it, and RecordingEnv ignores the
// connection.
transport::HostConn conn_of(std::string id) {
  transport::HostConn conn;
  conn.id = std::move(id);
  return conn;
}

// Each list mixes entries that end differently, so one sweep covers the handled, dropped and kept
// cases, along with an entry added while it runs.
TEST(HostSweep, HandledEntriesLeaveTheListsAndTheRestStays) {
  World world;
  workspace::Host host;
  host.id = "h1";
  host.remote_base_root = "/home/u/.vantory";
  // The first name lacks the prefix and is dropped without a kill. The next two are reaped, and
  // the last two stay, one for a transport failure and one for a command that could not be
  // started.
  host.orphaned_sessions = {"other-session", "vantory-gone", "vantory-live", "vantory-unreachable", "vantory-broken"};
  // The first clone is cleaned and the third refused as in use. The second lies outside the clones
  // folder, and the last begins inside it but leaves through "..", so both are dropped uncleaned.
  host.orphaned_clones = {"/home/u/.vantory/clones/p/a1", "/home/u/secrets", "/home/u/.vantory/clones/p/busy-clone",
                          "/home/u/.vantory/clones/../x"};
  // Two of these are not plain folder names, "../etc" and "a/b". They are dropped before the
  // project cleanup is asked, which then sees only "done" and "busy".
  host.orphaned_projects = {"done", "../etc", "a/b", "busy"};
  world.set_host(host);
  RecordingEnv env;
  env.sessions = {{"vantory-gone", tmux::CallOutcome::NonZero},
                  {"vantory-live", tmux::CallOutcome::Succeeded},
                  {"vantory-unreachable", tmux::CallOutcome::TransportFailure},
                  {"vantory-broken", std::unexpected(std::string("invoke tmux kill-session: no ssh"))}};
  // an orphan recorded while the sweep works is kept
  env.during_clean = [](AppState& state) {
    // The hook runs once for each of the two clones cleaned, so it looks for the entry first to
    // add it only once.
    auto ws = state.store().workspace.lock();
    auto& clones = ws->hosts.at(0).orphaned_clones;
    if (std::find(clones.begin(), clones.end(), "/home/u/.vantory/clones/p/new") == clones.end())
      clones.push_back("/home/u/.vantory/clones/p/new");
  };
  testing_support::LogCapture logs;
  sweep_host(*world.state, conn_of("h1"), env);

  EXPECT_EQ(env.killed, (std::vector<std::string>{"vantory-gone", "vantory-live", "vantory-unreachable", "vantory-broken"}));
  // nothing outside the host's clones folder is ever cleaned
  EXPECT_EQ(env.cleaned, (std::vector<std::string>{"/home/u/.vantory/clones/p/a1", "/home/u/.vantory/clones/p/busy-clone"}));
  EXPECT_EQ(env.projects.ran, (std::vector<std::string>{"done", "busy"}));
  EXPECT_EQ(env.resumed, std::vector<std::string>{"h1"});

  const workspace::Host after = world.host();
  EXPECT_EQ(after.orphaned_sessions, (std::vector<std::string>{"vantory-unreachable", "vantory-broken"}));
  // The added clone survives because the sweep takes handled entries out of the current list and
  // does not write its earlier copy back.
  EXPECT_EQ(after.orphaned_clones,
            (std::vector<std::string>{"/home/u/.vantory/clones/p/busy-clone", "/home/u/.vantory/clones/p/new"}));
  EXPECT_EQ(after.orphaned_projects, std::vector<std::string>{"busy"});

  EXPECT_EQ(logs.matching("dropping non-vantory session entry host_id=h1").size(), 1u);
  // A kill that exits nonzero counts as reaped just like one that succeeds.
  EXPECT_EQ(logs.matching("INFO orphan_sweep.session_reaped host_id=h1").size(), 2u);
  // Of the two sessions kept, only the broken one is warned about; the transport failure is passed
  // over without a line.
  EXPECT_EQ(logs.matching("WARN orphan_sweep: session reap failed host_id=h1 (kept for next reconnect): ").size(), 1u);
  EXPECT_EQ(logs.matching("dropping non-clones-subtree entry host_id=h1").size(), 2u);
  EXPECT_EQ(logs.matching("INFO orphan_sweep.reclaimed host_id=h1").size(), 1u);
  EXPECT_EQ(logs.matching("INFO orphan_sweep: clone kept for next sweep host_id=h1 reason=inUse").size(), 1u);
  EXPECT_EQ(logs.matching("dropping unsafe project-id entry host_id=h1").size(), 2u);
  // The three are busy-clone, the clone added during the sweep, and the project "busy". The two
  // sessions still listed are not part of the count.
  EXPECT_EQ(logs.matching("INFO cleanup.deferred host_id=h1 entries=3"), std::vector<std::string>{"[vantory] INFO cleanup.deferred host_id=h1 entries=3"});
}

// Sessions need no base root, so theirs is the only list worked off.
TEST(HostSweep, WithoutABaseRootOnlySessionsAreSweptAndTheRestIsDeferred) {
  World world;
  workspace::Host host;
  host.id = "h1";
  host.orphaned_sessions = {"vantory-gone"};
  host.orphaned_clones = {"/home/u/.vantory/clones/p/a1"};
  host.orphaned_projects = {"p"};
  world.set_host(host);
  RecordingEnv env;
  env.sessions = {{"vantory-gone", tmux::CallOutcome::NonZero}};
  testing_support::LogCapture logs;
  sweep_host(*world.state, conn_of("h1"), env);
  EXPECT_TRUE(env.cleaned.empty());
  EXPECT_TRUE(env.projects.ran.empty());
  EXPECT_TRUE(world.host().orphaned_sessions.empty());
  EXPECT_EQ(world.host().orphaned_clones.size(), 1u);
  // One clone and one project remain, which makes 2.
  EXPECT_EQ(logs.matching("cleanup.deferred"), std::vector<std::string>{"[vantory] INFO cleanup.deferred host_id=h1 entries=2"});
}

// Both lists end empty, so the count is 0 and the deferred line is left out.
TEST(HostSweep, AllHandledLogsNoDeferredLineAndAnUnknownHostDoesNothing) {
  World world;
  workspace::Host host;
  host.id = "h1";
  host.remote_base_root = "/r";
  host.orphaned_clones = {"/r/clones/p/a1"};
  host.orphaned_projects = {"done"};
  world.set_host(host);
  RecordingEnv env;
  testing_support::LogCapture logs;
  sweep_host(*world.state, conn_of("h1"), env);
  EXPECT_TRUE(world.host().orphaned_clones.empty());
  EXPECT_TRUE(world.host().orphaned_projects.empty());
  EXPECT_TRUE(logs.matching("cleanup.deferred").empty());

  RecordingEnv other;
  sweep_host(*world.state, conn_of("nobody"), other);
  // Resuming is the one step a known host gets even with empty lists, so its absence shows that
  // the sweep returned at the record lookup.
  EXPECT_TRUE(other.resumed.empty());
}

// The system's host commands over the loopback host, with the engines'
// children counted as none there (the loopback host runs no engine).
class LoopbackEnv final : public SweepEnv {
 public:
  std::expected<tmux::CallOutcome, std::string> kill_session(const transport::HostConn& conn,
                                                              std::string_view name) override {
    return system_.kill_session(conn, name);
  }
  // Goes through the same stages as SystemSweepEnv::clean, with the application's cleanup
  // environment wrapped. The wrapper is built on app_env, so app_env has to be declared first and
  // outlive it.
  std::optional<std::string> clean(AppState& state, cleanup::Footprint footprint) override {
    auto handle = store::Store::for_app(state, state.store());
    if (!handle) return std::string("workspaceUnavailable");
    cleanup::AppCleanupEnv app_env(state);
    cleanup::WithoutEngines env(app_env);
    auto op = cleanup::begin(env, *handle, std::move(footprint));
    if (!op) return std::string(op.error().code());
    if (auto ran = std::move(*op).run(); !ran) return std::string(ran.error().code());
    return std::nullopt;
  }
  // Projects are only noted here, not removed from the loopback host.
  seed_plans::HostCleanup& project_cleanup() override { return projects_; }
  void resume(AppState& state, store::Backend& store, std::string_view host_id) override {
    system_.resume(state, store, host_id);
  }

 private:
  SystemSweepEnv system_;
  RecordingEnv::Projects projects_;
};

// Uses real tmux and real folders, so it proves the effects on the host that the recording tests
// can only note as requests.
TEST(HostSweepLoopback, EndsTheSessionRemovesTheCloneAndNothingOutsideTheClonesFolder) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const std::filesystem::path base = sshd.home() / "vb";
  const std::filesystem::path clone = base / "clones" / "p1" / "a1";
  // A sibling of the base root that is listed as an orphaned clone although it lies outside the
  // clones folder; it has to survive the sweep.
  const std::filesystem::path precious = sshd.home() / "precious";
  std::filesystem::create_directories(clone / "src");
  std::filesystem::create_directories(precious);
  workspace::Host host = host_links_test::hl_host("h1", "box", base.string());
  // The second session is not created, so its kill finds nothing to end. It counts as reaped all
  // the same, which gives the two reaped lines checked below.
  host.orphaned_sessions = {"vantory-orphan", "vantory-never-was"};
  host.orphaned_clones = {clone.string(), precious.string()};
  host_links_test::HlWorld w({host_links_test::hl_project("p1", {})}, {host});
  ASSERT_TRUE(agent_ownership::declare_instance(w.state->ownership, w.state->dirs()));
  // The long sleep keeps the session alive well past the test, so its end can be put down to the
  // sweep.
  ASSERT_TRUE(transport::run_bounded(sshd.transport(), "tmux -L vantory new-session -d -s vantory-orphan sleep 600\n",
                                     std::chrono::seconds(8)));
  // A query that fails counts as no session here and as a living session in the check after the
  // sweep, so a broken connection cannot make either check pass.
  ASSERT_TRUE(tmux::has_session(sshd.transport(), "vantory-orphan").value_or(false));

  transport::HostConn conn{"h1", "box", sshd.control_dir() / "box.sock", base.string(), {}, {}};
  LoopbackEnv env;
  testing_support::LogCapture logs;
  sweep_host(*w.state, conn, env);

  EXPECT_FALSE(tmux::has_session(sshd.transport(), "vantory-orphan").value_or(true));
  EXPECT_FALSE(std::filesystem::exists(clone));
  EXPECT_TRUE(std::filesystem::exists(precious));
  const auto after = w.host("h1");
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->orphaned_sessions.empty()) << "a session already gone counts as reaped";
  EXPECT_TRUE(after->orphaned_clones.empty());
  EXPECT_EQ(logs.matching("INFO orphan_sweep.session_reaped host_id=h1").size(), 2u);
  EXPECT_EQ(logs.matching("INFO orphan_sweep.reclaimed host_id=h1").size(), 1u);
  EXPECT_EQ(logs.matching("dropping non-clones-subtree entry host_id=h1").size(), 1u);
  EXPECT_TRUE(logs.matching("cleanup.deferred").empty());
}

// Follows the whole path from the master's set-up through the hook to the sweep's own thread, so
// it has to wait for the result instead of reading it after a call.
TEST(HostSweepLoopback, SettingUpTheHostsMasterEndsItsOrphanedSessionOnItsOwnThread) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  workspace::Host host = host_links_test::hl_host("h1", "box", std::nullopt);
  host.orphaned_sessions = {"vantory-orphan"};
  // without a base root the project stays: the sweep's last line says so
  host.orphaned_projects = {"later"};
  host_links_test::HlWorld w({host_links_test::hl_project("p1", {})}, {host});
  w.app.manage(w.state);
  ASSERT_TRUE(transport::run_bounded(sshd.transport(), "tmux -L vantory new-session -d -s vantory-orphan sleep 600\n",
                                     std::chrono::seconds(8)));
  // The hook must be in place before the master is set up below, as that set-up is what starts the
  // sweep.
  sweep_on_master_set_up(*w.state);
  // The hook holds the state weakly and adds nothing to this count. The running sweep holds a
  // shared pointer, so the count returns to this value once its thread has let go.
  const long held = w.state.use_count();

  testing_support::LogCapture logs;
  const transport::HostConn conn{"h1", "box", sshd.control_dir() / "box.sock", {}, {}, {}};
  transport::ensure_host_master(w.state->masters, conn);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for the log line and for the count, because the line is written while the thread still
  // holds the state. The deadline turns a sweep that hangs into a failed check instead of an
  // endless test.
  while ((logs.matching("cleanup.deferred host_id=h1").empty() || w.state.use_count() != held) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // Only the project is left and counted; the session was ended and taken off its list.
  ASSERT_EQ(logs.matching("cleanup.deferred"), std::vector<std::string>{"[vantory] INFO cleanup.deferred host_id=h1 entries=1"});
  EXPECT_EQ(w.state.use_count(), held) << "the sweep thread still runs";
  EXPECT_FALSE(tmux::has_session(sshd.transport(), "vantory-orphan").value_or(true));
  ASSERT_TRUE(w.host("h1"));
  EXPECT_TRUE(w.host("h1")->orphaned_sessions.empty());
  EXPECT_EQ(w.host("h1")->orphaned_projects, std::vector<std::string>{"later"});

  // the master already set up: a second attach starts no second sweep
  transport::ensure_host_master(w.state->masters, conn);
  // A second sweep would find the project still listed and log another deferred line. The pause
  // gives one time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(logs.matching("cleanup.deferred").size(), 1u);
  // Ends the master this test set up, so that its connection does not outlive the loopback host.
  transport::reap_all_masters(w.state->masters);
}

}  // namespace
}  // namespace host_sweep
