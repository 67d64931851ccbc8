/*
 * Builds real repositories with the git command line in a temporary folder, then runs the
 * containment check on them. One test compares the part reported for each layout; the other checks
 * the error and the exact log line of a refusal, and that a contained clone logs nothing. Both
 * depend on the project repository that the fixture creates before each test.
 */
#include "agents-plugin/clones/bootstrap/git_containment/containment.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace containment_test {

namespace {

namespace fs = std::filesystem;
using agents::clone::Containment;
using agents::clone::containment_text;
using agents::clone::git_containment;

// Returns void because ASSERT_EQ can only be used in a function that does. The command line is the
// failure message, since its own output is discarded.
void sh(const std::string& line) { ASSERT_EQ(std::system(("set -e; " + line + " >/dev/null 2>&1").c_str()), 0) << line; }

// Single quotes keep spaces and `$` in a path literal for the shell; the path itself must hold no
// single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A project repository with one commit, and clones beside it built in the ways
// that leave git data inside or outside them.
class CloneContainment : public ::testing::Test {
 protected:
  // The commit gives `git worktree add` something to check out, and passing the identity with -c
  // spares the test from needing one configured.
  void SetUp() override {
    sh("git init -q -b main " + q(project()) + " && cd " + q(project()) +
       " && echo x > f && git add f && git -c user.name=t -c user.email=t@example.com commit -q -m first");
  }
  // The name extends "alice" on purpose: a plain character prefix test would take /t/alice2/.git
  // to be inside /t/alice.
  fs::path project() const { return dir_.path() / "alice2"; }
  fs::path at(const std::string& rel) const { return dir_.path() / rel; }

  testing_support::OwnHome home_;
  testing_support::TempDir dir_;
};

TEST_F(CloneContainment, NamesThePartThatLiesOutside) {
  // Own repository: contained, nested ones too.
  sh("git init -q " + q(at("own")) + " && git init -q " + q(at("own/vendor/lib")));
  // .git a link to the project's: "alice" is a name the project's path starts with.
  fs::create_directories(at("alice"));
  fs::create_directory_symlink(project() / ".git", at("alice/.git"));
  // A linked worktree of the project's repository.
  sh("git -C " + q(project()) + " worktree add -q " + q(at("linked")));
  // Its own git directory, the objects and refs of the project's.
  sh("git init -q " + q(at("shared")));
  // This file moves only the common directory; the git directory stays shared/.git, so the check
  // gets past its first two comparisons and reaches CommonDir.
  std::ofstream(at("shared/.git/commondir")) << (project() / ".git").string() << "\n";
  // A nested repository whose work tree is set outside the clone.
  sh("git init -q " + q(at("own2")) + " && git init -q " + q(at("own2/sub")) + " && git -C " + q(at("own2/sub")) +
     " config core.worktree " + q(project()));
  // The clone reached through a link stays itself.
  fs::create_directory_symlink(at("own"), at("own-link"));

  struct Case {
    const char* what;
    fs::path repo;
    fs::path root;
    Containment want;
  };
  // The last two rows cover paths that were never created: git cannot run in alice/nothing, which
  // gives GitDir, and the root "gone" does not resolve, which gives WorkTree even though the
  // repository itself is sound.
  const std::vector<Case> cases = {
      {"own repository", at("own"), at("own"), Containment::Contained},
      {"nested repository", at("own/vendor/lib"), at("own"), Containment::Contained},
      {"clone named through a link", at("own-link"), at("own-link"), Containment::Contained},
      {"repository outside the clone", project(), at("own"), Containment::WorkTree},
      {"git dir a link to the project's", at("alice"), at("alice"), Containment::GitDir},
      {"linked worktree of the project", at("linked"), at("linked"), Containment::GitDir},
      {"common dir the project's", at("shared"), at("shared"), Containment::CommonDir},
      {"work tree set outside", at("own2/sub"), at("own2"), Containment::WorkTree},
      {"no repository", at("alice/nothing"), at("alice"), Containment::GitDir},
      {"clone root gone", at("own"), at("gone"), Containment::WorkTree},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing the texts makes a mismatch print a name such as "gitdir" instead of a raw enum
    // value.
    EXPECT_EQ(containment_text(git_containment(c.repo, c.root)), containment_text(c.want));
  }
}

TEST_F(CloneContainment, RefusalNamesTheAgent) {
  // A clone folder still under its staging name must be logged as bob, the same agent as the
  // finished clone beside it.
  const fs::path staging = at(".building-bob-4242-0");
  for (const fs::path& clone : {at("bob"), staging}) {
    fs::create_directories(clone);
    fs::create_directory_symlink(project() / ".git", clone / ".git");
  }
  sh("git init -q " + q(at("carol")) + " && git init -q " + q(at("carol/vendor/lib")) + " && git -C " +
     q(at("carol/vendor/lib")) + " config core.worktree " + q(project()));
  sh("git init -q " + q(at("dave")));

  testing_support::LogCapture log;
  struct Case {
    fs::path repo;
    fs::path root;
    std::string line;
  };
  // The first two rows check the clone itself, so no repo= field appears. The nested repository is
  // shown relative to carol, while the project, which is not under dave, keeps its absolute path.
  const std::vector<Case> cases = {
      {at("bob"), at("bob"), "WARN clone.git_containment_refused agent=bob which=gitdir"},
      {staging, staging, "WARN clone.git_containment_refused agent=bob which=gitdir"},
      {at("carol/vendor/lib"), at("carol"),
       "WARN clone.git_containment_refused agent=carol which=worktree repo=vendor/lib"},
      {project(), at("dave"),
       "WARN clone.git_containment_refused agent=dave which=worktree repo=" + project().string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto checked = agents::clone::check_git_contained(c.repo, c.root);
    // Must stop the test here, because reading error() from a successful result is undefined.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message, "cloneGitNotContained");
    EXPECT_EQ(log.events(), std::vector<std::string>{c.line});
    // Empties the capture; otherwise the next case would find this line in front of its own and
    // the one-line comparison would fail.
    log.take();
  }
  EXPECT_TRUE(agents::clone::check_git_contained(at("dave"), at("dave")).has_value());
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace

}  // namespace containment_test
