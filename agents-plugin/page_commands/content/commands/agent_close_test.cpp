// The agent closing commands through the dispatcher on a real agents.json in
// a HOME of their own: real git clones judged here and through the loopback
// SSH host, and the project's assessment with its budget shortened.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/agents/threads/close_assessment/test_repos.hpp"
#include "agents-plugin/clones/paths/fingerprints/fingerprint.hpp"
#include "agents-plugin/clones/removal/folder_holders/test_processes.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/page_commands/content/commands/agent_close.hpp"
#include "agents-plugin/page_commands/content/commands/record_test_world.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/as_nobody.hpp"
#include "testing/env_guard.hpp"
#include "testing/flock_holder.hpp"
#include "testing/netns.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace agent_close_test {

namespace fs = std::filesystem;
namespace bj = boost::json;
using record_test::World;
using testing_support::LogCapture;
using namespace std::chrono_literals;

// With no `clone` the path stays unset, which differs from a path where nothing lies. A `host`
// makes the same path count as one on that host. The label is derived from the id, and the project
// assessment's rows are checked against it.
workspace::Agent ac_agent(std::string id, std::optional<fs::path> clone, std::optional<std::string> host = {},
                          bool in_place = false) {
  workspace::Agent a;
  a.id = id;
  a.label = "Agent " + id;
  if (clone) a.clone_path = clone->string();
  a.host_id = std::move(host);
  a.in_place = in_place;
  return a;
}

workspace::Project ac_project(std::string id, const fs::path& path, std::vector<workspace::Agent> agents) {
  workspace::Project p;
  p.id = id;
  p.name = id;
  p.path = path.string();
  p.agents = std::move(agents);
  return p;
}

// The ids go into the JSON unescaped, so they must hold no quotes or backslashes.
std::string ids_args(std::string_view project, std::string_view agent) {
  return std::string(R"({"projectId":")") + std::string(project) + R"(","agentId":")" + std::string(agent) + "\"}";
}

// An answer starting with "error: " is no JSON: the expectation fails and prints it, and the null
// value returned makes the caller's next `at` throw.
bj::value parsed(const std::string& answer) {
  bj::error_code ec;
  bj::value v = bj::parse(answer, ec);
  EXPECT_FALSE(ec) << answer;
  return v;
}

// A set, so two assessments can be compared whatever order they list their files in.
std::set<std::string> local_file_names(const bj::value& assessment) {
  std::set<std::string> out;
  for (const auto& f : assessment.at("localFiles").as_array()) out.insert(std::string(f.at("file").as_string()));
  return out;
}

// "onlyLocal hasRemote dirty ahead couldNotVerify" as 0/1 flags.
std::string flags(const bj::value& a) {
  // For example "onlyLocal 1110" is a clone with a remote, uncommitted changes and unpushed
  // commits that could be verified; "onlyLocal 0001" is one that could not. A missing key throws
  // instead of reading as 0.
  auto bit = [&](const char* key) { return a.at(key).as_bool() ? "1" : "0"; };
  return std::string(a.at("case").as_string()) + " " + bit("hasRemote") + bit("dirty") + bit("ahead") +
         bit("couldNotVerify");
}

bool has_agent(const workspace::Workspace& ws, std::string_view project, std::string_view agent) {
  for (const auto& p : ws.projects) {
    if (p.id != project) continue;
    for (const auto& a : p.agents)
      if (a.id == agent) return true;
  }
  return false;
}

// A clone of the project that is one commit ahead of its origin, with a
// changed tracked file and a new one on top.
constexpr const char* kDirtyAhead = "echo more >> README && git commit -qam more && echo again >> README && "
                                    "echo n > notes.txt";

TEST(AgentCloseCommands, ADirtyAheadCloneIsJudgedHereAndThroughItsHost) {
  // The body runs as a lambda in a network namespace of its own. A skip or a failed ASSERT inside
  // leaves just the lambda; the returned reason is set when the namespace itself was refused.
  const auto refused = testing_support::in_own_netns([] {
    remote_test::LoopbackSshd sshd;
    if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
    World world;
    const test_repos::World repos(sshd.scratch() / "repos");
    const fs::path local = world.home.path() / ".vantory/projects/p/local";
    const fs::path root = sshd.home() / "vroot";
    const fs::path remote = root / "clones/p/remote";
    // Both clones get the same commits and edits, so the answer given here and the one given over
    // SSH can be compared file by file.
    for (const fs::path& clone : {local, remote}) {
      repos.clone_to(clone);
      test_repos::sh("cd '" + clone.string() + "' && " + kDirtyAhead);
    }
    workspace::Workspace ws;
    // One agent for each way the facts can turn out: a clone here, a clone on a known host, a host
    // id with no record, an agent working in the project's own folder, a path with no folder, and
    // no path at all. The row checks below rely on this order.
    ws.projects.push_back(ac_project("p", repos.project,
                                     {ac_agent("local", local), ac_agent("remote", remote, "h1"),
                                      ac_agent("orphaned", local, "gone"), ac_agent("inplace", repos.project, {}, true),
                                      ac_agent("missing", local.parent_path() / "none"), ac_agent("bare", {})}));
    ws.projects.push_back(ac_project("e", repos.project, {}));
    workspace::Host h;
    h.id = "h1";
    h.alias = "box";
    h.remote_base_root = root.string();
    ws.hosts.push_back(h);
    world.write(ws);
    // Compared again at the end: a save that put a new file in place of agents.json would change
    // the inode.
    const ino_t before = world.inode();

    const bj::value here = parsed(world.call("agent_close_assessment", ids_args("p", "local")));
    EXPECT_EQ(flags(here), "onlyLocal 1110");
    EXPECT_TRUE(local_file_names(here).contains("notes.txt")) << here;
    const bj::value there = parsed(world.call("agent_close_assessment", ids_args("p", "remote")));
    EXPECT_EQ(flags(there), "onlyLocal 1110");
    // The probe over SSH must name the same files as the local reading, not merely reach the same
    // flags.
    EXPECT_EQ(local_file_names(there), local_file_names(here)) << there;
    EXPECT_TRUE(there.at("skippedDirs").as_array().empty());
    // A host the workspace no longer has: its clone is not on this computer,
    // whatever lies at that path here.
    EXPECT_EQ(flags(parsed(world.call("agent_close_assessment", ids_args("p", "orphaned")))), "onlyLocal 0001");
    // None of these has a clone folder of its own to lose. "inplace" does name an existing folder,
    // the project's, so it is the `in_place` flag that keeps it from being judged as a clone.
    for (const char* id : {"inplace", "missing", "bare"}) {
      SCOPED_TRACE(id);
      const bj::value a = parsed(world.call("agent_close_assessment", ids_args("p", id)));
      EXPECT_EQ(flags(a), "landed 1000");
      EXPECT_TRUE(a.at("localFiles").as_array().empty());
    }
    // The project is looked up before the agent, so an unknown project is reported even though
    // "local" exists in another one.
    EXPECT_EQ(world.call("agent_close_assessment", ids_args("q", "local")), "error: project not found");
    EXPECT_EQ(world.call("agent_close_assessment", ids_args("p", "zz")), "error: agent not found");
    // This fails while the arguments are read, before any job is started, hence the different
    // wording.
    EXPECT_EQ(world.call("agent_close_assessment", R"({"projectId":"p"})"),
              "error: invalid args `agentId` for command `agent_close_assessment`: command agent_close_assessment "
              "missing required key agentId");

    // The whole project, in its agents' order.
    {
      LogCapture log;
      const bj::value all = parsed(world.call("project_close_assessment", R"({"projectId":"p"})"));
      const auto& rows = all.as_array();
      // ASSERT, because the rows are indexed up to 5 below.
      ASSERT_EQ(rows.size(), 6u) << all;
      const char* order[] = {"local", "remote", "orphaned", "inplace", "missing", "bare"};
      // The assessments run side by side, up to 8 at once and 3 per host, yet the rows must follow
      // the workspace's order and not the order of finishing.
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].at("agentId").as_string(), order[i]);
        EXPECT_EQ(rows[i].at("label").as_string(), std::string("Agent ") + order[i]);
        // Index 2 is "orphaned": its host id finds no record, so the facts are marked host_unknown
        // and the row is failed closed.
        EXPECT_EQ(rows[i].at("couldNotVerify").as_bool(), i == 2) << rows[i];
      }
      EXPECT_EQ(flags(rows[0].at("assessment")), "onlyLocal 1110");
      EXPECT_EQ(flags(rows[1].at("assessment")), "onlyLocal 1110");
      EXPECT_EQ(flags(rows[2].at("assessment")), "onlyLocal 0001");
      // the same files as each agent's own question names
      EXPECT_EQ(local_file_names(rows[0].at("assessment")), local_file_names(here));
      EXPECT_EQ(local_file_names(rows[1].at("assessment")), local_file_names(there));
      EXPECT_EQ(log.matching("INFO project.close_assessment project_id=p agent_count=6 concurrency=8 per_host=3")
                    .size(),
                1u);
    }
    {
      LogCapture log;
      // A project without agents is a valid question with an empty array as its answer, and it is
      // still logged; an unknown project is an error.
      EXPECT_EQ(world.call("project_close_assessment", R"({"projectId":"e"})"), "[]");
      EXPECT_EQ(log.matching("INFO project.close_assessment project_id=e agent_count=0 ").size(), 1u);
    }
    EXPECT_EQ(world.call("project_close_assessment", R"({"projectId":"q"})"), "error: project not found");

    // A budget the host's probe cannot meet: that agent is still listed,
    // failed closed.
    commands::set_project_close_budget(1ms);
    // The command reads the budget when it starts, so the short one set just before applies to
    // this call.
    const bj::value late = parsed(world.call("project_close_assessment", R"({"projectId":"p"})"));
    // The budget is shared by the whole process. It is put back before the ASSERT below, so a
    // failure there cannot leave 1 ms to later tests.
    commands::set_project_close_budget(commands::kProjectCloseBudget);
    ASSERT_EQ(late.as_array().size(), 6u) << late;
    // Just the remote row is checked: how far the local clones get within 1 ms is not fixed.
    const bj::value& row = late.as_array()[1];
    EXPECT_EQ(row.at("agentId").as_string(), "remote");
    EXPECT_TRUE(row.at("couldNotVerify").as_bool()) << row;
    // Running out of time reads as work that exists only in the clone, never as nothing to lose.
    EXPECT_EQ(row.at("assessment").at("case").as_string(), "onlyLocal");

    EXPECT_EQ(world.inode(), before) << "an assessment saves nothing";
    EXPECT_TRUE(fs::exists(local / "notes.txt"));
  });
  if (refused) GTEST_SKIP() << *refused;
}

// Work that is pushed but leaves files behind: each question names them
// and the processes still working in the clone; an agent whose host record
// is gone fails closed even where a folder of that path exists here.
TEST(AgentCloseCommands, PushedWorkStillNamesTheCloneOnlyFilesAndProcesses) {
  World world;
  testing_support::TempDir dir;
  const test_repos::World repos(dir.path() / "repos");
  const fs::path clone = world.home.path() / ".vantory/projects/p/a1";
  repos.clone_to(clone);
  // Written after the cloning, so the clone does not receive this file. Its own shared.txt below
  // has other content, which is why that file counts as lost although the project has one of the
  // same name.
  test_repos::sh("cd '" + repos.project.string() + "' && echo base > shared.txt");
  // The exclude file hides all three paths from git's status, so the clone shows no work while the
  // files would still vanish with it. They cover a plain file, a file in an excluded folder and
  // one that differs from the project's copy.
  test_repos::sh("cd '" + clone.string() + "' && printf '.env.local\\nnotes/\\nshared.txt\\n' >> .git/info/exclude && echo K=1 > .env.local && "
                 "mkdir notes && echo n > notes/todo.md && echo edited > shared.txt");
  workspace::Workspace ws;
  // Both agents name the same existing folder; the unknown host id alone makes the second
  // unverifiable.
  ws.projects.push_back(ac_project("p", repos.project, {ac_agent("a1", clone), ac_agent("gone", clone, "nohost")}));
  world.write(ws);
  // A process that lives on in the clone during the assessments, to be found again by its pid.
  holders_test::Spawned worker(clone, {"sleep", "600"});

  const std::set<std::string> lost = {".env.local", "notes/todo.md", "shared.txt"};
  const bj::value one = parsed(world.call("agent_close_assessment", ids_args("p", "a1")));
  EXPECT_EQ(one.at("case").as_string(), "noWork") << "the clone's tracked work is the project's";
  EXPECT_EQ(local_file_names(one), lost) << one;
  // Looks for the worker's pid among the processes listed and leaves room for others.
  const auto named = [&](const bj::value& a) {
    for (const auto& p : a.at("processes").as_array())
      if (p.at("pid").to_number<std::int64_t>() == worker.pid()) return true;
    return false;
  };
  EXPECT_TRUE(named(one)) << one;
  // A scan cut short would also report processes, so the flag has to be checked apart from the
  // list.
  EXPECT_FALSE(one.at("processScanIncomplete").as_bool());
  EXPECT_EQ(flags(parsed(world.call("agent_close_assessment", ids_args("p", "gone")))), "onlyLocal 0001");

  const bj::value all = parsed(world.call("project_close_assessment", R"({"projectId":"p"})"));
  ASSERT_EQ(all.as_array().size(), 2u) << all;
  // The project's question must find the same files and the same process as the agent's own
  // question did.
  const bj::value& row = all.as_array()[0].at("assessment");
  EXPECT_EQ(row.at("case").as_string(), "noWork") << row;
  EXPECT_EQ(local_file_names(row), lost) << row;
  EXPECT_TRUE(named(row)) << row;
  EXPECT_TRUE(all.as_array()[1].at("couldNotVerify").as_bool()) << all;
  EXPECT_EQ(flags(all.as_array()[1].at("assessment")), "onlyLocal 0001");
}

// A clone whose metadata cannot be read may hold anything: a link loop here,
// and a folder this user may not enter (as root: the test binary run again
// as nobody).
TEST(AgentCloseCommands, AnUnreadableCloneCannotBeVerified) {
  const char* locked = std::getenv("VANTORY_TEST_LOCKED_CLONE");
  // The child's half, reached when the root run below starts this same test again as nobody. It
  // judges the one folder it was handed and returns before the link loop and before another rerun.
  if (locked && std::getenv("VANTORY_TEST_LOCKED_CHILD")) {
    World world;
    workspace::Workspace ws;
    ws.projects.push_back(ac_project("p", world.home.path(), {ac_agent("a", fs::path(locked))}));
    world.write(ws);
    LogCapture log;
    const bj::value a = parsed(world.call("agent_close_assessment", ids_args("p", "a")));
    EXPECT_EQ(flags(a), "onlyLocal 0001") << a;
    // Pins the cause: the clone was unverifiable because of the permission and not because the
    // path was missing.
    EXPECT_EQ(log.matching("WARN close_assessment.promote_unverified reason=stat err=Permission denied").size(), 1u);
    return;
  }
  World world;
  testing_support::TempDir dir;
  // The two links point at each other, so resolving the path fails with an error other than "not
  // found". That matters because a path that is simply missing is judged as nothing to lose, as
  // with the agent "missing" in the first test.
  fs::create_symlink(dir.path() / "loop2", dir.path() / "loop");
  fs::create_symlink(dir.path() / "loop", dir.path() / "loop2");
  workspace::Workspace ws;
  ws.projects.push_back(ac_project("p", dir.path(), {ac_agent("a", dir.path() / "loop" / "clone")}));
  world.write(ws);
  {
    LogCapture log;
    EXPECT_EQ(flags(parsed(world.call("agent_close_assessment", ids_args("p", "a")))), "onlyLocal 0001");
    EXPECT_EQ(log.matching("WARN close_assessment.promote_unverified reason=stat ").size(), 1u);
  }

  // Permission bits do not stop root, so the closed folder has to be tried by another user, and
  // switching to one needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
  // Others may pass through the outer folder, so nobody gets as far as `closed` and is refused
  // there, where owner_all leaves others no access.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_exec);
  const fs::path closed = dir.path() / "closed";
  fs::create_directories(closed / "clone");
  fs::permissions(closed, fs::perms::owner_all);
  // The filter must be this test's full name, so a renamed test needs it changed here too. The two
  // variables steer the child into the branch at the top.
  const int status = testing_support::rerun_as_nobody(
      "AgentCloseCommands.AnUnreadableCloneCannotBeVerified",
      {{"VANTORY_TEST_LOCKED_CLONE", (closed / "clone").string()}, {"VANTORY_TEST_LOCKED_CHILD", "1"}});
  // 127 is taken to mean that the binary could not be started as nobody, which says nothing about
  // the assessment.
  if (status == 127) GTEST_SKIP() << "the test binary is closed to nobody";
  // Failed expectations in the child reach this process through its exit status alone.
  EXPECT_EQ(status, 0) << "the assessment as nobody failed";
}

// Without the plug-in's state each command's job fails to join.
TEST(AgentCloseCommands, WithNoStateEachAnswersItsJoinText) {
  testing_support::RecordingApp app;  // no state managed
  const std::string joined = " task failed to join: ";
  struct Case {
    const char* command;
    const char* args;
  };
  // The arguments are complete for each command, so reading them succeeds and the failure comes
  // from the job looking for the state. The optional ones are left out: assessedNoLoss for both
  // removals, and promoteFiles for the baseline, though agent_remove requires it.
  const Case cases[] = {
      {"agent_close_assessment", R"({"projectId":"p","agentId":"a"})"},
      {"project_close_assessment", R"({"projectId":"p"})"},
      {"agent_remove", R"({"projectId":"p","agentId":"a","promoteFiles":[]})"},
      {"agent_resolve_baseline", R"({"projectId":"p","agentId":"a","apply":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto call = testing_support::make_call(std::string("plugin:agents|") + c.command, c.args);
    ASSERT_TRUE(gui::dispatch(app, call.invocation));
    // The answer comes from the blocking pool after dispatch has returned, so it is waited for
    // with a limit.
    const auto answer = call.box->wait(std::chrono::seconds(20));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, testing_support::Answer::Kind::Error);
    // Just the command's name and the fixed text are compared; what the exception says after them
    // is left open.
    EXPECT_TRUE(answer->text.starts_with(c.command + joined)) << answer->text;
  }
}

}  // namespace agent_close_test
