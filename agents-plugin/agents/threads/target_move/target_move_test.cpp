// The move of an agent between this computer and a host over the plug-in's
// state and a real agents.json in a HOME of the test's own, with a recording
// thread host: the refusals before anything is claimed, the late refusals
// that give the claim back, the owner lock held by someone else, the work of
// the old clone (real git) that refuses a move until it is kept or its loss
// accepted, and the one write of a successful move.
#include "agents-plugin/agents/threads/target_move/target_move.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/agent_ownership/coordination.hpp"
#include "agents-plugin/agents/hosts/app_cleanup_env/app_env.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/threads/close_assessment/test_repos.hpp"
#include "agents-plugin/agents/state/thread_gate/recording_host.hpp"
#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace target_move_test {

namespace tg = thread_gate;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agents_plugin::AppState;
using testing_support::LogCapture;

// Each test builds an agent, places it in a TmWorld whose constructor writes it to agents.json,
// sets the recording host's answers, and then calls move, which runs gui::gui_set_target_blocking.
// What happened is read back from the returned value, the host's ordered call list, the captured
// log, the ownership registry and the file on disk. Agent fields and host answers have to be set
// before move, because the world copies the agents when it is built. An unchanged inode of
// agents.json stands for "nothing was written", and the last recorded host call shows how far a
// refused move got.
workspace::Agent tm_agent(std::string id) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = a.id;
  a.ui_mode = workspace::UiMode::gui;
  a.permission_mode = "default";
  return a;
}

// The plug-in's state over agents.json holding project p1 (a real folder)
// with `agents` and host h1, and a recording host with its own owners folder.
struct TmWorld {
  store_testing::Home home;
  // Members are initialised in this order, and state is made from app, so app has to stay above
  // it. home comes first so that the test's own HOME exists before any state is built.
  testing_support::RecordingApp app;
  std::shared_ptr<AppState> state = AppState::make(app);
  // A separate folder for the owner locks lets a test open a second registry over it, or replace
  // the answer with an error, without touching HOME.
  testing_support::TempDir owners{"tm-owners"};
  testing_support::TempDir project{"tm-project"};
  tg::RecordingThreadHost host;

  // "@projects/…" names a clone in this HOME's projects folder, the only
  // place a local clone is ever deleted from.
  explicit TmWorld(std::vector<workspace::Agent> agents) {
    app.manage(state);
    for (workspace::Agent& a : agents) {
      // The prefix is 10 characters long, so "@projects/p1/a1" leaves "p1/a1" and becomes
      // <home>/.vantory/projects/p1/a1. Any other path is stored as given.
      if (a.clone_path && a.clone_path->starts_with("@projects/")) {
        a.clone_path = (home.path() / ".vantory" / "projects" / a.clone_path->substr(10)).string();
      }
    }
    host.answers.owners_dir = owners.path();
    workspace::Workspace ws;
    workspace::Project p;
    p.id = "p1";
    p.name = "p1";
    p.path = project.path().string();
    p.agents = std::move(agents);
    ws.projects.push_back(std::move(p));
    workspace::Host h;
    h.id = "h1";
    h.alias = "h1";
    // The cleanup test depends on this base folder: its footprint /srv/vb/clones/p1 lies under it.
    // Change both together.
    h.remote_base_root = "/srv/vb";
    ws.hosts.push_back(std::move(h));
    // The file and the state in memory must start out equal. The file is written first because the
    // next line moves ws away.
    store_testing::write_workspace(home, ws);
    *state->store().workspace.lock() = std::move(ws);
  }
  // Reads agents.json afresh, not the state in memory, so it shows what a move really stored. An
  // unknown id fails the test but still returns an empty agent, so the caller's later checks go on
  // running.
  workspace::Agent on_disk(std::string_view id) const {
    for (const auto& p : store_testing::read_workspace(home).projects)
      for (const auto& a : p.agents)
        if (a.id == id) return a;
    ADD_FAILURE() << "no agent " << id << " in agents.json";
    return {};
  }
  // Serves as a cheap "was the file written" check, which holds as long as a save puts a new file
  // in place of the old one. Take the first value after all setup that writes.
  ino_t inode() const { return store_testing::workspace_inode(home); }
  // A nullopt target means this computer. The project is always p1. A store that does not open
  // gets the prefix "store: ", so it cannot be taken for one of the refusal reasons the tests
  // compare against.
  std::expected<workspace::Agent, std::string> move(std::string_view agent, std::optional<std::string> to,
                                                    const gui::MoveConsent& consent = {}) {
    auto store = store::Store::for_app(*state, state->store());
    if (!store) return std::unexpected("store: " + store.error().text());
    return gui::gui_set_target_blocking(host, *state, *store, "p1", agent, to, consent);
  }
  // Asks this plug-in's own registry only. A lock that another registry holds over the same folder
  // gives false here.
  bool holds(std::string_view agent) const { return state->ownership.owners.holds(agent); }
};

TEST(TargetMove, EarlyRefusalsComeInOrderEvenForTheCurrentTargetAndTouchNothing) {
  struct Case {
    const char* name;
    workspace::UiMode mode;
    bool bare;
    bool locked;
    std::optional<std::string> to;
    const char* error;
  };
  // Most rows break several rules at once, so the expected error shows which check wins. The first
  // agent is terminal, bare and locked, and still gets notAGuiAgent; the fourth is locked and
  // names an unknown host, and gets threadTargetLocked. These agents have no host, so nullopt is
  // where they already are: the shortcut for an unchanged target must come after these checks.
  const std::vector<Case> cases = {
      {"terminal, same target", workspace::UiMode::terminal, true, true, std::nullopt, "notAGuiAgent"},
      {"bare, this computer", workspace::UiMode::gui, true, true, std::nullopt, "bareIsLocalOnly"},
      {"bare, a host", workspace::UiMode::gui, true, false, "h1", "bareIsLocalOnly"},
      {"locked, unknown host", workspace::UiMode::gui, false, true, "nope", "threadTargetLocked"},
      {"unknown host", workspace::UiMode::gui, false, false, "nope", "remoteHostNotReady"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workspace::Agent a = tm_agent("a1");
    a.ui_mode = c.mode;
    a.bare = c.bare;
    a.target_locked = c.locked;
    TmWorld w({a});
    const ino_t before = w.inode();
    LogCapture log;
    auto moved = w.move("a1", c.to);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), c.error);
    EXPECT_EQ(log.matching("gui.target_refused").size(), 1U);
    EXPECT_EQ(log.matching(std::string("reason=") + c.error).size(), 1U);
    // Not even owners_dir was asked for, so the refusal came before any attempt to claim the
    // agent.
    EXPECT_TRUE(w.host.calls().empty());
    EXPECT_FALSE(w.holds("a1"));
    EXPECT_EQ(w.inode(), before);
  }
  // With no agents in the project, the lookup itself fails and gives a plain sentence instead of a
  // reason code.
  TmWorld w({});
  EXPECT_EQ(w.move("ghost", "h1").error(), "agent not found");
}

TEST(TargetMove, TheCurrentHostAgainReturnsTheRecordAndClaimsNothing) {
  workspace::Agent a = tm_agent("a1");
  a.host_id = "h1";
  a.clone_path = "/remote/clones/p1/a1";
  TmWorld w({a});
  const ino_t before = w.inode();
  // The target equals the stored host_id, so the move succeeds at once: no host call, no claim, no
  // write. The agent is neither bare nor locked, so it passes the early refusals that come before
  // this shortcut.
  auto moved = w.move("a1", "h1");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->clone_path, a.clone_path);
  EXPECT_TRUE(w.host.calls().empty());
  EXPECT_FALSE(w.holds("a1"));
  EXPECT_EQ(w.inode(), before);
}

TEST(TargetMove, AnOwnerLockHeldElsewhereRefusesWithItsHolderText) {
  TmWorld w({tm_agent("a1")});
  // Another registry over the same folder stands for another instance.
  agent_ownership::Owners other("other-build");
  // The other registry must really get the lock first; otherwise the move below would claim the
  // agent and the test would prove nothing.
  ASSERT_TRUE(std::holds_alternative<agent_ownership::Claimed>(
      other.decide_claim(w.owners.path(), "a1", agent_ownership::ClaimMode::Own)));
  LogCapture log;
  auto moved = w.move("a1", "h1");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().starts_with("agentOwnedElsewhere:")) << moved.error();
  // The text after the colon describes the holder, so only its presence is checked. The log line
  // carries the bare reason without it.
  EXPECT_GT(moved.error().size(), std::string_view("agentOwnedElsewhere:").size());
  EXPECT_EQ(log.matching("WARN gui.target_refused agent=a1 reason=agentOwnedElsewhere").size(), 1U);
  EXPECT_FALSE(w.holds("a1"));
  // The claim comes directly after owners_dir, so a lost claim stops the move before peer_check.
  EXPECT_EQ(w.host.calls(), std::vector<std::string>{"owners_dir"});

  TmWorld broken({tm_agent("a1")});
  // Without a folder for the locks no claim can be tried at all, which is reported differently
  // from a lock someone else holds.
  broken.host.answers.owners_dir = std::unexpected(std::string("no data dir"));
  EXPECT_EQ(broken.move("a1", "h1").error(), "ownershipUnavailable");
}

// The steps after the claim run as peer check, release, scan. All their failures return the same
// childReleaseUnconfirmed; only the detail in the log tells them apart.
TEST(TargetMove, ALateRefusalGivesTheClaimBackUnlessItWasHeldBefore) {
  struct Case {
    const char* name;
    std::optional<std::string> peer;
    tg::ReleaseOutcome release;
    std::expected<tg::ScanVerdict, std::string> scan;
    const char* detail;
    std::vector<std::string> last_calls;
  };
  const tg::ScanVerdict two{{{101, "sleep 30"}, {102, "sleep 30"}}};
  // Each row fails one step later than the row before, and its call list grows to match. An empty
  // value is the passing answer: no peer complaint, a default release outcome, a verdict with no
  // processes. The last row has five scan_thread calls, the first look and four more.
  const std::vector<Case> cases = {
      {"peer", "peerNotCoordinating", {}, tg::ScanVerdict{}, "peerNotCoordinating", {"owners_dir", "peer_check"}},
      {"release", {}, std::string(tg::kReleaseNoDaemon), tg::ScanVerdict{}, "noDaemon",
       {"owners_dir", "peer_check", "release_for_move a1"}},
      {"scan fails", {}, {}, std::unexpected(std::string("scanFailed")), "scanFailed",
       {"owners_dir", "peer_check", "release_for_move a1", "scan_thread a1"}},
      // looked at again four times over 1.5 s before the refusal
      {"processes", {}, {}, two, "processRunning",
       {"owners_dir", "peer_check", "release_for_move a1", "scan_thread a1", "scan_thread a1", "scan_thread a1",
        "scan_thread a1", "scan_thread a1"}},
  };
  // Every case runs twice. A claim made by the move itself must be given back on refusal, while
  // one held beforehand must survive it.
  for (const bool held : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (held ? ", held" : ""));
      workspace::Agent a = tm_agent("a1");
      a.clone_path = "/tmp/clones/p1/a1";
      TmWorld w({a});
      if (held) {
        // Claimed through the plug-in's own registry, so the move finds the agent already its own
        // instead of refusing it as owned elsewhere.
        ASSERT_TRUE(std::holds_alternative<agent_ownership::Claimed>(w.state->ownership.owners.decide_claim(
            w.owners.path(), "a1", agent_ownership::ClaimMode::Own)));
      }
      w.host.answers.peer_check = c.peer;
      w.host.answers.release_for_move = c.release;
      w.host.answers.scan_thread = c.scan;
      const ino_t before = w.inode();
      LogCapture log;
      auto moved = w.move("a1", "h1");
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error(), "childReleaseUnconfirmed");
      EXPECT_EQ(log.matching(std::string("WARN gui.target_refused agent=a1 reason=childReleaseUnconfirmed detail=") +
                             c.detail)
                    .size(),
                1U);
      EXPECT_EQ(w.host.calls(), c.last_calls);
      EXPECT_EQ(w.holds("a1"), held);
      // value_or covers the run where the claim is gone and there is no pin count to read. Where
      // the claim stays, the count itself must be back at zero.
      EXPECT_EQ(w.state->ownership.owners.pins("a1").value_or(0), 0U);
      EXPECT_EQ(log.matching("agent.owner released agent=a1 reason=refused").size(), held ? 0U : 1U);
      // The finding is logged once, although the processes were scanned five times.
      EXPECT_EQ(log.matching("thread.scan_found").size(), std::string(c.name) == "processes" ? 1U : 0U);
      if (std::string(c.name) == "processes") {
        EXPECT_EQ(log.matching("thread.scan_found agent=a1 count=2").size(), 1U);
      }
      EXPECT_EQ(w.inode(), before);
    }
  }
}

TEST(TargetMove, ACleanupOfTheProjectOrOfTheAgentsFolderOnTheDestinationRefusesTheMove) {
  struct Case {
    const char* name;
    cleanup::Footprint footprint;
  };
  // The two rows match in different ways. The first names host h9 and a folder there, but carries
  // project id p1, so it blocks the project's agents wherever they go. The second has no project
  // id and matches by place: host h1 and /srv/vb/clones/p1, the folder under which a1 would get
  // its clone.
  const std::vector<Case> cases = {
      {"the project, elsewhere", {"h9", {{"/srv/h9/clones/p1", false}}, std::string("p1"), {}}},
      {"the agent's folder on the destination", {"h1", {{"/srv/vb/clones/p1", false}}, std::nullopt, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TmWorld w({tm_agent("a1")});
    {
      auto store = store::Store::for_app(*w.state, w.state->store());
      ASSERT_TRUE(store);
      // The guard lives only in this inner block, so the write lock is free again before the move
      // needs the store.
      auto guard = store->lock_for_write();
      ASSERT_TRUE(guard);
      // The marker is signed by another instance, so it stands for a cleanup running elsewhere
      // that this process must respect.
      cleanup::CleanupMarker marker{"another-instance", "0f0e0d0c-0000-4000-8000-000000000001",
                                    cleanup::Phase::deleting, c.footprint, {}};
      cleanup::write_marker(guard->workspace().settings.extra, cleanup::marker_key(c.footprint), marker);
      ASSERT_TRUE(store::save(*guard));
    }
    // Taken after the marker was saved, since that save is itself a write to the file.
    const ino_t before = w.inode();
    LogCapture log;
    auto moved = w.move("a1", "h1");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "cleanupInProgress");
    EXPECT_EQ(log.matching("WARN gui.target_refused agent=a1 reason=cleanupInProgress detail=destination").size(), 1U);
    // The default answers let the claim, peer check, release and scan pass. The list ends before
    // end_leaving_sessions, so the old place has not been touched when the move is refused.
    EXPECT_EQ(w.host.calls(),
              (std::vector<std::string>{"owners_dir", "peer_check", "release_for_move a1", "scan_thread a1",
                                        "cleanup_env", "cleanup_env"}));
    EXPECT_FALSE(w.holds("a1"));
    EXPECT_EQ(w.inode(), before);
  }
}

TEST(TargetMove, ACleanupThatCannotStartRefusesAfterTheOldSessionsEndedAndKeepsTheClone) {
  workspace::Agent a = tm_agent("a1");
  a.clone_path = "@projects/p1/a1";
  TmWorld w({a});
  const fs::path clone = w.home.path() / ".vantory" / "projects" / "p1" / "a1";
  // Only a src folder and no .git, so there is no repository to assess, and the move below has to
  // carry the accepted loss to get as far as the cleanup.
  fs::create_directories(clone / "src");
  ASSERT_TRUE(agent_ownership::declare_instance(w.state->ownership, w.state->dirs()));
  // No engine answers how many of its children work in the clone (asked
  // with a short bound: the count has nothing to wait for).
  cleanup::AppCleanupEnv env(*w.state, 500ms);
  // The host is given a pointer, so env has to stay alive until the move has returned.
  w.host.answers.cleanup_env = &env;
  LogCapture log;
  // the clone is no repository: the person accepted what it holds being lost
  auto moved = w.move("a1", "h1", {true, {}});
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "childReleaseUnconfirmed");
  EXPECT_EQ(log.matching("WARN gui.target_refused agent=a1 reason=childReleaseUnconfirmed detail=unreachable").size(),
            1U);
  const std::vector<std::string> calls = w.host.calls();
  // Ending the old sessions comes before the cleanup that fails here. The missing discard_leaving
  // call and the surviving src folder show that the clone was never reached.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "end_leaving_sessions p1/a1 this-machine"), calls.end());
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                           [](const std::string& c) { return c.starts_with("discard_leaving"); }));
  EXPECT_TRUE(fs::exists(clone / "src"));
  EXPECT_FALSE(w.holds("a1"));
  // The refused cleanup took its marker back; the agent stays as it was.
  EXPECT_TRUE(cleanup::read_markers(store_testing::read_workspace(w.home).settings.extra).empty());
  EXPECT_FALSE(w.on_disk("a1").host_id);
  EXPECT_EQ(w.on_disk("a1").clone_path, clone.string());
}

TEST(TargetMove, AMoveHereEmptiesThePlaceFieldsKeepsTheSessionInHistoryAndFollowsGit) {
  for (const bool git : {false, true}) {
    SCOPED_TRACE(git ? "with .git" : "without .git");
    workspace::Agent a = tm_agent("a1");
    a.host_id = "h1";
    a.clone_path = "/remote/clones/p1/a1";
    a.port_slot = 4;
    a.preparation = "ready";
    a.claude_session_id = "sess-old";
    a.session_history = {"sess-older"};
    TmWorld w({a});
    // An empty .git directory is enough: the move decides in_place by it. With .git the agent is
    // not in place, without it in_place is true.
    if (git) fs::create_directory(w.project.path() / ".git");
    LogCapture log;
    // its clone on the host cannot be looked at from here: the person accepted its loss
    auto moved = w.move("a1", std::nullopt, {true, {}});
    ASSERT_TRUE(moved) << moved.error();
    // The returned record and the stored one go through the same checks, so the caller cannot be
    // told something the file does not say.
    for (const workspace::Agent& r : {*moved, w.on_disk("a1")}) {
      EXPECT_FALSE(r.host_id);
      EXPECT_EQ(r.in_place, !git);
      EXPECT_FALSE(r.clone_path);
      EXPECT_FALSE(r.port_slot);
      EXPECT_FALSE(r.preparation);
      EXPECT_FALSE(r.claude_session_id);
      // The current session is appended behind the older ones: {"sess-older"} plus "sess-old",
      // oldest first, and the current id is then cleared.
      EXPECT_EQ(r.session_history, (std::vector<std::string>{"sess-older", "sess-old"}));
    }
    // The old host has no base folder on record: its clone is left to the host's sweep.
    const std::vector<std::string> calls = w.host.calls();
    // Stops the test here when there are too few calls; size() is unsigned, so size() - 3 would
    // wrap round to a huge index.
    ASSERT_GE(calls.size(), 3U);
    EXPECT_EQ(calls[calls.size() - 3], "end_leaving_sessions p1/a1 host");
    // rfind with position 0 tests for a prefix. The rest of the entry is left open and printed on
    // failure.
    EXPECT_EQ(calls[calls.size() - 2].rfind("discard_leaving a1 host", 0), 0U) << calls[calls.size() - 2];
    EXPECT_EQ(calls.back(), "provision_local p1/a1");
    EXPECT_EQ(log.matching(std::string("gui.target_changed agent=a1 from=h1 to=local in_place=") +
                           (git ? "false" : "true"))
                  .size(),
              1U);
    // The claim the move made stays; its pin does not.
    EXPECT_TRUE(w.holds("a1"));
    EXPECT_EQ(w.state->ownership.owners.pins("a1").value_or(0), 0U);
  }
}

// The new target is written before the local clone is provisioned, and a provisioning error does
// not undo it. The error text reaches the caller unchanged. This agent has no clone_path, so the
// move needs no consent.
TEST(TargetMove, AFailingLocalProvisioningReturnsItsErrorWithTheNewTargetStored) {
  workspace::Agent a = tm_agent("a1");
  a.host_id = "h1";
  TmWorld w({a});
  w.host.answers.provision_local = std::unexpected(std::string("cloneFailed: disk full"));
  auto moved = w.move("a1", std::nullopt);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "cloneFailed: disk full");
  EXPECT_FALSE(w.on_disk("a1").host_id);
}

TEST(TargetMove, WorkTheOldClonesAloneHoldsRefusesTheMoveUntilItIsKeptOrItsLossAccepted) {
  struct Case {
    const char* name;
    bool commit;  // a commit origin lacks
    bool notes;   // an ignored notes/todo.md
    gui::MoveConsent consent;
    const char* error;  // none: moved
  };
  const std::vector<Case> cases = {
      {"nothing of its own", false, false, {}, nullptr},
      {"an unpushed commit", true, false, {}, "moveLosesWork"},
      {"an ignored notes file", false, true, {}, "moveLosesWork"},
      {"the notes kept", false, true, {false, {"notes/todo.md"}}, nullptr},
      {"the notes kept, the commit not", true, true, {false, {"notes/todo.md"}}, "moveLosesWork"},
      {"the loss accepted", true, true, {true, {}}, nullptr},
      {"the loss accepted, the notes kept", true, true, {true, {"notes/todo.md"}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // a clone outside the projects folder: assessed all the same, and
    // never torn down, so no engine is asked about it
    testing_support::TempDir repos{"tm-origin"};
    const fs::path clone = repos.path() / "clones" / "p1" / "a1";
    workspace::Agent a = tm_agent("a1");
    a.clone_path = clone.string();
    TmWorld w({a});
    const std::string origin = (repos.path() / "origin.git").string();
    // The first commit is pushed to the bare origin before the agent's clone is made from it, so
    // the clone starts with nothing of its own. Each later step then adds exactly one kind of work
    // that origin lacks.
    test_repos::sh("git init -q --bare -b main '" + origin + "' && git clone -q '" + origin + "' '" +
                   w.project.path().string() + "' && cd '" + w.project.path().string() +
                   "' && echo hello > README && git add README && git commit -qm init && git push -q origin main");
    fs::create_directories(clone.parent_path());
    test_repos::sh("git clone -q '" + origin + "' '" + clone.string() + "'");
    if (c.commit) test_repos::sh("cd '" + clone.string() + "' && echo more >> README && git commit -qam more");
    if (c.notes) {
      // The ignore rule goes into .git/info/exclude, not a .gitignore, so that the rule is not a
      // change in the work tree too. The notes file is then the only thing at stake, and plain git
      // status does not list it.
      test_repos::sh("cd '" + clone.string() + "' && echo notes/ >> .git/info/exclude && mkdir notes && " +
                     "echo todo > notes/todo.md");
    }
    const ino_t before = w.inode();
    LogCapture log;
    auto moved = w.move("a1", "h1", c.consent);
    const std::vector<std::string> calls = w.host.calls();
    // Compares by prefix because the recorded calls carry their arguments after the name.
    const auto called = [&](std::string_view prefix) {
      return std::any_of(calls.begin(), calls.end(), [&](const std::string& call) { return call.starts_with(prefix); });
    };
    if (c.error) {
      ASSERT_FALSE(moved);
      EXPECT_EQ(moved.error(), c.error);
      EXPECT_EQ(log.matching("WARN gui.target_refused agent=a1 reason=moveLosesWork detail=assessed").size(), 1U);
      // refused before the old place is touched: its sessions, its clone, the record
      EXPECT_FALSE(called("end_leaving_sessions"));
      EXPECT_FALSE(called("discard_leaving"));
      EXPECT_FALSE(called("promote"));
      EXPECT_EQ(w.inode(), before);
      EXPECT_FALSE(w.holds("a1"));
      EXPECT_TRUE(fs::exists(clone / ".git"));
      continue;
    }
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_EQ(w.on_disk("a1").host_id, "h1");
    // the kept files go into the project before the clone is torn down
    const auto promote = std::find(calls.begin(), calls.end(), "promote p1/a1 notes/todo.md");
    // Promotion runs exactly when files were named to keep, even if the loss of everything else
    // was accepted.
    EXPECT_EQ(promote != calls.end(), !c.consent.keep.empty());
    if (promote != calls.end()) {
      const auto discard = std::find_if(calls.begin(), calls.end(),
                                        [](const std::string& call) { return call.starts_with("discard_leaving"); });
      EXPECT_LT(promote, discard);
    }
  }
}

TEST(TargetMove, AKeptFileThatCannotGoIntoTheProjectRefusesTheMoveAndKeepsTheRecord) {
  workspace::Agent a = tm_agent("a1");
  a.clone_path = "/tmp/clones/p1/a1";  // gone: nothing else to lose
  TmWorld w({a});
  // One file that collides makes the whole promotion incomplete. The move passes on that result's
  // text behind "promotionIncomplete:", so the person can see what stood in the way.
  w.host.answers.promote = tg::PromotionOutcome::from_results({{"notes/todo.md", "collision", false}});
  const ino_t before = w.inode();
  LogCapture log;
  auto moved = w.move("a1", "h1", {false, {"notes/todo.md"}});
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().starts_with("promotionIncomplete:")) << moved.error();
  EXPECT_NE(moved.error().find("collision"), std::string::npos) << moved.error();
  EXPECT_EQ(log.matching("WARN gui.target_refused agent=a1 reason=promotionIncomplete detail=promotion").size(), 1U);
  const std::vector<std::string> calls = w.host.calls();
  // A kept file exists only in the old clone until promotion succeeds, so a failed promotion must
  // stop the move before the discard. The record and the claim are back as they were too.
  EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                           [](const std::string& call) { return call.starts_with("discard_leaving"); }));
  EXPECT_EQ(w.inode(), before);
  EXPECT_FALSE(w.holds("a1"));
}

}  // namespace target_move_test
