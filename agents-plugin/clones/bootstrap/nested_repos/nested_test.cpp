#include "agents-plugin/clones/bootstrap/nested_repos/nested.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace nested_test {

namespace {

namespace fs = std::filesystem;
using agents::clone::NestedRepo;

void sh(const std::string& line) { ASSERT_EQ(std::system(("set -e; " + line + " >/dev/null 2>&1").c_str()), 0) << line; }

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A repository at `at` with one commit and, unless `origin` is empty, that
// origin.
void repo(const fs::path& at, const std::string& origin) {
  sh("git init -q -b main " + q(at) + " && cd " + q(at) +
     " && echo x > f && git add f && git -c user.name=t -c user.email=t@example.com commit -q -m first" +
     (origin.empty() ? "" : " && git remote add origin " + origin));
}

// One tree for every test (its repositories take seconds to make); tests add
// only beside it, each under a name of its own.
class NestedRepos : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    home_ = new testing_support::OwnHome;
    dir_ = new testing_support::TempDir;
    repo(tree(), "git@example.com:tree.git");
    repo(tree() / "a", "https://example.com/a.git");
    repo(tree() / "a" / "inner", "https://example.com/inner.git");  // inside a found one: not searched
    repo(tree() / "Z", "https://example.com/Z.git");
    repo(tree() / "x" / "y" / "z", "https://example.com/z.git");      // three levels down
    repo(tree() / "p" / "q" / "r" / "s", "https://example.com/s.git");  // four: too deep
    repo(tree() / "noorigin", "");
    for (const char* heavy : {"node_modules", "target", "vendor"}) {
      repo(tree() / heavy / "dep", "https://example.com/dep.git");
      repo(tree() / "lib" / heavy / "dep", "https://example.com/dep.git");
    }
    // A worktree of the tree's own repository inside it, and one outside.
    sh("git -C " + q(tree()) + " worktree add -q " + q(tree() / "wt") + " -b wt");
    sh("git -C " + q(tree()) + " worktree add -q " + q(dir_->path() / "outside-wt") + " -b out");
    // A link to a repository is not entered.
    repo(dir_->path() / "elsewhere", "https://example.com/elsewhere.git");
    fs::create_directory_symlink(dir_->path() / "elsewhere", tree() / "linked");
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete home_;
  }
  static fs::path tree() { return dir_->path() / "tree"; }

  static testing_support::OwnHome* home_;
  static testing_support::TempDir* dir_;
};

testing_support::OwnHome* NestedRepos::home_ = nullptr;
testing_support::TempDir* NestedRepos::dir_ = nullptr;

TEST_F(NestedRepos, FindsRepositoriesUpToThreeLevelsOutsideHeavyFolders) {
  std::vector<std::string> found;
  for (const fs::path& p : agents::clone::find_nested_repos(tree())) found.push_back(fs::relative(p, tree()).string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"Z", "a", "noorigin", "wt", "x/y/z"}));
}

TEST_F(NestedRepos, InnerWorktreesAreThoseInside) {
  EXPECT_EQ(agents::clone::inner_worktrees(tree()), std::vector<fs::path>{"wt"});
  fs::create_directory_symlink(tree(), dir_->path() / "tree-link");
  EXPECT_EQ(agents::clone::inner_worktrees(dir_->path() / "tree-link"), std::vector<fs::path>{"wt"});
  EXPECT_TRUE(agents::clone::inner_worktrees(dir_->path() / "missing").empty());
  EXPECT_TRUE(agents::clone::inner_worktrees(tree() / "a").empty());
}

TEST_F(NestedRepos, DiscoveryListsFetchableRepositoriesSorted) {
  const std::vector<NestedRepo> want = {
      {"Z", "https://example.com/Z.git"},
      {"a", "https://example.com/a.git"},
      {"x/y/z", "https://example.com/z.git"},
  };
  EXPECT_EQ(agents::clone::discover_nested_repos(tree()), want);
  // A tree that is no repository has no worktrees to leave out.
  fs::create_directories(dir_->path() / "plain");
  repo(dir_->path() / "plain" / "one", "https://example.com/one.git");
  EXPECT_EQ(agents::clone::discover_nested_repos(dir_->path() / "plain"),
            (std::vector<NestedRepo>{{"one", "https://example.com/one.git"}}));
  EXPECT_TRUE(agents::clone::discover_nested_repos(dir_->path() / "missing").empty());
}

}  // namespace

}  // namespace nested_test
