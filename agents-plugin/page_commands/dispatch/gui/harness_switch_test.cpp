// The harness switch over the application's host: the real ownership
// registry in a HOME of the test's own (another process holding a claim is a
// flock holder), fake_engine as an engine that never confirms a release, a
// Claude Code transcript on disk, and a store whose writes fail.
#include "agents-plugin/page_commands/dispatch/gui/harness_switch.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/session_services/engine_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/link/link_test_fake.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "agents-plugin/page_commands/dispatch/gui/switch_test_support.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/hydrate/transcripts.hpp"
#include "testing/env_guard.hpp"
#include "testing/flock_holder.hpp"

namespace harness_switch_test {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using namespace std::chrono_literals;
using testing_support::EnvGuard;
using testing_support::LogCapture;

constexpr std::string_view kSession = "0193e0c0-1234-7abc-8def-0123456789ab";

workspace::Agent hs_agent(std::string id) {
  workspace::Agent a = session_test::test_agent(std::move(id));
  a.in_place = true;
  // Differs from the modes a switch writes in these tests (auto, autonomous, unrestricted), so
  // finding it afterwards shows that the record was not rewritten.
  a.permission_mode = "acceptEdits";
  return a;
}

// A workspace put both in the state and in its file, so that on_disk can check what a switch
// really saved. Each call of to builds a new host and store over the same state; claims therefore
// carry over from one call to the next, which the tests of held claims depend on.
struct HsWorld : session_test::Rig {
  fs::path project = home.path() / "project";

  explicit HsWorld(std::vector<workspace::Agent> agents) {
    fs::create_directories(project);
    workspace::Workspace ws = session_test::test_workspace(std::move(agents), project.string());
    EXPECT_TRUE(session_test::write_workspace_file(*state, ws));
    put_workspace(std::move(ws));
  }
  // The null client default means there is no child to release. A backend replaces the real store
  // for the switch, and the 300ms wait keeps the unconfirmed release short.
  std::expected<workspace::Agent, std::string> to(std::string_view agent, std::uint8_t kind,
                                                  std::optional<std::string> model = std::nullopt,
                                                  cc::ClientPtr client = nullptr, store::Backend* backend = nullptr) {
    auto st = store::Store::for_app(*state, state->store());
    if (!st) return std::unexpected("store: " + st.error().text());
    gui::AppSwitchHost host(*state, std::move(client), 300ms);
    return gui::set_harness_in(host, backend ? *backend : *st, "p1", agent, kind, model);
  }
  bool holds(std::string_view agent) const { return state->ownership.owners.holds(agent); }
  fs::path owner_file(std::string_view agent) const {
    auto dir = workspace_lock::owners_dir(state->dirs());
    EXPECT_TRUE(dir);
    // The folder may not exist yet when a test writes a lock file before any claim was made.
    fs::create_directories(*dir);
    return *dir / (std::string(agent) + ".lock");
  }
  workspace::Agent on_disk(std::string_view id) const { return session_test::agent_on_disk(*state, id); }
};

// Runs the refusals that come before the claim and checks after each that the agent is still
// unclaimed, then the switch to the same harness, a missing HOME and an agent on another host.
TEST(HarnessSwitch, RefusalsComeBeforeAnyClaimAndTheSameHarnessIsNoChange) {
  workspace::Agent terminal = hs_agent("t1");
  terminal.ui_mode = workspace::UiMode::terminal;
  workspace::Agent bare = hs_agent("b1");
  bare.bare = true;
  workspace::Agent locked = hs_agent("l1");
  locked.target_locked = true;
  workspace::Agent talked = hs_agent("s1");
  talked.claude_session_id = std::string(kSession);
  // Copied after the session id was set, so r1 has the same conversation as s1 and differs in its
  // id and host.
  workspace::Agent remote = talked;
  remote.id = "r1";
  remote.host_id = "h1";
  HsWorld w({terminal, bare, locked, talked, remote, hs_agent("a1")});
  // s1's conversation is on disk for its folder; r1's folder is on its host.
  const fs::path root = w.home.path() / ".claude" / "projects";
  // The file must sit in a folder the lookup tries for this project and be named after the session
  // id, or s1 would not count as having a conversation.
  const fs::path dir = hydrate::project_dir_candidates(root, w.project.string()).front();
  fs::create_directories(dir);
  std::ofstream(dir / (std::string(kSession) + ".jsonl")) << "{\"type\":\"user\"}\n";

  LogCapture log;
  struct Case {
    std::string_view agent;
    std::uint8_t kind;
    std::optional<std::string> model;
    std::string_view error;
  };
  // Kind 7 is outside 0 to 2, and opus is not among the models Codex lists. Both rows use a1, an
  // agent that could otherwise switch, so the request itself is what gets refused. zz is not in
  // the workspace, so its error comes from the read.
  const Case cases[] = {
      {"a1", 7, std::nullopt, "harnessInvalidValue"},   {"a1", 2, "opus", "harnessInvalidValue"},
      {"t1", 2, std::nullopt, "notAGuiAgent"},          {"b1", 2, std::nullopt, "bareIsLocalOnly"},
      {"l1", 2, std::nullopt, "threadTargetLocked"},    {"s1", 2, std::nullopt, "threadTargetLocked"},
      {"zz", 2, std::nullopt, "agent not found"},
  };
  for (const Case& c : cases) {
    auto switched = w.to(c.agent, c.kind, c.model);
    ASSERT_FALSE(switched) << c.agent;
    EXPECT_EQ(switched.error(), c.error) << c.agent;
    EXPECT_FALSE(w.holds(c.agent)) << c.agent << " was claimed before its refusal";
  }
  EXPECT_EQ(log.matching("INFO gui.harness_refused agent=s1 reason=threadTargetLocked").size(), 1u);
  EXPECT_EQ(w.on_disk("s1").kind, workspace::AgentKind::claude);

  // Counted before the call and compared after it: a switch to the current harness must add
  // neither a refused nor a changed line.
  const std::size_t lines = log.matching("gui.harness").size();
  auto same = w.to("a1", 0);
  ASSERT_TRUE(same);
  // A rewrite for Claude would have put auto here.
  EXPECT_EQ(same->permission_mode, "acceptEdits");
  EXPECT_FALSE(w.holds("a1"));
  EXPECT_EQ(log.matching("gui.harness").size(), lines);

  // Without HOME the transcripts cannot be looked for: a conversation may be on disk.
  {
    EnvGuard no_home(EnvGuard::Unprefixed{}, "HOME", std::nullopt);
    // With the transcript gone, a known HOME would let s1 switch; the refusal can therefore come
    // only from the missing root.
    fs::remove_all(root);
    auto kept = w.to("s1", 2);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), "threadTargetLocked");
  }

  // The host's agent is not checked against this computer's transcripts.
  auto moved = w.to("r1", 1);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->kind, workspace::AgentKind::muse);
}

TEST(HarnessSwitch, ClaudeToCodexRewritesTheRecordAndKeepsTheClaim) {
  workspace::Agent a1 = hs_agent("a1");
  // No transcript is written for this session, so the id does not lock a1, and the switch has
  // something to clear.
  a1.claude_session_id = "old-session";
  a1.bare = false;
  workspace::Agent a2 = hs_agent("a2");
  HsWorld w({a1, a2});
  LogCapture log;
  auto codex = w.to("a1", 2, "sol");
  ASSERT_TRUE(codex) << codex.error();
  const workspace::Agent saved = w.on_disk("a1");
  EXPECT_EQ(saved.kind, workspace::AgentKind::codex);
  EXPECT_EQ(saved.model, "sol");
  // The effort that effort_for_model picks for sol.
  EXPECT_EQ(saved.effort, "high");
  EXPECT_EQ(saved.permission_mode, "autonomous");
  EXPECT_FALSE(saved.bare);
  EXPECT_FALSE(saved.claude_session_id);
  // Success keeps the claim, although this switch was the one that took it.
  EXPECT_TRUE(w.holds("a1"));
  EXPECT_EQ(
      log.matching("INFO gui.harness_changed agent=a1 from=claude to=codex model=sol effort=high release=not-running")
          .size(),
      1u);

  // Without a model: the target's default model and its switch effort.
  auto muse = w.to("a2", 1);
  ASSERT_TRUE(muse) << muse.error();
  EXPECT_EQ(muse->model, "muse-spark-1.3");
  EXPECT_EQ(muse->effort, "default");
  EXPECT_EQ(muse->permission_mode, "unrestricted");
  // Going back restores nothing from before: a2 started with acceptEdits and now gets Claude's
  // default mode, auto. The transcript check does not apply, as the agent is leaving Muse.
  auto back = w.to("a2", 0);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->model, "opus");
  EXPECT_EQ(back->effort, "default");
  EXPECT_EQ(back->permission_mode, "auto");
}

// Covers the failures from the claim onwards: a save that fails with a new and with an older
// claim, a claim held by another process, and a release that is not confirmed.
TEST(HarnessSwitch, ClaimsTakenForTheSwitchAreGivenBackOnAFailureAndHeldOnesAreKept) {
  HsWorld w({hs_agent("a1"), hs_agent("a2"), hs_agent("o1"), hs_agent("u1")});
  LogCapture log;
  auto st = store::Store::for_app(*w.state, w.state->store());
  ASSERT_TRUE(st);
  switch_test::NoWrites refusing(*st);

  // A new claim, then a save that fails: given back.
  auto failed = w.to("a1", 2, std::nullopt, nullptr, &refusing);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("workspaceReadOnly")) << failed.error();
  EXPECT_FALSE(w.holds("a1"));
  // This line is written when a held claim is really released, so it proves that a1 was claimed
  // first and not refused earlier.
  EXPECT_EQ(log.matching("INFO agent.owner released agent=a1 reason=refused").size(), 1u);
  // The log has the bare code, while the returned error may go on after it, hence starts_with
  // above.
  EXPECT_EQ(log.matching("WARN gui.harness_refused agent=a1 reason=workspaceReadOnly").size(), 1u);

  // A claim held before: kept.
  ASSERT_TRUE(w.to("a2", 2));
  ASSERT_TRUE(w.holds("a2"));
  ASSERT_FALSE(w.to("a2", 1, std::nullopt, nullptr, &refusing));
  EXPECT_TRUE(w.holds("a2"));

  // Another process owns o1: the whole text comes back, the reason before ":".
  const fs::path file = w.owner_file("o1");
  // The text in the lock file is what the refusal reports as the holder, after the colon.
  std::ofstream(file) << "the other install\n";
  {
    testing_support::FlockHolder holder(file);
    ASSERT_TRUE(holder.held());
    auto elsewhere = w.to("o1", 2);
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), "agentOwnedElsewhere:the other install");
    EXPECT_EQ(log.matching("WARN gui.harness_refused agent=o1 reason=agentOwnedElsewhere").size(), 1u);
  }
  // The claim comes before the write, so a refused claim leaves the record on Claude.
  EXPECT_EQ(w.on_disk("o1").kind, workspace::AgentKind::claude);

  // An engine that never confirms the release: refused, the new claim given back.
  auto fake = link_test::FakeEngine::start("session\nwelcome\n");
  ASSERT_TRUE(fake);
  const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(fake->port));
  cc::Supervision supervision(client, std::make_shared<sv_test::TestServices>("tok"));
  ASSERT_TRUE(testing_support::eventually([&] { return client->is_ready(); }, e2e::kWait));
  // Tells the client that u1 has a running child; otherwise there might be nothing to release and
  // the switch could go through.
  client->note_child_live("u1");
  auto unconfirmed = w.to("u1", 2, std::nullopt, client);
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error(), "childReleaseUnconfirmed");
  EXPECT_FALSE(w.holds("u1"));
  // The release is checked before harness_change_apply runs, so the saved record still names the
  // old provider.
  EXPECT_EQ(w.on_disk("u1").kind, workspace::AgentKind::claude);
  supervision.stop();
}

}  // namespace harness_switch_test
