// Which session a launch continues: the pick rule as a table, the claimed set
// over the plug-in's workspace, local recovery over real transcript files and
// the remote decision over a scripted host listing.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/session_resume/session_resolution.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/hydrate/transcripts.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace session_resolution_test {

namespace fs = std::filesystem;

// Creation time of every test agent. Transcript times are written as offsets from it, so +0 is the
// oldest one that still qualifies.
constexpr std::int64_t kRsCreated = 1'700'000'000;

// `in_place` lets the agent's working directory resolve to the project's own path, so local
// recovery works without a clone.
workspace::Agent rs_agent(std::string id, std::optional<std::string> session = std::nullopt) {
  workspace::Agent a;
  a.id = std::move(id);
  a.claude_session_id = std::move(session);
  a.created_at = kRsCreated;
  a.in_place = true;
  return a;
}

// `cwd` and `root` are built from `dir` and must stay below it. Likewise `home` and `app` must be
// ready before `state` is made.
struct RsWorld {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  std::shared_ptr<agents_plugin::AppState> state = agents_plugin::AppState::make(app);
  testing_support::TempDir dir;
  fs::path cwd = dir.path() / "work";
  fs::path root = dir.path() / "projects";

  // The first project's path is `cwd`, which is where its agents' transcripts are looked up. The
  // second project exists only to hold further claims.
  explicit RsWorld(std::vector<workspace::Agent> agents, std::vector<workspace::Agent> other_project = {}) {
    fs::create_directories(cwd);
    workspace::Project p;
    p.id = "p1";
    p.path = cwd.string();
    p.agents = std::move(agents);
    workspace::Project q;
    q.id = "p2";
    q.path = "/srv/p2";
    q.agents = std::move(other_project);
    state->store().workspace.lock()->projects = {p, q};
  }
  // Takes the snapshot through the real function. An unknown id makes `value()` throw, which fails
  // the test at once.
  gui::AgentSnapshot snap(std::string_view id) { return gui::snapshot_agent(*state, "p1", id).value(); }
  // A transcript of `cwd` last modified at `mtime`.
  void transcript(std::string_view session, std::int64_t mtime) {
    // The folder's name comes from the engine's own function, so the test does not repeat the
    // naming rule.
    const fs::path folder = root / hydrate::cli_project_dir_name(cwd);
    fs::create_directories(folder);
    const fs::path file = folder / (std::string(session) + ".jsonl");
    // The stream is a temporary and closes at the end of this statement. It has to be closed
    // before the times are set, since a later flush would move the modification time to now.
    std::ofstream(file) << R"({"type":"user","cwd":")" << cwd.string() << R"(","message":{"content":"hi"}})" << '\n';
    // The first element is the access time, the second the modification time, which is the one the
    // pick reads. Both are whole seconds.
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }
};

TEST(PickUnclaimedTranscript, FirstUnclaimedSinceCreation) {
  struct Row {
    const char* what;
    gui::ClaimedSet claimed;
    std::vector<gui::TranscriptCandidate> entries;
    std::optional<std::string> want;
  };
  const std::int64_t t = kRsCreated;
  // Rows around the limit: an entry at t is taken and one at t - 1 is not. The "order is the
  // caller's" row gives t + 1 before t + 9 and expects the first, so the function must not look
  // for the newest by itself.
  const Row rows[] = {
      {"claimed newest passed over", {"s1"}, {{"s1", t + 9}, {"s2", t + 5}}, "s2"},
      {"empty set excludes nothing", {}, {{"s1", t + 9}, {"s2", t + 5}}, "s1"},
      {"same second counts", {}, {{"s1", t}}, "s1"},
      {"one second before does not", {}, {{"s1", t - 1}}, std::nullopt},
      {"before the epoch never", {}, {{"s1", -5}}, std::nullopt},
      {"order is the caller's", {}, {{"old", t + 1}, {"new", t + 9}}, "old"},
      {"none qualify", {"s1"}, {{"s1", t + 9}, {"s0", t - 100}}, std::nullopt},
      {"no entries", {}, {}, std::nullopt},
  };
  for (const Row& row : rows) {
    gui::ClaimedSet claimed = row.claimed;
    EXPECT_EQ(gui::pick_unclaimed_transcript(claimed, row.entries, t), row.want) << row.what;
  }
  // A threshold of 0 takes the epoch itself.
  EXPECT_EQ(gui::pick_unclaimed_transcript({}, {{"e", 0}}, 0), "e");
}

TEST(ClaimedSessionIds, EveryOtherAgentOfEveryProjectSortedOnce) {
  // zeta is recorded by b and by e, in different projects, and c records nothing.
  RsWorld w({rs_agent("me", "mine"), rs_agent("b", "zeta"), rs_agent("c"), rs_agent("d", "alpha")},
            {rs_agent("e", "zeta"), rs_agent("f", "mid")});
  EXPECT_EQ(gui::claimed_session_ids(*w.state, "me"), (gui::ClaimedSet{"alpha", "mid", "zeta"}));
  // Leaving out b drops only b's own record. zeta stays because e claims it too, and "mine"
  // appears now that "me" counts as another agent.
  EXPECT_EQ(gui::claimed_session_ids(*w.state, "b"), (gui::ClaimedSet{"alpha", "mid", "mine", "zeta"}));
}

// Two agents of one working directory: the second never picks the transcript
// the first records; creation time bounds the pick to the second.
TEST(RecoverSession, TheOtherAgentsTranscriptAndOlderOnesAreNeverPicked) {
  RsWorld w({rs_agent("first", "s-first"), rs_agent("second")});
  // The other agent's transcript is the newest of the three, so a pick that ignored claims would
  // return it.
  w.transcript("s-first", kRsCreated + 50);
  w.transcript("s-mine", kRsCreated);
  w.transcript("s-old", kRsCreated - 1);
  // s-first is claimed, s-mine is exactly as old as the agent and qualifies, and s-old is one
  // second too early.
  EXPECT_EQ(gui::recover_session_in(*w.state, "second", kRsCreated, w.cwd, w.root).value(), "s-mine");
  EXPECT_EQ(gui::recover_local_session(*w.state, w.snap("second"), w.root).value(), "s-mine");
  // Created a second later, s-mine is too old as well.
  EXPECT_EQ(gui::recover_session_in(*w.state, "second", kRsCreated + 1, w.cwd, w.root).value(), std::nullopt);
  // The first agent may take its own transcript back.
  EXPECT_EQ(gui::recover_session_in(*w.state, "first", kRsCreated, w.cwd, w.root).value(), "s-first");
}

TEST(RecoverSession, AnUnresolvableWorkingDirectoryGivesAFreshSession) {
  RsWorld w({rs_agent("a")});
  // This transcript would qualify by age and claim, so an empty answer can only come from the
  // working directory that does not resolve.
  w.transcript("s1", kRsCreated + 5);
  gui::AgentSnapshot snap = w.snap("a");
  snap.agent.in_place = false;  // no clone yet
  const auto got = gui::recover_local_session(*w.state, snap, w.root);
  // Checks for success first: no session found and a failed recovery are different answers.
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);
}

// A host listing scripted by the test; it records what it was asked.
class RsLister final : public gui::TranscriptLister {
 public:
  gui::TranscriptListing answer;
  std::vector<std::string> asked;
  gui::TranscriptListing list_transcripts(std::string_view target,
                                          const std::vector<std::pair<std::string, std::string>>& requests) override {
    // Each request becomes one line of target, agent and folder, so a single comparison covers all
    // three and the number of calls.
    for (const auto& [agent, folder] : requests) asked.push_back(std::string(target) + " " + agent + " " + folder);
    return answer;
  }
};

// The launches below are for agent "r". Naming another agent builds a successful answer in which
// "r" is absent.
gui::TranscriptListing rs_listed(std::vector<gui::RemoteTranscript> entries, std::string agent = "r") {
  std::map<std::string, std::vector<gui::RemoteTranscript>, std::less<>> m;
  m[agent] = std::move(entries);
  return m;
}

TEST(ResolveSessionForLaunch, RemoteOutcomesAndTheirLines) {
  using gui::FreshSession;
  using gui::ResumeSession;
  using gui::Unresolvable;
  const std::int64_t t = kRsCreated;
  struct Row {
    const char* what;
    std::optional<std::string> recorded;
    gui::TranscriptListing listing;
    gui::LaunchResolution want;
    std::vector<std::string> lines;  // the gui.* lines, in order
  };
  const std::string warn_rescan = "WARN gui.resume_unresolvable agent=r remote=true action=rescan";
  // "shared" is claimed by the other agent in every row. The first row still resumes it because it
  // is recorded and listed, though "other" is newer and unclaimed. The second passes over it, as
  // "gone" is recorded there, and takes "free" at t + 2.
  const Row rows[] = {
      {"recorded and listed, though another agent records it too", "shared",
       rs_listed({{"other", t + 9, 1, "cli"}, {"shared", t + 1, 1, "cli"}}), ResumeSession{"shared"}, {}},
      {"recorded but gone: recovered, then the rescan line", "gone",
       rs_listed({{"shared", t + 9, 1, "cli"}, {"free", t + 2, 1, "cli"}}), ResumeSession{"free"},
       {"INFO gui.session_recovered agent=r source=remote-transcript", warn_rescan}},
      {"recorded but gone: fresh, then the rescan line", "gone", rs_listed({{"old", t - 1, 1, "cli"}}),
       FreshSession{}, {"INFO gui.session_fresh agent=r", warn_rescan}},
      {"no recorded session, agent absent from the answer", std::nullopt, rs_listed({{"x", t + 5, 1, "cli"}}, "other"),
       FreshSession{}, {"INFO gui.session_fresh agent=r"}},
      {"listing failed with a recorded session", "kept", std::unexpected(std::string("hostUnreachable")),
       ResumeSession{"kept"}, {"WARN gui.remote_transcripts_unavailable agent=r reason=hostUnreachable"}},
      {"sshFailed", std::nullopt, std::unexpected(std::string("sshFailed")), Unresolvable{"sshFailed"},
       {"WARN gui.remote_transcripts_unavailable agent=r reason=sshFailed"}},
      {"malformed", std::nullopt, std::unexpected(std::string("malformed")), Unresolvable{"malformed"},
       {"WARN gui.remote_transcripts_unavailable agent=r reason=malformed"}},
      {"unknown failure text", std::nullopt, std::unexpected(std::string("scriptExit7")),
       Unresolvable{"listingFailed"}, {"WARN gui.remote_transcripts_unavailable agent=r reason=scriptExit7"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    workspace::Agent remote = rs_agent("r", row.recorded);
    remote.host_id = "h1";
    // "holder" sits in the same project and supplies the one claim, on "shared", that the rows are
    // built around.
    RsWorld w({remote, rs_agent("holder", "shared")});
    RsLister lister;
    lister.answer = row.listing;
    // Capturing starts anew for each row, so lines of an earlier row cannot be counted here.
    testing_support::LogCapture log;
    const gui::LaunchResolution got =
        gui::resolve_session_for_launch(*w.state, w.snap("r"), "box", "-home-u-clones-p1-r", lister);
    EXPECT_EQ(got, row.want);
    // The host is asked exactly once in every row, including those where the recorded session
    // decides.
    EXPECT_EQ(lister.asked, (std::vector<std::string>{"box r -home-u-clones-p1-r"}));
    std::vector<std::string> lines;
    for (const std::string& l : log.lines())
      if (const auto at = l.find(" gui."); at != std::string::npos) {
        // Steps back over the word before the event name, so "[vantory] INFO gui.session_fresh
        // agent=r" is cut to "INFO gui.session_fresh agent=r". Should no earlier space exist,
        // `npos` + 1 wraps to 0 and the whole line is kept.
        const auto level = l.rfind(' ', at - 1);
        lines.push_back(l.substr(level + 1));
      }
    EXPECT_EQ(lines, row.lines);
  }
}

}  // namespace session_resolution_test
