// The application's thread host on real things: fake_engine for the
// releases the real engine never answers that way (a peer holding the child,
// no "releaseConfirmsExit"), a marked process working in a clone for the
// scan, a fake wsl.exe for a host scan that fails, the agent's port forward,
// fake_muse in a real terminal for the session rewrite and the loopback SSH
// host for the host's journal probe.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents-plugin/agents/threads/app_thread_host/app_thread_host.hpp"
#include "agents-plugin/agents/hosts/host_links/host_links_test_world.hpp"
#include "agents-plugin/agents/state/session_services/engine_test_support.hpp"
#include "agents-plugin/agents/launch/session_takeover/takeover_surface.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/providers/muse/muse_permission/journal.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/history/journal_test_support.hpp"
#include "testing/agent_ids.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace app_thread_host_test {
namespace {

namespace fs = std::filesystem;
namespace cc = corrald_client;
namespace tg = thread_gate;
using namespace std::chrono_literals;
using host_links_test::hl_host;
using host_links_test::hl_project;
using host_links_test::HlWorld;
using testing_support::EnvGuard;
using testing_support::LogCapture;

// Joins the captured lines into one text, printed when a check on the log fails.
std::string th_lines(const LogCapture& log) {
  std::string out;
  for (const std::string& line : log.lines()) out += line + "\n";
  return out;
}

// The engine was sent, in this order, the unsubscribe, the interrupt that
// cancels what is queued, and the release.
void expect_unsubscribe_interrupt_release(const std::string& sent) {
  // The first match of each frame is compared, so `sent` should hold the log of a single release.
  const std::size_t unsubscribe = sent.find(R"("type":"unsubscribe")");
  const std::size_t interrupt = sent.find(R"("type":"interrupt","cancelQueued":true)");
  const std::size_t release = sent.find(R"("type":"release")");
  // These checks have to come before the comparisons. npos is the largest size_t, so a missing
  // release would still compare greater than the interrupt and pass the order check. A failing
  // ASSERT leaves only this helper; the test that called it goes on.
  ASSERT_NE(unsubscribe, std::string::npos) << sent;
  ASSERT_NE(interrupt, std::string::npos) << sent;
  ASSERT_NE(release, std::string::npos) << sent;
  EXPECT_LT(unsubscribe, interrupt);
  EXPECT_LT(interrupt, release);
}

// An agent in gui mode. Without `host` it belongs to this computer and its engine client is the
// local one.
workspace::Agent th_agent(std::string id, std::optional<std::string> host = std::nullopt) {
  workspace::Agent a = host_links_test::hl_agent(std::move(id), std::uint32_t{2}, std::move(host));
  a.ui_mode = workspace::UiMode::gui;
  return a;
}

// `argv` run by sh in `cwd` with `env` added, in a process group of its own;
// the group is killed and its leader reaped when it goes.
class Child {
 public:
  // Parent and child both call setpgid, because either may run first after the fork. Whichever is
  // first makes the group, so kill(-pid_) in the destructor finds it even when the child has
  // hardly started.
  Child(const fs::path& cwd, const std::string& script, std::vector<std::string> env) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // _exit is used here and after the exec because the forked copy must not run the test
      // program's exit handlers or flush its buffers a second time. Code 126 means the folder
      // could not be entered, 127 that sh could not be started.
      if (::chdir(cwd.c_str()) != 0) _exit(126);
      // putenv keeps the pointer it is given and copies nothing, so the strings must stay in place
      // until the exec. Taking `env` by value gives the child process strings it may hand over
      // like this.
      for (std::string& e : env) ::putenv(e.data());
      ::execlp("sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ > 0) ::setpgid(pid_, pid_);
  }
  ~Child() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The shell's process id, which is also the id of its group.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The agent a1 on host h1, whose engine client is linked to a fake_engine
// announcing `features` and playing `script`.
struct FakeHostEngine {
  // Declared first because the client is made from the port this fake engine listens on.
  sv_test::ScriptedFake fake;
  cc::ClientPtr client;
  std::unique_ptr<cc::Supervision> supervision;
  FakeHostEngine(agents_plugin::AppState& state, std::string_view features, std::string_view script)
      : fake(VANTORY_FAKE_ENGINE, features, script) {
    client = cc::CorraldClient::create(cc::Endpoint::local(fake.port));
    {
      // emplace leaves an existing "h1" entry as it is. A second FakeHostEngine on the same state
      // therefore needs its client assigned to the map by hand, or the old entry erased
      // beforehand; otherwise the host goes on using the earlier engine's client.
      std::lock_guard lock(state.host_clients_mutex);
      state.host_clients.emplace("h1", client);
    }
    supervision = std::make_unique<cc::Supervision>(client, std::make_shared<sv_test::TestServices>("token"));
  }
  // The supervision is stopped while the client and the fake engine still exist, since members are
  // destroyed after this body has run.
  ~FakeHostEngine() { supervision->stop(); }
  // Polls until the client is ready and gives false when e2e::kWait passes first.
  bool ready() const {
    return testing_support::eventually([&] { return client->is_ready(); }, e2e::kWait);
  }
};

// Takes one agent through the release outcomes, with a new fake engine for each block. `host` is
// made once: it keeps no client and looks one up in the state on each call, so changing the "h1"
// entry is enough to point it at another engine.
TEST(AppThreadHost, TheCloseReleaseAnswersWhatTheAgentsEngineDid) {
  HlWorld world({hl_project("p1", {th_agent("a1", "h1")})}, {hl_host("h1", "box", std::nullopt)});
  tg::AppThreadHost host(*world.state, 3s);
  {
    // No client for the host and none can be made (no host clients service).
    LogCapture log;
    EXPECT_EQ(host.release_for_close("a1"), std::optional<std::string>("noDaemon"));
    EXPECT_EQ(log.matching("INFO gui.release_on_close agent=a1 outcome=noDaemon").size(), 1U) << th_lines(log);
  }
  {
    // A peer engine holds the child: refused at once, nothing sent for it.
    FakeHostEngine engine(*world.state, R"("releaseConfirmsExit")", "");
    ASSERT_TRUE(engine.ready());
    // This client gets no supervision, so nothing has to listen on its port. The live mark set on
    // it below is what makes it count as the holder of the child.
    const cc::ClientPtr peer = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Peer);
    engine.client->peers.set({peer});
    peer->note_child_live("a1");
    // The child is marked live on the agent's own client as well, so "peerHeld" shows that the
    // peer is considered before a child running here.
    engine.client->note_child_live("a1");
    LogCapture log;
    EXPECT_EQ(host.release_for_close("a1"), std::optional<std::string>("peerHeld"));
    EXPECT_EQ(host.release_for_move("a1"), std::optional<std::string>("peerHeld"));
    EXPECT_EQ(log.matching("INFO gui.release_on_close agent=a1 outcome=peerHeld").size(), 1U) << th_lines(log);
    // A frame sent by mistake could reach the fake engine's log late. The pause gives it time to
    // appear, as the two checks below look for something absent.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(engine.fake.log().find(R"("type":"release")"), std::string::npos) << engine.fake.log();
    EXPECT_EQ(engine.fake.log().find(R"("type":"interrupt")"), std::string::npos) << engine.fake.log();
    engine.client->peers.set({});
  }
  {
    // An engine that releases without confirming the child's exit; the
    // subscription is dropped there first and the turn interrupted with its
    // queue cancelled.
    FakeHostEngine engine(*world.state, "",
                          "wait \"type\":\"release\"\n"
                          "send {\"v\":2,\"agentId\":\"a1\",\"msg\":{\"type\":\"released\",\"hadChild\":true}}\n");
    {
      std::lock_guard lock(world.state->host_clients_mutex);
      // Assigned, because "h1" still maps to the client of the block before and the constructor's
      // emplace did not replace it.
      world.state->host_clients["h1"] = engine.client;
    }
    ASSERT_TRUE(engine.ready());
    // Without a subscription there would be no unsubscribe frame for the order check below to
    // find.
    cc::subscribe(engine.client, "a1");
    engine.client->note_child_live("a1");
    LogCapture log;
    // The fake engine announces no features and answers the release with "released". The child is
    // gone from its list, but its exit is not confirmed, so the outcome is a refusal and not an
    // empty value.
    EXPECT_EQ(host.release_for_close("a1"), std::optional<std::string>("notCapable"));
    EXPECT_EQ(log.matching("INFO gui.release_on_close agent=a1 outcome=notCapable").size(), 1U) << th_lines(log);
    const std::string sent = engine.fake.log();
    expect_unsubscribe_interrupt_release(sent);
  }
  {
    // The engine never answers: timeout after the host's wait.
    FakeHostEngine engine(*world.state, R"("releaseConfirmsExit")", "");
    {
      std::lock_guard lock(world.state->host_clients_mutex);
      // Replaces the earlier block's client, as above; otherwise `quick` would ask an engine that
      // has been stopped.
      world.state->host_clients["h1"] = engine.client;
    }
    ASSERT_TRUE(engine.ready());
    engine.client->note_child_live("a1");
    // A host of its own with a wait of 300 ms, so the silent engine does not hold up the test for
    // the 3 s that `host` would wait.
    tg::AppThreadHost quick(*world.state, 300ms);
    // The retirement for a permission change goes through the same release_engine_child, so it
    // meets the same deadline and gives the same code.
    EXPECT_EQ(quick.retire_for_permission("a1"), std::optional<std::string>("timeout"));
  }
}

// Checks the effects of a release and not just its code: the live mark and the subscription are
// gone, the child process has ended, and a second close succeeds because no child is left.
TEST(AppThreadHost, TheCloseReleaseOfAChildOnTheRealEngineEndsIt) {
  SESSION_IN_NETNS({
    auto engine = session_test::launch_slot_engine();
    ASSERT_TRUE(engine);
    const fs::path clone = engine->dir() / "clones" / "p1" / "a1";
    fs::create_directories(clone);
    HlWorld world({hl_project("p1", {th_agent("a1")})});
    const cc::ClientPtr local = world.state->local_client();
    auto supervision = session_test::supervise_local(*world.state, *engine);
    ASSERT_TRUE(testing_support::eventually([&] { return local->is_ready(); }, e2e::kWait));
    auto request = sv_test::fake_claude_spawn(*engine, VANTORY_FAKE_CLAUDE);
    request.cwd = clone.string();
    ASSERT_TRUE(cc::send_spawn_frame(local, "a1", request, cc::kBypassFalse));
    ASSERT_TRUE(testing_support::eventually([&] { return local->child_live_here("a1"); }, e2e::kWait));
    const std::optional<std::uint32_t> pid = local->ready_child_pid("a1");
    cc::subscribe(local, "a1");
    tg::AppThreadHost host(*world.state);
    LogCapture log;
    EXPECT_EQ(host.release_for_close("a1"), std::nullopt);
    EXPECT_EQ(log.matching("INFO gui.release_on_close agent=a1 outcome=released").size(), 1U) << th_lines(log);
    EXPECT_FALSE(local->child_live_here("a1"));
    EXPECT_FALSE(local->subscribed.with([](const auto& set) { return set.contains("a1"); }));
    if (pid) {
      // Signal 0 delivers nothing and only asks whether the process exists. It still succeeds on a
      // process that has exited but has not been reaped, so this waits for the reaping too.
      EXPECT_TRUE(testing_support::eventually([&] { return ::kill(static_cast<pid_t>(*pid), 0) != 0; }));
    }
    // Nothing is left to release: the second close goes through at once.
    EXPECT_EQ(host.release_for_close("a1"), std::nullopt);
    supervision->stop();
  });
}

// The release after this instance was refused an agent, on a fake engine:
// nothing without a child, skipped on an engine that claims owners itself,
// else unsubscribe, interrupt with the queue cancelled and the release, with
// the close line and the refusal line of the release's outcome.
TEST(ReleaseOnRefusal, EachOutcomeWithItsStepsAndLines) {
  HlWorld world({hl_project("p1", {th_agent("a1", "h1")})}, {hl_host("h1", "box", std::nullopt)});
  // One engine and what is expected of it: the fake engine's script, whether a child is live,
  // whether the engine claims owners itself, and the outcome text in the log.
  struct Case {
    const char* name;
    const char* script;
    bool live;
    bool owner_claims;
    const char* outcome;  // none: no line at all
  };
  const std::vector<Case> cases = {
      {"no child", "", false, false, nullptr},
      {"shared engine", "", true, true, "skipped reason=sharedEngine"},
      {"released", "wait \"type\":\"release\"\n"
                   "send {\"v\":2,\"agentId\":\"a1\",\"msg\":{\"type\":\"released\",\"hadChild\":true}}\n",
       true, false, "released"},
      {"never answered", "", true, false, "timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHostEngine engine(*world.state, R"("releaseConfirmsExit")", c.script);
    ASSERT_TRUE(engine.ready());
    // Subscribed in each case, the one without a child included. The missing unsubscribe there
    // shows that the function held back, not that there was no subscription to drop.
    cc::subscribe(engine.client, "a1");
    if (c.live) engine.client->note_child_live("a1");
    engine.client->owner_claims.store(c.owner_claims);
    LogCapture log;
    // Called on the client directly with a wait of 300 ms, which is what the "never answered" case
    // runs into.
    gui::release_child_on_refusal(engine.client, "a1", 300ms);
    const std::string sent = engine.fake.log();
    // Two cases send neither an unsubscribe nor a release. Without a child there is no log line at
    // all; the shared engine leaves one refusal line that carries the reason for the skip, hence
    // the expected count of 1 or 0 below.
    if (!c.outcome || c.owner_claims) {
      EXPECT_EQ(sent.find(R"("type":"unsubscribe")"), std::string::npos) << sent;
      EXPECT_EQ(sent.find(R"("type":"release")"), std::string::npos) << sent;
      EXPECT_EQ(log.matching("gui.release_on_close").size(), 0U) << th_lines(log);
      EXPECT_EQ(log.matching("gui.release_on_refusal").size(), c.outcome ? 1U : 0U) << th_lines(log);
      if (c.outcome) {
        EXPECT_EQ(log.matching(std::string("INFO gui.release_on_refusal agent=a1 outcome=") + c.outcome).size(), 1U);
      }
    } else {
      expect_unsubscribe_interrupt_release(sent);
      EXPECT_EQ(log.matching(std::string("INFO gui.release_on_close agent=a1 outcome=") + c.outcome).size(), 1U)
          << th_lines(log);
      EXPECT_EQ(log.matching(std::string("INFO gui.release_on_refusal agent=a1 outcome=") + c.outcome).size(), 1U)
          << th_lines(log);
    }
    std::lock_guard lock(world.state->host_clients_mutex);
    // Erased so that the next round's FakeHostEngine can put its own client under "h1", which
    // emplace would not do over an old entry.
    world.state->host_clients.erase("h1");
  }
}

// The agent's sessions on this computer's tmux server, in a directory of the
// test's own; each pane leaves a process behind that outlives the pane.
struct TmuxWorld {
  // Order matters here: the variable below takes its value from this directory, so the directory
  // is declared first and is destroyed after the variable has been restored.
  testing_support::TempDir tmux_dir{"vy-tmux"};
  EnvGuard tmux_tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", tmux_dir.path().string()};
  // Runs before the members are destroyed, while TMUX_TMPDIR still names the test's directory. The
  // kill therefore reaches the test's own server and not one the user has running.
  ~TmuxWorld() { (void)tmux::run_tmux(transport::Transport::local(), {"-L", "vantory", "kill-server"}); }
  void session(const std::string& name, const fs::path& pid_file) {
    tmux::Blocking blocking;
    // The background sleep gets a session of its own through setsid and ignores the hangup through
    // nohup, so it survives the end of its pane. Its process id goes to `pid_file` for th_gone.
    // The last `exec sleep` keeps the pane itself open until the session is killed.
    const std::string command = "nohup setsid sleep 600 >/dev/null 2>&1 & echo $! > '" + pid_file.string() +
                                "'; exec sleep 600";
    auto made = tmux::new_session(blocking, transport::Transport::local(),
                                  {"/dev/null", name, "/", "/bin/sh", command, 80, 24});
    // With the attempt above this makes at most 21 tries, with 20 pauses of 50 ms, about one
    // second of waiting in all.
    for (int tries = 0; !made && tries < 20; ++tries) {
      std::this_thread::sleep_for(50ms);
      made = tmux::new_session(blocking, transport::Transport::local(),
                               {"/dev/null", name, "/", "/bin/sh", command, 80, 24});
    }
    ASSERT_TRUE(made) << made.error();
    // echo ends its output with a newline, so a file that ends in one holds the whole number.
    // Reading it earlier could give std::stol an empty text or part of the id.
    ASSERT_TRUE(testing_support::eventually([&] { return testing_support::slurp(pid_file).ends_with('\n'); }));
  }
  // An error from tmux gives false, the same as a session that is not there.
  bool has(const std::string& name) const {
    auto there = tmux::has_session(transport::Transport::local(), name);
    return there && *there;
  }
};

// Waits until the process whose id is in `pid_file` has ended. A process that has exited and waits
// to be reaped, state "Z", counts as gone, because its entry in /proc stays until its parent
// collects it.
bool th_gone(const fs::path& pid_file) {
  const std::string text = testing_support::slurp(pid_file);
  const pid_t pid = static_cast<pid_t>(std::stol(text));
  return testing_support::eventually([&] {
    const std::string stat = testing_support::slurp(fs::path("/proc") / std::to_string(pid) / "stat");
    // The command name stands in parentheses and may contain a ')' itself, so the last one is
    // searched for. In "41 (sleep) Z 1" it is at index 9, and the state letter is two places on,
    // at 11. A text without any ')' means that there is no such process to read.
    const std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.substr(paren + 2, 1) == "Z";
  });
}

TEST(AppThreadHost, EndingTheSessionsKillsBothAndTheProcessesTheyLeftOrLeavesThemToAnUnreachableHost) {
  testing_support::ChildReaper reaper;
  TmuxWorld tmux_world;
  testing_support::TempDir dir;
  // Names under .invalid are reserved and never resolve, so h1 is unreachable whatever network the
  // test runs on.
  HlWorld world({hl_project("p1", {th_agent("a1"), th_agent("a2", "h1")})}, {hl_host("h1", "nowhere.invalid", "/vb")});
  std::vector<std::string> orphaned;
  auto routines = std::make_shared<tg::HostRoutines>();
  routines->mark_session_orphaned = [&](std::string_view host_id, std::string_view session) {
    orphaned.push_back(std::string(host_id) + " " + std::string(session));
  };
  world.state->services.thread_host = routines;
  tg::AppThreadHost host(*world.state);

  // The names are built from the project and agent ids, with "-shell" added for the second
  // session. The facts passed below hold nothing but those two ids, so end_sessions has to arrive
  // at the same names itself.
  tmux_world.session("vantory-p1-a1", dir.path() / "main.pid");
  tmux_world.session("vantory-p1-a1-shell", dir.path() / "shell.pid");
  tg::ThreadFacts here;
  here.project_id = "p1";
  here.agent_id = "a1";
  {
    LogCapture log;
    // False means that no session was left behind. The unreachable host further down gives true,
    // with its sessions recorded for a later sweep.
    EXPECT_FALSE(host.end_sessions(here));
    EXPECT_FALSE(tmux_world.has("vantory-p1-a1"));
    EXPECT_FALSE(tmux_world.has("vantory-p1-a1-shell"));
    // Both sessions left a process, yet one line is expected: the sweep is logged per agent and
    // not per session.
    EXPECT_EQ(log.matching("INFO agent.tree_swept agent=a1 tree=").size(), 1U) << th_lines(log);
    EXPECT_TRUE(th_gone(dir.path() / "main.pid"));
    EXPECT_TRUE(th_gone(dir.path() / "shell.pid"));
    EXPECT_TRUE(orphaned.empty());
    // Nothing left: both kills find no session and nothing is swept.
    EXPECT_FALSE(host.end_sessions(here));
    // The capture still holds the line of the first call, so a count of 1 means that the second
    // call added none.
    EXPECT_EQ(log.matching("agent.tree_swept").size(), 1U);
  }

  const auto conn = transport::host_conn(hl_host("h1", "nowhere.invalid", "/vb"));
  ASSERT_TRUE(conn) << conn.error();
  tg::ThreadFacts there;
  there.project_id = "p1";
  there.agent_id = "a2";
  there.host = *conn;
  there.host_id = "h1";
  LogCapture log;
  EXPECT_TRUE(host.end_sessions(there));
  // The host could not be asked, so both names are recorded without knowing whether such sessions
  // exist there, the main one first.
  EXPECT_EQ(orphaned, (std::vector<std::string>{"h1 vantory-p1-a2", "h1 vantory-p1-a2-shell"}));
  EXPECT_TRUE(log.matching("gui.shell_kill_skipped").empty()) << th_lines(log);
}

TEST(AppThreadHost, TheLastStepOnACloneNeverFails) {
  HlWorld world({hl_project("p1", {th_agent("a1"), th_agent("a2", "h1")})}, {hl_host("h1", "box", "/vb")});
  std::vector<std::string> removed;
  auto routines = std::make_shared<tg::HostRoutines>();
  // Stands in for the real removal and records its arguments, so the test can check the agent, the
  // path and the caller's label without a distribution to delete from.
  routines->remove_this_pc_clone = [&](std::string_view agent, const fs::path& clone, std::string_view label) {
    removed.push_back(fmt::format("{} {} {}", agent, clone.string(), label));
  };
  world.state->services.thread_host = routines;
  tg::AppThreadHost host(*world.state);

  // A this-PC clone goes to the distribution's removal; the agent's pending
  // spare reset and eager clone are dropped.
  tg::mark_eager_clone_pending(world.state->gates.pending_spare_reset, "a1");
  // The same marking function serves both sets; the set passed in decides which kind of pending
  // work is noted.
  tg::mark_eager_clone_pending(world.state->gates.eager_clone_pending, "a1");
  tg::RemovalPlan this_pc;
  this_pc.facts.project_id = "p1";
  this_pc.facts.agent_id = "a1";
  this_pc.facts.clone_path = "/home/u/.vantory/projects/p1-p1/a1-a1";
  this_pc.facts.this_pc = true;
  {
    LogCapture log;
    host.delete_clone("a1", this_pc);
    EXPECT_EQ(removed, std::vector<std::string>{"a1 /home/u/.vantory/projects/p1-p1/a1-a1 agent_remove:"});
    EXPECT_EQ(log.matching("INFO cleanup.strays_stopped host_id=local stopped=0 agent=a1").size(), 1U)
        << th_lines(log);
    // Both marks must be gone, since either kind of pending work could make the clone again after
    // its removal.
    EXPECT_FALSE(tg::has_key(world.state->gates.pending_spare_reset, "a1"));
    EXPECT_FALSE(tg::has_key(world.state->gates.eager_clone_pending, "a1"));
  }
  // A move's discard uses its own label.
  removed.clear();
  host.discard_leaving("a1", tg::LeavingSide::this_machine, this_pc);
  EXPECT_EQ(removed, std::vector<std::string>{"a1 /home/u/.vantory/projects/p1-p1/a1-a1 gui.target_clone_teardown"});

  // A remote clone without a cleanup (no base root, or outside the clones
  // folder) is left alone with a warning.
  const auto conn = transport::host_conn(hl_host("h1", "box", std::nullopt));
  ASSERT_TRUE(conn) << conn.error();
  tg::RemovalPlan remote;
  // The path lies outside the host's clones folder and the host has no base root. Either one is
  // reason enough to leave the clone alone, and the log line expected below covers both.
  remote.facts.project_id = "p1";
  remote.facts.agent_id = "a2";
  remote.facts.clone_path = "/elsewhere/a2";
  remote.facts.host = *conn;
  remote.facts.host_id = "h1";
  LogCapture log;
  host.delete_clone("a2", remote);
  EXPECT_EQ(log.matching("WARN agent_remove: remote agent missing base_root or clone outside the clones subtree — "
                         "nothing to tear down")
                .size(),
            1U)
      << th_lines(log);
}

// Calls note_sent twice for one agent, first while a peer holds the child and then after the peer
// is gone. The status goes from idle to idle, then to busy, and unsent takes it back to idle.
TEST(AppThreadHost, ASentMessageMarksTheAgentBusyUnlessAnotherEngineRunsItsChild) {
  HlWorld world({hl_project("p1", {th_agent("a1")})});
  tg::AppThreadHost host(*world.state);
  const cc::ClientPtr local = world.state->local_client();
  (void)cc::note_agent_status(*local, "a1", "idle");
  const cc::ClientPtr peer = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Peer);
  local->peers.set({peer});
  peer->note_child_live("a1");
  // The earlier word is returned although nothing was changed, so the return value alone does not
  // tell whether the agent is now marked busy.
  EXPECT_EQ(host.note_sent("a1"), std::optional<std::string>("idle"));
  EXPECT_EQ(local->agent_status_word("a1"), std::optional<std::string_view>("idle"));
  EXPECT_FALSE(host.turn_busy("a1"));
  local->peers.set({});
  // With the peers cleared the same call gets past the early return. It gives the same "idle" as
  // before, but now the status turns to "busy".
  EXPECT_EQ(host.note_sent("a1"), std::optional<std::string>("idle"));
  EXPECT_EQ(local->agent_status_word("a1"), std::optional<std::string_view>("busy"));
  EXPECT_TRUE(host.turn_busy("a1"));
  // What a caller does when its message did not go out: it hands back the word that note_sent gave
  // it.
  host.unsent("a1", std::optional<std::string>("idle"));
  EXPECT_EQ(local->agent_status_word("a1"), std::optional<std::string_view>("idle"));
}

TEST(AppThreadHost, AnAgentThatHasItsCloneHereIsNotGivenAnother) {
  HlWorld world({});
  workspace::Project p = hl_project("p1", {th_agent("a1")});
  p.path = (world.home.path() / "src" / "p1").string();
  fs::create_directories(p.path);
  // Recorded for the agent but never created on disk. The recorded path alone counts as having a
  // clone, and the check that the folder still does not exist shows that nothing was made there.
  const fs::path clone = world.home.path() / "kept-clone";
  p.agents[0].clone_path = clone.string();
  {
    // The write guard ends with this block, before provision_local works on the same store.
    auto guard = store::lock_for_write(world.state->store(), *world.state);
    ASSERT_TRUE(guard);
    guard->workspace().projects = {p};
    ASSERT_TRUE(store::save(*guard));
  }
  // The whole file is compared before and after, so any change that provision_local saved would
  // show.
  const std::string before = testing_support::slurp(world.state->workspace_file());
  tg::AppThreadHost host(*world.state);
  EXPECT_TRUE(host.provision_local("p1", "a1"));
  EXPECT_EQ(testing_support::slurp(world.state->workspace_file()), before);
  EXPECT_FALSE(tg::has_key(world.state->gates.eager_clone_pending, "a1"));
  EXPECT_FALSE(fs::exists(clone));
  // Here an unknown agent and an unknown project give different texts.
  EXPECT_EQ(host.provision_local("p1", "nobody"), std::unexpected(std::string("agent not found")));
  EXPECT_EQ(host.provision_local("p9", "a1"), std::unexpected(std::string("project not found")));
}

TEST(AppThreadHost, ScansAnswerTheThreadsProcessesOrWhyTheyCannotBeKnown) {
  // The scan of marked processes is the whole machine's, where other tests
  // run agents a1 and a2: ids of this test's own.
  const std::string a1 = testing_support::own_agent_id("a1");
  const std::string a2 = testing_support::own_agent_id("a2");
  testing_support::TempDir dir;
  // The kernel reports a process's working folder with symbolic links resolved. The clone's path
  // is resolved in the same way, so that the two can match when the temporary folder is reached
  // through a link.
  const fs::path clone = fs::canonical(dir.path()) / "clones" / "p1" / a1;
  fs::create_directories(clone / "src");
  HlWorld world({hl_project("p1", {th_agent(a1)})});
  tg::AppThreadHost host(*world.state);
  // The last two values say that the thread runs on a host and that it is a this-PC thread, in
  // that order, as the refusals below show. Both false means a thread on this computer.
  tg::ScanRequest local{a1, clone.string(), std::nullopt, false, false};
  {
    auto clear = host.scan_thread(local);
    ASSERT_TRUE(clear) << clear.error();
    EXPECT_TRUE(clear->clear());
  }
  {
    // A process that carries the agent's identity, working in the clone.
    Child marked(clone / "src", "sleep 600; : vantory-hooks-settings", {"VANTORY_AGENT_ID=" + a1});
    // Between the fork and the exec the child still shows the test program's own command line.
    // Waiting for the marker makes sure that the shell is running before the scan. The marker
    // follows a ":" in the script, which does nothing and only puts the text on the command line.
    ASSERT_TRUE(testing_support::eventually([&] {
      return testing_support::slurp(fs::path("/proc") / std::to_string(marked.pid()) / "cmdline")
                 .find("vantory-hooks-settings") != std::string::npos;
    }));
    auto found = host.scan_thread(local);
    ASSERT_TRUE(found) << found.error();
    // the shell, and its sleep once it has started (it carries the identity
    // and the folder too)
    ASSERT_FALSE(found->live.empty());
    EXPECT_LE(found->live.size(), 2U);
    EXPECT_TRUE(std::any_of(found->live.begin(), found->live.end(),
                            [&](const auto& p) { return p.pid == marked.pid(); }));
    // Another agent's scan of another clone is not troubled by it.
    auto other = host.scan_thread(tg::ScanRequest{a2, (dir.path() / "other").string(), std::nullopt, false, false});
    // The scan covers the whole machine, so it does meet the marked process. That process has
    // another agent's id and works in another folder, which is why a2 comes out clear.
    ASSERT_TRUE(other) << other.error();
    EXPECT_TRUE(other->clear());
  }

  // A remote thread whose host record is gone, and a this-PC thread on a
  // machine without a distribution.
  EXPECT_EQ(host.scan_thread(tg::ScanRequest{a1, clone.string(), std::nullopt, true, false}),
            std::unexpected(std::string("hostUnknown")));
  EXPECT_EQ(host.scan_thread(tg::ScanRequest{a1, clone.string(), std::nullopt, false, true}),
            std::unexpected(std::string("noTransport")));

  // The scan on a box whose shell exits 1, answers rows, or never ends.
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  // The test's folder comes first, so "wsl.exe" is found there. The rest of PATH is kept because
  // the scripts still need programs such as sleep.
  const EnvGuard path(EnvGuard::Unprefixed{}, "PATH", bin.string() + ":" + std::string(::getenv("PATH")));
  struct Case {
    std::string body;
    // The number of live processes expected in the verdict, or the error code.
    std::expected<std::size_t, std::string> want;
  };
  // In the second script process 41 has the id a1 and works in the clone, while 42 belongs to a2
  // and works in /srv, outside it; one of the two rows counts. The empty scan is a clear verdict
  // and not an error. The last script sleeps for 30 s against a limit of 1 s, so it ends as
  // "unreachable".
  const std::vector<Case> cases = {
      {"exit 1", std::unexpected(std::string("scanFailed"))},
      {"printf 'P\\t41\\ta1\\t/srv/clones/p1/a1\\nP\\t42\\ta2\\t/srv\\nEND-OF-SCAN\\n'", std::size_t{1}},
      {"printf 'END-OF-SCAN\\n'", std::size_t{0}},
      {"sleep 30", std::unexpected(std::string("unreachable"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    testing_support::spill(bin / "wsl.exe", "#!/bin/sh\n" + c.body + "\n");
    ::chmod((bin / "wsl.exe").c_str(), 0755);
    auto got = tg::scan_remote_thread(transport::Transport::wsl("box"), "a1", std::string("/srv/clones/p1/a1"), 1s);
    if (!c.want) {
      EXPECT_EQ(got, std::unexpected(c.want.error()));
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->live.size(), *c.want);
    }
  }
}

TEST(AppThreadHost, AHostsScanFindsTheAgentsMarkedProcessThere) {
  remote_test::LoopbackSshd sshd;
  // A machine where the loopback SSH server cannot run skips the test and shows the reason.
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  // A marked process is the agent's wherever it runs on the host, and this
  // host is the machine other tests run their agents a1 on: an id of this
  // test's own, so that it finds only its own and no other test finds it.
  const std::string agent = testing_support::own_agent_id("scan");
  const fs::path clone = sshd.home() / "vb" / "clones" / "p1" / agent;
  fs::create_directories(clone);
  HlWorld world({hl_project("p1", {th_agent(agent, "h1")})}, {hl_host("h1", "box", (sshd.home() / "vb").string())});
  tg::AppThreadHost host(*world.state);
  const auto conn = transport::host_conn(hl_host("h1", "box", (sshd.home() / "vb").string()));
  ASSERT_TRUE(conn) << conn.error();
  const tg::ScanRequest request{agent, clone.string(), *conn, true, false};
  auto clear = host.scan_thread(request);
  ASSERT_TRUE(clear) << clear.error();
  EXPECT_TRUE(clear->clear());

  // setsid and nohup, with the streams sent to /dev/null, let the marked shell run on after the
  // SSH command ends. An open output stream could keep run_bounded waiting until its limit. The
  // echoed process id is the one that the scan must report.
  const std::string start = "cd '" + clone.string() +
                            "' && VANTORY_AGENT_ID=" + agent + " setsid nohup sh -c 'sleep 600; : vantory-hooks-settings' "
                            ">/dev/null 2>&1 </dev/null & echo $!\n";
  auto started = transport::run_bounded(sshd.transport(), start, 8s);
  ASSERT_TRUE(started && started->exit_code == 0);
  const pid_t pid = static_cast<pid_t>(std::stol(started->out));
  auto found = host.scan_thread(request);
  ::kill(-pid, SIGKILL);  // its own group (setsid): the sleep goes too
  // The process has been killed before this check, because a failing ASSERT leaves the test at
  // once and would leave the process running on the host.
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->live.size(), 1U);
  EXPECT_EQ(found->live[0].pid, pid);
}

// Runs the teardown on an agent whose host cannot be reached and checks that the local records go
// in spite of that: the port forward, the split ratio and the live views. The second part repeats
// it for an agent without a host.
TEST(AppThreadHost, TheRestOfTheTeardownClosesTheAgentsPortForwardAndForgetsItsViewsAndLayout) {
  HlWorld world({hl_project("p1", {th_agent("a1", "h1")})}, {hl_host("h1", "nowhere.invalid", "/srv/vb")});
  std::vector<std::string> unloaded;
  auto routines = std::make_shared<tg::HostRoutines>();
  routines->unload_live = [&](std::string_view agent, std::string_view reason) {
    unloaded.push_back(std::string(agent) + " " + std::string(reason));
  };
  world.state->services.thread_host = routines;
  tg::AppThreadHost host(*world.state);
  const auto conn = transport::host_conn(hl_host("h1", "nowhere.invalid", "/srv/vb"));
  ASSERT_TRUE(conn) << conn.error();
  // Pairs of a port slot and the port base expected in the log. Slot 2 gives 3200; slot 700 gives
  // 65535, the highest port number there is, so a large slot is held at the end of the range and
  // does not wrap round to a low port.
  for (const auto& [slot, port] : std::vector<std::pair<std::uint32_t, std::string>>{{2, "3200"}, {700, "65535"}}) {
    SCOPED_TRACE(slot);
    // Both rounds record into the same vector, so the first round's entry has to go.
    unloaded.clear();
    {
      // Each lock ends with its small block, before teardown_rest changes the same maps.
      std::lock_guard lock(world.state->masters.forwards_mutex);
      world.state->masters.forwards["a1"] = "h1";
    }
    {
      std::lock_guard lock(world.state->split_ratios_mutex);
      world.state->split_ratios["a1"] = 0.4;
    }
    tg::ThreadFacts facts;
    facts.project_id = "p1";
    facts.agent_id = "a1";
    facts.host = *conn;
    facts.host_id = "h1";
    facts.port_slot = slot;
    LogCapture log;
    // The result is a success although the forward could not be cancelled on the host.
    EXPECT_TRUE(host.teardown_rest(facts));
    EXPECT_EQ(unloaded, std::vector<std::string>{"a1 agentClosed"});
    // The host cannot be reached: the cancel fails, the record goes all the same.
    EXPECT_EQ(log.matching("agent=a1 host_id=h1 port_base=" + port).size(), 1U) << th_lines(log);
    {
      std::lock_guard lock(world.state->masters.forwards_mutex);
      EXPECT_FALSE(world.state->masters.forwards.contains("a1"));
    }
    std::lock_guard lock(world.state->split_ratios_mutex);
    EXPECT_FALSE(world.state->split_ratios.contains("a1"));
  }
  // A thread on this computer has no forward to close.
  tg::ThreadFacts here;
  here.project_id = "p1";
  here.agent_id = "a1";
  // The slot is set here too, so it is the missing host and not a missing slot that keeps the
  // teardown from touching a forward.
  here.port_slot = 2;
  LogCapture log;
  EXPECT_TRUE(host.teardown_rest(here));
  EXPECT_TRUE(log.matching("port_base=").empty()) << th_lines(log);
}

TEST(AppThreadHost, AHostWhoseSocketPathCannotBeMadeHasNoConnection) {
  const testing_support::OwnHome home;
  const workspace::Host h1 = hl_host("h1", "box", std::nullopt);
  // Building the connection has a side effect even though the record is dropped: it makes the
  // folder for the socket, which the checks below look at.
  EXPECT_TRUE(tg::host_has_connection(h1));
  // Only the socket folder is made; no socket is left.
  const fs::path ssh_dir = home.path() / ".vantory" / "ssh";
  ASSERT_TRUE(fs::is_directory(ssh_dir));
  EXPECT_TRUE(fs::is_empty(ssh_dir));
  // The first call left ~/.vantory as a folder, which has to go before a file can take its name.
  // With a file there no folder can be made inside it, and that is how the second call is brought
  // to fail.
  fs::remove_all(home.path() / ".vantory");
  // The folder cannot be made: ~/.vantory is a file.
  testing_support::spill(home.path() / ".vantory", "not a folder\n");
  EXPECT_FALSE(tg::host_has_connection(h1));
  EXPECT_TRUE(fs::is_regular_file(home.path() / ".vantory"));
  // Lists the whole home folder, so a socket folder made in some other place after the failure
  // would be noticed as well.
  std::vector<fs::path> left;
  for (const auto& entry : fs::recursive_directory_iterator(home.path())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{home.path() / ".vantory"});
}

// Takes the host by value and gives it back, so a seeded host can be written directly in a world's
// list of hosts.
workspace::Host th_seeded(workspace::Host h, std::vector<std::string> projects) {
  h.seeded_projects = std::move(projects);
  return h;
}

TEST(AppThreadHost, FootprintsCoverTheProjectsClonesHereAndEachReachableHostOnce) {
  HlWorld world({}, {th_seeded(hl_host("h1", "box", "/srv/vb"), {"p0", "p1"}),
                     th_seeded(hl_host("h2", "box2", std::nullopt), {"p1"})});
  const fs::path clones = world.home.path() / ".vantory" / "projects" / "p1-p1";
  // Of the seven agents only a1 adds its clone to the local footprint: a5 points outside the
  // clones folder, a6 at another project's folder and a7 at a1's clone. a2 and a3 share h1, which
  // must appear once. a4 is on h2, which has no base root, so it leads to a warning and no
  // footprint.
  workspace::Project p = hl_project("p1", {th_agent("a1"), th_agent("a2", "h1"), th_agent("a3", "h1"),
                                           th_agent("a4", "h2"), th_agent("a5"), th_agent("a6"), th_agent("a7")});
  p.agents[0].clone_path = (clones / "a1-a1").string();
  p.agents[4].clone_path = "/elsewhere/a5";  // outside the clones folder: not ours to remove
  // not the agent's own clone folder: another project's whole clone folder, a sibling's clone
  p.agents[5].clone_path = (clones.parent_path() / "p2-p2").string();
  p.agents[6].clone_path = (clones / "a1-a1").string();
  tg::AppThreadHost host(*world.state);
  LogCapture log;
  const std::vector<cleanup::Footprint> got = host.project_footprints("p1", p);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].host, "local");
  EXPECT_EQ(got[0].project, std::optional<std::string>("p1"));
  // The clone of a1 and the project's spare clone. The paths refused for a5, a6 and a7 would make
  // this number larger.
  ASSERT_EQ(got[0].roots.size(), 2U);
  EXPECT_EQ(got[0].roots[0].path, (clones / "a1-a1").string());
  EXPECT_EQ(got[0].roots[1].path, (clones / ".spare-p1").string());
  EXPECT_EQ(got[0].siblings.size(), 2U);
  EXPECT_EQ(got[1].host, "h1");
  ASSERT_EQ(got[1].roots.size(), 2U);
  EXPECT_EQ(got[1].roots[0].path, "/srv/vb/base/p1");
  EXPECT_EQ(got[1].roots[1].path, "/srv/vb/clones/p1");
  EXPECT_EQ(log.matching("WARN project_remove: remote host missing base_root — nothing to tear down host_id=h2").size(),
            1U)
      << th_lines(log);
}

// The hosts are those the project was seeded on, whether or not an agent is
// still there; a host an agent names but that holds no seed has nothing to
// tear down.
TEST(AppThreadHost, FootprintsFollowTheHostsTheProjectWasSeededOn) {
  // One host for each case: h1 holds a seed of p1 but has no agent, h2 has an agent but no seed,
  // and h3 was seeded for another project. Only h1 may join the local footprint.
  HlWorld world({}, {th_seeded(hl_host("h1", "box", "/srv/vb"), {"p1"}), hl_host("h2", "box2", "/srv/v2"),
                     th_seeded(hl_host("h3", "box3", "/srv/v3"), {"p2"})});
  workspace::Project p = hl_project("p1", {th_agent("a2", "h2")});
  tg::AppThreadHost host(*world.state);
  const std::vector<cleanup::Footprint> got = host.project_footprints("p1", p);
  ASSERT_EQ(got.size(), 2U);
  EXPECT_EQ(got[0].host, "local");  // the project's spare clone
  EXPECT_EQ(got[1].host, "h1");
  ASSERT_EQ(got[1].roots.size(), 2U);
  EXPECT_EQ(got[1].roots[0].path, "/srv/vb/base/p1");
  EXPECT_EQ(got[1].roots[1].path, "/srv/vb/clones/p1");
}

// ---- Muse -----------------------------------------------------------------------

workspace::Agent th_muse_agent(std::string id, std::optional<std::string> host = std::nullopt) {
  // Built on th_agent and then marked in place: the tests below give its project a folder and the
  // agent itself no clone path.
  workspace::Agent a = th_agent(std::move(id), std::move(host));
  a.kind = workspace::AgentKind::muse;
  a.in_place = true;
  return a;
}

// Writes one journal line for a committed profile. fmt turns doubled braces into single ones, so
// just the two "{}" are filled: an epoch of 3 and ":ask-me" give "permission_epoch":3 and
// "id":":ask-me". The newline is a literal of its own because a raw string would keep the
// backslash and the letter as they are.
std::string th_commit(std::uint64_t epoch, std::string_view profile) {
  return fmt::format(R"({{"payload_type":"runtime.session.permission_profile_committed","payload":)"
                     R"({{"permission_epoch":{},"source":{{"kind":"user","id":"{}"}}}}}})"
                     "\n",
                     epoch, profile);
}

TEST(AppThreadHost, MuseProfilesAndSessionRewritesOnThisComputer) {
  // With both variables unset, settings and data fall back to their usual places under the home
  // folder, which belongs to the test. Values from the surrounding environment would lead the host
  // to other files.
  const EnvGuard no_xdg(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt);
  const EnvGuard no_data(EnvGuard::Unprefixed{}, "XDG_DATA_HOME", std::nullopt);
  HlWorld world({});
  const fs::path folder = world.home.path() / "src" / "p1";
  fs::create_directories(folder);
  workspace::Project p = hl_project("p1", {th_muse_agent("m1")});
  p.path = folder.string();
  {
    auto guard = store::lock_for_write(world.state->store(), *world.state);
    ASSERT_TRUE(guard);
    guard->workspace().projects = {p};
    ASSERT_TRUE(store::save(*guard));
  }
  fs::create_directories(world.home.path() / ".local" / "bin");
  // Puts the fake program where the host is expected to find "muse" for an agent on this computer.
  fs::create_symlink(VANTORY_FAKE_MUSE, world.home.path() / ".local" / "bin" / "muse");
  tg::AppThreadHost host(*world.state);

  // Each write returns the profile it replaced, so the four calls form a chain and their order
  // matters: none, ":ask-me", ":read-only", and none again after the removal.
  EXPECT_EQ(host.write_muse_profile("m1", ":ask-me"), (std::expected<std::optional<std::string>, std::string>(
                                                          std::nullopt)));
  EXPECT_EQ(host.write_muse_profile("m1", ":read-only"), (std::expected<std::optional<std::string>, std::string>(
                                                             std::string(":ask-me"))));
  // An empty profile removes it (the restore of a switch from no profile).
  EXPECT_EQ(host.write_muse_profile("m1", ""), (std::expected<std::optional<std::string>, std::string>(
                                                   std::string(":read-only"))));
  EXPECT_EQ(host.write_muse_profile("m1", ":ask-me"), (std::expected<std::optional<std::string>, std::string>(
                                                          std::nullopt)));

  const std::string session(journal_test::kSessionId);
  // Both refusals have to be asked for before the journal is written below. An unknown agent has
  // no folder to work in; m1 has one, but no journal for the session yet.
  EXPECT_EQ(host.rewrite_muse_session("nobody", session, ":auto-review"), std::unexpected(std::string("noWorkspace")));
  EXPECT_EQ(host.rewrite_muse_session("m1", session, ":auto-review"), std::unexpected(std::string("noJournal")));

  // Two commits in the journal: the later one is what the rewrite must beat.
  const fs::path root = world.home.path() / ".local" / "share" / "muse";
  const fs::path journal = journal_test::write_journal(root, th_commit(3, ":ask-me") + th_commit(4, ":read-only"));
  // Makes the fake program commit at epoch 5 when it resumes the session, one above the journal's
  // last epoch of 4. An epoch of 4 or less would not count as newer than what the journal already
  // holds.
  const EnvGuard commit(EnvGuard::Unprefixed{}, "FAKE_MUSE_RESUME_COMMIT", "5");
  const auto rewritten = host.rewrite_muse_session("m1", session, ":auto-review");
  ASSERT_TRUE(rewritten) << rewritten.error();
  const auto last = muse_permission::last_committed(journal);
  ASSERT_TRUE(last);
  // The epoch shows that the last commit is the new one and not one of the two written above; the
  // id shows that it carries the profile that was asked for.
  EXPECT_EQ(last->epoch, 5U);
  EXPECT_EQ(last->id, std::optional<std::string>(":auto-review"));
}

TEST(AppThreadHost, AHostsSessionRewriteProbesItsJournalFirst) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const EnvGuard no_xdg(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt);
  const EnvGuard no_data(EnvGuard::Unprefixed{}, "XDG_DATA_HOME", std::nullopt);
  const fs::path host_muse = sshd.home() / "bin" / "muse";
  fs::create_directories(host_muse.parent_path());
  // A short script that hands over to the fake program. The quoted "$@" passes the arguments on
  // unchanged, and exec leaves no extra shell in between.
  testing_support::spill(host_muse, std::string("#!/bin/sh\nexec '") + VANTORY_FAKE_MUSE + "' \"$@\"\n");
  ::chmod(host_muse.c_str(), 0755);
  workspace::Host h1 = hl_host("h1", "box", (sshd.home() / "vb").string());
  h1.remote_muse_path = host_muse.string();
  // The three hosts make the rewrite stop at different points: h1 has a program but no journal, h2
  // has no recorded program, and h3 has one but cannot be reached.
  workspace::Host bare = hl_host("h2", "box", (sshd.home() / "vb").string());
  workspace::Host gone = hl_host("h3", "nowhere.invalid", "/srv/vb");
  gone.remote_muse_path = "muse";
  HlWorld world({hl_project("p1", {th_muse_agent("m1", "h1"), th_muse_agent("m2", "h2"), th_muse_agent("m3", "h3")})},
                {h1, bare, gone});
  tg::AppThreadHost host(*world.state);
  const std::string session(journal_test::kSessionId);

  EXPECT_EQ(host.rewrite_muse_session("m2", session, ":auto-review"),
            std::unexpected(std::string("harnessNotInstalled")));
  // This host answers and the probe finds no journal, which is a definite "noJournal". For m3
  // below nobody answers, so whether a journal exists stays unknown and the code is
  // "journalUnreadable".
  EXPECT_EQ(host.rewrite_muse_session("m1", session, ":auto-review"), std::unexpected(std::string("noJournal")));
  EXPECT_EQ(host.rewrite_muse_session("m3", session, ":auto-review"),
            std::unexpected(std::string("journalUnreadable")));
}

}  // namespace
}  // namespace app_thread_host_test
