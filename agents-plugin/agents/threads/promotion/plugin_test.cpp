// Promotion on the plug-in's state: an agent made by agent creation, its
// clone dirtied, and its .env promoted: the project's .env is written and
// nothing else of the project changes; its baseline promotion names the same file.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "agents-plugin/agents/creation/agent_creation/creation_test_world.hpp"
#include "agents-plugin/agents/threads/promotion/baseline.hpp"
#include "agents-plugin/agents/threads/promotion/promote.hpp"
#include "agents-plugin/agents/threads/promotion/test_world.hpp"

namespace agent_creation_test {
namespace {

using promotion_testing::tree_of;

TEST(PromotionOnThePlugin, PromotingAnAgentsEnvWritesTheProjectFileAndNothingElse) {
  CreationWorld world;
  testing_support::spill(world.project / ".env", "KEY=project\n");
  world.write_project();
  auto agent = world.add();
  ASSERT_TRUE(agent) << agent.error();
  ASSERT_TRUE(agent->clone_path);
  const fs::path clone = *agent->clone_path;
  ASSERT_TRUE(ct_eventually([&] { return fs::exists(clone / "README"); }));
  ASSERT_TRUE(ct_eventually([&] { return world.state.use_count() <= world.baseline_uses; }));
  testing_support::spill(clone / ".env", "KEY=agent\n");
  testing_support::spill(clone / "README", "changed by the agent\n");  // dirty, not chosen
  testing_support::spill(clone / "notes.txt", "new, not chosen\n");

  auto before = tree_of(world.project);
  EXPECT_EQ(promotion::baseline_candidates(world.project.string(), clone.string(), {".env*"}),
            (std::set<std::string>{".env"}));
  const auto outcome = promotion::copy_agent_changes(
      promotion::PromoteFacts{world.project.string(), clone.string(), std::nullopt, false, false}, {".env"});
  EXPECT_TRUE(outcome.complete);
  EXPECT_EQ(outcome.promoted, std::vector<std::string>{".env"});
  auto after = tree_of(world.project);
  EXPECT_EQ(after[".env"], "file:KEY=agent\n");
  before.erase(".env");
  after.erase(".env");
  EXPECT_EQ(after, before);

  // now identical: the baseline promotion has nothing left to bring
  EXPECT_TRUE(promotion::promote_baseline_to_project(world.project.string(), clone.string(), {".env*"}, {}).empty());
}

}  // namespace
}  // namespace agent_creation_test
