// Agent removal over the plug-in's state and a real agents.json, with a
// recording thread host and cleanup environment: the order of a full
// removal, every refusal with its code and line leaving the records as they
// were, the committed steps' failures, in-place and host-less agents, two
// removals of one agent at once, and the small look-ups.
#include <algorithm>
#include <atomic>
#include <thread>

#include "agents-plugin/agents/state/agent_ownership/owners.hpp"
#include "agents-plugin/agents/threads/removal/recheck.hpp"
#include "agents-plugin/agents/threads/removal/test_world.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace removal_test {
namespace {

using testing_support::LogCapture;

// The recorded calls are compared as one list, so a step that moves, goes missing or runs twice
// fails the test.
TEST(AgentRemove, AFullRemovalRunsEveryStepInOrderAndLeavesOnlyTheOtherAgentsTasks) {
  // Tasks t1 and t3 belong to a1 with t2 of another agent between them, which checks that removing
  // tasks picks by owner and keeps the order of the attachments.
  RtWorld w({rt_agent("a1", "@projects/p1/a1"), rt_agent("a2")},
            {rt_task("t1", "a1", {"/att/one.png", "/att/two.png"}), rt_task("t2", "a2", {"/att/keep.png"}),
             rt_task("t3", "a1", {"/att/three.png"})});
  LogCapture log;
  auto removed = w.remove("a1", {"src/main.cpp"});
  ASSERT_TRUE(removed) << removed.error();
  // Claim, peer, release and scan come before the promotion, and the promotion before anything is
  // torn down. finish_close gets one.png, two.png and three.png in task order, without t2's
  // keep.png.
  EXPECT_EQ(w.host.calls(),
            (std::vector<std::string>{"owners_dir", "peer_check", "release_for_close a1", "end_sessions p1/a1",
                                      "scan_thread a1", "cleanup_env", "promote p1/a1 src/main.cpp",
                                      "teardown_rest p1/a1", "history_refresh p1/a1", "delete_clone a1 cleanup",
                                      "finish_close p1 /att/one.png,/att/two.png,/att/three.png"}));
  // The clone's cleanup was admitted for this computer with its scratch siblings.
  EXPECT_TRUE(w.env.called("containment"));
  // Read back from agents.json, so it shows what was saved and not only what is in memory.
  const workspace::Workspace ws = w.on_disk();
  const workspace::Project* p = w.project_on_disk(ws);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->agents.size(), 1U);
  EXPECT_EQ(p->agents[0].id, "a2");
  ASSERT_EQ(p->tasks.size(), 1U);
  EXPECT_EQ(p->tasks[0].id, "t2");
  // The claim this removal took ends with it.
  EXPECT_FALSE(w.holds("a1"));
  EXPECT_EQ(log.matching("agent.owner released agent=a1 reason=closed").size(), 1U);
  EXPECT_TRUE(log.matching("agent_remove.refused").empty());
}

// Ten ways to be refused, each run with and without a claim held before. The missing owners folder
// is left out of the second round, so 19 worlds are built. Each must log one refusal, stop at the
// named call and leave agent, task and claim unchanged.
TEST(AgentRemove, EveryRefusalBeforeTheRecordLeavesItAndTheClaimAsTheyWere) {
  struct Case {
    const char* name;
    // Runs after the world is built and after any earlier claim, right before the removal.
    std::function<void(RtWorld&)> arrange;
    std::string error;
    std::string line;  // the refusal line's tail after "agent=a1 "
    // The last call the host recorder sees, which fixes how far the removal got before it stopped.
    std::string last_call;
  };
  // Two live processes, so that the count=2 in the log line is a real count and not a fixed 1.
  const tg::ScanVerdict two{{{101, "sleep 30"}, {102, "sleep 30"}}};
  const std::vector<Case> cases = {
      {"owners folder unknown",
       [](RtWorld& w) { w.host.answers.owners_dir = std::unexpected(std::string("no data dir")); },
       "ownershipUnavailable", "reason=ownershipUnavailable detail=claim", "owners_dir"},
      {"peer not coordinating", [](RtWorld& w) { w.host.answers.peer_check = "peerNotCoordinating"; },
       "childReleaseUnconfirmed", "reason=childReleaseUnconfirmed detail=peerNotCoordinating", "peer_check"},
      {"no engine", [](RtWorld& w) { w.host.answers.release_for_close = std::string(tg::kReleaseNoDaemon); },
       "childReleaseUnconfirmed", "reason=childReleaseUnconfirmed detail=noDaemon", "release_for_close a1"},
      {"peer holds the child", [](RtWorld& w) { w.host.answers.release_for_close = std::string(tg::kReleasePeerHeld); },
       "childReleaseUnconfirmed", "reason=childReleaseUnconfirmed detail=peerHeld", "release_for_close a1"},
      {"scan failed", [](RtWorld& w) { w.host.answers.scan_thread = std::unexpected(std::string("scanFailed")); },
       "childReleaseUnconfirmed", "reason=childReleaseUnconfirmed detail=scanFailed", "scan_thread a1"},
      {"processes", [&](RtWorld& w) { w.host.answers.scan_thread = two; }, "childReleaseUnconfirmed",
       "reason=childReleaseUnconfirmed detail=processRunning", "scan_thread a1"},
      {"no cleanup environment", [](RtWorld& w) { w.host.answers.cleanup_env = nullptr; }, "childReleaseUnconfirmed",
       "reason=childReleaseUnconfirmed detail=noCleanupEnvironment", "cleanup_env"},
      {"cleanup in progress",
       [](RtWorld& w) {
         // The path is copied out in an inner scope so that the workspace lock is released before
         // the marker is written.
         std::string clone;
         {
           auto ws = w.state->store().workspace.lock();
           clone = ws->projects[0].agents[0].clone_path.value();
         }
         // The marker names the agent's own clone on this computer and belongs to a peer that is
         // alive, so the removal's attempt to resume it leaves it standing and the new cleanup is
         // refused.
         w.marker_of_live_peer(cleanup::Footprint{"local", {{clone, false}}, std::nullopt, {}});
       },
       "cleanupInProgress", "reason=cleanupInProgress detail=cleanupInProgress", "cleanup_env"},
      {"folder in use", [](RtWorld& w) { w.env.hosts.push_back(cleanup::ScanOutcome::found_n(1)); }, "folderInUse",
       "reason=folderInUse detail=inUse", "cleanup_env"},
      {"peer refuses the cleanup", [](RtWorld& w) { w.env.peers.push_back("peerNotCoordinating"); },
       "childReleaseUnconfirmed", "reason=childReleaseUnconfirmed detail=peerNotCoordinating", "cleanup_env"},
  };
  for (const bool held : {false, true}) {
    for (const Case& c : cases) {
      // A claim held already needs no owners folder.
      if (held && c.error == "ownershipUnavailable") continue;
      SCOPED_TRACE(std::string(c.name) + (held ? ", held before" : ""));
      RtWorld w({rt_agent("a1", "@projects/p1/a1")}, {rt_task("t1", "a1", {"/att/a.png"})});
      if (held) {
        // Claims through the same Owners object the removal will use, so the removal finds the
        // agent already held.
        ASSERT_TRUE(std::holds_alternative<agent_ownership::Claimed>(w.state->ownership.owners.decide_claim(
            w.owners.path(), "a1", agent_ownership::ClaimMode::Own)));
      }
      c.arrange(w);
      // Compared after the refusal to show that agents.json was not replaced in the meantime.
      const ino_t before = w.inode();
      LogCapture log;
      // A file is chosen on purpose: the last call shows that no case gets as far as promoting it.
      auto removed = w.remove("a1", {"x.txt"});
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error(), c.error);
      EXPECT_EQ(log.matching("WARN agent_remove.refused agent=a1 " + c.line).size(), 1U)
          << log.matching("agent_remove.refused").size();
      // Counted a second time without the details, so an extra refusal line with another reason
      // would be noticed.
      EXPECT_EQ(log.matching("agent_remove.refused").size(), 1U);
      const std::vector<std::string> calls = w.host.calls();
      ASSERT_FALSE(calls.empty());
      EXPECT_EQ(calls.back(), c.last_call);
      // A claim the removal took is given back, and one held before stays: the state after equals
      // the state before.
      EXPECT_EQ(w.holds("a1"), held);
      // Pins are released in both rounds, even where the claim itself stays.
      EXPECT_EQ(w.state->ownership.owners.pins("a1").value_or(0), 0U);
      EXPECT_TRUE(w.agent_on_disk("a1"));
      EXPECT_EQ(w.project_on_disk(w.on_disk())->tasks.size(), 1U);
      // A refused cleanup writes and takes back its own marker; before it nothing is written.
      if (c.last_call != "cleanup_env") {
        EXPECT_EQ(w.inode(), before);
      }
      // In the one excepted case the marker belongs to the live peer, and this removal must not
      // take it away.
      if (c.error != "cleanupInProgress") {
        EXPECT_TRUE(cleanup::read_markers(w.on_disk().settings.extra).empty());
      }
      // The scan line appears only if processes were found. A scan that failed has nothing to
      // count.
      EXPECT_EQ(log.matching("thread.scan_found agent=a1 count=2").size(),
                std::string_view(c.name) == "processes" ? 1U : 0U);
    }
  }
}

// A second Owners object on the same folder plays another running instance, so the refusal comes
// from the claim on disk and not from memory.
TEST(AgentRemove, AnAgentOwnedByAnotherInstanceIsRefusedWithTheHolder) {
  RtWorld w({rt_agent("a1")});
  agent_ownership::Owners other("Vantory");
  ASSERT_TRUE(std::holds_alternative<agent_ownership::Claimed>(
      other.decide_claim(w.owners.path(), "a1", agent_ownership::ClaimMode::Own)));
  LogCapture log;
  auto removed = w.remove("a1");
  ASSERT_FALSE(removed);
  // The holder's text: another instance of the application.
  EXPECT_EQ(removed.error(), "agentOwnedElsewhere:Vantory");
  EXPECT_EQ(log.matching("WARN agent_remove.refused agent=a1 reason=agentOwnedElsewhere detail=claim").size(), 1U);
  // The claim is the first step that can refuse, so the host is asked for the folder and nothing
  // more: no session is ended and no process looked for.
  EXPECT_EQ(w.host.calls(), std::vector<std::string>{"owners_dir"});
  EXPECT_FALSE(w.holds("a1"));
  EXPECT_TRUE(w.agent_on_disk("a1"));
}

TEST(AgentRemove, AnIncompletePromotionRefusesWithItsJsonAndFreesTheAdmittedCleanup) {
  RtWorld w({rt_agent("a1", "@projects/p1/a1")});
  // Each result is a path, its code if it failed, and whether it was copied. One failed file of
  // two makes the outcome incomplete.
  w.host.answers.promote = tg::PromotionOutcome::from_results(
      {{"a.txt", std::nullopt, true}, {"b.txt", std::string("unsafeRelpath"), false}});
  LogCapture log;
  auto removed = w.remove("a1", {"a.txt", "b.txt"});
  ASSERT_FALSE(removed);
  // The text carries only the failed file and its reason after the code; a.txt, which was copied,
  // is not mentioned.
  EXPECT_EQ(removed.error(), R"(promotionIncomplete:{"failed":["b.txt"],"reasons":{"b.txt":"unsafeRelpath"}})");
  EXPECT_EQ(log.matching("WARN agent_remove.promotion_incomplete agent=a1 failed=1").size(), 1U);
  // Nothing follows the promotion, so neither the teardown nor the deletion of the clone has
  // begun.
  EXPECT_EQ(w.host.calls().back(), "promote p1/a1 a.txt,b.txt");
  EXPECT_FALSE(w.holds("a1"));
  EXPECT_TRUE(w.agent_on_disk("a1"));
  // The cleanup that was admitted took its marker back and left nothing in flight.
  EXPECT_TRUE(cleanup::read_markers(w.on_disk().settings.extra).empty());
  // The cleanup was admitted before the promotion, so a refusal at this point has to give up both
  // its marker and its entry in the environment.
  EXPECT_TRUE(w.env.flying.empty());
}

// None of these three agents has a clone that a cleanup could be admitted for, yet the removal
// must go through to the end and not be refused for lack of one.
TEST(AgentRemove, InPlaceAndHostlessAgentsSkipTheCleanupAdmissionButStillLeaveTheRecords) {
  struct Case {
    const char* name;
    workspace::Agent agent;
  };
  workspace::Agent in_place = rt_agent("a1", "/somewhere/a1");
  in_place.in_place = true;
  workspace::Agent gone_host = rt_agent("a1", "/srv/vb/clones/p1/a1");
  // No host of the world has this id, so the path is known but there is no computer to clean it
  // on.
  gone_host.host_id = "h-deleted";
  workspace::Agent no_clone = rt_agent("a1");
  for (const Case& c : {Case{"in place", in_place}, Case{"host record deleted", gone_host},
                        Case{"no clone", no_clone}}) {
    SCOPED_TRACE(c.name);
    RtWorld w({c.agent}, {rt_task("t1", "a1", {})});
    auto removed = w.remove("a1", {"kept.txt"});
    ASSERT_TRUE(removed) << removed.error();
    const std::vector<std::string> calls = w.host.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "cleanup_env"), 0);
    // Only an agent in place has nothing to promote from.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "promote p1/a1 kept.txt"), c.agent.in_place ? 0 : 1);
    // The deletion step is still called, with a plan that holds no cleanup, so the host decides
    // what happens for such an agent.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "delete_clone a1 no-cleanup"), calls.end());
    EXPECT_FALSE(w.agent_on_disk("a1"));
    EXPECT_TRUE(w.project_on_disk(w.on_disk())->tasks.empty());
  }
}

// Both agents are on host h1. Only a1 lies in that host's clones folder, so only its clone may be
// cleaned up; a2's folder elsewhere under /home stays, while its removal still succeeds.
TEST(AgentRemove, ARemoteAgentsCloneInsideItsHostsClonesFolderIsAdmittedOnThatHost) {
  workspace::Agent inside = rt_agent("a1", "/srv/vb/clones/p1/a1");
  inside.host_id = "h1";
  workspace::Agent outside = rt_agent("a2", "/home/u/elsewhere/a2");
  outside.host_id = "h1";
  RtWorld w({inside, outside});
  ASSERT_TRUE(w.remove("a1"));
  ASSERT_TRUE(w.remove("a2"));
  const std::vector<std::string> calls = w.host.calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "delete_clone a1 cleanup"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "delete_clone a2 no-cleanup"), calls.end());
  // One request for two removals: an agent without a footprint never asks for the environment.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "cleanup_env"), 1);
}

// Once the promotion is over, a failed teardown is returned as the error with the claim kept,
// while a failed history refresh or final close leaves the removal successful.
TEST(AgentRemove, AfterTheCommitPointAFailureKeepsTheClaimAndAHistoryCodeIsOnlyLogged) {
  {
    RtWorld w({rt_agent("a1")});
    w.host.answers.teardown_rest = std::unexpected(std::string("sessions mutex poisoned"));
    auto removed = w.remove("a1");
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "sessions mutex poisoned");
    EXPECT_EQ(w.host.calls().back(), "teardown_rest p1/a1");
    // The record is dropped only after the teardown, so a failure there leaves the agent on disk.
    EXPECT_TRUE(w.agent_on_disk("a1"));
    // Before the commit point the same agent would have lost its claim. Here the claim stays and
    // only the pin is released, as the next line checks.
    EXPECT_TRUE(w.holds("a1"));
    EXPECT_EQ(w.state->ownership.owners.pins("a1").value_or(0), 0U);
  }
  {
    RtWorld w({rt_agent("a1")});
    w.host.answers.history_refresh = std::unexpected(std::string("noDaemon"));
    w.host.answers.finish_close = std::unexpected(std::string("attachments failed"));
    LogCapture log;
    // Both arranged failures hit steps whose result does not decide the outcome, so the removal
    // still counts as done.
    ASSERT_TRUE(w.remove("a1"));
    EXPECT_EQ(log.matching("INFO agent_remove.history_refresh agent=a1 outcome=noDaemon").size(), 1U);
    EXPECT_FALSE(w.agent_on_disk("a1"));
  }
}

TEST(AgentRemove, UnknownProjectsAndAgentsAndASecondRemovalOfTheSameAgent) {
  RtWorld w({rt_agent("a1")});
  store::Store s = w.store();
  // Calls agent_remove_in directly in order to name a project that does not exist.
  EXPECT_EQ(removal::agent_remove_in(w.host, *w.state, s, "nope", "a1", {}).error(), "project not found");
  EXPECT_EQ(w.remove("ghost").error(), "agent not found");
  // Both look-ups fail before the claim, so the host is never called.
  EXPECT_TRUE(w.host.calls().empty());

  // The second waits on the lifecycle lock the test holds for the first, then
  // finds the agent gone.
  auto lock = tg::lifecycle_lock(w.state->gates, "a1");
  // Holding the lock while the threads start makes it likely that both are waiting when it is let
  // go. The checks do not depend on which of them goes first.
  std::unique_lock held(*lock);
  removal::RemoveResult first, second;
  std::thread one([&] { first = w.remove("a1"); });
  std::thread two([&] { second = w.remove("a1"); });
  held.unlock();
  one.join();
  two.join();
  // Comparing the two flags for inequality means that exactly one removal succeeded.
  EXPECT_NE(first.has_value(), second.has_value());
  // Picks the loser whichever thread it was. It must fail because the agent is gone, not because
  // of an ownership or cleanup refusal.
  EXPECT_EQ((first ? second : first).error(), "agent not found");
  EXPECT_FALSE(w.agent_on_disk("a1"));
}

// Starts with clone path and project folder both set, so each later change shows which of the two
// is used.
TEST(AgentRemove, TheScanLooksInTheProjectFolderInPlaceElseInTheClone) {
  removal::RemovalFacts facts;
  facts.thread.agent_id = "a1";
  facts.thread.clone_path = "/c/a1";
  facts.project_folder = "/p";
  facts.remote = true;
  facts.thread.this_pc = true;
  tg::ScanRequest request = removal::scan_request_for(facts);
  EXPECT_EQ(request.agent_id, "a1");
  EXPECT_EQ(request.clone_path, "/c/a1");
  EXPECT_TRUE(request.remote);
  EXPECT_TRUE(request.this_pc);
  facts.in_place = true;
  // The clone path is still /c/a1 at this point: being in place outweighs it, and the scan looks
  // in /p.
  EXPECT_EQ(removal::scan_request_for(facts).clone_path, "/p");
  facts.in_place = false;
  facts.thread.clone_path.reset();
  // Without a clone the request has no folder at all. It does not fall back to the project folder,
  // where processes of others may be running.
  EXPECT_FALSE(removal::scan_request_for(facts).clone_path);
}

// The second look reads loss as the person's question does: anything not
// compared (a folder left out for its size among them) may exist only there.
TEST(AgentRemove, TheSecondLookCountsWhatWasNotComparedAsLoss) {
  using agents::clone::CloseAssessment;
  // Builds an entry whose work has landed and which loses nothing, then applies one change, so
  // each case differs from the harmless one in a single point.
  const auto entry = [](auto change) {
    project::ProjectAgentClose e;
    e.agent_id = "a1";
    e.assessment.verdict = "landed";
    e.assessment.has_remote = true;
    change(e);
    return e;
  };
  struct Case {
    const char* name;
    project::ProjectAgentClose entry;
    bool loses;
  };
  const std::vector<std::string> promoted = {"notes.txt"};
  const Case cases[] = {
      {"landed, nothing else", entry([](auto&) {}), false},
      {"a folder left out for its size", entry([](auto& e) { e.assessment.skipped_dirs.push_back({"outputs", 6000}); }),
       true},
      {"not verified", entry([](auto& e) { e.could_not_verify = true; }), true},
      {"work only in the clone", entry([](auto& e) { e.assessment.verdict = "onlyLocal"; }), true},
      {"a nested repository", entry([](auto& e) { e.assessment.nested_unsafe.push_back("vendor/lib"); }), true},
      {"a clone-only file kept", entry([](auto& e) { e.assessment.local_files.push_back({"notes.txt", "added", false, {}, 1}); }),
       false},
      {"a clone-only file not kept", entry([](auto& e) { e.assessment.local_files.push_back({"todo.txt", "added", false, {}, 1}); }),
       true},
  };
  // EXPECT_EQ rather than an assertion, so that one wrong case does not hide the others; the name
  // says which it was.
  for (const Case& c : cases) EXPECT_EQ(removal::loses_work(c.entry, promoted), c.loses) << c.name;
}

// The same id is listed in two projects. The values set on the first one, 100, 200 and the host,
// make it possible to tell which entry was used.
TEST(AgentRemove, TheSessionTargetComesFromTheFirstProjectListingTheAgent) {
  workspace::Agent a = rt_agent("a1");
  a.host_id = "h1";
  a.created_at = 100;
  a.last_active_at = 200;
  RtWorld w({a});
  {
    workspace::Project p2;
    p2.id = "p2";
    p2.agents = {rt_agent("a1")};
    // The lock lives only for this statement. It has to be free again before agent_session_target
    // takes it.
    w.state->store().workspace.lock()->projects.push_back(p2);
  }
  auto target = removal::agent_session_target(*w.state, "a1");
  ASSERT_TRUE(target);
  // The session name carries p1 and the times are those of the first entry, so the one added under
  // p2 was not reached.
  EXPECT_EQ(*target, (idle_reap::ReapCandidate{200, "a1", "vantory-p1-a1", 100, true}));
  EXPECT_FALSE(removal::agent_session_target(*w.state, "nobody"));
}

}  // namespace
}  // namespace removal_test
