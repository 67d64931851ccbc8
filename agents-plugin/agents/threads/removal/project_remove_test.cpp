// Project removal over the plug-in's state and a real agents.json, with a
// recording thread host and cleanup environment: the order of a full
// removal, the agent-level and project-level refusals with their lines, the
// roster check, hosts deferred for a project without agents, an agent that
// appears meanwhile and two removals at once; and the roster read and the
// deferral on their own.
#include <algorithm>
#include <thread>

#include "agents-plugin/agents/threads/removal/test_world.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace removal_test {
namespace {

using testing_support::LogCapture;

// The project id p1 is what lets an operation with this footprint count as the project's own. The
// host key "local" sends it to the local slot.
cleanup::Footprint pr_local(std::string root) {
  return cleanup::Footprint{"local", {{std::move(root), false}}, std::string("p1"), {}};
}
// The root is built from the host name: h1 gives /srv/h1/clones/p1.
cleanup::Footprint pr_remote(std::string host) {
  return cleanup::Footprint{host, {{"/srv/" + host + "/clones/p1", false}}, std::string("p1"), {}};
}

// The ids must be given in sorted order, since the removal compares them as they stand with its
// own sorted list.
tg::Roster pr_roster(std::vector<std::string> ids) { return tg::Roster{tg::Roster::Kind::present, std::move(ids), {}}; }

// Two agents listed b2, a1; the host answers a local footprint of the
// project and the matching roster.
struct PrWorld : RtWorld {
  testing_support::TempDir clones{"pr-clones"};
  // The agents are listed out of order on purpose: calls made per agent show b2 first, while the
  // roster has a1 first, so a mix-up of the two orders would show.
  PrWorld() : RtWorld({rt_agent("b2"), rt_agent("a1")}) {
    host.answers.project_footprints = {pr_local(clones.path().string())};
    host.answers.roster_on_disk = pr_roster({"a1", "b2"});
  }
};

// The expected calls show that each stage runs over both agents before the next begins: both
// releases come before the first session end, and both ends before the first scan. The peers are
// asked once for the whole project. With no files chosen, no promote call appears.
TEST(ProjectRemove, AFullRemovalChecksEveryAgentThenHandsTheTeardownOverAndEndsTheClaims) {
  PrWorld w;
  LogCapture log;
  auto removed = w.remove_project(3);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(w.host.calls(),
            (std::vector<std::string>{"owners_dir", "owners_dir", "peer_check", "release_for_close b2",
                                      "release_for_close a1", "end_sessions p1/b2", "end_sessions p1/a1",
                                      "scan_thread b2", "scan_thread a1", "project_footprints p1", "cleanup_env",
                                      "roster_on_disk p1", "remove_project p1 agents=2"}));
  // The claims made for the removal are gone after success too, not only after a refusal.
  EXPECT_FALSE(w.holds("a1"));
  EXPECT_FALSE(w.holds("b2"));
  EXPECT_TRUE(log.matching("refused").empty());
}

// Each case breaks one stage and expects the same error for the caller, with the stage visible
// only in the log detail. The last recorded call proves that nothing after the broken stage ran.
TEST(ProjectRemove, AgentRefusalsAreLoggedPerAgentAndLeaveTheProjectWhole) {
  struct Case {
    const char* name;
    std::function<void(PrWorld&)> arrange;
    // The peer refusal has one line per agent, while the others stop at b2, the first in list
    // order, and have a single line.
    std::vector<std::string> lines;
    std::string last_call;
  };
  const std::vector<Case> cases = {
      {"peer not coordinating", [](PrWorld& w) { w.host.answers.peer_check = "peerNotCoordinating"; },
       {"agent=b2 reason=childReleaseUnconfirmed detail=peerNotCoordinating",
        "agent=a1 reason=childReleaseUnconfirmed detail=peerNotCoordinating"},
       "peer_check"},
      {"the child cannot be released", [](PrWorld& w) { w.host.answers.release_for_close = "timeout"; },
       {"agent=b2 reason=childReleaseUnconfirmed detail=timeout"}, "release_for_close b2"},
      {"a process still runs", [](PrWorld& w) { w.host.answers.scan_thread = tg::ScanVerdict{{{7, "sleep"}}}; },
       {"agent=b2 reason=childReleaseUnconfirmed detail=processRunning"}, "scan_thread b2"},
      {"the host cannot be scanned",
       [](PrWorld& w) { w.host.answers.scan_thread = std::unexpected(std::string("unreachable")); },
       {"agent=b2 reason=childReleaseUnconfirmed detail=unreachable"}, "scan_thread b2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PrWorld w;
    c.arrange(w);
    // Compared again after the refusal, to show that the file was not replaced meanwhile.
    const ino_t before = w.inode();
    LogCapture log;
    auto removed = w.remove_project();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), "childReleaseUnconfirmed");
    // The total is checked besides the single lines, so an extra refusal line for another agent
    // would fail the case.
    EXPECT_EQ(log.matching("WARN agent_remove.refused").size(), c.lines.size());
    for (const std::string& line : c.lines) EXPECT_EQ(log.matching("agent_remove.refused " + line).size(), 1U);
    EXPECT_EQ(w.host.calls().back(), c.last_call);
    EXPECT_FALSE(w.holds("a1"));
    EXPECT_FALSE(w.holds("b2"));
    EXPECT_EQ(w.inode(), before);
  }
}

TEST(ProjectRemove, TheSecondOfTwoAgentsThatCannotBeReleasedLeavesTheFirstReleased) {
  PrWorld w;
  // The hook sets the answer for the very call it is told about: b2 is released, then a1 fails
  // with sendFailed.
  w.host.on_call = [&](const std::string& call) {
    w.host.answers.release_for_close = call == "release_for_close a1" ? std::optional<std::string>("sendFailed")
                                                                       : std::nullopt;
  };
  LogCapture log;
  auto removed = w.remove_project();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "childReleaseUnconfirmed");
  // The list ends with the release of a1: no session is ended and no scan is made, although b2 was
  // released.
  EXPECT_EQ(w.host.calls(), (std::vector<std::string>{"owners_dir", "owners_dir", "peer_check", "release_for_close b2",
                                                      "release_for_close a1"}));
  EXPECT_EQ(log.matching("agent_remove.refused agent=a1 reason=childReleaseUnconfirmed detail=sendFailed").size(), 1U);
  EXPECT_TRUE(w.agent_on_disk("a1"));
}

// A smaller roster, a larger one and a missing project all count as changed. The undecodable and
// unreadable cases differ in their detail, and only the unreadable one hands its own text to the
// caller.
TEST(ProjectRemove, TheRosterOnDiskMustBeTheSetOfAgentsChecked) {
  struct Case {
    tg::Roster roster;
    std::string error;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {pr_roster({"a1"}), "childReleaseUnconfirmed", "rosterChanged"},
      {pr_roster({"a1", "b2", "c3"}), "childReleaseUnconfirmed", "rosterChanged"},
      {tg::Roster{tg::Roster::Kind::missing, {}, {}}, "childReleaseUnconfirmed", "rosterChanged"},
      {tg::Roster{tg::Roster::Kind::undecodable, {}, {}}, "childReleaseUnconfirmed", "rosterUndecodable"},
      {tg::Roster{tg::Roster::Kind::unreadable, {}, "workspaceUnreadable: bad bytes"}, "workspaceUnreadable: bad bytes",
       "rosterUnreadable"},
  };
  for (const Case& c : cases) {
    // The number of ids tells apart the cases that share the detail rosterChanged: 1, 3 and 0.
    SCOPED_TRACE(c.detail + " " + std::to_string(c.roster.agent_ids.size()));
    PrWorld w;
    w.host.answers.roster_on_disk = c.roster;
    LogCapture log;
    auto removed = w.remove_project();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), c.error);
    // The log carries only the part before the first colon, so "workspaceUnreadable: bad bytes" is
    // expected as workspaceUnreadable, while the caller gets the full text.
    const std::string reason = c.error.substr(0, c.error.find(':'));
    EXPECT_EQ(log.matching("WARN project_remove.refused project=p1 reason=" + reason + " detail=" + c.detail).size(),
              1U);
    EXPECT_EQ(w.host.calls().back(), "roster_on_disk p1");
    // The admitted cleanup was dropped: no marker stays, nothing is in flight.
    EXPECT_TRUE(cleanup::read_markers(w.on_disk().settings.extra).empty());
    EXPECT_TRUE(w.env.flying.empty());
    EXPECT_FALSE(w.holds("a1"));
    EXPECT_TRUE(w.agent_on_disk("a1"));
  }
}

// The files chosen per agent go into the project once the clones are held
// by the admitted cleanups, before the teardown; a copy that fails refuses
// with the outcome and removes nothing.
TEST(ProjectRemove, ChosenFilesArePromotedBeforeTheTeardownAndAFailedCopyRemovesNothing) {
  // The empty list of b2 must be skipped, which is why a1 has the only promote call below.
  const removal::PromoteFiles promote{{"a1", {"notes.txt", "x/y"}}, {"b2", {}}};
  {
    PrWorld w;
    store::Store s = w.store();
    auto removed = removal::project_remove_in(w.host, *w.state, s, "p1", std::nullopt, {}, promote);
    ASSERT_TRUE(removed) << removed.error();
    const std::vector<std::string> calls = w.host.calls();
    // The last three calls are enough to show the order: roster check, copying, teardown.
    const std::vector<std::string> tail(calls.end() - 3, calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"roster_on_disk p1", "promote p1/a1 notes.txt,x/y",
                                              "remove_project p1 agents=2"}));
  }
  PrWorld w;
  // One failed file makes the whole outcome incomplete, and that alone stops the removal.
  w.host.answers.promote = tg::PromotionOutcome::from_results(
      {tg::PromoteFileResult{"notes.txt", std::string("collision"), false}});
  store::Store s = w.store();
  LogCapture log;
  auto removed = removal::project_remove_in(w.host, *w.state, s, "p1", std::nullopt, {}, promote);
  ASSERT_FALSE(removed);
  // The code before the colon is followed by JSON that names each failed file and its reason, so
  // the caller can show them.
  EXPECT_EQ(removed.error(), R"(promotionIncomplete:{"failed":["notes.txt"],"reasons":{"notes.txt":"collision"}})");
  EXPECT_EQ(log.matching("WARN project_remove.promotion_incomplete project=p1 agent=a1 failed=1").size(), 1U);
  // With the copy as the last call, the teardown was never asked for.
  EXPECT_EQ(w.host.calls().back(), "promote p1/a1 notes.txt,x/y");
  // The cleanup had been admitted before the copying, so these checks show that the refusal took
  // it back.
  EXPECT_TRUE(cleanup::read_markers(w.on_disk().settings.extra).empty());
  EXPECT_TRUE(w.env.flying.empty());
  EXPECT_TRUE(w.agent_on_disk("a1"));
  EXPECT_TRUE(w.agent_on_disk("b2"));
  EXPECT_FALSE(w.holds("a1"));
}

// Three ways to fail at admission: a cleanup already running, a remote host that refuses, and no
// admitted operation that names the project.
TEST(ProjectRemove, CleanupAdmissionRefusalsAndAMissingProjectAdmission) {
  {
    PrWorld w;
    // The marker stands for a cleanup that another live process runs on the same folder, so a new
    // one cannot begin.
    w.marker_of_live_peer(pr_local(w.clones.path().string()));
    LogCapture log;
    EXPECT_EQ(w.remove_project().error(), "cleanupInProgress");
    EXPECT_EQ(
        log.matching("WARN project_remove.refused project=p1 reason=cleanupInProgress detail=cleanupInProgress").size(),
        1U);
    EXPECT_FALSE(w.holds("a1"));
  }
  {
    // A remote refusal is not tolerated while the project has agents.
    PrWorld w;
    w.host.answers.project_footprints.push_back(pr_remote("h1"));
    // The answers are used in order: the local footprint is admitted with the first, then h1 is
    // refused as unreachable with the second.
    w.env.daemon = {cleanup::ScanOutcome::nothing(),
                    cleanup::ScanOutcome::refused_by(cleanup::PreflightRefusal::unreachable)};
    LogCapture log;
    EXPECT_EQ(w.remove_project().error(), "childReleaseUnconfirmed");
    EXPECT_EQ(
        log.matching("project_remove.refused project=p1 reason=childReleaseUnconfirmed detail=unreachable").size(), 1U);
    // The local cleanup was already admitted when h1 refused, so an empty marker list shows that
    // it was dropped as well.
    EXPECT_TRUE(cleanup::read_markers(w.on_disk().settings.extra).empty());
  }
  // The first round has no footprint at all. The second has one that is admitted but names no
  // project, and both must end in the same refusal.
  for (const bool without_project : {false, true}) {
    PrWorld w;
    w.host.answers.project_footprints = {};
    if (without_project) {
      w.host.answers.project_footprints = {cleanup::Footprint{"local", {{w.clones.path().string(), false}}, {}, {}}};
    }
    LogCapture log;
    EXPECT_EQ(w.remove_project().error(), "childReleaseUnconfirmed");
    EXPECT_EQ(
        log.matching("project_remove.refused project=p1 reason=childReleaseUnconfirmed detail=admissionUnavailable")
            .size(),
        1U);
  }
}

// Without agents there is nothing to claim, release or scan, so the peer check is the first host
// call. Its refusal leaves no log line, because those lines are written per agent.
TEST(ProjectRemove, AProjectWithoutAgentsStillAsksThePeersAndDefersARefusedHost) {
  {
    RtWorld w({});
    w.host.answers.peer_check = "peerNotCoordinating";
    LogCapture log;
    EXPECT_EQ(w.remove_project().error(), "childReleaseUnconfirmed");
    EXPECT_EQ(w.host.calls(), std::vector<std::string>{"peer_check"});
    EXPECT_TRUE(log.matching("refused").empty());
  }
  testing_support::TempDir clones{"pr-clones"};
  RtWorld w({});
  // The local footprint is admitted and carries the project; without it, deferring h1 would leave
  // nothing admitted and the removal would refuse.
  w.host.answers.project_footprints = {pr_local(clones.path().string()), pr_remote("h1")};
  w.host.answers.roster_on_disk = pr_roster({});
  // The same answers refuse the removal of a project with agents; here h1 is put off and the
  // removal goes through.
  w.env.daemon = {cleanup::ScanOutcome::nothing(),
                  cleanup::ScanOutcome::refused_by(cleanup::PreflightRefusal::unreachable)};
  LogCapture log;
  auto removed = w.remove_project();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(w.host.calls().back(), "remove_project p1 agents=0");
  const workspace::Workspace ws = w.on_disk();
  ASSERT_EQ(ws.hosts.size(), 1U);
  EXPECT_EQ(ws.hosts[0].orphaned_projects, std::vector<std::string>{"p1"});
  // Only the removed project is struck from the seeded list; p7 stays.
  EXPECT_EQ(ws.hosts[0].seeded_projects, std::vector<std::string>{"p7"});
  EXPECT_EQ(log.matching("INFO cleanup.deferred host_id=h1 entries=1").size(), 1U);
}

// The first part adds an agent between the removal's two reads of the project. The second runs two
// removals of one project against each other.
TEST(ProjectRemove, AnAgentThatAppearsMeanwhileAndTwoRemovalsAtOnce) {
  {
    PrWorld w;
    // Held shared, a1's lock turns new shared takers away once the removal
    // waits for it exclusively: then it has seen a1 and b2, and c3 comes in.
    auto lock = tg::lifecycle_lock(w.state->gates, "a1");
    lock->lock_shared();
    removal::TextResult result;
    std::thread remover([&] { result = w.remove_project(); });
    // Spins until a shared attempt fails, which shows that the removal now waits for the lock. As
    // a1 sorts first, that is the first lock it takes, and by then it has read its list of agents.
    while (lock->try_lock_shared()) {
      lock->unlock_shared();
      std::this_thread::yield();
    }
    {
      auto ws = w.state->store().workspace.lock();
      // Added while the removal waits, c3 is in its second read but not among the ids it locked.
      ws->projects[0].agents.push_back(rt_agent("c3"));
    }
    lock->unlock_shared();
    remover.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "childReleaseUnconfirmed");
    // The refusal comes before any claim or peer check, so the host has not been called once.
    EXPECT_TRUE(w.host.calls().empty());
  }
  {
    PrWorld w;
    // The recording host's teardown takes the project out of the records as
    // the real one does; the second removal then finds it gone.
    w.host.on_call = [&](const std::string& call) {
      if (!call.starts_with("remove_project")) return;
      store::Store s = w.store();
      // Clears the projects during the teardown, while the first removal still holds the lifecycle
      // locks, so the second cannot read its snapshot in between.
      auto guard = s.lock_for_write();
      ASSERT_TRUE(guard);
      guard->workspace().projects.clear();
      ASSERT_TRUE(store::save(*guard));
    };
    auto lock = tg::lifecycle_lock(w.state->gates, "a1");
    // Holds both removals back at a1 if they get that far before the unlock. One that starts later
    // finds the project gone at its first read or its second, and the error is the same.
    std::unique_lock held(*lock);
    removal::TextResult first, second;
    auto run = [&](removal::TextResult& out) {
      // Each thread opens its own store, so the two share only the state and the file.
      store::Store s = w.store();
      out = removal::project_remove_in(w.host, *w.state, s, "p1", std::nullopt);
    };
    std::thread one([&] { run(first); });
    std::thread two([&] { run(second); });
    held.unlock();
    one.join();
    two.join();
    // Exactly one of the two may succeed, whichever comes first; the other must report the project
    // as gone.
    EXPECT_NE(first.has_value(), second.has_value());
    EXPECT_EQ((first ? second : first).error(), "project not found");
  }
}

TEST(ProjectRemove, TheRosterOnDiskAndTheDeferralOfHosts) {
  RtWorld w({rt_agent("b2"), rt_agent("a1")});
  {
    store::Store s = w.store();
    tg::Roster roster = removal::project_roster_on_disk(s, "p1");
    EXPECT_EQ(roster.kind, tg::Roster::Kind::present);
    // Sorted, although the records list b2 before a1.
    EXPECT_EQ(roster.agent_ids, (std::vector<std::string>{"a1", "b2"}));
    EXPECT_EQ(removal::project_roster_on_disk(s, "p9").kind, tg::Roster::Kind::missing);
  }
  {
    store::Store s = w.store();
    // The unlisted h-unknown must be passed over without an error and without a note in the
    // result.
    const std::vector<std::string> hosts = {"h1", "h-unknown"};
    auto notes = removal::defer_remote_project_dirs(s, hosts, "p1");
    ASSERT_TRUE(notes) << notes.error();
    // The count is 1 because p1 is the only orphaned entry on h1.
    EXPECT_EQ(*notes, (std::vector<std::pair<std::string, std::uint64_t>>{{"h1", 1}}));
    // Twice is the same as once.
    ASSERT_TRUE(removal::defer_remote_project_dirs(s, hosts, "p1"));
    const workspace::Workspace ws = w.on_disk();
    // A second entry for p1 would show here after the repeated call.
    EXPECT_EQ(ws.hosts[0].orphaned_projects, std::vector<std::string>{"p1"});
    EXPECT_EQ(ws.hosts[0].seeded_projects, std::vector<std::string>{"p7"});
  }
  // Another process's agents.json that cannot be decoded.
  store_testing::put(w.home.primary(), "{ not json");
  store::Store s = w.store();
  LogCapture log;
  const tg::Roster roster = removal::project_roster_on_disk(s, "p1");
  // Either kind is accepted, since both make the removal refuse; what matters is that broken
  // content is not taken for a missing project or an empty roster.
  EXPECT_TRUE(roster.kind == tg::Roster::Kind::undecodable || roster.kind == tg::Roster::Kind::unreadable);
}

}  // namespace
}  // namespace removal_test
