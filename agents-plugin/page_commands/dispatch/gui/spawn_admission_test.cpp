// The spawn admission over the plug-in's state in a HOME of the test's own,
// with a launch, probes, host readiness and Muse settings of the test's:
// the order of the refusals, the Muse seeding, the guarded spawn's locks and
// its second look, a first send and a spawn of one agent, and `gui_spawn`
// through the dispatcher.
#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/sessions/session_hydrate/hydrate.hpp"
#include "agents-plugin/agents/sessions/session_send/send_road.hpp"
#include "agents-plugin/agents/sessions/spawn_wiring/admission_sessions.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/recording_app.hpp"

namespace spawn_admission_test {

namespace tg = thread_gate;
using namespace std::chrono_literals;
using agents_plugin::AppState;
using testing_support::LogCapture;
using workspace::AgentKind;
using workspace::UiMode;

// Drives the spawn admission through `gui_spawn_blocking` with its outside dependencies replaced
// by fakes. The usual path is to build an `SaWorld`, edit its agent or its fakes, call `spawn()`,
// and compare the returned text with the launch count, the recorded calls and the captured log.
// Locks and in-flight marks are checked from two sides: the fake launch looks at them while it
// runs, and `expect_released` looks once the spawn has returned. Tests about waiting run the spawn
// on a second thread, because the call blocks its caller. The last two tests replace less: one
// goes through the page dispatcher, the other asks a loopback SSH host.
gui::SpawnReply sa_reply(std::string cwd) {
  gui::SpawnReply r;
  r.cwd = std::move(cwd);
  return r;
}

// Installed and signed in as the test says.
class SaProbe final : public gui::HarnessProbe {
 public:
  // Both flags start true, so a case names just the condition it breaks.
  bool installed = true;
  bool signed_in = true;
  std::function<void()> on_ask;  // runs inside binary_installed
  bool binary_installed(std::string_view) const override {
    if (on_ask) on_ask();
    return installed;
  }
  bool logged_in(workspace::AgentKind) const override { return signed_in; }
};

// Muse settings of the test's; records the reads and writes.
class SaMuse final : public gui::MuseSettings {
 public:
  gui::MuseTarget target;
  // Three outcomes matter: an error means the settings could not be read, an empty optional means
  // they hold no profile, and a string is the profile found, such as `:ask-me`.
  std::expected<std::optional<std::string>, std::string> stored = std::optional<std::string>();
  bool review = true;
  std::expected<void, std::string> write_answer;
  // Kept in call order. `target_for` leaves no entry, so an empty list means that the settings
  // behind the target were not touched at all.
  std::vector<std::string> calls;

  // The snapshot is ignored, so a case about a remote agent must set a matching box target itself.
  gui::MuseTarget target_for(AppState&, const gui::AgentSnapshot&) override { return target; }
  std::expected<std::optional<std::string>, std::string> read_profile(const gui::MuseTarget&) override {
    calls.push_back("read");
    return stored;
  }
  bool auto_review(const gui::MuseTarget&) override {
    calls.push_back("review");
    return review;
  }
  // The call is noted before the answer is given, so a failing write is visible too. `stored` is
  // left as it was: a read after the write would still return the old profile.
  std::expected<void, std::string> write_profile(const gui::MuseTarget&, std::string_view profile) override {
    calls.push_back("write " + std::string(profile));
    return write_answer;
  }
};

// The plug-in's state with a workspace in memory (and, for the send, on
// disk), and seams that note what the admission asked.
struct SaWorld {
  // Members are built in this order and destroyed in reverse: the test's HOME exists before the
  // state is made and outlives it, and `app` is there before `AppState::make` takes it.
  store_testing::Home home;
  testing_support::RecordingApp app;
  std::shared_ptr<AppState> state = AppState::make(app);
  std::shared_ptr<gui::LaunchCounts> counts = std::make_shared<gui::LaunchCounts>();
  std::shared_ptr<SaMuse> muse = std::make_shared<SaMuse>();
  SaProbe probe;
  bool ready = true;
  // Counts calls of the readiness seam. An admitted remote spawn asks twice, once for each look of
  // the admission; one refused at the first look asks once or not at all.
  int ready_asked = 0;
  int launches = 0;
  std::function<void()> in_launch;  // runs inside the launch
  std::expected<gui::SpawnReply, std::string> launch_answer = sa_reply("/work/a1");
  // The callbacks set in the constructor capture `this`, so the world has to stay where it was
  // built: a copied `seams` would still drive the original's counters and fakes.
  gui::SpawnSeams seams;

  explicit SaWorld(std::vector<workspace::Agent> agents, std::vector<workspace::Host> hosts = {}) {
    app.manage(state);
    workspace::Workspace ws = session_test::test_workspace(std::move(agents), "/nonexistent/p1");
    ws.hosts = std::move(hosts);
    // Has to come before the next statement, which moves `ws` into the state and leaves nothing
    // dependable to write. Disk and memory start out with the same content.
    store_testing::write_workspace(home, ws);
    *state->store().workspace.lock() = std::move(ws);
    seams.in_flight = counts;
    seams.muse = muse;
    seams.remote_ready = [this](api::App&, AppState&, const gui::AgentSnapshot&) {
      ++ready_asked;
      return ready;
    };
    // The admission takes ownership of the probe it gets, so it is handed a small forwarder while
    // `probe` stays in the world. Flags and hooks changed by a test therefore reach probes made
    // later as well as earlier ones.
    seams.machine_probe = [this](std::optional<std::filesystem::path>) -> std::unique_ptr<gui::HarnessProbe> {
      return std::make_unique<ProbeRef>(probe);
    };
    seams.launch = [this](api::App&, AppState& s, std::string_view, std::string_view agent,
                          gui::AgentSnapshot snapshot) -> std::expected<gui::SpawnReply, std::string> {
      ++launches;
      // Under the agent's locks, counted in flight.
      const auto guard = tg::spawn_guard_for(s.gates, agent);
      EXPECT_FALSE(guard->try_lock()) << "the launch ran without the spawn guard";
      const auto life = tg::lifecycle_lock(s.gates, agent);
      EXPECT_FALSE(life->try_lock()) << "the launch ran without the lifecycle lock";
      EXPECT_TRUE(life->try_lock_shared()) << "the lifecycle lock is held exclusively";
      // Gives back the shared hold that the check above took. If it stayed, the exclusive
      // `try_lock` in `expect_released` would fail after the spawn.
      life->unlock_shared();
      // Looks where the admission counts: in the world's own marks, or in the state's launches
      // when a test has cleared `in_flight`. Exactly 1 is expected, so this has to run before
      // `in_launch`, which may add a second mark.
      EXPECT_EQ(seams.in_flight ? counts->count(agent) : s.launches.count(agent), 1u);
      EXPECT_EQ(snapshot.agent.id, agent);
      if (in_launch) in_launch();
      return launch_answer;
    };
  }
  // Runs the whole spawn on the calling thread, for project `p1`. A test that expects it to wait
  // for a lock must call it from another thread.
  std::expected<gui::SpawnReply, std::string> spawn(std::string agent = "a1") {
    return gui::gui_spawn_blocking(app, *state, "p1", std::move(agent), seams);
  }
  // The reference points into the live workspace in memory, so an assignment through it is what
  // the next snapshot reads; the file written by the constructor keeps its old content. Just the
  // first project is searched, and an unknown id throws, so a mistyped id ends the test.
  workspace::Agent& agent(std::string_view id) {
    for (auto& a : state->store().workspace.lock()->projects.front().agents)
      if (a.id == id) return a;
    throw std::runtime_error("no agent");
  }
  // Nothing of the agent's locks or marks is left.
  void expect_released(std::string_view agent) {
    const auto guard = tg::spawn_guard_for(state->gates, agent);
    EXPECT_TRUE(guard->try_lock());
    guard->unlock();
    const auto life = tg::lifecycle_lock(state->gates, agent);
    // An exclusive attempt fails against a shared holder as well, so success shows that the
    // spawn's shared hold is gone, not merely that no removal is running.
    EXPECT_TRUE(life->try_lock());
    life->unlock();
    // Asks for the entry itself, not its count: an entry left behind with a count of 0 would fail
    // here.
    EXPECT_FALSE(counts->has_entry(agent));
  }

 private:
  // Holds a reference, so the `SaProbe` must outlive it; the world's member does, as the spawn
  // ends before the world is destroyed.
  struct ProbeRef final : gui::HarnessProbe {
    explicit ProbeRef(const SaProbe& p) : p_(p) {}
    bool binary_installed(std::string_view b) const override { return p_.binary_installed(b); }
    bool logged_in(workspace::AgentKind k) const override { return p_.logged_in(k); }
    const SaProbe& p_;
  };
};

workspace::Agent sa_agent(std::string id, AgentKind kind = AgentKind::claude, UiMode mode = UiMode::gui) {
  workspace::Agent a = session_test::test_agent(std::move(id), kind);
  a.ui_mode = mode;
  // Built from `a.id` because `id` has already been moved from. For `a1` this gives `/work/a1`,
  // the same path the world's default launch answer carries.
  a.clone_path = "/work/" + a.id;
  return a;
}

// By default the record has no Codex path yet says Codex is signed in, so a Codex agent on such a
// host is refused for the missing program and not for the login. Muse has both its path and its
// login.
workspace::Host sa_host(std::string id, std::optional<std::string> codex_path = std::nullopt) {
  workspace::Host h;
  h.id = std::move(id);
  h.alias = h.id;
  h.remote_base_root = "/srv/vantory";
  h.remote_codex_path = std::move(codex_path);
  h.codex_authed = true;
  h.remote_muse_path = "/opt/muse";
  h.muse_authed = true;
  return h;
}

// Order is proved by giving one agent several faults at once and expecting the refusal that ranks
// first. The rows also pin how often the host was asked, which shows on which side of the
// readiness check a refusal falls.
TEST(SpawnAdmission, RefusalsComeInTheirOrderAndEachIsLogged) {
  struct Case {
    const char* name;
    std::function<void(SaWorld&)> setup;
    std::string agent = "a1";
    std::optional<std::string> refusal;  // none: launched
    std::string line;                    // a line the refusal logs ("" none)
    // 0 for local agents and for refusals that come before the host check, 1 when the first look
    // refuses at or after it, 2 when the spawn is launched, since the second look asks again.
    int ready_asked = 0;
  };
  const auto codex = [](UiMode m = UiMode::gui) { return sa_agent("a1", AgentKind::codex, m); };
  // Captures a copy of the agent, because the setup runs later in the loop, when the argument is
  // long gone. It replaces the whole record, so the new agent must keep the id `a1` to be found
  // again.
  const auto with_agent = [](workspace::Agent a) {
    return [a](SaWorld& w) { w.agent("a1") = a; };
  };
  const Case cases[] = {
      {"a newer schema comes first",
       [](SaWorld& w) {
         // Three faults at once: newer schema, read-only store and unknown harness. Just the first
         // may surface. The next row drops the schema fault, and the read-only refusal takes its
         // place.
         w.state->store().newer_schema = 9;
         w.state->store().store.set_read_only_reason("lockHeld");
         w.agent("a1").kind = AgentKind::unknown;
       },
       "a1", "workspaceNewerSchema", "INFO gui.spawn_refused agent=a1 reason=workspaceNewerSchema"},
      {"then a read-only workspace",
       [](SaWorld& w) {
         w.state->store().store.set_read_only_reason("lockHeld");
         w.agent("a1").kind = AgentKind::unknown;
       },
       "a1", "workspaceReadOnly", "INFO gui.spawn_refused agent=a1 reason=workspaceReadOnly read_only=lockHeld"},
      {"an unknown agent is the snapshot's error, unlogged", nullptr, "zz", "agent not found", ""},
      {"an unknown harness", [](SaWorld& w) { w.agent("a1").kind = AgentKind::unknown; }, "a1", "unknownAgentKind",
       "INFO gui.spawn_refused agent=a1 reason=unknownAgentKind"},
      {"a terminal Codex agent", with_agent(codex(UiMode::terminal)), "a1", "harnessTerminalUnsupported",
       "INFO gui.spawn_refused agent=a1 reason=harnessTerminalUnsupported"},
      {"a terminal Muse agent", with_agent(sa_agent("a1", AgentKind::muse, UiMode::terminal)), "a1",
       "harnessTerminalUnsupported", ""},
      {"a terminal Claude Code agent is admitted", with_agent(sa_agent("a1", AgentKind::claude, UiMode::terminal)),
       "a1", std::nullopt, ""},
      {"a bare remote agent, before any host is asked",
       [](SaWorld& w) {
         // Both fields are needed: a bare agent is refused here because it also has a host. The
         // expected 0 readiness calls show that this is decided before the host is asked.
         w.agent("a1").bare = true;
         w.agent("a1").host_id = "h1";
       },
       "a1", "bareIsLocalOnly", "INFO gui.spawn_refused agent=a1 reason=bareIsLocalOnly", 0},
      {"a remote agent whose host is not ready",
       [](SaWorld& w) {
         w.agent("a1").host_id = "h1";
         w.ready = false;
       },
       "a1", "remoteHostNotReady", "INFO gui.spawn_refused agent=a1 reason=remoteHostNotReady", 1},
      {"a local Codex agent without its program",
       [&](SaWorld& w) {
         w.agent("a1") = codex();
         w.probe.installed = false;
       },
       "a1", "harnessNotInstalled", "WARN gui.harness_not_installed agent=a1 binary=codex harness=codex"},
      {"a local Codex agent signed out",
       [&](SaWorld& w) {
         w.agent("a1") = codex();
         w.probe.signed_in = false;
       },
       "a1", "harnessLoginRequired", "INFO gui.harness_login_required agent=a1 harness=codex"},
      {"a local Claude Code agent is never refused for its program",
       [](SaWorld& w) {
         w.probe.installed = false;
         w.probe.signed_in = false;
       },
       "a1", std::nullopt, ""},
      {"a remote Codex agent: the host's record lacks the program, this computer's is not asked",
       [&](SaWorld& w) {
         w.agent("a1") = codex();
         w.agent("a1").host_id = "h1";
         w.probe.installed = false;
       },
       "a1", "harnessNotInstalled", "INFO gui.spawn_refused agent=a1 reason=harnessNotInstalled", 1},
      {"a remote Codex agent whose host has it",
       [&](SaWorld& w) {
         w.agent("a1") = codex();
         w.agent("a1").host_id = "h2";
       },
       "a1", std::nullopt, "", 2},
      {"a remote agent of an unknown host record skips the host check",
       [&](SaWorld& w) {
         w.agent("a1") = codex();
         // No host record has this id. The readiness fake still says yes, so the spawn gets past
         // that point and shows that a missing record does not count as a missing program. The
         // real readiness check, tested below, does refuse such a host.
         w.agent("a1").host_id = "gone";
       },
       "a1", std::nullopt, "", 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh world for each row keeps edits, counters and locks from leaking into the next. `h1`
    // lacks a Codex path and `h2` has one, which is the difference between the two remote Codex
    // rows.
    SaWorld w({sa_agent("a1")}, {sa_host("h1"), sa_host("h2", "/opt/codex")});
    // A row may give `nullptr` as its setup, and calling an empty `std::function` throws.
    if (k.setup) k.setup(w);
    LogCapture log;
    const auto spawned = w.spawn(k.agent);
    if (k.refusal) {
      ASSERT_FALSE(spawned);
      EXPECT_EQ(spawned.error(), *k.refusal);
      EXPECT_EQ(w.launches, 0);
    } else {
      ASSERT_TRUE(spawned) << spawned.error();
      EXPECT_EQ(spawned->cwd, "/work/a1");
      EXPECT_EQ(w.launches, 1);
    }
    if (!k.line.empty()) {
      EXPECT_EQ(log.matching(k.line).size(), 1u);
    }
    if (k.refusal && k.line.empty() && *k.refusal == "agent not found") {
      EXPECT_TRUE(log.matching("gui.spawn_refused").empty());
    }
    // These refusals must also leave the common `gui.spawn_refused` line. For the local rows that
    // is a second line beside the harness line checked above. A count of 1 also rules out that
    // both looks logged it.
    if (k.refusal && (*k.refusal == "harnessNotInstalled" || *k.refusal == "harnessLoginRequired")) {
      EXPECT_EQ(log.matching("gui.spawn_refused agent=a1 reason=" + *k.refusal).size(), 1u);
    }
    EXPECT_EQ(w.ready_asked, k.ready_asked);
    w.expect_released("a1");
  }
}

// Without a host there is nothing to ask; an unknown host or one without a
// base root for the engine is not ready, and no host is contacted for it.
TEST(SpawnAdmission, RemoteReadinessNeedsAKnownHostWithABaseRoot) {
  workspace::Host rootless = sa_host("h2");
  rootless.remote_base_root.reset();
  SaWorld w({sa_agent("a1")}, {rootless});
  // Changes the host in the snapshot, not in the workspace, so the three calls do not affect one
  // another. It calls the real `remote_engine_ready`, not the world's fake.
  const auto with_host = [&](std::optional<std::string> host) {
    auto snapshot = gui::snapshot_agent(*w.state, "p1", "a1");
    EXPECT_TRUE(snapshot);
    snapshot->agent.host_id = std::move(host);
    return gui::remote_engine_ready(w.app, *w.state, *snapshot);
  };
  EXPECT_TRUE(with_host(std::nullopt));
  EXPECT_FALSE(with_host("gone"));
  EXPECT_FALSE(with_host("h2"));
}

// The mode decides the profile wanted: `auto` gives `:auto-review`, `readOnly` gives `:read-only`,
// `unrestricted` gives `:unrestricted`, and an unlisted mode such as `plan` gives `:ask-me`. A
// write follows when the stored profile is missing or is another of these. Exceptions are a
// resumed agent, `unrestricted` with no profile stored, and a profile of the user's own, which
// refuses the spawn.
TEST(SpawnAdmission, MuseProfilesAreSeededFromThePermissionMode) {
  using Read = std::expected<std::optional<std::string>, std::string>;
  const gui::MuseTarget local{gui::MuseTarget::Kind::local, std::nullopt, ""};
  const gui::MuseTarget box{gui::MuseTarget::Kind::box, std::string("/opt/muse"), ""};
  // With no Muse path on the box there is nothing to ask for its settings, so the row expects no
  // calls and a launch.
  const gui::MuseTarget bare_box{gui::MuseTarget::Kind::box, std::nullopt, ""};
  const gui::MuseTarget failed{gui::MuseTarget::Kind::failed, std::nullopt, "no shell"};
  struct Case {
    const char* name;
    std::string mode;
    bool resumed = false;
    bool remote = false;
    gui::MuseTarget target;
    Read stored;
    // Matters to the `auto` rows, the ones that list a `review` call. When it is false a new
    // session is refused, while a resumed one is still admitted.
    bool review = true;
    std::optional<std::string> refusal;
    std::vector<std::string> calls;
    std::string line = "";
  };
  const Read none = std::optional<std::string>();
  const auto has = [](std::string p) { return Read(std::optional<std::string>(std::move(p))); };
  const auto err = [](std::string e) { return Read(std::unexpected(std::move(e))); };
  const Case cases[] = {
      {"auto without auto-review", "auto", false, false, local, none, false, "museAutoReviewUnavailable",
       {"read", "review"}, "INFO gui.spawn_refused agent=a1 reason=museAutoReviewUnavailable"},
      {"auto, resumed: nothing to write", "auto", true, false, local, none, false, std::nullopt, {"read", "review"}},
      {"resumed, but the settings unreadable", "auto", true, false, local, err("museSettingsCorrupt"), true,
       "museSettingsCorrupt", {"read", "review"}},
      {"auto already", "auto", false, false, local, has(":auto-review"), true, std::nullopt, {"read", "review"}},
      {"auto written", "auto", false, false, local, none, true, std::nullopt, {"read", "review", "write :auto-review"},
       "INFO gui.muse_profile_seed agent=a1 posture=auto outcome=written"},
      {"an unlisted mode is askMe, already there", "plan", false, false, local, has(":ask-me"), true, std::nullopt,
       {"read"}},
      {"an unlisted mode is written as askMe", "plan", false, false, local, has(":read-only"), true, std::nullopt,
       {"read", "write :ask-me"}},
      {"unrestricted with no profile: nothing", "unrestricted", false, false, local, none, true, std::nullopt,
       {"read"}},
      {"unrestricted over askMe", "unrestricted", false, false, local, has(":ask-me"), true, std::nullopt,
       {"read", "write :unrestricted"}},
      {"a profile of the user's own", "readOnly", false, false, local, has(":mine"), true, "museSettingsProfile",
       {"read"}},
      {"a box read that fails otherwise is unjudged", "readOnly", false, true, box, err("ssh: broken pipe"), true,
       std::nullopt, {"read"}, "WARN gui.muse_box_settings_unread agent=a1 action=spawn_unjudged"},
      {"a box read with a settings code refuses", "readOnly", false, true, box, err("museSettingsSchema"), true,
       "museSettingsSchema", {"read"}},
      {"a box written", "readOnly", false, true, box, none, true, std::nullopt, {"read", "write :read-only"}},
      {"a remote agent's box without a Muse path is not seeded", "readOnly", false, true, bare_box, none, true,
       std::nullopt, {}},
      {"no target: unjudged", "readOnly", false, false, failed, none, true, std::nullopt, {},
       "WARN gui.muse_box_settings_unread agent=a1 action=spawn_unjudged"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    SaWorld w({sa_agent("a1", AgentKind::muse)}, {sa_host("h1")});
    workspace::Agent& a = w.agent("a1");
    a.permission_mode = k.mode;
    // A stored session id is what makes the agent count as resumed, for a Muse agent too, in spite
    // of the field's name.
    if (k.resumed) a.claude_session_id = "s1";
    if (k.remote) a.host_id = "h1";
    w.muse->target = k.target;
    w.muse->stored = k.stored;
    w.muse->review = k.review;
    LogCapture log;
    const auto spawned = w.spawn();
    if (k.refusal) {
      ASSERT_FALSE(spawned);
      EXPECT_EQ(spawned.error(), *k.refusal);
      EXPECT_EQ(w.launches, 0);
    } else {
      EXPECT_TRUE(spawned) << spawned.error();
    }
    // Compares the exact sequence. The admission looks twice in a launched spawn, yet one read and
    // at most one write are expected, so this also fails if the second look seeds again.
    EXPECT_EQ(w.muse->calls, k.calls);
    if (!k.line.empty()) {
      EXPECT_EQ(log.matching(k.line).size(), 1u);
    }
  }

  // A failed write refuses with its full text; the launch is not reached.
  SaWorld w({sa_agent("a1", AgentKind::muse)});
  // The fake holds no profile by default, so `readOnly` needs a write, and that write is the step
  // made to fail.
  w.agent("a1").permission_mode = "readOnly";
  w.muse->write_answer = std::unexpected(std::string("write settings.toml: no space left"));
  LogCapture log;
  const auto spawned = w.spawn();
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), "write settings.toml: no space left");
  // Matched up to `reason=`; the text itself is checked through the returned error.
  EXPECT_EQ(log.matching("WARN gui.muse_profile_seed agent=a1 posture=readOnly outcome=failed reason=").size(), 1u);
  EXPECT_EQ(w.launches, 0);
}

// The guarded spawn looks again: a change between the two admissions is
// caught, and its locks and mark are gone on every path.
TEST(SpawnAdmission, TheGuardedSpawnLooksAgainAndReleasesItsLocks) {
  SaWorld w({sa_agent("a1", AgentKind::codex)});
  // Fires in the first look, after the terminal check has passed the agent as `gui`. That look
  // goes on to admit its own snapshot; the second takes a new one, finds `terminal` and refuses.
  // Without the second look the launch count would be 1.
  w.probe.on_ask = [&] { w.agent("a1").ui_mode = UiMode::terminal; };
  LogCapture log;
  const auto spawned = w.spawn();
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error(), "harnessTerminalUnsupported");
  EXPECT_EQ(log.matching("INFO gui.spawn_refused agent=a1 reason=harnessTerminalUnsupported").size(), 1u);
  EXPECT_EQ(w.launches, 0);
  w.expect_released("a1");

  // A launch's error is the result, and releases everything too.
  SaWorld v({sa_agent("a1")});
  // The admission itself succeeds here, so the error comes from the launch and must arrive
  // unchanged.
  v.launch_answer = std::unexpected(std::string("cloneNotReady"));
  const auto failed = v.spawn();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cloneNotReady");
  v.expect_released("a1");

  // A removal (exclusive lifecycle lock) keeps a spawn out until it ends.
  SaWorld r({sa_agent("a1")});
  const auto life = tg::lifecycle_lock(r.state->gates, "a1");
  std::unique_lock removing(*life);
  auto later = std::async(std::launch::async, [&] { return r.spawn(); });
  // The checks before `unlock` must stay non-fatal. An early return would destroy `later` before
  // `removing`, and the future's destructor waits for a spawn that is itself waiting for this
  // lock.
  EXPECT_EQ(later.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(r.launches, 0);
  removing.unlock();
  // An upper bound, not a delay: the wait ends as soon as the spawn does.
  ASSERT_EQ(later.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(later.get());
}

// Without marks of its own (the plug-in's wiring) a spawn counts in the
// state's launches in flight, which a cleanup reads: two at once count 2.
TEST(SpawnAdmission, ASpawnInFlightCountsInTheStatesLaunches) {
  SaWorld w({sa_agent("a1")});
  // With no marks given, the admission falls back to the state's launches. The check inside the
  // fake launch follows the same switch.
  w.seams.in_flight = nullptr;
  // Declared outside the launch so that the second mark outlives the spawn and can be ended
  // separately.
  std::optional<cleanup::LaunchInFlight> attach;
  w.in_launch = [&] {
    EXPECT_EQ(w.state->launches.counts(), (cleanup::LaunchesInFlight::Counts{{"a1", 1}}));
    attach.emplace(cleanup::LaunchInFlight::enter(*w.state, "a1"));
    EXPECT_EQ(w.state->launches.count("a1"), 2u);
  };
  ASSERT_TRUE(w.spawn());
  EXPECT_EQ(w.launches, 1);
  // The spawn took away its own mark and no more: 2 during the launch, 1 now, and an empty map
  // after the reset below.
  EXPECT_EQ(w.state->launches.count("a1"), 1u);  // the other launch still runs
  attach.reset();
  EXPECT_TRUE(w.state->launches.counts().empty());

  w.launch_answer = std::unexpected(std::string("cloneNotReady"));
  // Without this the hook would enter a second mark again, and the map could not be empty after
  // the failed spawn.
  w.in_launch = nullptr;
  EXPECT_FALSE(w.spawn());
  EXPECT_TRUE(w.state->launches.counts().empty());
}

// The first send of an agent takes the same spawn guard: it waits for a
// running spawn, and a spawn waits for it.
TEST(SpawnAdmission, AFirstSendWaitsForASpawnOfTheSameAgent) {
  SaWorld w({sa_agent("a1")});
  std::promise<void> in_launch;
  std::promise<void> go_on;
  // The future is shared because `std::function` needs a copyable callable, which a plain
  // `std::future` capture would prevent. The hook serves one launch: a second `set_value` on the
  // promise would throw.
  w.in_launch = [&, go = go_on.get_future().share()] {
    in_launch.set_value();
    go.wait();
  };
  auto spawned = std::async(std::launch::async, [&] { return w.spawn(); });
  // The send may start once the launch is known to run, that is, with the spawn guard held.
  // Started earlier, it could take the guard first and the timeout below would prove nothing.
  in_launch.get_future().wait();
  auto sent = std::async(std::launch::async, [&] {
    auto store = store::Store::for_app(*w.state, w.state->store());
    if (!store) return gui::Service<>(std::unexpected(store.error().text()));
    // The content is JSON text, hence the quotes inside the raw string.
    return gui::send_in_app(*w.state, *store, "a1", gui::JsonArg{R"("hi")"}, std::string("m1"));
  });
  EXPECT_EQ(sent.wait_for(300ms), std::future_status::timeout) << "the send did not wait for the spawn";
  // The waiting send has not yet marked the agent, so it is held before it changes anything and
  // not halfway through.
  EXPECT_FALSE(w.agent("a1").target_locked);
  go_on.set_value();
  ASSERT_EQ(spawned.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(spawned.get());
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
  (void)sent.get();  // the unconnected engine may refuse it; it ran after the spawn

  // A send holding the guard keeps a spawn waiting.
  SaWorld v({sa_agent("b1")});
  const auto guard = tg::spawn_guard_for(v.state->gates, "b1");
  // Stands in for a running send by holding the same guard, which makes the reverse order testable
  // without an engine.
  std::unique_lock sending(*guard);
  auto blocked = std::async(std::launch::async, [&] { return v.spawn("b1"); });
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(v.launches, 0);
  sending.unlock();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
}

TEST(SpawnAdmission, GuiSpawnThroughTheDispatcherReachesTheAdmission) {
  session_test::Rig rig;
  // `a1` can be launched; `c1` is a terminal Codex agent and is refused before its program
  // matters. Both are local, so the outcomes do not rest on the readiness, probe and Muse seams
  // left unset here.
  rig.put_workspace(session_test::test_workspace({sa_agent("a1"), sa_agent("c1", AgentKind::codex, UiMode::terminal)},
                                                 "/nonexistent/p1"));
  auto counts = std::make_shared<gui::LaunchCounts>();
  gui::SpawnSeams seams;
  seams.in_flight = counts;
  int launches = 0;
  seams.launch = [&](api::App&, AppState&, std::string_view, std::string_view,
                     gui::AgentSnapshot snapshot) -> std::expected<gui::SpawnReply, std::string> {
    ++launches;
    gui::SpawnReply reply;
    reply.cwd = snapshot.agent.clone_path.value_or("");
    reply.resuming = true;
    reply.model = workspace::ClaudeModel::Sonnet;
    reply.effort = workspace::ClaudeEffort::High;
    return reply;
  };
  // The seams are moved into the session service, so they must be complete by now. The launch
  // callback refers to the local `launches`, which therefore has to outlive the calls below.
  rig.state->services.sessions =
      std::make_shared<gui::PluginSessions>(std::make_shared<gui::AdmissionSessions>(std::move(seams)));
  // The whole reply is compared as text, so field names and their order are pinned as well. The
  // values set by the launch come through, and the fields it left alone appear as false or null.
  EXPECT_EQ(rig.call("gui_spawn", R"({"projectId":"p1","agentId":"a1"})"),
            R"(ok {"cwd":"/work/a1","resuming":true,"bare":false,"model":"sonnet","effort":"high",)"
            R"("heldByPeer":false,"settling":false,"peerTitle":null})");
  EXPECT_EQ(rig.call("gui_spawn", R"({"projectId":"p1","agentId":"c1"})"), "err harnessTerminalUnsupported");
  // Still 1 after two calls: the refused agent did not reach the launch.
  EXPECT_EQ(launches, 1);
  // The send still takes the send road.
  EXPECT_EQ(rig.call("gui_send", R"({"agentId":"a1","content":"hi"})"), "err corrald not connected");
}


// A remote Codex or Muse agent whose host record does not say it is signed
// in: the host itself is asked (codex login status, Muse's auth file on the
// loopback host), and a signed-out host refuses the spawn.
TEST(SpawnAdmissionHost, AsksTheHostWhetherItsProgramIsSignedIn) {
  struct Case {
    AgentKind kind;
    const char* credential;  // below the host's HOME; nullptr: signed out
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {AgentKind::codex, nullptr, "harnessLoginRequired"},
      {AgentKind::codex, ".codex/auth.json", std::nullopt},
      {AgentKind::muse, nullptr, "harnessLoginRequired"},
      {AgentKind::muse, ".config/muse/auth.json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind == AgentKind::codex ? "codex" : "muse") + (c.credential ? " signed in" : " signed out"));
    // Both program paths are in the record, so the missing-program refusal is out of the way and
    // the login alone decides.
    workspace::Host box = sa_host("h1", "/opt/codex");
    box.alias = "box";
    // Overrides the true values from `sa_host`; with those the record would settle the question
    // and the host would not be asked.
    box.codex_authed = false;
    box.muse_authed = false;
    workspace::Agent agent = sa_agent("a1", c.kind);
    agent.host_id = "h1";
    // Keeps the Muse seeding out of the result: with no profile stored, `unrestricted` writes
    // nothing and refuses nothing.
    agent.permission_mode = "unrestricted";
    SaWorld w({agent}, {box});
    remote_test::LoopbackSshd sshd;
    // Skipping returns from the whole test, so the remaining cases are not run either.
    if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
    const std::filesystem::path bin = sshd.scratch() / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(VANTORY_FAKE_CODEX, bin / "codex");
    // A bash login shell reads this file, so a `codex` looked up on the host is found in `bin`
    // first. The temporary stream closes at the end of the statement, so the content is on disk
    // before the spawn connects.
    std::ofstream(sshd.home() / ".bash_profile") << "export PATH='" << bin.string() << "':\"$PATH\"\n";
    if (c.credential != nullptr) {
      const std::filesystem::path file = sshd.home() / c.credential;
      // The credential lies in nested directories, such as `.config/muse`, and opening a file for
      // writing does not create them.
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file) << R"({"auth_mode":"chatgpt"})";
    }
    LogCapture log;
    const auto spawned = w.spawn("a1");
    if (c.refusal) {
      ASSERT_FALSE(spawned);
      EXPECT_EQ(spawned.error(), *c.refusal);
      EXPECT_EQ(log.matching("INFO gui.spawn_refused agent=a1 reason=harnessLoginRequired").size(), 1u);
      EXPECT_EQ(w.launches, 0);
    } else {
      ASSERT_TRUE(spawned) << spawned.error();
      EXPECT_EQ(w.launches, 1);
    }
  }
}

}  // namespace spawn_admission_test
