// The send road over the plug-in's state and a real workspace file in a HOME
// of the test's own, with a thread host of the test's (it records every call
// and can hold a send on its way): the pending permission change, the first
// send's target lock and its undo, the plain sends that take no lock, the
// launch-posture relaunch, the ledger, the activity stamp, and the races
// with a spawn and with an engine refusal.
#include "agents-plugin/agents/sessions/session_send/send_road.hpp"

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/app_state/permission_session.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "agents-plugin/workspace_store/app_store/test_workspace_file.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace send_road_test {

namespace tg = thread_gate;
using namespace std::chrono_literals;
using agents_plugin::AppState;
using testing_support::LogCapture;

// Notes every call ("op args"); answers what the test set; `on_send` runs
// inside send_user_message (a test holds the send there).
class SrHost final : public tg::ThreadHost {
 public:
  using TextResult = tg::TextResult;
  // Handed out as it stands by owners_dir. SrWorld points it at a temporary folder; a test puts an
  // error here to make the ownership decision impossible.
  std::expected<std::filesystem::path, std::string> owners = std::filesystem::path();
  TextResult send_answer;
  // Empty lets the send go on; a text here becomes the error of the whole send.
  std::optional<std::string> refusal;
  // The agent's status word as the host would know it. note_sent hands it out and leaves "busy",
  // unsent writes the old word back, so a first send sees "idle" and the next one "busy".
  std::optional<std::string> prior = std::string("idle");
  // What launch_state answers. The default means the child may keep running, so a test that wants
  // a relaunch has to set bypass or unknown.
  tg::LaunchState posture = tg::LaunchState::no_relaunch;
  // Empty means the child was released; a text is the reason it was not, and that text shows up in
  // the relaunch log line as release=<text>.
  tg::ReleaseOutcome retire_answer;
  TextResult respawn_answer;
  // Runs on the sending thread after the call was noted and with mutex_ free, so a test can block
  // in here and still read calls() from its own thread.
  std::function<void()> on_send;

  // Returns a copy made under the lock, since a send on another thread may be adding calls while
  // the test reads.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Matches by prefix, so an operation can be asked for with or without its agent. The tests write
  // "send " with the space to mean the message call itself.
  bool called(std::string_view op) const {
    for (const auto& c : calls())
      if (c.starts_with(op)) return true;
    return false;
  }

  std::expected<std::filesystem::path, std::string> owners_dir() override {
    note("owners_dir");
    return owners;
  }
  TextResult send_user_message(std::string_view agent, std::string_view message,
                               std::optional<std::string_view> extra) override {
    // A send without a message id is noted as id=-, which keeps it apart from one that has an id.
    note("send " + std::string(agent) + " " + std::string(message) + " id=" + std::string(extra.value_or("-")));
    if (on_send) on_send();
    return send_answer;
  }
  void await_send_engine(std::string_view agent) override { note("await " + std::string(agent)); }
  std::optional<std::string> this_pc_refusal(std::string_view agent) override {
    note("this_pc " + std::string(agent));
    return refusal;
  }
  std::optional<std::string> note_sent(std::string_view agent) override {
    note("note_sent " + std::string(agent));
    // Gives back the word before this send and leaves "busy" in one step. With "idle" stored, the
    // first call returns "idle" and a second returns "busy".
    return std::exchange(prior, std::string("busy"));
  }
  void unsent(std::string_view agent, const std::optional<std::string>& was) override {
    note("unsent " + std::string(agent) + " prior=" + was.value_or("-"));
    prior = was;
  }
  bool own_live_child(std::string_view) override { return false; }
  tg::LaunchState launch_state(std::string_view agent) override {
    note("launch_state " + std::string(agent));
    return posture;
  }
  tg::ReleaseOutcome retire_for_permission(std::string_view agent) override {
    note("retire " + std::string(agent));
    return retire_answer;
  }
  TextResult respawn(std::string_view project, std::string_view agent) override {
    note("respawn " + std::string(project) + "/" + std::string(agent));
    // A respawned child starts in an allowed posture, so a later send is not relaunched again. A
    // failed respawn leaves the posture as it was.
    if (respawn_answer) posture = tg::LaunchState::no_relaunch;
    return respawn_answer;
  }
  void set_live_permission_mode(std::string_view, workspace::PermissionMode) override {}
  bool turn_busy(std::string_view) override { return false; }
  void set_internal_switch(std::string_view, bool) override {}

  // The remaining overrides give fixed answers and note nothing, so a call to one of them would
  // not show in the call lists the tests compare.
  tg::ReleaseOutcome release_for_close(std::string_view) override { return std::nullopt; }
  tg::ReleaseOutcome release_for_move(std::string_view) override { return std::nullopt; }
  std::expected<tg::ScanVerdict, std::string> scan_thread(const tg::ScanRequest&) override { return tg::ScanVerdict{}; }
  std::optional<std::string> peer_check() override { return std::nullopt; }
  bool end_sessions(const tg::ThreadFacts&) override { return false; }
  TextResult teardown_rest(const tg::ThreadFacts&) override { return {}; }
  tg::PromotionOutcome promote(const tg::ThreadFacts&, const std::vector<std::string>&) override { return {}; }
  tg::PromotionOutcome promote_baseline(const tg::ThreadFacts&) override { return {}; }
  cleanup::CleanupEnv* cleanup_env() override { return nullptr; }
  std::optional<tg::KeptClone> delete_clone(std::string_view, tg::RemovalPlan) override { return std::nullopt; }
  TextResult finish_close(std::string_view, const std::vector<std::string>&) override { return {}; }
  TextResult history_refresh(const tg::ThreadFacts&) override { return {}; }
  std::vector<cleanup::Footprint> project_footprints(std::string_view, const workspace::Project&) override {
    return {};
  }
  tg::Roster roster_on_disk(store::Backend&, std::string_view) override { return {}; }
  TextResult remove_project(tg::ProjectFacts) override { return {}; }
  void end_leaving_sessions(std::string_view, std::string_view, tg::LeavingSide) override {}
  void discard_leaving(std::string_view, tg::LeavingSide, tg::RemovalPlan) override {}
  TextResult provision_local(std::string_view, std::string_view) override { return {}; }
  std::expected<std::optional<std::string>, std::string> write_muse_profile(std::string_view,
                                                                            std::string_view) override {
    return std::nullopt;
  }
  TextResult rewrite_muse_session(std::string_view, std::string_view, std::string_view) override { return {}; }

 private:
  // The lock covers the push alone. If it were still held while on_send blocks, a test calling
  // calls() or called() in the meantime would hang.
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mutex_;  // guards calls_
  std::vector<std::string> calls_;
};

// An agent as it is before its first message: GUI mode, target not locked, no activity stamp.
// Tests that want plain sends set target_locked themselves.
workspace::Agent sr_agent(std::string id, workspace::UiMode mode = workspace::UiMode::gui) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = a.id;
  a.ui_mode = mode;
  a.permission_mode = "default";
  return a;
}

// The plug-in's state over agents.json in a HOME of the test's own.
struct SrWorld {
  // Members are built in this order and destroyed in reverse: the HOME is in place before the
  // state is made, and the app the state is made from outlives this struct's hold on it.
  store_testing::Home home;
  testing_support::RecordingApp app;
  std::shared_ptr<AppState> state = AppState::make(app);
  testing_support::TempDir owners{"sr-owners"};
  SrHost host;

  // Puts the same single project, p1, into agents.json and into the state's memory, so that the
  // send road's in-memory look-up and its store writes start from equal data.
  explicit SrWorld(std::vector<workspace::Agent> agents) {
    app.manage(state);
    host.owners = owners.path();
    workspace::Workspace ws;
    workspace::Project p;
    p.id = "p1";
    p.name = "p1";
    p.path = "/nonexistent/p1";
    p.agents = std::move(agents);
    ws.projects.push_back(std::move(p));
    // The file is written before the workspace is moved into the state; the other way round an
    // emptied workspace would be written.
    store_testing::write_workspace(home, ws);
    *state->store().workspace.lock() = std::move(ws);
  }
  // Reads agents.json afresh instead of the state's memory, so a change that was not saved is
  // noticed. A missing agent fails the test but returns a default agent, and the test runs on.
  workspace::Agent on_disk(std::string_view id) const {
    for (const auto& p : store_testing::read_workspace(home).projects)
      for (const auto& a : p.agents)
        if (a.id == id) return a;
    ADD_FAILURE() << "no agent " << id << " in agents.json";
    return {};
  }
  // A store write puts a new file in place of agents.json, so an unchanged inode stands for
  // "nothing was written". The activity stamp test checks both directions.
  ino_t inode() const { return store_testing::workspace_inode(home); }
  // The content is JSON text, hence the quotes inside the raw string. The store is opened anew for
  // each send, and a failure to open gets the prefix "store: " so it cannot pass for an error of
  // the send road.
  gui::Service<> send(std::string_view agent, std::string content = R"("hi")",
                      std::optional<std::string> id = std::string("m1")) {
    auto store = store::Store::for_app(*state, state->store());
    if (!store) return std::unexpected("store: " + store.error().text());
    return gui::gui_send_in(host, *state, *store, agent, gui::JsonArg{std::move(content)}, std::move(id));
  }
  // Copies the record out under the ledger's mutex; none means that nothing unsettled is recorded
  // for the agent.
  std::optional<gui::SentRecord> record(std::string_view agent) {
    std::lock_guard lock(state->sends.pending_mutex);
    auto it = state->sends.pending.find(agent);
    if (it == state->sends.pending.end()) return std::nullopt;
    return it->second;
  }
};

TEST(PermissionSession, OneGatePerAgentAndAPendingSetThatForgetsOnlyWhatItHolds) {
  corrald_client::SendBook book;
  gui::PermissionSession session(book);
  EXPECT_EQ(session.gate("a1"), session.gate("a1"));
  EXPECT_EQ(session.gate("a1"), book.gate("a1")) << "the engine client's effects must take the same gate";
  EXPECT_NE(session.gate("a1"), session.gate("a2"));
  session.set_pending("a2", false);
  EXPECT_FALSE(session.is_pending("a2"));
  session.set_pending("a1", true);
  // Marked twice and later cleared once: the marks form a set, not a count, so a single clear is
  // enough.
  session.set_pending("a1", true);
  // Clearing an agent that has no mark must leave the mark of a1 alone.
  session.set_pending("a2", false);
  EXPECT_TRUE(session.is_pending("a1"));
  session.set_pending("a1", false);
  EXPECT_FALSE(session.is_pending("a1"));
}

TEST(SendRoad, APendingPermissionChangeRefusesBeforeAnythingIsLookedAt) {
  SrWorld w({sr_agent("a1")});
  w.state->permissions.set_pending("a1", true);
  LogCapture log;
  const auto sent = w.send("a1");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "permissionChangePending");
  // Just these two calls come before the pending check. The posture, the owners folder and the
  // status word are not touched, so there is nothing to undo.
  EXPECT_EQ(w.host.calls(), (std::vector<std::string>{"this_pc a1", "await a1"}));
  EXPECT_EQ(log.matching("WARN gui.permission_relaunch_pending agent=a1").size(), 1u);
  EXPECT_FALSE(w.on_disk("a1").target_locked);
  // It stays refused until the mark is cleared by a later permission change.
  EXPECT_FALSE(w.send("a1"));
  w.state->permissions.set_pending("a1", false);
  EXPECT_TRUE(w.send("a1"));
}

TEST(SendRoad, TheApplicationsOwnSendNeedsTheSessionServices) {
  SrWorld w({sr_agent("a1")});
  // SrWorld installs no session services in the state, and this hook reaches the send road through
  // them, so it answers with an error instead of sending.
  const auto sent = w.state->send_from_request("a1", "continue");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "notBuilt");
}

TEST(SendRoad, ThisComputersRefusalEndsTheSendFirst) {
  SrWorld w({sr_agent("a1")});
  w.host.refusal = "thisPcNotReady";
  const auto sent = w.send("a1");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "thisPcNotReady");
  // The refusal comes even before the wait for the engine: the list has no "await a1".
  EXPECT_EQ(w.host.calls(), std::vector<std::string>{"this_pc a1"});
}

TEST(SendRoad, TheFirstSendClaimsTheAgentAndLocksItsTargetThenLaterSendsArePlain) {
  SrWorld w({sr_agent("a1")});
  LogCapture log;
  ASSERT_TRUE(w.send("a1", R"({"text":"hi"})", "m1"));
  EXPECT_TRUE(w.on_disk("a1").target_locked);
  EXPECT_TRUE(w.state->ownership.owners.holds("a1"));
  EXPECT_EQ(log.matching("INFO gui.target_bound agent=a1").size(), 1u);
  EXPECT_TRUE(w.host.called("owners_dir"));
  EXPECT_TRUE(w.host.called(R"(send a1 {"text":"hi"} id=m1)"));
  // The record holds the id, the status word from before the send, and true because this send
  // locked the target. A later refusal needs all three to undo it.
  EXPECT_EQ(w.record("a1"), (gui::SentRecord{{"m1"}, std::string("idle"), true}));

  // Locked now: the next send neither claims nor writes.
  const ino_t before = w.inode();
  // The first send did ask for the owners folder, so the check below has to start at the calls
  // made after this point.
  const auto calls_before = w.host.calls().size();
  ASSERT_TRUE(w.send("a1", R"("again")", "m2"));
  const auto calls = w.host.calls();
  for (std::size_t i = calls_before; i < calls.size(); ++i) EXPECT_NE(calls[i], "owners_dir");
  EXPECT_EQ(w.inode(), before);
  // The second note_sent answered "busy", yet the record keeps "idle" and true: both describe the
  // state before the first unsettled id, which is what a refusal has to bring back.
  EXPECT_EQ(w.record("a1"), (gui::SentRecord{{"m1", "m2"}, std::string("idle"), true}));
}

// Plain sends: they go through while the agent's lifecycle lock is held
// exclusively and its spawn guard is held, so they take neither; they claim
// nothing and write nothing.
TEST(SendRoad, LockedTerminalAndUnknownAgentsAreSentToWithoutLocksClaimsOrWrites) {
  auto locked = sr_agent("locked");
  locked.target_locked = true;
  // A stamp of this moment is less than an hour old and is not rewritten. Without it the activity
  // stamp would write agents.json and the inode check below would fail for a reason that has
  // nothing to do with locks.
  locked.last_active_at = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
  auto terminal = sr_agent("term", workspace::UiMode::terminal);
  terminal.last_active_at = locked.last_active_at;
  // Three ways to need no target lock: it is locked already, the agent runs in a terminal, or the
  // workspace has no such agent and so no binding to decide on.
  for (const char* agent : {"locked", "term", "ghost"}) {
    SCOPED_TRACE(agent);
    SrWorld w({locked, terminal});
    const ino_t before = w.inode();
    const auto lifecycle = tg::lifecycle_lock(w.state->gates, agent);
    // Held exclusively, so that even a shared take, which is what a first send does, would block.
    std::unique_lock lifecycle_held(*lifecycle);
    const auto spawn = tg::spawn_guard_for(w.state->gates, agent);
    std::lock_guard spawn_held(*spawn);
    // Sent from a second thread because this one owns both locks; a send that took either would
    // then show as a timeout.
    auto sent = std::async(std::launch::async, [&] { return w.send(agent); });
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready) << "a plain send waited for a lock";
    EXPECT_TRUE(sent.get());
    EXPECT_TRUE(w.host.called(std::string("send ") + agent));
    EXPECT_FALSE(w.host.called("owners_dir"));
    EXPECT_FALSE(w.state->ownership.owners.holds(agent));
    EXPECT_EQ(w.inode(), before) << "agents.json was written";
  }
  // An unknown agent's send answers what the host answers.
  SrWorld w({});
  w.host.send_answer = std::unexpected(std::string("corrald not connected"));
  const auto sent = w.send("ghost");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "corrald not connected");
}

TEST(SendRoad, AFailedFirstSendUnlocksTheTargetAgainAndRecordsNothing) {
  SrWorld w({sr_agent("a1")});
  w.host.send_answer = std::unexpected(std::string("messageTooLarge"));
  LogCapture log;
  const auto sent = w.send("a1");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "messageTooLarge");
  EXPECT_FALSE(w.on_disk("a1").target_locked);
  // The memory copy matters as much as the file: whether a send is a first one is decided from
  // memory, and a flag left set there would make the next send skip the claim and the lock.
  EXPECT_FALSE(w.state->store().workspace.lock()->projects[0].agents[0].target_locked);
  EXPECT_EQ(log.matching("INFO gui.target_bound agent=a1").size(), 1u);
  EXPECT_EQ(log.matching("INFO gui.target_unbound agent=a1 reason=sendFailed").size(), 1u);
  EXPECT_FALSE(w.record("a1"));
  // busy was noted before the send and put back when it failed
  const auto calls = w.host.calls();
  // Compares the last three calls, leaving out the checks and the claim before them. The word
  // "idle" that note_sent returned is the one unsent gets back.
  const std::vector<std::string> tail(calls.end() - 3, calls.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"note_sent a1", R"(send a1 "hi" id=m1)", "unsent a1 prior=idle"}));
  // The stamp belongs to a message that reached the engine; a failed send leaves no trace of
  // activity.
  EXPECT_FALSE(w.on_disk("a1").last_active_at);
  // the claim the send took goes with it: nothing drives the agent
  EXPECT_FALSE(w.state->ownership.owners.holds("a1"));

  // a claim held before the send stays
  ASSERT_EQ(w.state->ownership.owners.decide_claim(w.host.owners, "a1", agent_ownership::ClaimMode::Own),
            agent_ownership::ClaimOutcome(agent_ownership::Claimed{}));
  // The first failure unlocked the target, so this is a first send once more. It finds the claim
  // already held, and its undo may give back only a claim it took itself.
  ASSERT_FALSE(w.send("a1"));
  EXPECT_TRUE(w.state->ownership.owners.holds("a1"));
}

TEST(SendRoad, AnUnavailableOwnershipDecisionRefusesTheFirstSend) {
  SrWorld w({sr_agent("a1")});
  w.host.owners = std::unexpected(std::string("no owners folder"));
  const auto sent = w.send("a1");
  ASSERT_FALSE(sent);
  // The caller gets a fixed word, not the host's own "no owners folder".
  EXPECT_EQ(sent.error(), "ownershipUnavailable");
  EXPECT_FALSE(w.host.called("send "));
  EXPECT_FALSE(w.on_disk("a1").target_locked);
}

TEST(SendRoad, AChildStartedInABypassPostureTheStoredModeNoLongerAllowsIsRelaunchedFirst) {
  struct Case {
    const char* name;
    workspace::AgentKind kind;
    const char* mode;
    tg::LaunchState posture;
    // Whether the host is asked for the posture at all. It is false where the agent's kind or
    // stored mode settles the matter, even though the host would answer bypass or unknown.
    bool asks_posture;
    bool relaunches;
    // The posture's word in the log line; empty in the rows that relaunch nothing, where it is not
    // read.
    const char* launch_word;
  };
  const Case cases[] = {
      {"claude default, bypass child", workspace::AgentKind::claude, "default", tg::LaunchState::bypass, true, true,
       "bypass"},
      {"claude auto, unknown posture", workspace::AgentKind::claude, "auto", tg::LaunchState::unknown, true, true,
       "unknown"},
      {"unknown kind is Claude Code", workspace::AgentKind::unknown, "acceptEdits", tg::LaunchState::bypass, true,
       true, "bypass"},
      {"a mode Claude Code does not know", workspace::AgentKind::claude, "yolo", tg::LaunchState::bypass, true, true,
       "bypass"},
      {"claude default, plain child", workspace::AgentKind::claude, "default", tg::LaunchState::no_relaunch, true,
       false, ""},
      {"claude bypassPermissions is never relaunched", workspace::AgentKind::claude, "bypassPermissions",
       tg::LaunchState::bypass, false, false, ""},
      {"codex does not check the posture", workspace::AgentKind::codex, "ask", tg::LaunchState::bypass, false, false,
       ""},
      {"muse does not check the posture", workspace::AgentKind::muse, "askMe", tg::LaunchState::unknown, false, false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = sr_agent("a1");
    a.kind = c.kind;
    a.permission_mode = c.mode;
    // With the target locked no claim comes between the respawn and the message, so the four calls
    // compared below are adjacent.
    a.target_locked = true;
    SrWorld w({a});
    w.host.posture = c.posture;
    LogCapture log;
    ASSERT_TRUE(w.send("a1"));
    EXPECT_EQ(w.host.called("launch_state"), c.asks_posture);
    const auto calls = w.host.calls();
    if (c.relaunches) {
      // Retired, respawned, and only then sent: the message reaches the new child.
      const std::vector<std::string> tail(calls.end() - 4, calls.end());
      EXPECT_EQ(tail, (std::vector<std::string>{"retire a1", "respawn p1/a1", "note_sent a1",
                                                R"(send a1 "hi" id=m1)"}));
      // The host's retire_answer is empty here, which the log words as "released". For the second
      // row the line reads mode=auto launch=unknown release=released.
      EXPECT_EQ(log.matching(std::string("INFO gui.permission_relaunch agent=a1 mode=") + c.mode +
                             " launch=" + c.launch_word + " release=released")
                    .size(),
                1u);
      EXPECT_EQ(log.matching("INFO gui.relaunch_respawn agent=a1 reason=permission outcome=spawned").size(), 1u);
    } else {
      EXPECT_FALSE(w.host.called("retire"));
      EXPECT_FALSE(w.host.called("respawn"));
    }
  }
}

TEST(SendRoad, ARelaunchThatCannotRetireOrRespawnSendsNothing) {
  auto a = sr_agent("a1");
  a.target_locked = true;
  {
    SrWorld w({a});
    w.host.posture = tg::LaunchState::bypass;
    // The old child could not be ended in time. Respawning now could leave two children for one
    // agent, and sending would reach the one with the wrong posture, so the send stops with the
    // same error as a pending change.
    w.host.retire_answer = std::string("timeout");
    LogCapture log;
    const auto sent = w.send("a1");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "permissionChangePending");
    EXPECT_EQ(log.matching("INFO gui.permission_relaunch agent=a1 mode=default launch=bypass release=timeout").size(),
              1u);
    EXPECT_EQ(log.matching("WARN gui.permission_relaunch_pending agent=a1").size(), 1u);
    EXPECT_FALSE(w.host.called("respawn"));
    EXPECT_FALSE(w.host.called("send "));
  }
  {
    SrWorld w({a});
    w.host.posture = tg::LaunchState::bypass;
    // The child is retired by now but no new one came up. The respawn's own error is returned
    // unchanged, unlike the failed retire above.
    w.host.respawn_answer = std::unexpected(std::string("harnessNotInstalled"));
    LogCapture log;
    const auto sent = w.send("a1");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), "harnessNotInstalled");
    EXPECT_EQ(
        log.matching("WARN gui.relaunch_respawn agent=a1 reason=permission outcome=failed err=harnessNotInstalled")
            .size(),
        1u);
    EXPECT_FALSE(w.host.called("send "));
  }
}

TEST(SendRoad, TheLedgerKeepsSixtyFourIdsAndDropsTheRecordOnTheNext) {
  auto a = sr_agent("a1");
  a.target_locked = true;
  SrWorld w({a});
  // Not recorded, because a refusal is matched by message id. The host still notes it as sent, so
  // the status word is "busy" from here on, and the records below start with "busy" instead of
  // "idle".
  ASSERT_TRUE(w.send("a1", R"("x")", std::nullopt));
  EXPECT_FALSE(w.record("a1")) << "a send without an id was recorded";
  std::vector<std::string> ids;
  // Fills the record exactly to kMaxSentIds, with the ids m0 to m63.
  for (int i = 0; i < 64; ++i) {
    ids.push_back("m" + std::to_string(i));
    ASSERT_TRUE(w.send("a1", R"("x")", ids.back()));
  }
  // The status word is the one before the first recorded send.
  EXPECT_EQ(w.record("a1"), (gui::SentRecord{ids, std::string("busy"), false}));
  // The 65th id drops the whole record, itself included, instead of pushing out the oldest one. A
  // shortened list would no longer match the status word kept for its first id.
  ASSERT_TRUE(w.send("a1", R"("x")", "m64"));
  EXPECT_FALSE(w.record("a1"));
  // The ledger starts over with this id alone. The last field stays false because the target was
  // locked before any of these sends.
  ASSERT_TRUE(w.send("a1", R"("x")", "m65"));
  EXPECT_EQ(w.record("a1"), (gui::SentRecord{{"m65"}, std::string("busy"), false}));
}

TEST(SendRoad, TheActivityStampIsRewrittenAtMostOnceAnHourAndNeverLowered) {
  // A fixed time passed to stamp_activity, so the edges do not depend on the real clock.
  constexpr std::int64_t kNow = 1'800'000'000;
  struct Case {
    const char* name;
    std::optional<std::int64_t> stored;
    std::optional<std::int64_t> after;
    bool written;
  };
  // The edge lies at exactly 3600 s: an age of 3599 s keeps the old stamp, 3600 s replaces it. A
  // stamp 500 s ahead of the clock has a negative age and stays.
  const Case cases[] = {
      {"none yet", std::nullopt, kNow, true},
      {"3599 s old", kNow - 3599, kNow - 3599, false},
      {"3600 s old", kNow - 3600, kNow, true},
      {"a clock behind the stamp", kNow + 500, kNow + 500, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = sr_agent("a1");
    a.last_active_at = c.stored;
    SrWorld w({a});
    const ino_t before = w.inode();
    auto store = store::Store::for_app(*w.state, w.state->store());
    ASSERT_TRUE(store);
    gui::stamp_activity(*store, "a1", kNow);
    EXPECT_EQ(w.on_disk("a1").last_active_at, c.after);
    // Also checks that a stamp which is kept causes no write at all, not a rewrite with the same
    // value.
    EXPECT_EQ(w.inode() != before, c.written);
    gui::stamp_activity(*store, "ghost", kNow);  // an unknown agent: nothing
  }
  // A send stamps the agent it reached.
  SrWorld w({sr_agent("a1")});
  ASSERT_TRUE(w.send("a1"));
  const auto stamped = w.on_disk("a1").last_active_at;
  ASSERT_TRUE(stamped);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Here the send road reads the real clock, so a few seconds of running time are allowed for.
  EXPECT_LE(now - *stamped, 5);
}

// A first send waits for a spawn of the same agent (its spawn guard), and
// the spawn that comes after waits for the send.
TEST(SendRoad, AFirstSendAndASpawnOfOneAgentRunOneAfterTheOther) {
  SrWorld w({sr_agent("a1")});
  const auto spawn = tg::spawn_guard_for(w.state->gates, "a1");
  // The test plays the spawn by holding the guard a spawn takes.
  std::unique_lock spawning(*spawn);
  auto sent = std::async(std::launch::async, [&] { return w.send("a1"); });
  EXPECT_EQ(sent.wait_for(300ms), std::future_status::timeout) << "the send did not wait for the spawn";
  // The wait has to come before the message is handed over, not after it.
  EXPECT_FALSE(w.host.called("send "));
  spawning.unlock();
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(sent.get());
  EXPECT_TRUE(w.on_disk("a1").target_locked);

  // A send held on its way holds the guard: a spawn waits for it.
  SrWorld v({sr_agent("b1")});
  std::promise<void> in_send;
  std::promise<void> go_on;
  // in_send tells the test that the send is inside the host, go_on lets it return. The future is
  // shared because std::function needs a copyable callable. A second send through this hook would
  // throw, as a promise can be set once.
  v.host.on_send = [&, go = go_on.get_future().share()] {
    in_send.set_value();
    go.wait();
  };
  auto held = std::async(std::launch::async, [&] { return v.send("b1"); });
  in_send.get_future().wait();
  const auto guard = tg::spawn_guard_for(v.state->gates, "b1");
  // Tried from the test's thread while the send is parked in the host, which shows that the guard
  // is kept across the call and not just while the target is being locked.
  EXPECT_FALSE(guard->try_lock()) << "a spawn could start while the first send was on its way";
  go_on.set_value();
  EXPECT_TRUE(held.get());
  // held.get() has returned, so the send is over and must have given the guard back.
  EXPECT_TRUE(guard->try_lock());
  guard->unlock();
}

// The engine's refusal of a message that arrives while the send is still
// on its way waits for the agent's gate, then finds the id, undoes the
// target lock of the bound send and restores the status.
TEST(SendRoad, AnEngineRefusalArrivingMidSendWaitsForTheGateAndFindsItsId) {
  SrWorld w({sr_agent("a1")});
  std::promise<void> in_send;
  std::promise<void> go_on;
  // Holds the send at the point where the message is with the host but its id is not yet in the
  // ledger. A refusal handled now would find nothing to undo.
  w.host.on_send = [&, go = go_on.get_future().share()] {
    in_send.set_value();
    go.wait();
  };
  LogCapture log;
  auto sent = std::async(std::launch::async, [&] { return w.send("a1", R"("hi")", "m1"); });
  in_send.get_future().wait();
  auto refused = std::async(std::launch::async, [&] {
    // The call the engine client makes for a refused message, run on a thread of its own because
    // it blocks on the agent's gate.
    corrald_client::restore_refused_send(w.state->client_handle(), w.state->local_client(), "a1", "m1", "childBusy");
  });
  EXPECT_EQ(refused.wait_for(300ms), std::future_status::timeout) << "the refusal did not wait for the gate";
  go_on.set_value();
  // The send itself succeeds; the refusal is applied afterwards, as a separate step.
  ASSERT_TRUE(sent.get());
  ASSERT_EQ(refused.wait_for(10s), std::future_status::ready);
  // m1 was the record's one id, so settling it removes the record.
  EXPECT_FALSE(w.record("a1")) << "the refusal did not find its id";
  EXPECT_FALSE(w.on_disk("a1").target_locked);
  EXPECT_EQ(log.matching("INFO gui.target_unbound agent=a1 reason=childBusy").size(), 1u);
  // unbound=true follows from the record's flag that one of its sends had locked the target.
  EXPECT_EQ(log.matching("INFO gui.send_refused agent=a1 reason=childBusy unbound=true").size(), 1u);
}

}  // namespace send_road_test
