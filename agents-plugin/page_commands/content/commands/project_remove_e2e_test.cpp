// project_remove through the dispatcher against the real corrald (owner
// claims on): a project whose agent has a real git clone under the projects
// folder is removed with its clone, and the count the page sends reaches the
// summary line only.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "agents-plugin/agents/state/agent_ownership/coordination.hpp"
#include "agents-plugin/agents/threads/removal/routines.hpp"
#include "agents-plugin/agents/state/session_services/engine_test_support.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/page_commands/content/commands/record_test_world.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/agent_ids.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace project_remove_e2e_test {
namespace {

namespace fs = std::filesystem;
using testing_support::LogCapture;
using testing_support::own_agent_id;
using testing_support::sh_ok;
using testing_support::sh_quote;

// The tmux directory is declared before the guard that points TMUX_TMPDIR at it. The destructor's
// body runs before either is undone, so the kill-server there reaches this test's server and not
// the user's.
struct PrWorld : record_test::World {
  testing_support::TempDir tmux_dir{"vantory-pr-tmux"};
  testing_support::EnvGuard tmux_tmpdir{testing_support::EnvGuard::Unprefixed{}, "TMUX_TMPDIR",
                                        tmux_dir.path().string()};

  PrWorld() {
    // The removal's steps of the application's thread host; browser views
    // and attachment files are not part of this test.
    auto routines = std::make_shared<thread_gate::HostRoutines>();
    removal::fill_host_routines(*routines, *state);
    routines->unload_live = [](std::string_view, std::string_view) {};
    routines->delete_attachments = [](std::span<const std::string>) {};
    state->services.thread_host = routines;
    // This instance declared, so cleanups here can be coordinated.
    EXPECT_TRUE(agent_ownership::declare_instance(state->ownership, state->dirs()));
  }
  // The result is ignored on purpose: with no server running, kill-server fails, and that is fine
  // here.
  ~PrWorld() { (void)sh_ok("tmux -L vantory kill-server 2>/dev/null"); }

  // Project `id` in a git repository of its own, with `agents` each cloned from it.
  workspace::Project project(const std::string& id, const std::vector<std::string>& agents) {
    // The source repository lies under the test's HOME, apart from the clones, so removing a clone
    // and keeping the source are separate matters.
    const fs::path dir = home.path() / "src" / id;
    const std::string git(testing_support::kGit);
    fs::create_directories(dir);
    // The commit is needed, since a clone of a repository without one would have no README, the
    // file by which the tests recognise an intact clone.
    EXPECT_TRUE(sh_ok("cd " + sh_quote(dir) + " && echo " + id + " > README && " + git + " init -q && " + git +
                      " add README && " + git + " commit -q -m first"));
    workspace::Project p;
    p.id = id;
    // The name must equal the id, because clone() passes one string for both when it works out the
    // directory. The same holds for the agent's label below.
    p.name = id;
    p.path = dir.string();
    for (const std::string& agent : agents) {
      workspace::Agent a;
      a.id = agent;
      a.label = agent;
      a.ui_mode = workspace::UiMode::gui;
      a.permission_mode = "default";
      // The record and the git command below take the path from the same function, so the removal
      // is pointed at the very directory that is created.
      a.clone_path = clone(id, agent).string();
      EXPECT_TRUE(sh_ok(git + " clone -q " + sh_quote(dir) + " " + sh_quote(clone(id, agent))));
      p.agents.push_back(std::move(a));
    }
    return p;
  }
  // A failed derivation gives an empty path, which exists nowhere. The README checks made before a
  // removal therefore also prove that the paths were derived.
  static fs::path clone(std::string_view project, std::string_view agent) {
    return agents::clone::agent_clone_dir(project, project, agent, agent).value_or(fs::path());
  }
  // Replaces the projects and leaves the other parts of the held workspace, such as its settings,
  // as they are.
  void seed(std::vector<workspace::Project> projects) {
    auto guard = store::lock_for_write(state->store(), *state);
    ASSERT_TRUE(guard) << guard.error().text();
    guard->workspace().projects = std::move(projects);
    ASSERT_TRUE(store::save(*guard));
  }
};

// p1 to p3 are removed in turn, with two agents, one and none, and "keep" stays to show that a
// removal touches no other project's clone. Removing p1 a second time must fail the lookup.
TEST(ProjectRemoveE2E, TheProjectGoesWithItsClonesAndTheCountIsOnlyLogged) {
  SESSION_IN_NETNS({
    auto engine = session_test::launch_slot_engine({}, {"--owner-claims"});
    ASSERT_TRUE(engine);
    PrWorld w;
    const auto local = w.state->local_client();
    auto supervision = session_test::supervise_local(*w.state, *engine);
    ASSERT_TRUE(testing_support::eventually([&] { return local->is_ready(); }, e2e::kWait));
    const std::string a1 = own_agent_id("a1");
    const std::string a2 = own_agent_id("a2");
    const std::string b1 = own_agent_id("b1");
    const std::string k1 = own_agent_id("k1");
    w.seed({w.project("p1", {a1, a2}), w.project("p2", {b1}), w.project("p3", {}), w.project("keep", {k1})});
    ASSERT_TRUE(fs::exists(w.clone("p1", a1) / "README"));

    struct Removal {
      const char* project;
      const char* args;
      // The counts expected at the end of the summary line. A missing lossyCount and a null one
      // both log as 0. p3 has no agents and sends 3, which is logged as sent: the number is not
      // checked against the project.
      const char* logged;
    };
    const Removal removals[] = {
        {"p1", R"({"projectId":"p1"})", "agent_count=2 lossy_count=0"},
        {"p2", R"({"projectId":"p2","lossyCount":null})", "agent_count=1 lossy_count=0"},
        {"p3", R"({"projectId":"p3","lossyCount":3})", "agent_count=0 lossy_count=3"},
    };
    for (const Removal& r : removals) {
      SCOPED_TRACE(r.args);
      // Captured anew for each removal, so the one summary line expected below comes from this
      // call.
      LogCapture log;
      // "null" is the command's success answer. The longer limit leaves time for the engine, tmux
      // and the deletion of real clones.
      EXPECT_EQ(w.call("project_remove", r.args, std::chrono::seconds(60)), "null")
          << fmt::format("{}", fmt::join(log.lines(), "\n"));
      EXPECT_EQ(log.matching(fmt::format("INFO project.removed project_id={} {}", r.project, r.logged)).size(), 1u)
          << fmt::format("{}", fmt::join(log.lines(), "\n"));
    }
    EXPECT_FALSE(fs::exists(w.clone("p1", a1)));
    EXPECT_FALSE(fs::exists(w.clone("p1", a2)));
    EXPECT_FALSE(fs::exists(w.clone("p2", b1)));
    EXPECT_TRUE(fs::exists(w.clone("keep", k1) / "README"));
    const workspace::Workspace saved = w.read();
    ASSERT_EQ(saved.projects.size(), 1u);
    EXPECT_EQ(saved.projects[0].id, "keep");
    EXPECT_EQ(w.memory().projects.size(), 1u);
    EXPECT_EQ(w.call("project_remove", R"({"projectId":"p1"})"), "error: project not found");
    supervision->stop();
  });
}

// What the person was asked about is checked again at Remove: an agent added
// since refuses "rosterChanged"; work written since a no-loss answer refuses
// "workChanged" once nothing can write any more; every clone stays intact.
TEST(ProjectRemoveE2E, ARosterOrWorkChangedSinceTheQuestionRefusesAndKeepsEveryClone) {
  SESSION_IN_NETNS({
    auto engine = session_test::launch_slot_engine({}, {"--owner-claims"});
    ASSERT_TRUE(engine);
    PrWorld w;
    const auto local = w.state->local_client();
    auto supervision = session_test::supervise_local(*w.state, *engine);
    ASSERT_TRUE(testing_support::eventually([&] { return local->is_ready(); }, e2e::kWait));
    const std::string a1 = own_agent_id("a1");
    const std::string a2 = own_agent_id("a2");
    w.seed({w.project("p1", {a1, a2})});
    const std::string assessed = w.call("project_close_assessment", R"({"projectId":"p1"})", std::chrono::seconds(60));
    EXPECT_EQ(assessed.find(R"("case":"onlyLocal")"), std::string::npos) << assessed;

    struct Refusal {
      // The cases differ in what the page claims to have asked about. p1 holds a1 and a2: naming
      // a1 alone misses one, and adding "a3" names one too many, so both fail on the roster. The
      // third names the right two in reverse order and gets past that check, so order does not
      // count; it then fails on the file just written into a2.
      std::string args;
      const char* answer;
      // The roster is refused for the project as a whole, the changed work for one agent, so the
      // third line names a2 and comes from the agent's removal.
      std::string logged;
    };
    std::ofstream(w.clone("p1", a2) / "later.txt") << "written while the dialog was open\n";
    const Refusal refusals[] = {
        {fmt::format(R"({{"projectId":"p1","assessedAgentIds":["{}"],"assessedNoLoss":true}})", a1),
         "error: rosterChanged", "WARN project_remove.refused project=p1 reason=rosterChanged detail=assessedAgents"},
        {fmt::format(R"({{"projectId":"p1","assessedAgentIds":["{}","{}","a3"]}})", a1, a2), "error: rosterChanged",
         "WARN project_remove.refused project=p1 reason=rosterChanged detail=assessedAgents"},
        {fmt::format(R"({{"projectId":"p1","assessedAgentIds":["{}","{}"],"assessedNoLoss":true}})", a2, a1),
         "error: workChanged",
         fmt::format("WARN agent_remove.refused agent={} reason=workChanged detail=reassessed", a2)},
    };
    for (const Refusal& r : refusals) {
      SCOPED_TRACE(r.args);
      LogCapture log;
      // The refusals run one after another on the same project, so each also relies on the one
      // before having left the project, its agents and its clones in place.
      EXPECT_EQ(w.call("project_remove", r.args, std::chrono::seconds(60)), r.answer)
          << fmt::format("{}", fmt::join(log.lines(), "\n"));
      EXPECT_EQ(log.matching(r.logged).size(), 1u) << fmt::format("{}", fmt::join(log.lines(), "\n"));
      // a1 has no new work, but it must not be deleted ahead of the refusal that a2 causes: the
      // project's clones go together or stay together.
      EXPECT_TRUE(fs::exists(w.clone("p1", a1) / "README"));
      // Compares the content, not just the file's presence, so a clone that was emptied or put
      // back from git would fail. The file was never committed and exists nowhere else.
      EXPECT_EQ(testing_support::slurp(w.clone("p1", a2) / "later.txt"), "written while the dialog was open\n");
      // Read from disk: the refused project is still recorded. The accepted removal below sends no
      // assessedNoLoss, which counts as false, so the same file in a2 no longer stops it.
      EXPECT_EQ(w.read().projects.size(), 1u);
    }

    // The person is asked again and accepts the loss: the removal goes on.
    EXPECT_EQ(w.call("project_remove",
                     fmt::format(R"({{"projectId":"p1","assessedAgentIds":["{}","{}"],"lossyCount":1}})", a1, a2),
                     std::chrono::seconds(60)),
              "null");
    EXPECT_FALSE(fs::exists(w.clone("p1", a2)));
    EXPECT_TRUE(w.read().projects.empty());
    supervision->stop();
  });
}

}  // namespace
}  // namespace project_remove_e2e_test
