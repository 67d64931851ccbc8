// The plug-in's spares service under agent creation, with the real limits:
// the first agent of a project leaves a warmed spare behind, the second
// agent's clone is that spare renamed, and a new spare follows.
#include "agents-plugin/agents/hosts/spares/app_spares.hpp"

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/agents/creation/agent_creation/creation_test_world.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"

namespace agent_creation_test {
namespace {

ino_t as_inode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(AppSpares, TheSecondAgentTakesTheWarmedSpareAndANewOneFollows) {
  CreationWorld world;
  world.state->life_cycle.spares = std::make_shared<spares::AppSpares>(world.state);
  fs::create_directories(world.project / "target" / "debug");
  testing_support::spill(world.project / "target" / "debug" / "app.o", "built");
  fs::create_directories(world.project / "node_modules" / "pkg");
  testing_support::spill(world.project / "node_modules" / "pkg" / "index.js", "module");
  world.write_project();
  const fs::path spare = world.spare_dir();
  const std::string warmed_line = "[vantory] INFO spare_warmed dst=" + spare.string() + " dirs=[target] dur_ms=";
  testing_support::LogCapture log;

  auto first = world.add();
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(ct_eventually([&] { return log.matching(warmed_line).size() == 1; }))
      << testing::PrintToString(log.lines());
  EXPECT_EQ(log.matching("INFO spare_built dst=" + spare.string() + " dur_ms=").size(), 1u);
  const ino_t spare_inode = as_inode(spare);
  ASSERT_NE(spare_inode, 0u);
  // The spare's job goes on after its warm-up, under the spare's guard (the
  // deferred folders' restore, the index's settling), and a claim while it
  // runs is skipped: its restore's line, then the guard free.
  ASSERT_TRUE(ct_eventually([&] {
    return !log.matching("INFO deferred_restore dst=" + spare.string() + " ").empty() ||
           !log.matching("WARN deferred_restore_failed dst=" + spare.string() + " ").empty();
  })) << testing::PrintToString(log.lines());
  { const std::lock_guard settled(*thread_gate::spare_guard_for(world.state->gates, "p1")); }

  auto second = world.add();
  ASSERT_TRUE(second) << second.error();
  ASSERT_TRUE(second->clone_path);
  EXPECT_EQ(log.matching("[vantory] INFO spare_claimed dst=" + *second->clone_path + " project=p1").size(), 1u)
      << testing::PrintToString(log.lines());
  EXPECT_EQ(as_inode(*second->clone_path), spare_inode);
  EXPECT_EQ(testing_support::slurp(fs::path(*second->clone_path) / "target" / "debug" / "app.o"), "built");

  // The second agent's eager clone builds and warms the next spare.
  ASSERT_TRUE(ct_eventually([&] { return log.matching(warmed_line).size() == 2; }))
      << testing::PrintToString(log.lines());
  EXPECT_EQ(log.matching("INFO spare_built dst=" + spare.string() + " dur_ms=").size(), 2u);
  EXPECT_NE(as_inode(spare), spare_inode);
  EXPECT_EQ(testing_support::slurp(spare / "target" / "debug" / "app.o"), "built");
  EXPECT_FALSE(ct_present(spare / "node_modules"));
  EXPECT_EQ(sh_out(git_in(spare) + "rev-parse HEAD"), sh_out(git_in(world.origin) + "rev-parse main"));
}

}  // namespace
}  // namespace agent_creation_test
