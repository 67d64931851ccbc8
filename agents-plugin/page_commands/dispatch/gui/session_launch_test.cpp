// The launch's small decisions, and the launch over the plug-in's state in a
// HOME of the test's own with a real agents.json, while the local engine
// never answers: refusals before anything is stored, the slot given back
// after a later failure, the engine wait budget, the resume refusal, the
// folder checks and the peer-held reply.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/creation/launch_prep/recording_services.hpp"
#include "agents-plugin/agents/launch/session_launch/session_launch_parts.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/providers/harnesses/harness/matrix.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"

namespace session_launch_test {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using namespace std::chrono_literals;
using testing_support::LogCapture;

TEST(BrowserRelayChoice, FollowsTheEnginesFeatureList) {
  using F = std::optional<std::vector<std::string>>;
  struct Case {
    bool remote;
    F features;
    gui::BrowserRoute route;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {true, std::nullopt, gui::BrowserRoute::None, "hostNotConnected"},
      {true, F{{"codexAppServer"}}, gui::BrowserRoute::None, "hostWithoutRelay"},
      {false, std::nullopt, gui::BrowserRoute::App, "engineNotConnected"},
      {false, F{{"browserRelayX", "BrowserRelay", "browserRela"}}, gui::BrowserRoute::App, "engineWithoutRelay"},
      {false, F{{"x", "browserRelay"}}, gui::BrowserRoute::Engine, ""},
      {true, F{{"browserRelay"}}, gui::BrowserRoute::Engine, ""},
  };
  for (const Case& c : cases) {
    const gui::BrowserRelayDecision d = gui::browser_relay_choice(c.remote, c.features);
    EXPECT_EQ(d.route, c.route) << c.reason;
    EXPECT_EQ(d.reason, c.reason);
  }
}

TEST(SettleDecision, OnlyAPendingLocalGuiCloneSettles) {
  const auto snap = [](std::optional<std::string> prep, bool locked, bool in_place) {
    gui::AgentSnapshot s;
    s.agent.preparation = std::move(prep);
    s.agent.target_locked = locked;
    s.agent.in_place = in_place;
    return s;
  };
  using D = gui::SettleDecision;
  struct Case {
    gui::AgentSnapshot s;
    bool remote, terminal, fresh, latch;
    D want;
  };
  const std::vector<Case> cases = {
      {snap("pending", false, false), false, false, true, true, D::start},
      {snap("pending", false, false), false, false, false, false, D::start},
      {snap("pending", false, false), false, false, false, true, D::none},
      {snap("pending", true, false), false, false, false, true, D::turn_accepted},
      {snap("pending", false, false), true, false, true, false, D::none},
      {snap("pending", false, false), false, true, true, false, D::none},
      {snap("pending", false, true), false, false, true, false, D::none},
      {snap("Pending", false, false), false, false, true, false, D::none},
      {snap(std::nullopt, true, false), false, false, true, false, D::none},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(gui::settle_decision(c.s, c.remote, c.terminal, c.fresh, c.latch), c.want) << "case " << i;
  }
}

TEST(LaunchPortBase, NeverWraps) {
  EXPECT_EQ(gui::launch_port_base(0), 3000);
  EXPECT_EQ(gui::launch_port_base(7), 3700);
  EXPECT_EQ(gui::launch_port_base(625), 65500);
  EXPECT_EQ(gui::launch_port_base(626), 65535);
  EXPECT_EQ(gui::launch_port_base(629), 65535);
  EXPECT_EQ(gui::launch_port_base(0xffffffffu), 65535);
}

// The application's services with what the tests watch recorded; hooks stay
// unavailable.
class SlServices final : public gui::AppLaunchServices {
 public:
  fs::path bin;
  std::vector<std::string> settles;
  std::vector<std::string> refusal_releases;
  std::optional<std::string> settle_error;
  int listener_asks = 0;
  bool ensure_browser_listener(agents_plugin::AppState&, std::string_view) override {
    ++listener_asks;
    return true;
  }

  void release_child_on_refusal(const cc::ClientPtr&, std::string_view agent) override {
    refusal_releases.emplace_back(agent);
  }
  // The application's own settle start (the launch record, the latch, the
  // life cycle's settle starter) instead of the recording one.
  bool app_settle = false;
  std::expected<void, std::string> start_settle(agents_plugin::AppState& state, std::string_view agent,
                                                const fs::path& cwd, std::uint32_t slot) override {
    settles.push_back(std::string(agent) + " " + cwd.string());
    if (app_settle) return gui::AppLaunchServices::start_settle(state, agent, cwd, slot);
    if (settle_error) return std::unexpected(*settle_error);
    return {};
  }
  std::optional<std::string> resolvable_path() override { return bin.string() + ":/usr/bin:/bin"; }
};

// The plug-in's state over agents.json in the test's HOME, with an
// executable "claude" in ~/.local/bin so the harness gate reaches the engine.
struct SlRig : session_test::Rig {
  SlServices services;
  fs::path project = home.path() / "proj";

  SlRig() {
    services.bin = home.path() / ".local" / "bin";
    fs::create_directories(services.bin);
    std::ofstream(services.bin / "claude") << "#!/bin/sh\nexit 0\n";
    fs::permissions(services.bin / "claude", fs::perms::owner_all);
    fs::create_directories(project / "clones" / "c1");
  }
  void store(std::vector<workspace::Agent> agents, bool project_exists = true,
             std::vector<workspace::Host> hosts = {}) {
    workspace::Workspace ws = session_test::test_workspace(std::move(agents), project.string());
    ws.hosts = std::move(hosts);
    if (!project_exists) ws.projects[0].path = (home.path() / "gone").string();
    const fs::path file = state->workspace_file();
    fs::create_directories(file.parent_path());
    auto text = workspace_codec::encode(ws);
    ASSERT_TRUE(text) << text.error();
    std::ofstream(file) << *text;
    put_workspace(std::move(ws));
  }
  workspace::Agent on_disk(std::string_view id) const {
    auto ws = workspace_codec::decode(testing_support::slurp(state->workspace_file()));
    if (ws) {
      for (const auto& p : ws->projects)
        for (const auto& a : p.agents)
          if (a.id == id) return a;
    }
    ADD_FAILURE() << "no agent " << id << " in agents.json";
    return {};
  }
  std::expected<gui::SpawnReply, std::string> launch(std::string_view agent,
                                                     std::chrono::milliseconds budget = 200ms) {
    auto snap = gui::snapshot_agent(*state, "p1", agent);
    if (!snap) return std::unexpected("snapshot: " + snap.error());
    return gui::launch_session(app, *state, "p1", agent, std::move(*snap),
                               gui::LaunchOptions{.engine_budget = budget, .engine_step = 20ms, .services = &services});
  }
  // A clone agent of the project, in gui ui mode.
  workspace::Agent clone_agent(std::string id) const {
    workspace::Agent a = session_test::test_agent(id);
    a.label = id;
    a.clone_path = (project / "clones" / "c1").string();
    return a;
  }
};

// Holds the agent's owner lock file as another process would, with `holder` in it.
struct SlForeignOwner {
  int fd = -1;
  SlForeignOwner(const kit::AppHandle& dirs, std::string_view agent, std::string_view holder) {
    auto dir = workspace_lock::owners_dir(dirs);
    if (!dir) {
      ADD_FAILURE() << dir.error().text();
      return;
    }
    fs::create_directories(*dir);
    const fs::path file = *dir / (std::string(agent) + ".lock");
    fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ADD_FAILURE() << "cannot lock " << file;
    if (!holder.empty() && ::write(fd, holder.data(), holder.size()) < 0) ADD_FAILURE() << "cannot write";
  }
  ~SlForeignOwner() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(SessionLaunch, AnAgentOwnedElsewhereIsRefusedBeforeAnythingIsStored) {
  struct Case {
    std::string holder;
    std::string error;
  };
  for (const Case& c : {Case{"other-instance pid=7\n", "agentOwnedElsewhere:other-instance pid=7"},
                        Case{"", "agentOwnedElsewhere"}}) {
    SlRig r;
    r.store({r.clone_agent("a1")});
    SlForeignOwner other(r.state->dirs(), "a1", c.holder);
    EXPECT_EQ(r.launch("a1").error(), c.error);
    EXPECT_EQ(r.services.refusal_releases, std::vector<std::string>{"a1"});
    EXPECT_FALSE(r.state->ownership.owners.holds("a1"));
    EXPECT_FALSE(r.on_disk("a1").port_slot) << "a refused launch stored a slot";
  }
}

TEST(SessionLaunch, NoOwnersDirectoryMeansOwnershipUnavailable) {
  SlRig r;
  r.store({r.clone_agent("a1")});
  auto dir = workspace_lock::owners_dir(r.state->dirs());
  ASSERT_TRUE(dir);
  fs::create_directories(dir->parent_path());
  std::ofstream(*dir) << "not a directory";
  LogCapture logs;
  EXPECT_EQ(r.launch("a1").error(), "ownershipUnavailable");
  EXPECT_EQ(logs.matching("WARN gui.spawn_refused agent=a1 reason=ownershipUnavailable").size(), 1u);
  EXPECT_FALSE(r.on_disk("a1").port_slot);
}

TEST(SessionLaunch, AThreadNoLongerListedLeavesNoNewClaim) {
  SlRig r;
  r.store({r.clone_agent("a1")});
  auto snap = gui::snapshot_agent(*r.state, "p1", "a1");
  ASSERT_TRUE(snap);
  // The agent went from the workspace after the snapshot.
  r.store({});
  LogCapture logs;
  const gui::LaunchOptions opts{.engine_budget = 100ms, .engine_step = 20ms, .services = &r.services};
  EXPECT_EQ(gui::launch_session(r.app, *r.state, "p1", "a1", *snap, opts).error(), "agent not found");
  EXPECT_EQ(logs.matching("INFO gui.spawn_refused agent=a1 reason=threadGone").size(), 1u);
  EXPECT_FALSE(r.state->ownership.owners.holds("a1"));

  // A claim this instance held before the launch stays.
  ASSERT_EQ(r.state->ownership.owners.claim(r.state->dirs(), "a1"),
            agent_ownership::ClaimOutcome(agent_ownership::Claimed{}));
  EXPECT_EQ(gui::launch_session(r.app, *r.state, "p1", "a1", *snap, opts).error(), "agent not found");
  EXPECT_TRUE(r.state->ownership.owners.holds("a1"));
}

TEST(SessionLaunch, ANeverReadyEngineSpendsTheBudgetOnceAndGivesTheNewSlotBack) {
  // The new agent gets slot 0, or slot 1 when another agent stores 0.
  for (const bool other_holds_zero : {false, true}) {
    SlRig r;
    workspace::Agent other = r.clone_agent("other");
    other.port_slot = 0;
    std::vector<workspace::Agent> agents{r.clone_agent("a1")};
    if (other_holds_zero) agents.push_back(other);
    r.store(agents);
    const std::uint32_t slot = other_holds_zero ? 1 : 0;
    LogCapture logs;
    const auto start = std::chrono::steady_clock::now();
    auto launched = r.launch("a1", 300ms);
    const auto spent = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(launched);
    EXPECT_FALSE(launched.error().empty());
    EXPECT_NE(launched.error(), "harnessNotInstalled");
    EXPECT_LT(spent, 3s);
    const auto waits = logs.matching("WARN gui.spawn_daemon_wait agent=a1 remote=false outcome=timeout waited_ms=");
    ASSERT_EQ(waits.size(), 1u);
    const std::string line = waits[0];
    const long waited = std::stol(line.substr(line.find("waited_ms=") + 10));
    EXPECT_GE(waited, 300);
    EXPECT_LT(waited, 600) << "the two waits share one budget";
    // The first launch of a new clone reserved the slot and marked it pending,
    // started the settle without the resume line, and gave the slot back.
    EXPECT_EQ(logs.matching("gui.slot_reserved").size(), 1u);
    EXPECT_EQ(r.services.settles, std::vector<std::string>{"a1 " + (r.project / "clones" / "c1").string()});
    EXPECT_TRUE(logs.matching("outcome=started").empty());
    EXPECT_EQ(logs.matching("WARN gui.hooks_unavailable agent=a1 err=notBuilt").size(), 1u);
    const workspace::Agent saved = r.on_disk("a1");
    EXPECT_FALSE(saved.port_slot) << "slot " << slot << " was kept";
    EXPECT_NE(saved.preparation, std::optional<std::string>("pending"));
    EXPECT_EQ(logs.matching("gui.slot_released").size(), 1u);
  }
}

TEST(SessionLaunch, AFailedSettleStartEndsTheLaunchWithoutALatch) {
  SlRig r;
  r.store({r.clone_agent("a1")});
  r.services.settle_error = "failed to spawn thread";
  EXPECT_EQ(r.launch("a1").error(), "failed to spawn thread");
  EXPECT_FALSE(r.state->settle_latches.holds("a1"));
  EXPECT_FALSE(r.on_disk("a1").port_slot);
}

TEST(SessionLaunch, APendingRelaunchResumesOrSkipsTheSettle) {
  // No latch: the settle starts again with its resume line.
  {
    SlRig r;
    workspace::Agent a = r.clone_agent("a1");
    a.port_slot = 3;
    a.preparation = "pending";
    r.store({a});
    LogCapture logs;
    EXPECT_FALSE(r.launch("a1"));
    EXPECT_EQ(logs.matching("INFO thread.settle_resume agent=a1 outcome=started").size(), 1u);
    EXPECT_EQ(r.services.settles.size(), 1u);
    EXPECT_EQ(r.on_disk("a1").port_slot, std::optional<std::uint32_t>(3)) << "a stored slot is never given back";
  }
  // Target locked: the engine took a turn already, so "pending" is cleared.
  {
    SlRig r;
    workspace::Agent a = r.clone_agent("a1");
    a.port_slot = 3;
    a.preparation = "pending";
    a.target_locked = true;
    r.store({a});
    LogCapture logs;
    EXPECT_FALSE(r.launch("a1"));
    EXPECT_EQ(logs.matching("INFO thread.settle_resume agent=a1 outcome=skipped reason=turnAccepted").size(), 1u);
    EXPECT_TRUE(r.services.settles.empty());
    EXPECT_FALSE(r.on_disk("a1").preparation);
  }
}

// A clear of "pending" that cannot be saved is logged, and memory keeps what
// the file holds.
TEST(SessionLaunch, AnUnsavedClearOfPendingLeavesTheRecordAsStored) {
  SlRig r;
  workspace::Agent a = r.clone_agent("a1");
  a.port_slot = 3;
  a.preparation = "pending";
  a.target_locked = true;
  r.store({a});
  // A backup of a newer schema makes every save fail.
  store_testing::put(r.home.path() / ".vantory" / "workspace-backup.json", R"({"schemaVersion":3,"projects":[]})");
  LogCapture logs;
  EXPECT_FALSE(r.launch("a1"));
  EXPECT_EQ(logs.matching("WARN thread.settle_resume agent=a1 outcome=failed err=").size(), 1u);
  EXPECT_EQ(r.on_disk("a1").preparation, std::optional<std::string>("pending"));
  const workspace::Workspace held = *r.state->store().workspace.lock();
  ASSERT_EQ(held.projects.size(), 1u);
  ASSERT_EQ(held.projects[0].agents.size(), 1u);
  EXPECT_EQ(held.projects[0].agents[0].preparation, std::optional<std::string>("pending"));
}

// The application's own settle start records the launch, registers a fresh
// latch and hands the job to the life cycle's settle starter: the agent's
// project, its siblings' clones, the baselines, the clone guard and that latch.
TEST(SessionLaunch, TheSettleJobCarriesTheProjectSiblingsAndTheLatch) {
  SlRig r;
  workspace::Agent sibling = r.clone_agent("a2");
  sibling.clone_path = (r.project / "clones" / "c2").string();
  workspace::Agent first = r.clone_agent("a1");
  first.clone_path.reset();
  r.store({first, sibling});
  gui::AppLaunchServices services;
  const fs::path cwd = r.project / "clones" / "c1";
  EXPECT_EQ(services.start_settle(*r.state, "a1", cwd, 2).error(), "notBuilt");
  EXPECT_FALSE(r.state->settle_latches.holds("a1"));
  EXPECT_FALSE(r.on_disk("a1").port_slot) << "nothing is recorded without a settle starter";

  auto settle = std::make_shared<launch_prep_testing::RecordingSettle>();
  r.state->life_cycle.settle = settle;
  const auto stale = r.state->settle_latches.register_latch("a1");
  ASSERT_TRUE(services.start_settle(*r.state, "a1", cwd, 2));
  const auto jobs = settle->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].agent_id, "a1");
  EXPECT_EQ(jobs[0].project_id, "p1");
  EXPECT_EQ(jobs[0].project_folder, r.project);
  EXPECT_EQ(jobs[0].working_dir, cwd);
  EXPECT_EQ(jobs[0].sibling_clone_paths, std::vector<fs::path>{r.project / "clones" / "c2"});
  EXPECT_EQ(jobs[0].baseline_globs, workspace::default_baseline_globs());
  EXPECT_EQ(jobs[0].clone_guard, thread_gate::clone_guard_for(r.state->gates, "a1"));
  ASSERT_TRUE(r.state->settle_latches.holds("a1"));
  EXPECT_EQ(jobs[0].latch, r.state->settle_latches.latches.at("a1"));
  EXPECT_NE(jobs[0].latch, stale) << "a fresh latch replaces the earlier one";
  // The launch record: the working folder is the agent's clone, the slot its
  // port slot, a "pending" preparation stays for the settle to clear.
  const workspace::Agent saved = r.on_disk("a1");
  EXPECT_EQ(saved.clone_path, std::optional<std::string>(cwd.string()));
  EXPECT_EQ(saved.port_slot, std::optional<std::uint32_t>(2));

  // A slot recorded since is kept over the launch's.
  {
    LogCapture logs;
    ASSERT_TRUE(services.start_settle(*r.state, "a1", cwd, 5));
    EXPECT_EQ(logs.matching("WARN launch.slot_kept agent=a1 kept=2 launched=5").size(), 1u);
    EXPECT_EQ(r.on_disk("a1").port_slot, std::optional<std::uint32_t>(2));
  }

  settle->refuse = true;
  EXPECT_EQ(services.start_settle(*r.state, "a1", cwd, 2).error(), "failed to spawn thread");
  EXPECT_EQ(services.start_settle(*r.state, "gone", cwd, 2).error(), "agent not found");
}

// A launch whose settle starts through the application's own start: a
// record that cannot be saved ends the launch before any settle thread
// starts, and no latch is left for a waiter to hang on.
TEST(SessionLaunch, AnUnsavableLaunchRecordEndsTheLaunchBeforeTheSettle) {
  SlRig r;
  r.services.app_settle = true;
  auto settle = std::make_shared<launch_prep_testing::RecordingSettle>();
  r.state->life_cycle.settle = settle;
  workspace::Agent a = r.clone_agent("a1");
  a.port_slot = 3;
  a.preparation = "pending";
  r.store({a});
  // A backup of a newer schema makes every save fail.
  store_testing::put(r.home.path() / ".vantory" / "workspace-backup.json", R"({"schemaVersion":3,"projects":[]})");
  auto launched = r.launch("a1");
  ASSERT_FALSE(launched);
  EXPECT_FALSE(launched.error().empty());
  EXPECT_TRUE(settle->jobs().empty());
  EXPECT_FALSE(r.state->settle_latches.holds("a1"));
}

// The remote road of the test: the host's tree is there, its transcripts
// cannot be listed.
class SlRemoteServices final : public gui::AppLaunchServices {
 public:
  std::optional<transport::Transport> connection;
  std::expected<gui::RemotePreparation, std::string> prepare_remote(api::App&, agents_plugin::AppState&,
                                                                    const gui::AgentSnapshot&) override {
    gui::RemotePreparation p;
    p.clone_path = "/srv/clones/r1";
    p.slot = 2;
    p.port_base = 3200;
    p.host_name = "box";
    p.transcripts = gui::RemoteTranscripts{"box", "-srv-clones-r1", nullptr};
    p.connection = connection;
    return p;
  }
};
class SlHostClients final : public gui::HostClients {
 public:
  gui::Service<cc::ClientPtr> client_for_host(agents_plugin::AppState&, std::string_view) override {
    return cc::CorraldClient::create(cc::Endpoint::local(1));
  }
};

TEST(SessionLaunch, AUsedAgentWhoseSessionCannotBeVerifiedIsRefused) {
  SlRig r;
  workspace::Agent a = session_test::test_agent("r1", workspace::AgentKind::claude, "h1");
  a.last_active_at = 1700000000000;
  r.store({a});
  r.state->services.hosts = std::make_shared<SlHostClients>();
  SlRemoteServices remote;
  auto snap = gui::snapshot_agent(*r.state, "p1", "r1");
  ASSERT_TRUE(snap) << snap.error();
  LogCapture logs;
  const gui::LaunchOptions opts{.engine_budget = 100ms, .engine_step = 20ms, .services = &remote};
  EXPECT_EQ(gui::launch_session(r.app, *r.state, "p1", "r1", *snap, opts).error(), "resumeUnverified");
  EXPECT_EQ(logs.matching("WARN gui.resume_refused agent=r1 reason=resumeUnverified remote=true").size(), 1u);
  EXPECT_TRUE(logs.matching("gui.spawn_daemon_wait").empty()) << "refused before the engine was waited for";
  // A refused launch gives its claim back at once, wherever it was refused:
  // nothing drives the agent, which another instance may take and which
  // reads idle before the state poll would find its claim undriven.
  EXPECT_FALSE(r.state->ownership.owners.holds("r1"));
  EXPECT_EQ(logs.matching("INFO agent.owner released agent=r1").size(), 1u);

  // A claim this instance held before the launch stays.
  ASSERT_EQ(r.state->ownership.owners.claim(r.state->dirs(), "r1"),
            agent_ownership::ClaimOutcome(agent_ownership::Claimed{}));
  EXPECT_EQ(gui::launch_session(r.app, *r.state, "p1", "r1", *snap, opts).error(), "resumeUnverified");
  EXPECT_TRUE(r.state->ownership.owners.holds("r1"));
}

TEST(RemoteGitCommonDir, TakesTheFirstAbsoluteLine) {
  using O = std::optional<std::string>;
  EXPECT_EQ(gui::remote_git_common_dir("/srv/a/.git\n"), O("/srv/a/.git"));
  EXPECT_EQ(gui::remote_git_common_dir("  /srv/a/.git \r\n"), O("/srv/a/.git"));
  EXPECT_EQ(gui::remote_git_common_dir("/srv/a/.git\nfatal: more\n"), O("/srv/a/.git"));
  EXPECT_EQ(gui::remote_git_common_dir(".git\n"), std::nullopt);
  EXPECT_EQ(gui::remote_git_common_dir("\n/srv/a/.git\n"), std::nullopt);
  EXPECT_EQ(gui::remote_git_common_dir(""), std::nullopt);
}

TEST(SessionLaunch, ARemoteCodexAgentNeedsItsHostRecord) {
  // The host connection cannot run the rev-parse: the writable roots stay,
  // and the launch goes on to the hand-off.
  for (const bool known_host : {true, false}) {
    SlRig r;
    workspace::Agent a = session_test::test_agent("c1", workspace::AgentKind::codex, "h1");
    a.permission_mode = "autonomous";
    a.port_slot = 0;
    workspace::Host h;
    h.id = "h1";
    h.alias = "box";
    h.codex_authed = true;
    h.remote_codex_path = "/opt/codex";
    r.store({a}, true, known_host ? std::vector<workspace::Host>{h} : std::vector<workspace::Host>{});
    r.state->services.hosts = std::make_shared<SlHostClients>();
    SlRemoteServices remote;
    remote.connection = transport::Transport::local();
    auto snap = gui::snapshot_agent(*r.state, "p1", "c1");
    ASSERT_TRUE(snap) << snap.error();
    LogCapture logs;
    const gui::LaunchOptions opts{.engine_budget = 100ms, .engine_step = 20ms, .services = &remote};
    auto launched = gui::launch_session(r.app, *r.state, "p1", "c1", *snap, opts);
    ASSERT_FALSE(launched);
    if (!known_host) {
      EXPECT_EQ(launched.error(), "remoteHostNotReady");
      continue;
    }
    EXPECT_EQ(logs.matching("WARN codex.git_dir_unresolved agent=c1").size(), 1u);
    EXPECT_EQ(logs.matching("WARN gui.spawn_daemon_wait agent=c1 remote=true outcome=timeout").size(), 1u);
    // The gate finds no Codex wire on an engine that never answered.
    EXPECT_EQ(launched.error(), "harnessDaemonTooOld");
  }
}

TEST(SessionLaunch, TheBrowserListenerStartsOnlyForHarnessesWithTheDockMcp) {
  // The engine never answered: every local agent goes through the app's server.
  struct Case {
    workspace::AgentKind kind;
    int asks;
  };
  for (const Case c : {Case{workspace::AgentKind::claude, 1}, Case{workspace::AgentKind::muse, 0},
                       Case{workspace::AgentKind::codex, 1}}) {
    ASSERT_EQ(harness::matrix::is_supported(c.kind, "browserDockMcp"), c.asks == 1) << "the matrix changed";
    SlRig r;
    workspace::Agent a = r.clone_agent("a1");
    a.kind = c.kind;
    a.port_slot = 0;
    r.store({a});
    EXPECT_FALSE(r.launch("a1", 50ms));
    EXPECT_EQ(r.services.listener_asks, c.asks) << harness::for_kind(c.kind).name();
  }
}

TEST(SessionLaunch, AMissingCloneOrProjectFolderIsRefused) {
  struct Case {
    bool project_exists;
    std::string error;
    std::size_t lines;
  };
  for (const Case& c : {Case{true, "cloneNotReady", 0}, Case{false, "projectFolderMissing", 1}}) {
    SlRig r;
    workspace::Agent a = r.clone_agent("a1");
    a.clone_path = (r.project / "clones" / "missing").string();
    a.port_slot = 0;
    r.store({a}, c.project_exists);
    LogCapture logs;
    EXPECT_EQ(r.launch("a1").error(), c.error);
    EXPECT_EQ(logs.matching("WARN gui.spawn_refused agent_id=a1 reason=projectFolderMissing").size(), c.lines);
  }
}

// The project's first agent opened right after the project was added: its
// eager clone's thread has not reached the clone guard yet.
TEST(SessionLaunch, AnEagerCloneOnItsWayIsWaitedForNotRefused) {
  SlRig r;
  workspace::Agent a = r.clone_agent("a1");
  const fs::path clone = r.project / "clones" / "late";
  a.clone_path = clone.string();
  a.port_slot = 0;
  r.store({a});
  thread_gate::mark_eager_clone_pending(r.state->gates.eager_clone_pending, "a1");
  std::thread eager([&] {
    std::this_thread::sleep_for(150ms);
    const auto guard = thread_gate::clone_guard_for(r.state->gates, "a1");
    const std::lock_guard held(*guard);
    EXPECT_TRUE(thread_gate::take_pending_spare_reset(r.state->gates.eager_clone_pending, "a1"));
    std::this_thread::sleep_for(100ms);
    fs::create_directories(clone);
  });
  const auto start = std::chrono::steady_clock::now();
  const auto launched = r.launch("a1");
  eager.join();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  if (!launched) {
    EXPECT_NE(launched.error(), "cloneNotReady");
  }
}

TEST(SessionLaunch, AChildOnThePeerEngineGetsThePeerHeldReply) {
  SlRig r;
  r.store({r.clone_agent("a1")});
  // Another instance owns the agent: the peer-held reply wins anyway.
  SlForeignOwner other(r.state->dirs(), "a1", "elsewhere");
  const cc::ClientPtr peer = cc::CorraldClient::create(cc::Endpoint::local(1), cc::ClientRole::Peer);
  peer->live_children.with([](cc::IdSet& s) { s.insert("a1"); });
  r.state->local_client()->peers.with([&](std::vector<cc::ClientPtr>& v) { v.push_back(peer); });
  LogCapture logs;
  auto reply = r.launch("a1");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->to_json(),
            R"({"cwd":"","resuming":false,"bare":false,"heldByPeer":true,"settling":false,"peerTitle":"Vantory Nightly"})");
  EXPECT_EQ(logs.matching("INFO gui.spawn_held_by_peer agent=a1 peer=Vantory Nightly").size(), 1u);
  EXPECT_TRUE(r.services.refusal_releases.empty());
  EXPECT_FALSE(r.state->ownership.owners.holds("a1"));
  EXPECT_FALSE(r.on_disk("a1").port_slot);
}

}  // namespace session_launch_test
