/*
 * Runs git_stdout against a small repository built on the spot, and trim_white_space against fixed
 * byte strings. The first test asks git for answers that succeed, fail, come out empty or exceed
 * the output cap, and expects a value for the success alone.
 */
#include "agents-plugin/clones/paths/clone_git/git.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace git_test {

namespace {

namespace fs = std::filesystem;

TEST(CloneGit, StdoutOnlyOnSuccess) {
  testing_support::OwnHome home;
  testing_support::TempDir dir;
  const fs::path repo = dir.path() / "r";
  fs::create_directories(repo);
  const std::string line = "cd '" + repo.string() +
                           "' && git init -q -b main . && echo x > f && git add f"
                           " && git -c user.name=t -c user.email=t@example.com commit -q -m first >/dev/null 2>&1";
  // The commit has to exist before the checks below: with no commit, HEAD names no revision and
  // both rev-parse calls on it would fail.
  ASSERT_EQ(std::system(line.c_str()), 0);

  EXPECT_EQ(agents::clone::git_stdout(repo, {"rev-parse", "--abbrev-ref", "HEAD"}), "main");
  EXPECT_EQ(agents::clone::git_stdout(repo, {"rev-parse", "--verify", "nosuchref"}), std::nullopt);
  EXPECT_EQ(agents::clone::git_stdout(dir.path() / "missing", {"status"}), std::nullopt);
  // Empty output is no answer either.
  EXPECT_EQ(agents::clone::git_stdout(repo, {"ls-files", "--others"}), std::nullopt);
  // Output beyond the budget's cap is no answer rather than a cut one.
  subprocess::CaptureBudget small = agents::clone::default_git_budget();
  // Four bytes cannot hold a commit hash, which has at least 40 hex digits.
  small.stdout_cap = 4;
  EXPECT_EQ(agents::clone::git_stdout(repo, {"rev-parse", "HEAD"}, small), std::nullopt);
}

TEST(CloneGit, TrimsUnicodeWhiteSpace) {
  // Both ends mix ASCII and multi-byte white space, while the space between x and y stays.
  EXPECT_EQ(agents::clone::trim_white_space(" \t\r\n\xc2\xa0x y\xe3\x80\x80\xe2\x80\xa9\n"), "x y");
  EXPECT_EQ(agents::clone::trim_white_space("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x");  // zero width is not white space
  EXPECT_EQ(agents::clone::trim_white_space(" \xc2\x85 "), "");
}

}  // namespace

}  // namespace git_test
