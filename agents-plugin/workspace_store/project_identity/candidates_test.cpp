/*
 * Walks a repository, a missing path and a plain directory, and checks that the first and last
 * come out in order, that the missing one is passed over and that the walk then ends.
 */
#include "agents-plugin/workspace_store/project_identity/candidates.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace project_identity {
namespace {

namespace fs = std::filesystem;

TEST(IdentityBackfillCandidates, ReadsEachFolderAndSkipsThoseThatGiveNothing) {
  testing_support::OwnHome home;
  testing_support::TempDir tmp("backfill-candidates");
  const fs::path repo = tmp.path() / "repo";
  const fs::path plain = tmp.path() / "plain";
  fs::create_directories(repo);
  fs::create_directories(plain);
  const std::string line = "cd '" + repo.string() +
                           "' && git init -q . && echo x > f && git add f && "
                           "git -c user.name=t -c user.email=t@example.com commit -q -m f >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0);

  // Kept in a named vector because the walk holds only a span over it; a temporary would be gone
  // before the first next().
  const std::vector<ProjectFolder> projects{{"p1", repo}, {"gone", tmp.path() / "missing"}, {"p2", plain}};
  auto walk = identity_backfill_candidates(projects);
  auto first = walk.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->project_id, "p1");
  EXPECT_TRUE(first->root_commit.has_value());
  ASSERT_TRUE(first->identity.has_value());
  struct stat st {};
  // lstat, like capture_stat, does not follow a final link, so both describe the same entry.
  ASSERT_EQ(::lstat(repo.c_str(), &st), 0);
  EXPECT_EQ(first->identity->ino, st.st_ino);
  auto second = walk.next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->project_id, "p2");
  // A status alone is enough to be a candidate. Git also searches parent directories for a
  // repository, so this expects the temporary directory not to lie inside one.
  EXPECT_FALSE(second->root_commit.has_value());
  EXPECT_TRUE(second->identity.has_value());
  EXPECT_FALSE(walk.next().has_value());
}

}  // namespace
}  // namespace project_identity
