// Permission-mode changes over the plug-in's own host: Claude Code, Codex and
// Muse children under the real corrald (fake_claude, fake_codex), a Muse
// session rewrite by fake_muse in a terminal, fake_engine as an engine that
// never confirms a release, and a store whose writes fail.
#include "agents-plugin/page_commands/dispatch/gui/permission_change.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/agents/state/session_services/engine_test_support.hpp"
#include "agents-plugin/agents/sessions/session_send/send_road.hpp"
#include "agents-plugin/engine_link/corrald_client/link/link_test_fake.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/page_commands/dispatch/gui/respawn_test_support.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "agents-plugin/page_commands/dispatch/gui/switch_test_support.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/providers/muse/muse_config/settings.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"

namespace permission_change_test {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using namespace std::chrono_literals;
using testing_support::EnvGuard;
using testing_support::LogCapture;
using switch_test::count_of;
using switch_test::NoWrites;

// The defaults describe a Claude Code agent with no host and no session, working in place. A test
// that needs a host or a Muse session sets `host_id` or `claude_session_id` on the result before
// handing it to `put`.
workspace::Agent pc_agent(std::string id, std::string mode, workspace::AgentKind kind = workspace::AgentKind::claude) {
  workspace::Agent a = session_test::test_agent(std::move(id), kind);
  // Read from the agent and not from the parameter, which was moved from on the line above.
  a.label = a.id;
  a.permission_mode = std::move(mode);
  a.in_place = true;
  return a;
}

// The plug-in's state over agents.json, with the test's respawn.
struct PcWorld : session_test::Rig {
  // Held here as well as in the state's services, so a test can script `spawn` and read back
  // `spawned`, the ids that were respawned, in order.
  std::shared_ptr<session_test::RespawnSessions> pc_sessions = std::make_shared<session_test::RespawnSessions>();
  // Initialised from `state` of the base, which is complete before the members here. Tests reach
  // through it to set up what a change will see: a legacy engine, a busy status.
  cc::ClientPtr client = state->local_client();
  fs::path work = home.path() / "work";

  // Call it once before `change`: it installs the respawn, writes the workspace file and then
  // loads the same workspace into the state, so both start out equal. On a failed write it returns
  // false and leaves the state's workspace as it was.
  bool put(std::vector<workspace::Agent> agents) {
    state->services.sessions = pc_sessions;
    fs::create_directories(work);
    workspace::Workspace ws = session_test::test_workspace(std::move(agents), work.string());
    // The file comes first because `put_workspace` takes the workspace by move.
    if (!session_test::write_workspace_file(*state, ws)) return false;
    put_workspace(std::move(ws));
    return true;
  }
  // Runs the whole command on the test's thread and returns when it is done. Store and host are
  // built anew for the call, so what carries over to the next change is in the state and on disk.
  // With the default `wait`, a busy agent of a harness that waits for its turn could hold the test
  // for 600'000 ms, hence the short limits where an agent is made busy.
  std::expected<workspace::Agent, std::string> change(std::string_view agent, std::string_view mode,
                                                      std::chrono::milliseconds retire_wait = 15s,
                                                      const gui::TurnWait& wait = {}) {
    auto st = store::Store::for_app(*state, state->store());
    // The prefix keeps a store that didn't open from passing for one of the error texts the tests
    // compare in full.
    if (!st) return std::unexpected("store: " + st.error().text());
    gui::AppPermissionHost host(*state, retire_wait);
    return gui::set_permission_mode_blocking(host, *state, *st, "p1", agent, mode, wait);
  }
  workspace::Agent on_disk(std::string_view id) const { return session_test::agent_on_disk(*state, id); }
  // Holds the workspace lock until the lookup is done, so don't call it while holding that lock.
  bool exempt(std::string_view id) { return state->store().workspace.lock()->permission_decay.exempt.contains(id); }
};

// ... and the real corrald on the local slot port.
struct PcLinked : PcWorld {
  // Members are destroyed in reverse order: the supervision goes before the engine it was started
  // over.
  std::unique_ptr<e2e::Engine> engine;
  std::unique_ptr<cc::Supervision> supervision;
  e2e::Leftovers leftovers;

  // The pids are collected before the supervision stops, and from a copy, so the loop doesn't work
  // on the client's own map. `supervision` is null when `start` failed before creating it.
  ~PcLinked() {
    for (const auto& [agent, pid] : client->child_pids.copy()) leftovers.add(pid);
    if (supervision) supervision->stop();
  }
  // Launches the engine, puts the workspace, and only then supervises, so the test's respawn is in
  // place before the client connects. Stops at the first failure: without an engine no workspace
  // is written. True means the client became ready within `e2e::kWait`, which the spawns below
  // rely on.
  bool start(std::vector<workspace::Agent> agents) {
    engine = session_test::launch_slot_engine();
    if (!engine || !put(std::move(agents))) return false;
    supervision = session_test::supervise_local(*state, *engine);
    return testing_support::eventually([&] { return client->is_ready(); }, e2e::kWait);
  }
  // Returns once the client itself counts the child as live, not when the frame is sent. A change
  // started in between could find no child and take the stored-only path, and the test would then
  // check the wrong road.
  gui::Service<> live(std::string_view agent, const protocol::Spawn& request, std::uint8_t bypass) {
    // `bypass` travels beside the request and is what the client is told about the launch; a later
    // change reads it back as the launch state, "plain" or `WithBypass`.
    if (auto sent = cc::send_spawn_frame(client, agent, protocol::ClientMsg{request}, bypass); !sent) return sent;
    if (!testing_support::eventually([&] { return client->child_live_here(agent); }, e2e::kWait))
      return std::unexpected(std::string("child not live"));
    return {};
  }
  // Also serves as the child of the Muse agent in the tests below, where what counts is that a
  // child is live and can be released, not which program it is.
  gui::Service<> claude(std::string_view agent, const fs::path& record, std::uint8_t bypass) {
    auto request = sv_test::fake_claude_spawn(*engine, VANTORY_FAKE_CLAUDE,
                                              {{"FAKE_CLAUDE_RECORD", record.string()}, {"FAKE_CLAUDE_REPLY", "ok"}});
    // Argument and `bypass` value must agree: the first is what the process sees, the second what
    // the client records.
    if (bypass == cc::kBypassTrue) request.argv.emplace_back("--dangerously-skip-permissions");
    return live(agent, request, bypass);
  }
  // Starts in the posture of "ask", on request with a writable workspace, so a later turn with
  // another posture shows that the change arrived. The thread id is derived from the agent: "c1"
  // gets "thr-c1".
  gui::Service<> codex(std::string_view agent, const fs::path& record) {
    protocol::Spawn s;
    s.argv = {VANTORY_FAKE_CODEX, "app-server"};
    s.cwd = work.string();
    s.env = {{"HOME", home.path().string()},
             {"FAKE_CODEX_RECORD", record.string()},
             {"FAKE_CODEX_THREAD_ID", "thr-" + std::string(agent)}};
    protocol::CodexWireSpawn wire;
    wire.approval_policy = "on-request";
    wire.sandbox = "workspace-write";
    wire.cwd = work.string();
    wire.config = boost::json::object{};
    s.wire = std::move(wire);
    return live(agent, s, cc::kBypassFalse);
  }
};

// What Codex is told for autoReview: ask on request, write the workspace
// without network, and let the reviewer approve.
constexpr std::string_view kAutoReviewPosture =
    R"({"approvalPolicy":"on-request","sandboxPolicy":{"type":"workspaceWrite","networkAccess":false},)"
    R"("approvalsReviewer":"auto_review"})";

// Waits until `needle` occurs at least `times` times. A file that doesn't exist yet counts as not
// there yet rather than as a failure, since the child creates its record in its own time. With
// `times` 2, a mode sent twice has to be recorded twice.
bool file_holds(const fs::path& file, std::string_view needle, std::size_t times = 1) {
  return testing_support::eventually(
      [&] {
        // The overload with an error code reports trouble as false; the other one would throw out
        // of the polling.
        std::error_code ec;
        return fs::exists(file, ec) && count_of(testing_support::slurp(file), needle) >= times;
      },
      e2e::kWait);
}

// An error alone wouldn't show that nothing was stored, so the modes are read back from disk after
// all the refusals.
TEST(PermissionChange, RefusalsComeBeforeTheGateAndTheStore) {
  PcWorld w;
  ASSERT_TRUE(w.put({pc_agent("a1", "auto"), pc_agent("c1", "ask", workspace::AgentKind::codex)}));
  struct Case {
    std::string_view agent, mode, error;
  };
  // "unknown" is refused as a value, while "askMe" and "bypassPermissions" are real modes that the
  // agent's own harness doesn't list, hence the different text. "zz" comes with a valid mode, so
  // its refusal can come only from the agent lookup.
  const Case cases[] = {
      {"a1", "unknown", "unknownValue"},        {"a1", "askMe", "harnessInvalidValue"},
      {"c1", "bypassPermissions", "harnessInvalidValue"}, {"zz", "auto", "agent not found"},
  };
  for (const Case& c : cases) {
    auto changed = w.change(c.agent, c.mode);
    ASSERT_FALSE(changed) << c.mode;
    EXPECT_EQ(changed.error(), c.error) << c.agent << " " << c.mode;
  }
  EXPECT_EQ(w.on_disk("a1").permission_mode, "auto");
  EXPECT_EQ(w.on_disk("c1").permission_mode, "ask");
}

// Going into bypass grants the agent an exemption at runtime as well as storing the mode. When the
// write fails, the change may take back only what it granted itself: a1 came from auto and must
// end without the exemption, a2 had it before the call and must keep it.
TEST(PermissionChange, EnteringBypassWhenTheStoreRefusesUngrantsUnlessItWasBypassAlready) {
  PcWorld w;
  ASSERT_TRUE(w.put({pc_agent("a1", "auto"), pc_agent("a2", "bypassPermissions")}));
  // Seeds the exemption a2 holds before the call, so its loss would show below.
  w.state->store().workspace.lock()->permission_decay.exempt.emplace("a2");
  auto st = store::Store::for_app(*w.state, w.state->store());
  ASSERT_TRUE(st);
  // `change` opens a store that can write, so this test wraps one that refuses and calls the
  // command directly.
  NoWrites refusing(*st);
  gui::AppPermissionHost host(*w.state);
  for (std::string_view agent : {"a1", "a2"}) {
    auto changed = gui::set_permission_mode_blocking(host, *w.state, refusing, "p1", agent, "bypassPermissions");
    ASSERT_FALSE(changed);
    // Only the start of the error is fixed; the store's own words may follow it.
    EXPECT_TRUE(changed.error().starts_with("workspaceReadOnly")) << changed.error();
  }
  EXPECT_FALSE(w.exempt("a1"));
  EXPECT_TRUE(w.exempt("a2"));
  EXPECT_EQ(w.on_disk("a1").permission_mode, "auto");
}

// A child that wasn't confirmed as released may still be running with bypass. Storing "auto" would
// then claim a restriction that isn't in force, so the mode stays, the agent is marked pending and
// sends are refused until a later change settles it.
TEST(PermissionChange, LeavingBypassWhileTheEngineNeverConfirmsTheReleaseKeepsTheModeAndHoldsSends) {
  // b1's child runs on fake_engine: the engine of b1's host, or a legacy
  // engine of this computer's client.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy engine" : "host engine");
    auto fake = link_test::FakeEngine::start("session\nwelcome\n");
    ASSERT_TRUE(fake);
    PcWorld w;
    workspace::Agent b1 = pc_agent("b1", "bypassPermissions");
    // With a host id the release must go to that host's engine; without one it goes through this
    // computer's client and has to find the child on its legacy engine.
    if (!legacy) b1.host_id = "h1";
    ASSERT_TRUE(w.put({b1}));
    const cc::ClientPtr engine = cc::CorraldClient::create(cc::Endpoint::local(fake->port));
    if (legacy) {
      w.client->legacy.with([&](std::vector<cc::ClientPtr>& v) { v.push_back(engine); });
    } else {
      // Locked for this branch only, so the mutex is free again when the change looks up the
      // host's client.
      std::lock_guard lock(w.state->host_clients_mutex);
      w.state->host_clients.emplace("h1", engine);
    }
    cc::Supervision supervision(engine, std::make_shared<sv_test::TestServices>("tok"));
    ASSERT_TRUE(testing_support::eventually([&] { return engine->is_ready(); }, e2e::kWait));
    // The fake engine runs no child, so the client is told of one; otherwise the change would have
    // nothing to release.
    engine->note_child_live("b1");

    LogCapture log;
    // The fake doesn't confirm the release, so the wait runs out; 300 ms replaces the host's
    // default of 15'000.
    auto left = w.change("b1", "auto", 300ms);
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error(), "childReleaseUnconfirmed");
    EXPECT_EQ(w.on_disk("b1").permission_mode, "bypassPermissions");
    EXPECT_TRUE(w.state->permissions.is_pending("b1"));
    EXPECT_EQ(log.matching("WARN gui.permission_relaunch_pending agent=b1").size(), 1u);
    // A respawn here could put a second child beside one that still runs.
    EXPECT_TRUE(w.pc_sessions->spawned.empty());
    EXPECT_TRUE(fake->log_has(R"("type":"release")")) << "the release went elsewhere";

    auto st = store::Store::for_app(*w.state, w.state->store());
    ASSERT_TRUE(st);
    // The send is refused because of the pending mark, before the message gets to an engine.
    auto refused = gui::send_in_app(*w.state, *st, "b1", gui::JsonArg{R"("hello")"}, std::string("m1"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "permissionChangePending");

    // Setting the mode again resolves it: a change into bypass stores and clears the mark.
    auto again = w.change("b1", "bypassPermissions", 300ms);
    // The stored mode is still bypassPermissions, so this change doesn't leave the relaunch class
    // and needs no confirmation from an engine that gives none.
    ASSERT_TRUE(again) << again.error();
    EXPECT_FALSE(w.state->permissions.is_pending("b1"));
    supervision.stop();
  }
}

// Three agents, three roads. a1 runs a child launched without bypass, which can't be switched into
// it live and is started again; a2 moves between ordinary modes and keeps its child; a3 has no
// child, so there is nothing to send.
TEST(PermissionChangeE2e, ClaudeCodeRelaunchesIntoBypassAndSwitchesOtherModesLive) {
  SESSION_IN_NETNS({
    PcLinked l;
    ASSERT_TRUE(l.start({pc_agent("a1", "default"), pc_agent("a2", "auto"), pc_agent("a3", "auto")}));
    const fs::path first = l.engine->dir() / "a1-first.record";
    const fs::path second = l.engine->dir() / "a1-second.record";
    const fs::path a2_record = l.engine->dir() / "a2.record";
    ASSERT_TRUE(l.claude("a1", first, cc::kBypassFalse));
    ASSERT_TRUE(l.claude("a2", a2_record, cc::kBypassFalse));
    // The respawn starts the child as the stored mode says.
    l.pc_sessions->spawn = [&](std::string_view agent) {
      // This depends on the new mode being stored before the respawn. In the opposite order the
      // lambda would read "default", launch a plain child, and the check for `WithBypass` would
      // fail.
      const bool bypass = l.on_disk(agent).permission_mode == "bypassPermissions";
      return l.claude(agent, second, bypass ? cc::kBypassTrue : cc::kBypassFalse);
    };
    {
      LogCapture log;
      auto changed = l.change("a1", "bypassPermissions");
      ASSERT_TRUE(changed) << changed.error();
      EXPECT_EQ(changed->permission_mode, "bypassPermissions");
      EXPECT_EQ(l.on_disk("a1").permission_mode, "bypassPermissions");
      EXPECT_EQ(l.pc_sessions->spawned, std::vector<std::string>{"a1"});
      EXPECT_EQ(cc::launch_state(l.client, "a1"), cc::LaunchState::WithBypass);
      EXPECT_TRUE(l.exempt("a1"));
      EXPECT_FALSE(l.state->store().workspace.lock()->permission_decay.decayed.contains("a1"));
      EXPECT_EQ(
          log.matching("INFO gui.permission_relaunch agent=a1 mode=bypassPermissions launch=plain release=released")
              .size(),
          1u);
      EXPECT_EQ(log.matching("INFO gui.relaunch_respawn agent=a1 reason=permission outcome=spawned").size(), 1u);
      EXPECT_EQ(log.matching("INFO gui.permission_mode agent=a1 mode=bypassPermissions live=true relaunch=true").size(),
                1u);
    }
    {
      // auto -> acceptEdits, then acceptEdits again: both go live, no relaunch.
      LogCapture log;
      ASSERT_TRUE(l.change("a2", "acceptEdits"));
      ASSERT_TRUE(l.change("a2", "acceptEdits"));
      EXPECT_TRUE(file_holds(a2_record, R"("mode":"acceptEdits")", 2)) << l.engine->stderr_text();
      EXPECT_EQ(log.matching("INFO gui.permission_mode agent=a2 mode=acceptEdits live=true relaunch=false").size(), 2u);
      EXPECT_EQ(l.on_disk("a2").permission_mode, "acceptEdits");
      // Without a child the mode is only stored.
      ASSERT_TRUE(l.change("a3", "default"));
      EXPECT_EQ(log.matching("INFO gui.permission_mode agent=a3 mode=default live=false relaunch=false").size(), 1u);
      EXPECT_EQ(l.pc_sessions->spawned.size(), 1u);
    }
  });
}

// What reaches the child is seen in two places: the engine's stderr shows the mode being sent, and
// fake_codex's record shows the posture in the next turn's parameters. c2 is given no child, so
// its relaunch reports `noChild` and `not-running` and nothing is respawned.
TEST(PermissionChangeE2e, CodexGoesLiveWithItsPostureOrRelaunchesAndNeverSendsAnUnchangedMode) {
  SESSION_IN_NETNS({
    PcLinked l;
    ASSERT_TRUE(l.start({pc_agent("c1", "ask", workspace::AgentKind::codex),
                         pc_agent("c2", "ask", workspace::AgentKind::codex)}));
    const fs::path record = l.engine->dir() / "c1.record";
    ASSERT_TRUE(l.codex("c1", record)) << l.engine->stderr_text();
    LogCapture log;
    // ask -> ask: stored, nothing sent to the child.
    ASSERT_TRUE(l.change("c1", "ask"));
    EXPECT_EQ(count_of(l.engine->stderr_text(), "child_permission_mode"), 0u);
    ASSERT_TRUE(l.change("c1", "autoReview"));
    EXPECT_EQ(log.matching("INFO gui.permission_mode agent=c1 mode=autoReview live=true relaunch=false").size(), 1u);
    EXPECT_TRUE(testing_support::eventually(
        [&] { return count_of(l.engine->stderr_text(), "child_permission_mode") == 1; }, e2e::kWait));
    // The next turn carries the posture the harness builds for autoReview.
    ASSERT_TRUE(cc::send(l.client, "c1", protocol::ClientMsg{sv_test::user_text("go", "m1")}));
    ASSERT_TRUE(file_holds(record, R"("method":"turn/start")")) << l.engine->stderr_text();
    const auto want = boost::json::parse(kAutoReviewPosture).as_object();
    std::string turn;
    for (std::istringstream in(testing_support::slurp(record)); std::getline(in, turn);)
      if (turn.find(R"("method":"turn/start")") != std::string::npos) break;
    const auto params = boost::json::parse(turn).as_object().at("params").as_object();
    EXPECT_EQ(params.at("approvalPolicy"), want.at("approvalPolicy")) << turn;
    EXPECT_EQ(params.at("approvalsReviewer"), want.at("approvalsReviewer")) << turn;
    EXPECT_EQ(params.at("sandboxPolicy").at("type"), want.at("sandboxPolicy").at("type")) << turn;

    // A change that needs a relaunch, with no child: stored only.
    ASSERT_TRUE(l.change("c2", "autonomous"));
    EXPECT_EQ(log.matching("INFO gui.permission_relaunch agent=c2 harness=codex from=ask to=autonomous "
                           "launch=noChild release=not-running")
                  .size(),
              1u);
    EXPECT_EQ(log.matching("INFO gui.permission_mode agent=c2 mode=autonomous live=false relaunch=true").size(), 1u);
    EXPECT_EQ(l.on_disk("c2").permission_mode, "autonomous");
    EXPECT_TRUE(l.pc_sessions->spawned.empty());
  });
}

// The profile traces the steps: ":read-only" after m2's change, ":auto-review" after m1's, and
// ":auto-review" again after the failed one, which had to write ":read-only" and put the old value
// back. m1 is respawned on success and on failure alike, which gives the two entries in `spawned`.
// The guards point Muse's config and data into the test's home.
TEST(PermissionChangeE2e, MuseWritesItsProfileRewritesTheSessionAndPutsTheProfileBackWhenTheRewriteFails) {
  SESSION_IN_NETNS({
    PcLinked l;
    const fs::path config = l.home.path() / "config";
    EnvGuard config_home(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", config.string());
    EnvGuard data_home(EnvGuard::Unprefixed{}, "XDG_DATA_HOME", (l.home.path() / "data").string());
    fs::create_directories(l.home.path() / ".local" / "bin");
    fs::create_symlink(VANTORY_FAKE_MUSE, l.home.path() / ".local" / "bin" / "muse");
    workspace::Agent m1 = pc_agent("m1", "askMe", workspace::AgentKind::muse);
    m1.claude_session_id = "0193e0c0-1234-7abc-8def-0123456789ab";
    ASSERT_TRUE(l.start({m1, pc_agent("m2", "auto", workspace::AgentKind::muse)}));
    const fs::path record = l.engine->dir() / "m1.record";
    ASSERT_TRUE(l.claude("m1", record, cc::kBypassFalse));
    l.pc_sessions->spawn = [&](std::string_view agent) { return l.claude(agent, record, cc::kBypassFalse); };
    const auto profile = [&] {
      // A read error becomes a text that matches no profile, so a failing check prints the reason,
      // and an empty optional is left to mean that no profile is set.
      auto read = muse_config::read_profile(config / "muse");
      return read ? *read : std::optional<std::string>("unreadable: " + read.error());
    };
    LogCapture log;

    // No session: the profile and the record only.
    auto recorded = l.change("m2", "readOnly");
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_EQ(profile(), std::optional<std::string>(":read-only"));
    EXPECT_EQ(l.on_disk("m2").permission_mode, "readOnly");
    EXPECT_EQ(log.matching("outcome=recorded").size(), 1u);
    EXPECT_TRUE(l.pc_sessions->spawned.empty());

    // A session: released, rewritten by Muse, stored, respawned.
    {
      EnvGuard commit(EnvGuard::Unprefixed{}, "FAKE_MUSE_RESUME_COMMIT", "7");
      auto switched = l.change("m1", "auto");
      ASSERT_TRUE(switched) << switched.error();
    }
    EXPECT_EQ(profile(), std::optional<std::string>(":auto-review"));
    EXPECT_EQ(l.on_disk("m1").permission_mode, "auto");
    EXPECT_EQ(log.matching("INFO gui.permission_switch agent=m1 from=askMe to=auto epoch=7 ").size(), 1u);
    EXPECT_EQ(log.matching("outcome=switched").size(), 1u);
    EXPECT_EQ(log.matching("INFO gui.relaunch_respawn agent=m1 reason=permission_switch outcome=spawned").size(), 1u);

    // Muse ends without committing: the profile goes back, the child is
    // respawned all the same and the mode stays.
    {
      EnvGuard after(EnvGuard::Unprefixed{}, "FAKE_MUSE_RESUME_AFTER", "exit");
      EnvGuard code(EnvGuard::Unprefixed{}, "FAKE_MUSE_EXIT_CODE", "1");
      auto failed = l.change("m1", "readOnly");
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error(), "musePermissionSwitchFailed");
    }
    EXPECT_EQ(profile(), std::optional<std::string>(":auto-review"));
    EXPECT_EQ(l.on_disk("m1").permission_mode, "auto");
    EXPECT_EQ(log.matching("WARN gui.permission_switch agent=m1 from=auto to=readOnly epoch=- ").size(), 1u);
    EXPECT_EQ(l.pc_sessions->spawned, (std::vector<std::string>{"m1", "m1"}));
    EXPECT_TRUE(l.client->child_live_here("m1"));
  });
}

// ":read-only" against "askMe" yields "readOnly", because the session has moved on from the stored
// mode. ":ask-me" against "askMe" already agrees, and ":custom" maps to no mode, so both leave the
// stored one alone.
TEST(PermissionChange, AProfileMuseCommittedIsAdoptedOnlyWhenItNamesAnotherMode) {
  EXPECT_EQ(gui::committed_posture_to_adopt("askMe", ":ask-me"), std::nullopt);
  EXPECT_EQ(gui::committed_posture_to_adopt("askMe", ":read-only"), std::optional<std::string>("readOnly"));
  EXPECT_EQ(gui::committed_posture_to_adopt("auto", ":unrestricted"), std::optional<std::string>("unrestricted"));
  EXPECT_EQ(gui::committed_posture_to_adopt("askMe", ":custom"), std::nullopt);
  EXPECT_EQ(gui::committed_posture_to_adopt("askMe", std::nullopt), std::nullopt);
}

// The agent has a host and no running child, so this covers the profile write and the session
// rewrite over SSH, not the respawn. It is skipped where the SSH server can't run.
TEST(PermissionChange, AMuseAgentOnAHostHasItsProfileAndSessionRewrittenThere) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  PcWorld w;
  // The host's Muse: fake_muse, committing the profile it is asked for.
  const fs::path host_muse = sshd.home() / "bin" / "muse";
  fs::create_directories(host_muse.parent_path());
  // The commit number is set inside the script because Muse is started over SSH and can't be
  // counted on to inherit the test's environment. It returns as epoch=4 in the log line below,
  // which shows that this script did the rewrite.
  testing_support::spill(host_muse, "#!/bin/sh\nFAKE_MUSE_RESUME_COMMIT=4 exec '" + std::string(VANTORY_FAKE_MUSE) +
                                        "' \"$@\"\n");
  ::chmod(host_muse.c_str(), 0755);
  workspace::Agent m1 = pc_agent("m1", "askMe", workspace::AgentKind::muse);
  m1.host_id = "h1";
  m1.claude_session_id = "0193e0c0-1234-7abc-8def-0123456789ab";
  ASSERT_TRUE(w.put({m1}));
  {
    // The lock ends with the block. The change takes the workspace mutex itself and would block if
    // it were still held here.
    auto ws = w.state->store().workspace.lock();
    workspace::Host h;
    h.id = "h1";
    h.alias = "box";
    h.remote_muse_path = host_muse.string();
    ws->hosts = {h};
  }
  LogCapture log;
  auto switched = w.change("m1", "readOnly");
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(w.on_disk("m1").permission_mode, "readOnly");
  EXPECT_EQ(log.matching("INFO gui.permission_switch agent=m1 from=askMe to=readOnly epoch=4 ").size(), 1u);
  // Looked up under the SSH server's home, so a profile written on this computer instead would
  // fail the check.
  EXPECT_NE(testing_support::slurp(sshd.home() / ".config" / "muse" / "settings.json").find(":read-only"),
            std::string::npos);
}

// Nothing ends the busy turn, so the limit alone ends the wait. m1 has no session and no child,
// which leaves the wait as the main cost of its change.
TEST(PermissionChange, AChangeThatWaitsForTheTurnGoesOnOnceTheWaitIsOver) {
  PcWorld w;
  EnvGuard config_home(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", (w.home.path() / "config").string());
  ASSERT_TRUE(w.put({pc_agent("m1", "askMe", workspace::AgentKind::muse), pc_agent("a1", "auto")}));
  // Both agents are marked busy, so the difference in time comes from the harness and not from the
  // status.
  for (std::string_view agent : {"m1", "a1"}) (void)cc::note_agent_status(*w.client, agent, "busy");
  // With a limit of 400 ms and a poll every 20 ms, the status is asked for about 20 times before
  // the change goes on.
  const gui::TurnWait wait{400ms, 20ms};
  // Muse waits for the busy turn until the limit, then changes all the same.
  const auto started = std::chrono::steady_clock::now();
  auto muse = w.change("m1", "readOnly", 15s, wait);
  ASSERT_TRUE(muse) << muse.error();
  // A lower bound only, since a loaded machine may take longer. The stored mode below shows that
  // running into the limit isn't an error.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_EQ(w.on_disk("m1").permission_mode, "readOnly");
  // Claude Code does not wait.
  const auto claude_started = std::chrono::steady_clock::now();
  ASSERT_TRUE(w.change("a1", "acceptEdits", 15s, wait));
  // Staying under the same 400 ms shows that the turn wait was not served in full.
  EXPECT_LT(std::chrono::steady_clock::now() - claude_started, 400ms);
}

}  // namespace permission_change_test
