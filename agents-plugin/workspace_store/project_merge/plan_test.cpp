/*
 * Tests the merge planner on small hand-built projects. A table covers labels and port slots,
 * where the order of the agents matters; the other tests compare a whole plan, check the id
 * collision and merge a source without agents. Projects come from one builder that fills in
 * agents, and a test sets tasks and globs itself where it needs them.
 */
#include "agents-plugin/workspace_store/project_merge/plan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace plan_test {

namespace {

// The constructor's defaults let a row leave out slot and host, as in {"x", "z"}.
struct MergeAgentSpec {
  MergeAgentSpec(std::string i, std::string l, std::optional<std::uint32_t> s = std::nullopt,
                 std::optional<std::string> h = std::nullopt)
      : id(std::move(i)), label(std::move(l)), slot(s), host(std::move(h)) {}
  std::string id;
  std::string label;
  std::optional<std::uint32_t> slot;
  std::optional<std::string> host;
};

workspace::Project merge_project(std::string id, const std::vector<MergeAgentSpec>& agents) {
  workspace::Project p;
  p.id = std::move(id);
  for (const auto& row : agents) {
    workspace::Agent a;
    a.id = row.id;
    a.label = row.label;
    a.port_slot = row.slot;
    a.host_id = row.host;
    p.agents.push_back(std::move(a));
  }
  return p;
}

// Each row's source, labels and new_slots run in parallel, one entry per source agent. An empty
// new slot means that the agent kept its slot or had none.
TEST(ProjectMergePlan, LabelsAndPortSlots) {
  struct Case {
    const char* name;
    std::vector<MergeAgentSpec> target;
    std::vector<MergeAgentSpec> source;
    std::vector<std::string> labels;
    std::vector<std::optional<std::uint32_t>> new_slots;
  };
  // In the gap row, slots 0 and 2 are taken: s1 wants 2 and gets 1, then s2 wants 0 and gets 3,
  // because 1 now counts too. In the last row s1 keeps "x"; s2 then finds "x" and "x (2)" taken
  // and becomes "x (3)".
  const std::vector<Case> cases = {
      {"numbered label skips taken ones",
       {{"t1", "api", 0}, {"t2", "api (2)", 1}},
       {{"s1", "api", 5}},
       {"api (3)"},
       {std::nullopt}},
      {"two source agents share a label",
       {{"t1", "other", std::nullopt}},
       {{"s1", "web", std::nullopt}, {"s2", "web", std::nullopt}},
       {"web", "web (2)"},
       {std::nullopt, std::nullopt}},
      {"moved slots fill the lowest gaps and count as taken",
       {{"t1", "a", 0}, {"t2", "b", 2}},
       {{"s1", "c", 2}, {"s2", "d", 0}},
       {"c", "d"},
       {1u, 3u}},
      {"a slot that is free stays and is then taken",
       {{"t1", "a", 0}},
       {{"s1", "b", 4}, {"s2", "c", 4}},
       {"b", "c"},
       {std::nullopt, 1u}},
      {"an agent without a slot takes none",
       {{"t1", "a", 0}},
       {{"s1", "b", std::nullopt}, {"s2", "c", 0}},
       {"b", "c"},
       {std::nullopt, 1u}},
      {"a label equal to a numbered form of another",
       {{"t1", "x (2)", std::nullopt}},
       {{"s1", "x", std::nullopt}, {"s2", "x", std::nullopt}},
       {"x", "x (3)"},
       {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = project_merge::plan_merge(merge_project("src", c.source), merge_project("dst", c.target));
    // Ends the test before a missing plan is dereferenced. The streamed error() is evaluated only
    // on failure, when the expected does hold an error.
    ASSERT_TRUE(plan.has_value()) << plan.error();
    // Guards the indexing below, which reads moves at every index of labels.
    ASSERT_EQ(plan->moves.size(), c.labels.size());
    for (std::size_t i = 0; i < c.labels.size(); ++i) {
      EXPECT_EQ(plan->moves[i].agent, c.source[i].id);
      EXPECT_EQ(plan->moves[i].label, c.labels[i]);
      EXPECT_EQ(plan->moves[i].new_port_slot, c.new_slots[i]);
    }
  }
}

TEST(ProjectMergePlan, WholePlanWithSessionsHostsTasksAndGlobs) {
  auto source = merge_project("p-src", {{"a1", "api", 2, "h1"}});
  source.tasks.resize(2);
  source.tasks[0].id = "task-1";
  source.tasks[1].id = "task-2";
  source.baseline_globs = {".env*", "secrets/**", "secrets/**", "cfg"};
  source.promote_ignore_globs = {"dist/", "dist/"};
  auto target = merge_project("p-dst", {{"b1", "web", 2}});
  target.baseline_globs = {".env*", "cfg"};
  // With nothing in the target, dropping the second "dist/" depends on the source's own repeats
  // being noticed.
  target.promote_ignore_globs = {};

  auto plan = project_merge::plan_merge(source, target);
  ASSERT_TRUE(plan.has_value()) << plan.error();
  project_merge::MergePlan want;
  want.from = "p-src";
  want.into = "p-dst";
  // Slot 2 belongs to b1, so a1 moves to 0, the lowest free one. "api" is not used in the target
  // and stays as it is.
  want.moves = {{"a1",
                 "api",
                 {{"vantory-p-src-a1", "vantory-p-dst-a1"}, {"vantory-p-src-a1-shell", "vantory-p-dst-a1-shell"}},
                 "h1",
                 0u}};
  want.tasks = {"task-1", "task-2"};
  want.baseline_globs_to_add = {"secrets/**"};
  want.promote_ignore_globs_to_add = {"dist/"};
  // The defaulted operator== compares member by member, so a field added to the plan or to a move
  // is checked here as well.
  EXPECT_EQ(*plan, want);
}

TEST(ProjectMergePlan, AgentIdCollisionFailsTheWholePlan) {
  auto source = merge_project("s", {{"fresh", "a", std::nullopt}, {"dup", "b", std::nullopt}, {"x", "c"}});
  // The target lists the shared ids in the opposite order, so the test would see "x" if the search
  // followed the target instead of the source.
  auto target = merge_project("t", {{"x", "z"}, {"dup", "y"}});
  auto plan = project_merge::plan_merge(source, target);
  ASSERT_FALSE(plan.has_value());
  // The first colliding source agent in the source's order is named.
  EXPECT_EQ(plan.error(), "projectMergeIdCollision:dup");
}

TEST(ProjectMergePlan, SourceWithoutAgentsStillListsTasksAndGlobs) {
  auto source = merge_project("s", {});
  source.tasks.resize(1);
  source.tasks[0].id = "t1";
  source.baseline_globs = {"new"};
  auto plan = project_merge::plan_merge(source, merge_project("t", {{"a", "a", 0}}));
  ASSERT_TRUE(plan.has_value());
  // The target's own agent gets no move; moves describe source agents alone.
  EXPECT_TRUE(plan->moves.empty());
  EXPECT_EQ(plan->tasks, std::vector<std::string>{"t1"});
  EXPECT_EQ(plan->baseline_globs_to_add, std::vector<std::string>{"new"});
}

}  // namespace

}  // namespace plan_test
