// The take-over of an agent's terminal session against a real tmux server of
// the test's own (this computer, and a loopback host over ssh), with the
// Claude state set in the window options as the hooks set it, and the switch
// to the GUI over a real agents.json.
#include "agents-plugin/agents/launch/session_takeover/takeover_surface.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/launch/session_takeover/takeover_recording.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace takeover_surface_test {

namespace fs = std::filesystem;
using gui::SessionKillOutcome;
using testing_support::EnvGuard;
using testing_support::LogCapture;

// Has to equal what workspace::session_name builds from the project "p1" and the agent "a1" that
// TsWorld stores; with another name the take-over would find no session and succeed without doing
// anything.
constexpr std::string_view kSession = "vantory-p1-a1";

// A session of the dedicated server on `box` running a long sleep, with the
// hooks' window options: `state` (none: unset) and a background flag.
void tsw_session(const transport::Transport& box, std::optional<std::string> state, bool background) {
  tmux::Blocking blocking;
  // a server whose last session was just killed may still be going away on
  // the socket: the new one then fails to start, so try again
  auto made = tmux::new_session(blocking, box, {"/dev/null", std::string(kSession), "/", "/bin/sh", "sleep 600", 80, 24});
  // Up to 20 further tries, 50 ms apart, so about one second of waiting before the assertion below
  // reports the last error.
  for (int tries = 0; !made && tries < 20; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    made = tmux::new_session(blocking, box, {"/dev/null", std::string(kSession), "/", "/bin/sh", "sleep 600", 80, 24});
  }
  // A fatal assertion leaves just this helper, not the test that called it, and needs a function
  // returning void.
  ASSERT_TRUE(made) << made.error();
  // In a tmux target the "=" asks for an exact name, so "vantory-p1-a1" cannot match a session
  // such as "vantory-p1-a10" by prefix; the colon at the end makes it the session's current
  // window.
  const std::string window = "=" + std::string(kSession) + ":";
  // With no state the option is left unset and not set to an empty text, which is how a window
  // looks before a hook has written to it.
  if (state) {
    auto set = tmux::run_tmux(box, {"-L", "vantory", "set-option", "-w", "-t", window, "@vantory_claude_state", *state});
    ASSERT_TRUE(set && set->success());
  }
  if (background) {
    auto set = tmux::run_tmux(box, {"-L", "vantory", "set-option", "-w", "-t", window, "@vantory_claude_bg_running", "1"});
    ASSERT_TRUE(set && set->success());
  }
}

bool tsw_alive(const transport::Transport& box) {
  const auto exists = tmux::has_session(box, kSession);
  // A has-session that could not be run counts as not alive, the same reading as in
  // agent_session_exists.
  return exists && *exists;
}

// The plug-in's state in a HOME of the test's own with agents.json written,
// and this computer's tmux server in a directory of the test's own.
struct TsWorld {
  // The order of the members matters: they are built from top to bottom and destroyed in reverse.
  // The home has to be in place before the state is made, and tmux_dir has to exist before the
  // guard that takes its path and outlive it.
  testing_support::ChildReaper reaper;
  testing_support::OwnHome home;
  testing_support::TempDir tmux_dir{"vy-tmux"};
  // tmux puts its sockets below TMUX_TMPDIR, so "-L vantory" reaches a server of this test's own
  // and not one that the user is running under the same name.
  EnvGuard tmux_tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", tmux_dir.path().string()};
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  gui_testing::RecordingTakeoverKill kill;
  // The agent ids handed to the refusal callback, in order; stays empty unless a claim was
  // refused.
  std::vector<std::string> refusal_releases;

  // Writes one and the same workspace to agents.json and into the store's memory, so a test can
  // check afterwards that both changed, or that neither did. The agent starts in terminal mode
  // with the session "old-session", the values the conversion tests compare against.
  TsWorld() {
    app.manage(state);
    workspace::Agent a;
    a.id = "a1";
    a.label = "first";
    a.ui_mode = workspace::UiMode::terminal;
    a.claude_session_id = "old-session";
    workspace::Project p;
    p.id = "p1";
    p.name = "p1";
    p.path = home.path().string();
    p.agents = {a};
    workspace::Workspace ws;
    ws.projects.push_back(p);
    const fs::path file = state->workspace_file();
    fs::create_directories(file.parent_path());
    auto text = workspace_codec::encode(ws);
    EXPECT_TRUE(text);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a test can read the file.
    if (text) std::ofstream(file) << *text;
    *state->store().workspace.lock() = std::move(ws);
  }
  // The body runs before the members are destroyed, so TMUX_TMPDIR still points at the test's
  // directory and the right server is killed. This also ends sessions that a test left running
  // because its kill was only simulated.
  ~TsWorld() { (void)tmux::run_tmux(transport::Transport::local(), {"-L", "vantory", "kill-server"}); }

  std::expected<void, std::string> take_local() {
    return gui::take_over_local_terminal(*state, "p1", "a1", kill,
                                         [this](const corrald_client::ClientPtr&, std::string_view agent) {
                                           // Only notes the call: there is no engine child to stop
                                           // here, so the tests check that the release was asked
                                           // for and for which agent.
                                           refusal_releases.emplace_back(agent);
                                         });
  }
  // Decodes the file anew at each call, so it shows what was really saved and not what the store
  // has in memory. Without an agent it records a failure and returns an empty one, so the caller's
  // checks fail without reading past the end of a vector.
  workspace::Agent on_disk() const {
    auto ws = workspace_codec::decode(testing_support::slurp(state->workspace_file()));
    if (ws && !ws->projects.empty() && !ws->projects[0].agents.empty()) return ws->projects[0].agents[0];
    ADD_FAILURE() << "no agent in agents.json";
    return {};
  }
};

// Holds the agent's owner lock file as another instance would.
struct TsForeignOwner {
  int fd = -1;
  // A flock belongs to the open file, not to the process. A descriptor opened here therefore
  // conflicts with another open of the same file, and a single test process can play both
  // instances.
  TsForeignOwner(const kit::AppHandle& dirs, std::string_view holder) {
    auto dir = workspace_lock::owners_dir(dirs);
    if (!dir) {
      ADD_FAILURE() << dir.error().text();
      return;
    }
    fs::create_directories(*dir);
    const fs::path file = *dir / "a1.lock";
    // O_CLOEXEC keeps the descriptor out of programs the test starts, such as tmux; an inherited
    // copy would keep the lock held after the destructor closed this one.
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // LOCK_NB makes a lock that is already taken fail at once, where a plain LOCK_EX would hang
    // the test.
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "cannot lock " << file;
    // The text goes into the lock file because a refused claim reports it as the holder.
    if (::write(fd, holder.data(), holder.size()) < 0) ADD_FAILURE() << "cannot write";
  }
  ~TsForeignOwner() {
    // Closing the descriptor also gives up the lock, so no explicit unlock is needed.
    if (fd >= 0) ::close(fd);
  }
};

// One terminal state and the deferral label it has to give; no state means the window option is
// not set.
struct Surface {
  std::optional<std::string> state;
  bool background;
  std::string reason;  // of the deferral
};
// The pairs cover the order of the checks: "attention" wins over background work, "done" and an
// unset state wait only because of background work, and "idle" is not a word the code knows, so it
// counts as busy.
const std::vector<Surface> kDeferred = {
    {"busy", false, "busy"},        {"attention", false, "attention"}, {"done", true, "background"},
    {std::nullopt, true, "background"}, {"idle", false, "busy"},       {"attention", true, "attention"},
};

// Every surface that is not idle refuses with "tuiStillRunning", logs why,
// and keeps the session; nothing is killed or claimed.
void busy_surfaces_are_kept(TsWorld& w, const transport::Transport& box, bool remote) {
  for (const Surface& s : kDeferred) {
    SCOPED_TRACE(s.state.value_or("<unset>") + (s.background ? " +bg" : ""));
    tsw_session(box, s.state, s.background);
    // Made anew for each case and after the session is set up, so the count of one line below
    // refers to this take-over alone.
    LogCapture logs;
    const auto taken = remote ? gui::take_over_remote_terminal(*w.state, box, "p1", "a1", w.kill) : w.take_local();
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error(), "tuiStillRunning");
    EXPECT_EQ(logs.matching(fmt::format("INFO gui.takeover_deferred agent=a1 remote={} reason={}", remote, s.reason))
                  .size(),
              1u);
    EXPECT_TRUE(tsw_alive(box));
    EXPECT_TRUE(w.kill.calls().empty());
    // Neither path has made a claim at this point: the local one refuses before claiming, and the
    // remote one does not claim at all.
    EXPECT_FALSE(w.state->ownership.owners.holds("a1"));
    // Goes to tmux directly and not through the recorded kill, so the call list stays empty for
    // the next case, which needs the same session name free again.
    ASSERT_EQ(tmux::kill_session(box, kSession), tmux::CallOutcome::Succeeded);
  }
}

TEST(LocalTakeover, ASurfaceStillAtWorkIsRefusedAndKept) {
  TsWorld w;
  busy_surfaces_are_kept(w, transport::Transport::local(), false);
}

// The missing session ends the take-over at its first check, so even the claim is not made.
TEST(LocalTakeover, NoSessionIsNothingToTakeOver) {
  TsWorld w;
  LogCapture logs;
  EXPECT_TRUE(w.take_local());
  EXPECT_TRUE(w.kill.calls().empty());
  EXPECT_FALSE(w.state->ownership.owners.holds("a1"));
  EXPECT_TRUE(logs.matching("gui.takeover").empty());
}

TEST(LocalTakeover, AnIdleSurfaceIsClaimedAndKilledOnce) {
  // "done" and an unset state are idle alike.
  for (const std::optional<std::string>& state : {std::optional<std::string>("done"), std::optional<std::string>()}) {
    // Each state gets a world of its own: the first pass leaves a claim and a recorded kill
    // behind, which would spoil the checks of the second.
    TsWorld w;
    tsw_session(transport::Transport::local(), state, false);
    LogCapture logs;
    ASSERT_TRUE(w.take_local());
    // No answer is set, so the recorded call also runs the application's kill; that is why the
    // session is really gone in the next check.
    EXPECT_EQ(w.kill.calls(), (std::vector<gui_testing::KillCall>{{std::string(kSession), "local", "a1"}}));
    EXPECT_FALSE(tsw_alive(transport::Transport::local()));
    EXPECT_EQ(logs.matching("INFO gui.takeover agent=a1 remote=false state=idle outcome=killed").size(), 1u);
    EXPECT_TRUE(w.state->ownership.owners.holds("a1")) << "the claim stays for the launch";
  }
}

TEST(LocalTakeover, AKillThatFailsGivesTheClaimBack) {
  // One outcome the kill may report, the log line it has to give and whether the launch goes on
  // after it.
  struct Case {
    SessionKillOutcome outcome;
    std::string line;  // logged
    bool launch_goes_on;
  };
  const std::vector<Case> cases = {
      {SessionKillOutcome::AlreadyGone, "INFO gui.takeover agent=a1 remote=false state=idle outcome=alreadyGone", true},
      {SessionKillOutcome::StillAlive, "WARN gui.takeover_failed agent=a1 remote=false reason=stillAlive", false},
      {SessionKillOutcome::Unreachable, "WARN gui.takeover_failed agent=a1 remote=false reason=unreachable", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TsWorld w;
    tsw_session(transport::Transport::local(), "done", false);
    // With an answer set the real kill does not run, so the session lives on in each case, even
    // where the answer is AlreadyGone; the take-over has to go by the answer alone.
    w.kill.answer = c.outcome;
    LogCapture logs;
    const auto taken = w.take_local();
    EXPECT_EQ(taken.has_value(), c.launch_goes_on);
    if (!taken) {
      EXPECT_EQ(taken.error(), "tuiStillRunning");
    }
    EXPECT_EQ(logs.matching(c.line).size(), 1u);
    EXPECT_EQ(w.kill.calls().size(), 1u);
    // One flag covers both rules: the claim is kept when the launch goes on and given back when it
    // does not.
    EXPECT_EQ(w.state->ownership.owners.holds("a1"), c.launch_goes_on);
  }
  // A claim this instance held before the take-over stays.
  TsWorld w;
  tsw_session(transport::Transport::local(), "done", false);
  // Claimed ahead of the take-over, so that held_before is true there and the failed kill must
  // leave the claim alone.
  ASSERT_EQ(w.state->ownership.owners.claim(w.state->dirs(), "a1"),
            agent_ownership::ClaimOutcome(agent_ownership::Claimed{}));
  w.kill.answer = SessionKillOutcome::StillAlive;
  EXPECT_EQ(w.take_local().error(), "tuiStillRunning");
  EXPECT_TRUE(w.state->ownership.owners.holds("a1"));
}

TEST(LocalTakeover, AnAgentOwnedElsewhereIsNeverKilled) {
  TsWorld w;
  // The terminal has to be idle, or the state check would refuse first and the claim would not be
  // tried.
  tsw_session(transport::Transport::local(), "done", false);
  TsForeignOwner other(w.state->dirs(), "other-instance pid=7\n");
  const auto taken = w.take_local();
  ASSERT_FALSE(taken);
  // The holder's text comes from the lock file, without the line break that was written after it.
  EXPECT_EQ(taken.error(), "agentOwnedElsewhere:other-instance pid=7");
  EXPECT_TRUE(w.kill.calls().empty());
  EXPECT_TRUE(tsw_alive(transport::Transport::local()));
  // The agent's child on this computer's engine is released.
  EXPECT_EQ(w.refusal_releases, std::vector<std::string>{"a1"});
}

TEST(AppTakeoverKill, TellsAKilledSessionFromOneAlreadyGone) {
  TsWorld w;
  const transport::Transport box = transport::Transport::local();
  gui::AppTakeoverKill kill;
  tsw_session(box, "done", false);
  EXPECT_EQ(kill.kill_taken_over_session(box, kSession, "a1"), SessionKillOutcome::Killed);
  EXPECT_FALSE(tsw_alive(box));
  // The first kill took the last session of this server, so the second may meet a server that is
  // gone as well; it must report AlreadyGone in either case.
  EXPECT_EQ(kill.kill_taken_over_session(box, kSession, "a1"), SessionKillOutcome::AlreadyGone);
}

// A pane that started a child ignoring SIGTERM (and the hang-up of the
// kill): the sweep after the kill ends it with SIGKILL once the 2 s grace
// ran out, and says so.
TEST(AppTakeoverKill, SweepsWhatThePanesStartedAfterTheKill) {
  TsWorld w;
  const transport::Transport box = transport::Transport::local();
  const fs::path pid_file = w.home.path() / "child.pid";
  tmux::Blocking blocking;
  // Ignored signals stay ignored in the programs a shell starts, so the sleep inherits the trap.
  // Its pid is written to a second file and then renamed, so the pid file is complete as soon as
  // it exists. The final wait keeps the shell, and with it the pane, alive.
  const std::string script =
      fmt::format("trap '' TERM HUP; sleep 600 & echo $! > {}.tmp && mv {}.tmp {}; wait", pid_file.string(),
                  pid_file.string(), pid_file.string());
  auto made = tmux::new_session(blocking, box, {"/dev/null", std::string(kSession), "/", "/bin/sh", script, 80, 24});
  ASSERT_TRUE(made) << made.error();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The kill must not start before the child exists, or the snapshot of the pane's processes would
  // miss it.
  while (!fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t child = std::stoi(testing_support::slurp(pid_file));
  ASSERT_GT(child, 1);

  gui::AppTakeoverKill kill;
  LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(kill.kill_taken_over_session(box, kSession, "a1"), SessionKillOutcome::Killed);
  // The lower bound shows that the child was given the whole grace time after SIGTERM before it
  // was killed.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_FALSE(tsw_alive(box));
  // Gone, or a zombie its shell has not reaped yet.
  const std::string stat = testing_support::slurp(fs::path("/proc") / std::to_string(child) / "stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
  // tree=1 is the sleep, the one process noted below the pane's shell, and outcome=sigkill shows
  // that SIGTERM was not enough.
  EXPECT_EQ(logs.matching("INFO agent.tree_swept agent=a1 tree=1 groups=0 pids=1 outcome=sigkill").size(), 1u)
      << fmt::format("{}", fmt::join(logs.lines(), "\n"));
}

// No session left: AlreadyGone without a sweep line; a host ssh cannot
// reach: Unreachable, whatever has-session says afterwards.
TEST(AppTakeoverKill, AGoneSessionAndAnUnreachableHost) {
  TsWorld w;
  gui::AppTakeoverKill kill;
  LogCapture logs;
  EXPECT_EQ(kill.kill_taken_over_session(transport::Transport::local(), kSession, "a1"),
            SessionKillOutcome::AlreadyGone);
  // Names under .invalid are reserved and do not resolve, so ssh fails without reaching a real
  // machine.
  const transport::Transport nowhere = transport::Transport::ssh("nowhere.invalid", w.home.path() / "no.sock");
  EXPECT_EQ(kill.kill_taken_over_session(nowhere, kSession, "a1"), SessionKillOutcome::Unreachable);
  // Neither call had a snapshot to sweep: the first found no panes, and the second was not for
  // this computer.
  EXPECT_TRUE(logs.matching("agent.tree_swept").empty());
}

TEST(SplitRatio, EvictedForOneAgentOnly) {
  TsWorld w;
  w.state->split_ratios = {{"a1", 0.4}, {"a2", 0.6}};
  LogCapture logs;
  // An agent without a stored ratio must be a quiet no-op, which leaves both entries in place.
  gui::evict_split_ratio(*w.state, "a9");
  EXPECT_EQ(w.state->split_ratios.size(), 2u);
  gui::evict_split_ratio(*w.state, "a1");
  EXPECT_EQ(w.state->split_ratios, (std::unordered_map<std::string, double>{{"a2", 0.6}}));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(RemoteTakeover, OnAHostOverSsh) {
  // Declared outside the blocks, so that one server serves them all and outlives each world that
  // uses its transport.
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const transport::Transport host = sshd.transport();
  {
    TsWorld w;
    busy_surfaces_are_kept(w, host, true);
  }
  // Idle: killed once on that host, the launch goes on with its claim.
  {
    TsWorld w;
    // Stands in for the launch, which has claimed the agent before the remote take-over is called.
    ASSERT_EQ(w.state->ownership.owners.claim(w.state->dirs(), "a1"),
              agent_ownership::ClaimOutcome(agent_ownership::Claimed{}));
    tsw_session(host, "done", false);
    LogCapture logs;
    ASSERT_TRUE(gui::take_over_remote_terminal(*w.state, host, "p1", "a1", w.kill));
    // "box" is the ssh alias of the transport, which shows that the kill went to the host and not
    // to this computer.
    EXPECT_EQ(w.kill.calls(), (std::vector<gui_testing::KillCall>{{std::string(kSession), "box", "a1"}}));
    EXPECT_FALSE(tsw_alive(host));
    EXPECT_EQ(logs.matching("INFO gui.takeover agent=a1 remote=true state=idle outcome=killed").size(), 1u);
    EXPECT_TRUE(w.state->ownership.owners.holds("a1"));
    // Nothing there any more: nothing to take over.
    EXPECT_TRUE(gui::take_over_remote_terminal(*w.state, host, "p1", "a1"));
    EXPECT_EQ(w.kill.calls().size(), 1u);
  }
  // A kill that leaves the session releases the launch's claim, even one held before.
  {
    TsWorld w;
    ASSERT_EQ(w.state->ownership.owners.claim(w.state->dirs(), "a1"),
              agent_ownership::ClaimOutcome(agent_ownership::Claimed{}));
    tsw_session(host, "done", false);
    w.kill.answer = SessionKillOutcome::StillAlive;
    LogCapture logs;
    EXPECT_EQ(gui::take_over_remote_terminal(*w.state, host, "p1", "a1", w.kill).error(), "tuiStillRunning");
    EXPECT_EQ(logs.matching("WARN gui.takeover_failed agent=a1 remote=true reason=stillAlive").size(), 1u);
    // The same case on this computer keeps a claim held before; here it is the launch's own claim,
    // and it must be gone after the refusal.
    EXPECT_FALSE(w.state->ownership.owners.holds("a1"));
    // The kill was only answered and not carried out, so the session has to be there still.
    EXPECT_TRUE(tsw_alive(host));
  }
}

TEST(RemoteTakeover, AnUnreachableHostKillsNothing) {
  TsWorld w;
  const transport::Transport nowhere = transport::Transport::ssh("nowhere.invalid", w.home.path() / "no.sock");
  // The take-over ends at its first check, before the window's state is read, so the unreachable
  // host does not turn into a "tuiStillRunning" refusal.
  EXPECT_TRUE(gui::take_over_remote_terminal(*w.state, nowhere, "p1", "a1", w.kill))
      << "has-session cannot tell a session there: nothing to take over";
  EXPECT_TRUE(w.kill.calls().empty());
}

TEST(ConvertToGui, AResumedTerminalAgentBecomesAGuiAgent) {
  TsWorld w;
  LogCapture logs;
  gui::convert_to_gui_on_open(*w.state, "p1", "a1", std::string("resumed-session"),
                              gui::AdoptedSettings{"sonnet", "high"});
  const workspace::Agent a = w.on_disk();
  EXPECT_EQ(a.ui_mode, workspace::UiMode::gui);
  EXPECT_EQ(a.claude_session_id, std::optional<std::string>("resumed-session"));
  // The replaced id moves into the history, so the earlier conversation can still be found.
  EXPECT_EQ(a.session_history, std::vector<std::string>{"old-session"});
  EXPECT_EQ(a.model, "sonnet");
  EXPECT_EQ(a.effort, "high");
  EXPECT_EQ(logs.matching("INFO gui.converted_on_open agent=a1 session=resumable").size(), 1u);
  // The store's memory has to show the change too, not just the file read above.
  EXPECT_EQ(w.state->store().workspace.lock()->projects[0].agents[0].ui_mode, workspace::UiMode::gui);
}

TEST(ConvertToGui, AFreshLaunchKeepsTheSessionAndAFailureIsOnlyLogged) {
  {
    TsWorld w;
    LogCapture logs;
    gui::convert_to_gui_on_open(*w.state, "p1", "a1", std::nullopt, std::nullopt);
    const workspace::Agent a = w.on_disk();
    EXPECT_EQ(a.ui_mode, workspace::UiMode::gui);
    EXPECT_EQ(a.claude_session_id, std::optional<std::string>("old-session"));
    EXPECT_TRUE(a.session_history.empty());
    // The setup gives the agent no model, so "opus" is the value it had before the conversion;
    // without adopted settings it must stay.
    EXPECT_EQ(a.model, "opus");
    EXPECT_EQ(logs.matching("INFO gui.converted_on_open agent=a1 session=fresh").size(), 1u);
  }
  struct Case {
    std::string project, agent, err;
  };
  // Texts in the line are escaped as every outside value is.
  for (const Case& c : {Case{"p9", "a1", "project\\u{20}not\\u{20}found"},
                        Case{"p1", "a9", "agent\\u{20}not\\u{20}found"}}) {
    TsWorld w;
    LogCapture logs;
    gui::convert_to_gui_on_open(*w.state, c.project, c.agent, std::nullopt, std::nullopt);
    EXPECT_EQ(logs.matching("WARN gui.convert_failed agent=" + c.agent + " err=" + c.err).size(), 1u);
  }
  // A refused save leaves agents.json and memory as they were.
  TsWorld w;
  // Planted so that the conversion meets a store error, unlike the two cases above, which fail at
  // a lookup.
  store_testing::put(w.home.path() / ".vantory" / "workspace-backup.json", R"({"schemaVersion":3,"projects":[]})");
  LogCapture logs;
  gui::convert_to_gui_on_open(*w.state, "p1", "a1", std::string("resumed-session"), std::nullopt);
  // The line is matched up to "err=" because the test depends on the failure being logged, not on
  // its wording.
  EXPECT_EQ(logs.matching("WARN gui.convert_failed agent=a1 err=").size(), 1u);
  EXPECT_TRUE(logs.matching("gui.converted_on_open").empty());
  EXPECT_EQ(w.on_disk().ui_mode, workspace::UiMode::terminal);
  // Memory is still the old state because the edited copy replaces it only after a successful
  // save.
  EXPECT_EQ(w.state->store().workspace.lock()->projects[0].agents[0].ui_mode, workspace::UiMode::terminal);
}

}  // namespace takeover_surface_test
