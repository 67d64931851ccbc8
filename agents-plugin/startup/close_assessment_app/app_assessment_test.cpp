// The close assessments on the set-up plug-in: an agent made by agent_add,
// whose clone then holds uncommitted work, does not read as landed, and its
// project's assessment lists it so.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "agents-plugin/agents/creation/agent_creation/creation.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/threads/close_assessment/agent_close.hpp"
#include "agents-plugin/agents/threads/close_assessment/footprint.hpp"
#include "agents-plugin/agents/threads/close_assessment/project_close.hpp"
#include "agents-plugin/startup/plugin/plugin.hpp"
#include "agents-plugin/startup/plugin/startup_test_support.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/recording_app.hpp"
#include "testing/shell.hpp"

namespace app_assessment_test {

namespace fs = std::filesystem;
using testing_support::git_in;
using testing_support::kGit;
using testing_support::sh_ok;
using testing_support::sh_quote;

// A bare origin, a project folder cloned from it and an agent's clone made by agent_add give the
// assessment real git state to read. Changing README in the agent's clone without a commit must
// yield OnlyLocal with dirty true and ahead false, since there is an edit but no new commit, and
// has_remote true. The project-wide list must then carry the same finding for the one agent, and
// the footprint must name the clone's folder, while an unknown agent and an unknown project each
// give their own error.
TEST(AppCloseAssessment, AnAddedAgentWithUncommittedWorkIsNotLanded) {
  // The order in the body matters: the seed needs its commit before it is cloned, so that the
  // clones have a README, and the state is fetched only after setup has run. The project is stored
  // under the write guard in a block of its own, so the guard is gone before agent_add runs. The
  // log capture starts before agent_add too, or the line waited for below could be missed.
  IN_NETNS({
    startup_support::World world;
    testing_support::RecordingApp app;
    api::Plugin plugin = agents_plugin::init(startup_support::quick_options());
    const fs::path origin = world.home.path() / "origin.git";
    const fs::path seed = world.home.path() / "seed";
    const fs::path folder = world.home.path() / "app";
    ASSERT_TRUE(sh_ok(std::string(kGit) + " init -q " + sh_quote(seed)));
    testing_support::spill(seed / "README", "one\n");
    ASSERT_TRUE(sh_ok(git_in(seed) + "add -A && " + git_in(seed) + "commit -qm one && " + std::string(kGit) +
                      " clone -q --bare " + sh_quote(seed) + " " + sh_quote(origin) + " && " + std::string(kGit) +
                      " clone -q " + sh_quote(origin) + " " + sh_quote(folder)));

    ASSERT_TRUE(plugin.setup(app));
    auto state = app.state<agents_plugin::AppState>();
    ASSERT_TRUE(state);
    {
      auto guard = store::lock_for_write(state->store(), *state);
      ASSERT_TRUE(guard);
      workspace::Project p;
      p.id = "p1";
      p.name = "app";
      p.path = folder.string();
      guard->workspace().projects = {p};
      ASSERT_TRUE(store::save(*guard));
    }
    testing_support::LogCapture log;
    auto added = agent_creation::agent_add(app, *state, "p1", std::string("worker"), std::nullopt, std::nullopt,
                                           std::nullopt);
    ASSERT_TRUE(added) << added.error();
    ASSERT_TRUE(added->clone_path);
    const fs::path clone = *added->clone_path;
    for (int i = 0; i < 6000 && log.matching("eager_clone_provisioned agent=" + added->id).empty(); ++i) {
      // Up to 6000 rounds of 10 ms give the clone about a minute to be provisioned, which is
      // reported by a log line and may come after agent_add has returned. README is not changed
      // before that line; when it does not come, the assertion after the loop fails and prints the
      // log.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(log.matching("eager_clone_provisioned agent=" + added->id).size(), 1u)
        << testing::PrintToString(log.lines());
    testing_support::spill(clone / "README", "changed in the clone\n");

    // What the commands copy out of the records, under the lock, before assessing.
    std::vector<close_assessment::CloseJob> jobs;
    std::string project_path;
    std::vector<std::string> globs;
    {
      auto ws = state->store().workspace.lock();
      ASSERT_EQ(ws->projects.size(), 1u);
      const workspace::Project& p = ws->projects[0];
      project_path = p.path;
      globs = p.promote_ignore_globs;
      for (const workspace::Agent& a : p.agents) {
        // An agent without a clone path keeps none here, not an empty path, so the two cases stay
        // apart.
        std::optional<fs::path> path;
        if (a.clone_path) path = fs::path(*a.clone_path);
        // The braces fill the job by position, so a changed field order has to be followed here.
        // The values are read while the workspace lock is held, and assessing starts only after
        // the block ends.
        jobs.push_back({a.id, a.label, path, a.in_place, std::nullopt, false, a.baseline_fingerprint});
      }
    }
    ASSERT_EQ(jobs.size(), 1u);
    const close_assessment::AgentCloseVerdict verdict = close_assessment::assess_agent_close(
        jobs[0].clone, jobs[0].in_place, project_path, globs, std::nullopt, std::nullopt,
        close_assessment::ssh_probe_transport());
    EXPECT_EQ(close_assessment::case_debug(verdict.close_case),
              "OnlyLocal { has_remote: true, dirty: true, ahead: false }");
    EXPECT_FALSE(verdict.could_not_verify);

    const auto entries = close_assessment::assess_project_agents(jobs, project_path, globs,
                                                                 close_assessment::CloseLimits{},
                                                                 close_assessment::ssh_probe_transport());
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].agent_id, added->id);
    EXPECT_EQ(entries[0].label, "worker");
    EXPECT_EQ(entries[0].assessment.verdict, "onlyLocal");
    EXPECT_TRUE(entries[0].assessment.dirty);
    EXPECT_FALSE(entries[0].could_not_verify);

    // Closing it would remove its clone folder here.
    auto footprint = close_assessment::local_close_footprint(*state, "p1", added->id);
    ASSERT_TRUE(footprint) << footprint.error();
    EXPECT_EQ(*footprint, std::optional(::local_target_key(clone.string())));
    EXPECT_EQ(close_assessment::local_close_footprint(*state, "p1", "nobody").error(), "agent not found");
    EXPECT_EQ(close_assessment::local_close_footprint(*state, "p9", added->id).error(), "project not found");
  });
}

}  // namespace app_assessment_test
