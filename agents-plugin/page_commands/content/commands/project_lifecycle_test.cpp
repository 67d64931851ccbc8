// project_merge_into and project_remove through the dispatcher, on a real
// agents.json in a HOME of the test's own and the agents' sessions on a tmux
// server of the test's own (its own TMUX_TMPDIR): the merge's refusals that
// rename and write nothing, a merge that renames a session whose host record
// is gone through this computer's tmux, and the removal's refused counts.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "agents-plugin/page_commands/content/commands/record_test_world.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/args.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/launch_line.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/process.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace project_lifecycle_test {

namespace fs = std::filesystem;
using testing_support::EnvGuard;
using testing_support::LogCapture;

// The id doubles as the label. host_id keeps its default here; the test about a lost host sets it
// on the returned record before putting it into a project.
workspace::Agent pl_agent(std::string id) {
  workspace::Agent a;
  a.id = std::move(id);
  a.label = a.id;
  a.ui_mode = workspace::UiMode::gui;
  a.permission_mode = "default";
  return a;
}

// Each id gives a path of its own, so "p1" lies at "/nonexistent/p1" and two projects never share
// a folder. The tests using these records work on the store and on tmux sessions and create no
// project folder.
workspace::Project pl_project(std::string id, std::vector<workspace::Agent> agents = {}) {
  workspace::Project p;
  p.id = id;
  p.name = id;
  p.path = "/nonexistent/" + id;
  p.agents = std::move(agents);
  return p;
}

// Member order matters: the directory exists before TMUX_TMPDIR points at it. At the end the
// destructor's body runs first, so kill-server still reaches the private server; then the variable
// is restored and the directory removed.
struct PlWorld : record_test::World {
  testing_support::ChildReaper reaper;
  testing_support::TempDir tmux_dir{"vantory-pl-tmux"};
  EnvGuard tmux_tmpdir{EnvGuard::Unprefixed{}, "TMUX_TMPDIR", tmux_dir.path().string()};

  // A tmux server exits by default with its last session, so keeper holds it up whatever happens
  // to the sessions under test. "-f /dev/null" keeps the user's own tmux configuration out.
  PlWorld() { EXPECT_TRUE(tmux("-f /dev/null new-session -d -s keeper 'sleep 120'")); }
  ~PlWorld() { tmux("kill-server"); }

  // `args` goes into the shell line as it is, so callers quote what needs quoting. The answer is
  // the exit status alone; tmux's complaint about a missing session is an expected outcome and is
  // dropped.
  static bool tmux(const std::string& args) {
    return testing_support::sh_ok("tmux -L vantory " + args + " 2>/dev/null");
  }
  // The "=" asks tmux for an exact name. Without it a target also matches as a prefix or pattern,
  // and a session with a longer name could pass for the one looked for.
  static bool has_session(const std::string& name) {
    return tmux("has-session -t " + testing_support::sh_quote(std::string_view("=" + name)));
  }
  // Into memory and agents.json, as a command's save would.
  void seed(workspace::Workspace ws) {
    // The write guard covers both the replacement and the save. A failed ASSERT leaves this
    // function but not the calling test, which goes on and fails at its own checks.
    auto guard = store::lock_for_write(state->store(), *state);
    ASSERT_TRUE(guard) << guard.error().text();
    guard->workspace() = std::move(ws);
    ASSERT_TRUE(store::save(*guard));
  }
  std::string file() const { return store_testing::slurp(home.primary()).value_or(""); }
};

// The doubled braces are fmt's escapes for single ones. The ids are pasted without JSON escaping,
// so they have to be plain, as "p2" and "p1" are.
std::string merge_args(std::string_view from, std::string_view into) {
  return fmt::format(R"({{"sourceProjectId":"{}","targetProjectId":"{}"}})", from, into);
}

// Agent t1 is in both projects, so merging p2 into p1 collides. In p2 it comes after s1, the agent
// with a live session: a merge that renamed sessions while still checking ids would have renamed
// s1 before it met t1.
TEST(ProjectMergeInto, RefusalsRenameNothingAndWriteNothing) {
  PlWorld world;
  workspace::Workspace ws;
  ws.projects = {pl_project("p1", {pl_agent("t1")}), pl_project("p2", {pl_agent("s1"), pl_agent("t1")})};
  world.seed(ws);
  const std::string source_session = workspace::session_name("p2", "s1");
  ASSERT_TRUE(world.tmux("new-session -d -s " + source_session + " 'sleep 120'"));
  // Taken after the seed, so the later comparison is of the whole text: a save that changed any
  // byte of it would show.
  const std::string before = world.file();
  struct Case {
    const char* args;
    const char* answer;
  };
  const Case cases[] = {
      {R"({"sourceProjectId":"p1","targetProjectId":"p1"})", "error: a project cannot be merged into itself"},
      // into itself is refused before any look-up
      {R"({"sourceProjectId":"p9","targetProjectId":"p9"})", "error: a project cannot be merged into itself"},
      {R"({"sourceProjectId":"p9","targetProjectId":"p1"})", "error: project not found"},
      {R"({"sourceProjectId":"p2","targetProjectId":"p9"})", "error: project not found"},
      {R"({"sourceProjectId":"p2","targetProjectId":"p1"})", "error: projectMergeIdCollision:t1"},
      {R"({"sourceProjectId":"p2"})",
       "error: invalid args `targetProjectId` for command `project_merge_into`: command project_merge_into missing "
       "required key targetProjectId"},
  };
  // All cases run on the same world, so one check of the session and the file after the loop
  // covers every refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(world.call("project_merge_into", c.args), c.answer);
  }
  EXPECT_TRUE(world.has_session(source_session));
  EXPECT_EQ(world.file(), before);

  // A cleanup under way whose marker names the target, then one naming the
  // source.
  ws.projects[1].agents.pop_back();
  // p2 is now left with s1 alone, so no id collides any more and the marker is the one thing that
  // can refuse the merge. The merge goes from p2 to p1 in both passes; the marker names first its
  // target, then its source.
  for (const std::string marked_project : {"p1", "p2"}) {
    SCOPED_TRACE(marked_project);
    // A fresh copy for each pass, so the marker for p1 is not still there when p2's turn comes.
    workspace::Workspace with_marker = ws;
    cleanup::CleanupMarker marker{"inst", "op", cleanup::Phase::deleting,
                                  cleanup::Footprint{"local", {}, marked_project, {}}, {}};
    marker.footprint.roots.push_back(cleanup::Root{"/nonexistent/" + marked_project + "/clone", false});
    // The key is derived from the footprint, so the root goes in before this call. The marker
    // lives in the workspace's settings and reaches agents.json with the seed.
    cleanup::write_marker(with_marker.settings.extra, cleanup::marker_key(marker.footprint), marker);
    world.seed(with_marker);
    const std::string marked = world.file();
    EXPECT_EQ(world.call("project_merge_into", merge_args("p2", "p1")), "error: cleanupInProgress");
    EXPECT_TRUE(world.has_session(source_session));
    EXPECT_EQ(world.file(), marked);
  }
}

TEST(ProjectMergeInto, AnAgentWhoseHostIsGoneHasItsSessionRenamedHere) {
  PlWorld world;
  workspace::Workspace ws;
  workspace::Agent moved = pl_agent("s1");
  // The lookup of this host finds nothing, yet the agent's session exists on the local tmux server
  // below, which is where the merge has to look for it.
  moved.host_id = "gone";  // no host record by that id
  ws.projects = {pl_project("p1", {pl_agent("t1")}), pl_project("p2", {moved})};
  world.seed(ws);
  ASSERT_TRUE(world.tmux("new-session -d -s " + workspace::session_name("p2", "s1") + " 'sleep 120'"));

  LogCapture log;
  const std::string answer = world.call("project_merge_into", merge_args("p2", "p1"));
  const boost::json::value record = boost::json::parse(answer);
  ASSERT_TRUE(record.is_object()) << answer;
  EXPECT_EQ(record.at("id"), "p1");
  // The target's own agents keep their place and the moved ones follow: t1 at index 0, s1 at index
  // 1.
  const auto& agents = record.at("agents").as_array();
  ASSERT_EQ(agents.size(), 2u) << answer;
  EXPECT_EQ(agents[1].at("id"), "s1");

  // The session name is made from project and agent id, so a moved agent's session needs the new
  // project's name to be found again. Both checks together tell a rename from a second session.
  EXPECT_FALSE(world.has_session(workspace::session_name("p2", "s1")));
  EXPECT_TRUE(world.has_session(workspace::session_name("p1", "s1")));
  const workspace::Workspace saved = world.read();
  ASSERT_EQ(saved.projects.size(), 1u);
  EXPECT_EQ(saved.projects[0].id, "p1");
  ASSERT_EQ(saved.projects[0].agents.size(), 2u);
  EXPECT_EQ(saved.projects[0].agents[1].id, "s1");
  // The page's answer must be the record as it was saved. A record that fails to serialise becomes
  // "?", which cannot equal the JSON object parsed above.
  EXPECT_EQ(answer, gui::project_record_to_json(saved.projects[0]).value_or("?"));
  // The shell session it never had is not counted.
  EXPECT_EQ(log.matching("INFO project.merged source_id=p2 target_id=p1 agents=1 sessions_renamed=1 "
                         "sessions_unreachable=0")
                .size(),
            1u)
      << fmt::format("{}", fmt::join(log.lines(), "\n"));
}

// The count is decoded before the job is built, so a bad one ends the command with the store
// untouched.
TEST(ProjectRemove, AWrongCountIsRefusedBeforeTheRemovalStarts) {
  PlWorld world;
  workspace::Workspace ws;
  ws.projects = {pl_project("p1")};
  world.seed(ws);
  const std::string before = world.file();
  const std::string refused = "error: invalid args `lossyCount` for command `project_remove`: ";
  struct Refusal {
    // Raw JSON text, pasted unquoted into the arguments: the string case therefore carries its own
    // quotes, while -1 arrives as a number.
    const char* count;
    std::string answer;
  };
  const Refusal refusals[] = {
      {"-1", refused + "invalid value: integer `-1`, expected u128"},
      {"1.5", refused + "invalid type: floating point `1.5`, expected u128"},
      {R"("x")", refused + "invalid type: string \"x\", expected u128"},
      {"[3]", refused + "invalid type: sequence, expected u128"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.count);
    LogCapture log;
    EXPECT_EQ(world.call("project_remove", fmt::format(R"({{"projectId":"p1","lossyCount":{}}})", r.count)), r.answer);
    // A new capture for each count, so that a line found here belongs to this call. None may
    // mention the command, since decoding fails ahead of any removal work.
    EXPECT_TRUE(log.matching("project_remove").empty()) << fmt::format("{}", fmt::join(log.lines(), "\n"));
  }
  EXPECT_EQ(world.call("project_remove", R"({"lossyCount":3})"),
            "error: invalid args `projectId` for command `project_remove`: command project_remove missing required "
            "key projectId");
  // The file and the held record are checked separately, as a removal changes both.
  EXPECT_EQ(world.file(), before);
  EXPECT_EQ(world.memory().projects.size(), 1u);
}

}  // namespace project_lifecycle_test
