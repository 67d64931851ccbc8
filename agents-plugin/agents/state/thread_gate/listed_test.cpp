// The listing check before a thread starts: the agent must be in its
// project in the workspace as it is now, and the cleanup must admit it.
#include "agents-plugin/agents/state/thread_gate/listed.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "agents-plugin/workspace_store/app_store/test_env.hpp"

namespace thread_gate_testing {

// The error text, empty on success.
template <class T>
std::string error_of(const std::expected<T, std::string>& result) {
  return result ? std::string() : result.error();
}

// Refuses the project or fences the agent it is told to, and notes what it was asked.
class TestAdmission final : public thread_gate::CleanupAdmission {
 public:
  // The test sets the two ids before the call; asked collects the questions in the order they
  // came.
  std::string held_project;
  std::string fenced_agent;
  std::vector<std::string> asked;

  // The question is noted before it is answered, so a refused one shows up in asked too.
  std::optional<std::string> admit_new_thread(const workspace::Workspace&, std::string_view project_id) override {
    asked.push_back("admit " + std::string(project_id));
    if (project_id == held_project) return "cleanupInProgress";
    return std::nullopt;
  }
  std::optional<std::string> fence_thread_roots(const workspace::Workspace&, const workspace::Project& project,
                                                const workspace::Agent& agent) override {
    asked.push_back("fence " + project.id + "/" + agent.id);
    if (agent.id == fenced_agent) return "cleanupInProgress";
    return std::nullopt;
  }
};

// A store in a home of its own, filled with two projects of one agent each, and an application
// instance to ask through.
struct ListedFixture {
  store_testing::Home home;
  store_testing::Instance app;

  ListedFixture() {
    // The write lock ends with the constructor, so it is no longer held when listed() opens the
    // store.
    auto guard = store::lock_for_write(app.state, *app.app);
    (*guard)->projects = store_testing::sample(2).projects;  // p0 with a0, p1 with a1
    // Saved to disk as well, because the check goes by the stored workspace and not just by this
    // instance's memory.
    EXPECT_TRUE(store::save(*guard));
  }
  std::expected<void, std::string> listed(thread_gate::CleanupAdmission& cleanup, std::string_view project,
                                          std::string_view agent) {
    return thread_gate::listed_for_app(*app.app, app.state, cleanup, project, agent);
  }
};

// Each case checks the answer and also which questions reached the cleanup, which shows where the
// check stopped.
TEST(ListedForApp, ListingThenAdmissionThenFenceFirstFailureWins) {
  struct Case {
    const char* name;
    const char* project;
    const char* agent;
    const char* held_project;
    const char* fenced_agent;
    std::optional<std::string> refusal;
    std::vector<std::string> asked;
  };
  // An empty asked list means the listing check failed before the cleanup was consulted. With p0
  // held and the unknown agent ax, the answer is therefore "agent not found" and not
  // "cleanupInProgress". With p0 held and a0 listed, only "admit p0" is noted, since the refusal
  // comes before the fence.
  const std::vector<Case> cases = {
      {"listed", "p0", "a0", "", "", std::nullopt, {"admit p0", "fence p0/a0"}},
      {"agent of another project", "p1", "a0", "", "", "agent not found", {}},
      {"unknown project", "px", "a0", "", "", "agent not found", {}},
      {"unknown agent, project held", "p0", "ax", "p0", "", "agent not found", {}},
      {"project held by a cleanup", "p0", "a0", "p0", "", "cleanupInProgress", {"admit p0"}},
      {"another project held", "p0", "a0", "p1", "", std::nullopt, {"admit p0", "fence p0/a0"}},
      {"root fenced", "p0", "a0", "", "a0", "cleanupInProgress", {"admit p0", "fence p0/a0"}},
  };
  ListedFixture f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so asked holds this case's questions alone; the fixture is shared because
    // the check leaves the workspace unchanged.
    TestAdmission cleanup;
    cleanup.held_project = c.held_project;
    cleanup.fenced_agent = c.fenced_agent;
    const auto result = f.listed(cleanup, c.project, c.agent);
    if (c.refusal)
      EXPECT_EQ(error_of(result), *c.refusal);
    else
      EXPECT_TRUE(result) << result.error();
    EXPECT_EQ(cleanup.asked, c.asked);
  }

  thread_gate::AdmitAll all;
  EXPECT_TRUE(f.listed(all, "p1", "a1"));
}

TEST(ListedForApp, ReadsTheWorkspaceAsItIsOnDiskNow) {
  ListedFixture f;
  thread_gate::AdmitAll cleanup;
  // Shows that a1 is listed at first, so the later refusal can only come from the replaced file.
  ASSERT_TRUE(f.listed(cleanup, "p1", "a1"));

  // Another instance removes the agent: this one's memory still lists it.
  auto without = store_testing::sample(2);
  // Project p1 itself stays, so the refusal below comes from the search for the agent and not from
  // the one for the project.
  without.projects[1].agents.clear();
  // Written in full under another name and then renamed over the store's file, so the store never
  // meets a half-written one.
  const auto staged = f.home.path() / "staged.json";
  store_testing::put(staged, store_testing::text_of(without));
  std::filesystem::rename(staged, f.home.primary());

  EXPECT_EQ(error_of(f.listed(cleanup, "p1", "a1")), "agent not found");
  // The other project is still found, so the new file was read properly and not taken for an empty
  // workspace.
  EXPECT_TRUE(f.listed(cleanup, "p0", "a0"));
}

}  // namespace thread_gate_testing
