/*
 * Runs resets, bootstraps, nested pulls and origin syncing against real git repositories in a
 * temporary folder, then judges them by the files, refs and log lines they leave. A typical test
 * makes a bare origin, pushes commits through its seed repository, clones it, and pushes again so
 * that the clone is behind. Order matters: a clone knows only what origin held when it was made,
 * so a later push shows whether a fetch took place. Log captures are opened after the setup, so
 * exact line counts cover only the calls under test. Clock readings and network budgets come in
 * through GitTiming, which keeps freshness and timeout results repeatable.
 */
#include "agents-plugin/clones/bootstrap/clone_bootstrap/bootstrap.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace agents::clone::bootstrap_test {

namespace fs = std::filesystem;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;
using testing_support::slurp;
using testing_support::spill;

// Held as a std::string so that it can start a `+` chain with string literals.
const std::string kG(testing_support::kGit);

using testing_support::git_in;

// With --verify -q a ref that does not resolve prints nothing, so the answer is an empty string
// and not an error text. Tests use that to compare an unborn HEAD before and after, or to show
// that a remote branch never arrived.
std::string rev(const fs::path& repo, const std::string& ref) {
  return sh_out("git -C " + sh_quote(repo) + " rev-parse --verify -q " + sh_quote(std::string_view(ref)));
}

// Reads the name HEAD points to without needing a commit, so it also answers for a clone whose
// branch is still unborn. On a detached HEAD git has no name to print.
std::string branch_of(const fs::path& repo) {
  return sh_out("git -C " + sh_quote(repo) + " symbolic-ref --short HEAD");
}

// Freezes the clock at the given second, so the age of a fetch is plain subtraction: a stamp
// written at 1000 and read at 1089 is 89 s old. The other timing fields keep their defaults.
GitTiming boot_timing_at(std::int64_t unix_seconds) {
  GitTiming timing;
  timing.now = [unix_seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)); };
  return timing;
}

// A short network budget for the tests whose origin hangs on purpose.
GitTiming short_network() {
  GitTiming timing;
  // The hanging origins sleep for 60 s, so 300 ms is sure to run out first and the test does not
  // wait for them.
  timing.network.timeout = std::chrono::milliseconds(300);
  return timing;
}

// Bare origins, the seed repositories their commits come from, and clones, in
// a temporary folder; DEBUG lines on.
class CloneBootstrap : public ::testing::Test {
 protected:
  // Several tests count DEBUG lines such as clone_reset and nested_refresh, which need this
  // switch. The switch is not part of the fixture, so TearDown turns it off again for whatever
  // test runs next.
  void SetUp() override { enginelog::set_debug_enabled(true); }
  void TearDown() override { enginelog::set_debug_enabled(false); }

  fs::path at(const std::string& rel) const { return dir_.path() / rel; }

  // An empty bare origin `name`.git and its seed repository `name`-seed.
  fs::path make_origin(const std::string& name) {
    const fs::path origin = at(name + ".git");
    const fs::path seed = at(name + "-seed");
    // Nothing is pushed here, so origin has no branch until the first push(). EXPECT is used
    // because gtest's ASSERT macros return without a value and cannot stand in a function that
    // returns one; a failed setup is recorded and the test goes on.
    EXPECT_TRUE(sh_ok(kG + " init -q --bare " + sh_quote(origin) + " && " + kG + " init -q " + sh_quote(seed) + " && " +
                      git_in(seed) + "remote add origin " + sh_quote(origin)));
    return origin;
  }
  // A new commit on origin `name`'s main (a file `file` when given); answers its id.
  std::string push(const std::string& name, const std::string& message, const std::string& file = "") {
    const fs::path seed = at(name + "-seed");
    // The file always gets the content "x" plus a line break, which is what tests later compare a
    // restored file with. It has to be written and staged before the commit below.
    std::string line = file.empty() ? "" : "echo x > " + sh_quote(seed / file) + " && " + git_in(seed) + "add -A && ";
    // --allow-empty lets a push without a file still move the branch. The refspec names the seed's
    // local main, so the seed has to be on that branch.
    EXPECT_TRUE(sh_ok(line + git_in(seed) + "commit -q --allow-empty -m " + sh_quote(std::string_view(message)) +
                      " && " + git_in(seed) + "push -q origin main"));
    // The seed's HEAD is the commit just pushed, so this id is also origin's new tip.
    return rev(seed, "HEAD");
  }
  // Takes origin as it stands at this moment. Called before the first push, it gives a clone with
  // an unborn branch and no origin/main, the state many bootstrap tests start from.
  fs::path clone_of(const fs::path& origin, const std::string& name) {
    const fs::path clone = at(name);
    EXPECT_TRUE(sh_ok(kG + " clone -q " + sh_quote(origin) + " " + sh_quote(clone)));
    return clone;
  }

  // Members are built in order and destroyed in reverse, so this one is in place before the
  // temporary folder exists and until after it is gone.
  testing_support::OwnHome home_;
  testing_support::TempDir dir_;
};

// Checks that a reset adds the `.vantory-*` line to .git/info/exclude when it is missing, adds it
// once only, and leaves the rest of the file as it was.
TEST_F(CloneBootstrap, ResetMakesSureOfTheExcludeLine) {
  const fs::path origin = make_origin("o");
  push("o", "first");
  // The name serves both as the clone's folder and as the failure message, so it must differ from
  // case to case.
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no exclude file
    std::string after;
  };
  // "foo" without a final break needs one first, or the result would be the single pattern
  // "foo.vantory-*". Blanks, a tab or a carriage return around the line still count as present,
  // and then not even the missing break after "b" is added. "x.vantory-*" only contains the text,
  // so the line is still appended.
  const Case cases[] = {
      {"no-final-break", "foo", "foo\n.vantory-*\n"},
      {"final-break", "foo\n", "foo\n.vantory-*\n"},
      {"missing", std::nullopt, ".vantory-*\n"},
      {"empty", "", ".vantory-*\n"},
      {"already", "a\n  .vantory-*\t\r\nb", "a\n  .vantory-*\t\r\nb"},
      {"only-similar", "x.vantory-*\n", "x.vantory-*\n.vantory-*\n"},
  };
  for (const Case& c : cases) {
    const fs::path clone = clone_of(origin, c.name);
    const fs::path exclude = clone / ".git" / "info" / "exclude";
    // A fresh clone may already have an exclude file from git's template. Removing the whole
    // folder gives each case a known start, and makes the "missing" case prove that the reset also
    // creates the info folder.
    fs::remove_all(exclude.parent_path());
    if (c.before) {
      fs::create_directories(exclude.parent_path());
      spill(exclude, *c.before);
    }
    ASSERT_TRUE(reset_clone(clone, CloneMode::Eager)) << c.name;
    EXPECT_EQ(slurp(exclude), c.after) << c.name;
    // A second reset must find the line it wrote itself; otherwise the file would grow with each
    // reset.
    ASSERT_TRUE(reset_clone(clone, CloneMode::Eager)) << c.name;
    EXPECT_EQ(slurp(exclude), c.after) << c.name << ", again";
  }
  // The application's files are now out of git's sight, and kept by the clean.
  const fs::path clone = at("no-final-break");
  spill(clone / ".vantory-note", "x");
  ASSERT_TRUE(reset_clone(clone, CloneMode::Eager));
  EXPECT_TRUE(fs::exists(clone / ".vantory-note"));
}

// The agent owns its clone's .git: an exclude file that is a link to another
// file, or one past 64 KiB, is left as it is and the file the link names is
// not written.
TEST_F(CloneBootstrap, ResetLeavesALinkedOrHugeExcludeAlone) {
  const fs::path origin = make_origin("o");
  push("o", "first");
  const fs::path elsewhere = at("elsewhere");
  spill(elsewhere, "mine\n");

  const fs::path linked = clone_of(origin, "linked");
  const fs::path link = linked / ".git" / "info" / "exclude";
  // A symlink cannot be created over an existing file, so the one from git's template goes first.
  fs::remove(link);
  fs::create_symlink(elsewhere, link);
  ASSERT_TRUE(reset_clone(linked, CloneMode::Eager));
  // Appending through the link would have changed this file, which lies outside the clone.
  EXPECT_EQ(slurp(elsewhere), "mine\n");
  EXPECT_TRUE(fs::is_symlink(link));

  const fs::path large = clone_of(origin, "large");
  const fs::path exclude = large / ".git" / "info" / "exclude";
  // Each added line is 24 bytes, so the loop stops at 2731 lines, or 65544 bytes, just 8 past the
  // 65536 limit. They are all comments, so the file ignores nothing.
  std::string comments;
  while (comments.size() <= (std::size_t{64} << 10)) comments += "# a line of the agent's\n";
  spill(exclude, comments);
  ASSERT_TRUE(reset_clone(large, CloneMode::Eager));
  EXPECT_EQ(slurp(exclude), comments);
}

// A folder without .git is a success, not an error: there is nothing to reset, and nothing may be
// created or logged.
TEST_F(CloneBootstrap, ResetOfAFolderWithoutGitDoesNothing) {
  const fs::path plain = at("plain");
  fs::create_directories(plain);
  spill(plain / "f", "x");
  testing_support::LogCapture log;
  // Launch is the mode that would otherwise fetch and refresh nested repositories, so silence here
  // shows that the check for git data comes ahead of both.
  EXPECT_TRUE(reset_clone(plain, CloneMode::Launch));
  EXPECT_EQ(slurp(plain / "f"), "x");
  // The default-made iterator is the end of the listing, so this gathers the folder's direct
  // entries. Only "f" may be there, which rules out a newly made .git.
  std::vector<fs::path> entries(fs::directory_iterator(plain), fs::directory_iterator{});
  EXPECT_EQ(entries, std::vector<fs::path>{plain / "f"});
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(CloneBootstrap, ResetPutsTheCopyOnOriginsBranchAndClearsUntrackedFiles) {
  const fs::path origin = make_origin("o");
  push("o", "first", "tracked");
  const fs::path clone = clone_of(origin, "c");
  // Pushed after the clone was made, so the clone has this commit only through the explicit fetch
  // below. The reset then has to land on origin/main and not on the older local main.
  const std::string tip = push("o", "second");
  // The copy carries the project's state: another branch checked out, a
  // commit of the project's own, an edit and untracked files.
  ASSERT_TRUE(sh_ok("git -C " + sh_quote(clone) + " fetch -q origin && " + git_in(clone) + "checkout -q -b topic && " +
                    git_in(clone) + "commit -q --allow-empty -m project-only"));
  spill(clone / "tracked", "edited");
  fs::create_directories(clone / "build");
  spill(clone / "build" / "out", "x");
  spill(clone / "loose", "x");
  testing_support::LogCapture log;
  ASSERT_TRUE(reset_clone(clone, CloneMode::Eager));
  EXPECT_EQ(branch_of(clone), "main");
  EXPECT_EQ(rev(clone, "HEAD"), tip);
  // The edit is gone and the committed content is back: a reset discards local changes to tracked
  // files.
  EXPECT_EQ(slurp(clone / "tracked"), "x\n");
  EXPECT_FALSE(fs::exists(clone / "loose"));
  EXPECT_FALSE(fs::exists(clone / "build"));
  // The text stops at "dur_ms=" because the duration differs from run to run.
  EXPECT_EQ(log.matching("[vantory] DEBUG clone_reset clone=" + clone.string() + " onto=origin/main dur_ms=").size(),
            1u);
  // The count is of top-level entries: "loose" is one and the folder "build" is one, whatever it
  // holds.
  EXPECT_EQ(log.matching("INFO clone_untracked_cleared clone=" + clone.string() + " removed=2").size(), 1u);
}

// A repository without a remote has no origin/main to go onto. The local main takes its place, and
// untracked files are cleared all the same.
TEST_F(CloneBootstrap, ResetWithoutOriginsBranchGoesOntoTheLocalBranch) {
  const fs::path project = at("project");
  ASSERT_TRUE(
      sh_ok(kG + " init -q " + sh_quote(project) + " && " + git_in(project) + "commit -q --allow-empty -m first"));
  spill(project / "loose", "x");
  testing_support::LogCapture log;
  ASSERT_TRUE(reset_clone(project, CloneMode::Spare));
  EXPECT_EQ(log.matching("DEBUG clone_reset clone=" + project.string() + " onto=main dur_ms=").size(), 1u);
  EXPECT_FALSE(fs::exists(project / "loose"));
}

// With no origin and a detached HEAD, no default branch is resolved, even though a local main
// exists. The reset still reports success, but it warns and clears nothing, so the loose file
// stays.
TEST_F(CloneBootstrap, ResetWithoutADefaultBranchLeavesTheCopyAsItIs) {
  const fs::path project = at("project");
  ASSERT_TRUE(sh_ok(kG + " init -q " + sh_quote(project) + " && " + git_in(project) +
                    "commit -q --allow-empty -m first && " + git_in(project) + "checkout -q --detach"));
  spill(project / "loose", "x");
  testing_support::LogCapture log;
  EXPECT_TRUE(reset_clone(project, CloneMode::Spare));
  // Comparing the whole list shows that the warning is the only line, with no clone_reset or
  // clearing line beside it.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[vantory] WARN clone " + project.string() +
                                                  ": no default branch resolved — leaving working copy as-is"});
  EXPECT_TRUE(fs::exists(project / "loose"));
}

// A clone whose .git leads into another repository must be refused with an error, since a reset
// there would move that repository's HEAD and index.
TEST_F(CloneBootstrap, ResetRefusesACloneWhoseGitIsTheProjects) {
  const fs::path origin = make_origin("o");
  push("o", "first");
  const fs::path project = clone_of(origin, "project");
  spill(project / "loose", "the project's own");
  const fs::path clone = at("alice");
  fs::create_directories(clone);
  // The link makes git commands run in "alice" act on the project's own data.
  fs::create_directory_symlink(project / ".git", clone / ".git");
  testing_support::LogCapture log;
  const auto result = reset_clone(clone, CloneMode::Spare);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "cloneGitNotContained");
  // The agent's name in the line is the clone's folder name.
  EXPECT_EQ(log.matching("WARN clone.git_containment_refused agent=alice which=gitdir").size(), 1u);
  EXPECT_TRUE(log.matching("clone_reset").empty());
  EXPECT_TRUE(fs::exists(project / "loose"));
  // The refusal has to come before the exclude step, or the line would have been written through
  // the link into the project's file.
  EXPECT_EQ(slurp(project / ".git" / "info" / "exclude").find(".vantory-*"), std::string::npos);
}

// Fixes the edge of the freshness window with a stamp at 1000: at 1089 the fetch is 89 s old and
// is skipped, at 1090 it is 90 s old and a new fetch runs.
TEST_F(CloneBootstrap, ALaunchFetchesFirstUnlessTheLastFetchIsFresh) {
  const fs::path origin = make_origin("o");
  const std::string first = push("o", "first");
  const fs::path clone = clone_of(origin, "c");
  write_last_fetch(clone, boot_timing_at(1000));
  // Origin moves on after the stamp, so HEAD tells whether a fetch happened: it stays on `first`
  // when skipped and reaches `second` when fetched.
  const std::string second = push("o", "second");
  {
    testing_support::LogCapture log;
    ASSERT_TRUE(reset_clone(clone, CloneMode::Launch, boot_timing_at(1089)));
    EXPECT_EQ(log.matching("[vantory] INFO clone_fetch_skipped clone=" + clone.string() +
                           " branch=main reason=fresh age_s=89")
                  .size(),
              1u);
    // The space after clone_fetch matters: without it the text would also match the
    // clone_fetch_skipped line.
    EXPECT_TRUE(log.matching("INFO clone_fetch ").empty());
    EXPECT_EQ(rev(clone, "HEAD"), first);
  }
  {
    testing_support::LogCapture log;
    ASSERT_TRUE(reset_clone(clone, CloneMode::Launch, boot_timing_at(1090)));
    EXPECT_TRUE(log.matching("clone_fetch_skipped").empty());
    EXPECT_EQ(log.matching("INFO clone_fetch clone=" + clone.string() + " branch=main").size(), 1u);
    EXPECT_EQ(rev(clone, "HEAD"), second);
  }
  {
    // A fetch that fails resets onto what the clone carries.
    ASSERT_TRUE(sh_ok("git -C " + sh_quote(clone) + " remote set-url origin " + sh_quote(at("gone.git"))));
    testing_support::LogCapture log;
    // At 5000 the last fetch is thousands of seconds old, so a fetch is tried against the missing
    // origin. Its failure is a warning only, and the reset goes on with the origin/main already in
    // the clone.
    ASSERT_TRUE(reset_clone(clone, CloneMode::Launch, boot_timing_at(5000)));
    EXPECT_EQ(log.matching("exited non-zero (no remote, unknown branch, or offline)").size(), 1u);
    EXPECT_EQ(log.matching("DEBUG clone_reset clone=" + clone.string() + " onto=origin/main").size(), 1u);
  }
}

// One nested repository that cannot be fast-forwarded must not keep the others from being pulled,
// whichever comes first in the listing.
TEST_F(CloneBootstrap, NestedRepositoriesAreFastForwardedOneByOne) {
  const fs::path origin = make_origin("o");
  push("o", "first");
  const fs::path lib_origin = make_origin("lib");
  push("lib", "lib first");
  const fs::path clone = clone_of(origin, "c");
  // One that pulls, and two whose pulls fail (no upstream, diverged), in
  // whatever order the folder lists them.
  ASSERT_TRUE(sh_ok(kG + " clone -q " + sh_quote(lib_origin) + " " + sh_quote(clone / "deps" / "good")));
  ASSERT_TRUE(sh_ok(kG + " init -q " + sh_quote(clone / "deps" / "no-upstream") + " && " +
                    git_in(clone / "deps" / "no-upstream") + "commit -q --allow-empty -m x"));
  ASSERT_TRUE(sh_ok(kG + " clone -q " + sh_quote(lib_origin) + " " + sh_quote(clone / "deps" / "diverged") + " && " +
                    git_in(clone / "deps" / "diverged") + "commit -q --allow-empty -m mine"));
  // This push puts "good" one commit behind. It also makes "diverged" truly diverge: until now
  // that one was only ahead of its upstream by its own commit.
  const std::string lib_tip = push("lib", "lib second");
  testing_support::LogCapture log;
  nested_refresh(clone, boot_timing_at(1000));
  EXPECT_EQ(rev(clone / "deps" / "good", "HEAD"), lib_tip);
  // The two failing pulls leave no line of their own, so the one for "good" is the only one.
  EXPECT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(
      log.matching("[vantory] DEBUG nested_refresh repo=" + (clone / "deps" / "good").string() + " dur_ms=").size(),
      1u);
}

TEST_F(CloneBootstrap, ANestedPullPastTheBudgetIsLeftAsItIs) {
  const fs::path origin = make_origin("o");
  push("o", "first");
  const fs::path lib_origin = make_origin("lib");
  push("lib", "lib first");
  const fs::path clone = clone_of(origin, "c");
  const fs::path lib = clone / "lib";
  // The setting is added after the clone is made, so only the later pull runs the sleeping command
  // and the setup itself does not hang.
  ASSERT_TRUE(sh_ok(kG + " clone -q " + sh_quote(lib_origin) + " " + sh_quote(lib) + " && git -C " + sh_quote(lib) +
                    " config remote.origin.uploadpack 'sleep 60 && git-upload-pack'"));
  testing_support::LogCapture log;
  nested_refresh(clone, short_network());
  EXPECT_EQ(log.matching("[vantory] WARN nested_refresh repo=" + lib.string() +
                         " `git pull --ff-only` timed out — left as-is")
                .size(),
            1u);
}

// A nested .git that links out of the clone must not be pulled, because the pull would move a
// repository the clone does not own.
TEST_F(CloneBootstrap, ANestedRepositoryOutsideTheCloneIsNotPulled) {
  const fs::path origin = make_origin("o");
  push("o", "first");
  const fs::path lib_origin = make_origin("lib");
  push("lib", "lib first");
  const fs::path outside = clone_of(lib_origin, "outside-lib");
  const std::string outside_tip = rev(outside, "HEAD");
  // Gives the outside repository something to pull, so that an unmoved HEAD means no pull ran and
  // not that there was nothing new.
  push("lib", "lib second");
  const fs::path clone = clone_of(origin, "c");
  fs::create_directories(clone / "lib");
  fs::create_directory_symlink(outside / ".git", clone / "lib" / ".git");
  testing_support::LogCapture log;
  nested_refresh(clone, boot_timing_at(1000));
  EXPECT_EQ(rev(outside, "HEAD"), outside_tip);
  EXPECT_EQ(log.matching("clone.git_containment_refused agent=c which=").size(), 1u);
  EXPECT_TRUE(log.matching("nested_refresh").empty());
}

// Spare and Launch resets end with nested repositories pulled; an Eager reset leaves them where
// they were.
TEST_F(CloneBootstrap, TheModeDecidesWhetherNestedRepositoriesAreRefreshed) {
  const fs::path origin = make_origin("o");
  push("o", "first");
  const fs::path lib_origin = make_origin("lib");
  push("lib", "lib first");
  const struct {
    CloneMode mode;
    bool pulled;
  } cases[] = {{CloneMode::Spare, true}, {CloneMode::Launch, true}, {CloneMode::Eager, false}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "c" + std::to_string(n++);
    const fs::path clone = clone_of(origin, name);
    ASSERT_TRUE(sh_ok(kG + " clone -q " + sh_quote(lib_origin) + " " + sh_quote(clone / "lib")));
    // All rounds share one lib origin, so each pushes a new commit after its own nested clone is
    // made. That clone is thus exactly one commit behind when the reset starts.
    const std::string lib_tip = push("lib", "lib " + name);
    ASSERT_TRUE(reset_clone(clone, c.mode, boot_timing_at(1000)));
    // In the two pulling modes this also shows that the nested repository, untracked in the outer
    // one, survives the reset's clearing of untracked files.
    EXPECT_EQ(rev(clone / "lib", "HEAD") == lib_tip, c.pulled) << name;
  }
}

// The bootstrap is for clones that still lack origin's branch. One that has origin/main is left
// alone, even with newer commits on origin and untracked work in the folder.
TEST_F(CloneBootstrap, ACloneThatHasOriginsBranchIsNotFetched) {
  const fs::path origin = make_origin("o");
  const std::string first = push("o", "first");
  const fs::path clone = clone_of(origin, "c");
  push("o", "second");
  spill(clone / "work", "the agent's");
  testing_support::LogCapture log;
  clone_bootstrap(clone, boot_timing_at(1000));
  // gtest evaluates the streamed part only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  // Still the first commit although origin has a second, so no fetch took place.
  EXPECT_EQ(rev(clone, "refs/remotes/origin/main"), first);
  EXPECT_TRUE(fs::exists(clone / "work"));
  // Neither a folder without git data nor a repository without origin is touched.
  fs::create_directories(at("plain"));
  clone_bootstrap(at("plain"), boot_timing_at(1000));
  ASSERT_TRUE(sh_ok(kG + " init -q " + sh_quote(at("lone"))));
  clone_bootstrap(at("lone"), boot_timing_at(1000));
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
}

TEST_F(CloneBootstrap, ACloneOfAnEmptyOriginGetsTheBranchOnceOriginHasIt) {
  const fs::path origin = make_origin("o");
  const fs::path clone = clone_of(origin, "c");
  {
    // Still empty: fetched, nothing to reset onto.
    testing_support::LogCapture log;
    clone_bootstrap(clone, boot_timing_at(1000));
    EXPECT_EQ(log.matching("INFO clone_bootstrap clone=" + clone.string() + " born=no dur_ms=").size(), 1u);
  }
  const std::string tip = push("o", "first", "readme");
  testing_support::LogCapture log;
  // The clock reads the same as for the first bootstrap, yet this one fetches again: a recent
  // attempt does not hold it back while origin's branch is missing.
  clone_bootstrap(clone, boot_timing_at(1000));
  EXPECT_EQ(rev(clone, "HEAD"), tip);
  EXPECT_EQ(branch_of(clone), "main");
  EXPECT_TRUE(fs::exists(clone / "readme"));
  // Origin's default branch is recorded in the clone as well, not just checked out.
  EXPECT_EQ(sh_out("git -C " + sh_quote(clone) + " symbolic-ref refs/remotes/origin/HEAD"), "refs/remotes/origin/main");
  EXPECT_EQ(log.matching("[vantory] INFO clone_bootstrap clone=" + clone.string() + " born=yes dur_ms=").size(), 1u);
  EXPECT_TRUE(log.matching("reset skipped").empty());
}

// Covers two ways a first fetch fails, each with its own warning: a missing origin makes git exit
// non-zero, and a hanging one runs past the network budget.
TEST_F(CloneBootstrap, AFailedFirstFetchEndsTheBootstrap) {
  const fs::path origin = make_origin("o");
  const fs::path gone = clone_of(origin, "gone");
  ASSERT_TRUE(sh_ok("git -C " + sh_quote(gone) + " remote set-url origin " + sh_quote(at("nowhere.git"))));
  const fs::path stuck = clone_of(origin, "stuck");
  ASSERT_TRUE(sh_ok("git -C " + sh_quote(stuck) + " config remote.origin.uploadpack 'sleep 60 && git-upload-pack'"));
  // Origin now has a branch that a working fetch would bring in, which gives the empty origin/main
  // at the end its meaning.
  push("o", "first");
  testing_support::LogCapture log;
  clone_bootstrap(gone, short_network());
  clone_bootstrap(stuck, short_network());
  EXPECT_EQ(
      log.matching("[vantory] WARN clone_bootstrap " + gone.string() + ": fetch exited non-zero (no remote or offline)")
          .size(),
      1u);
  EXPECT_EQ(
      log.matching("[vantory] WARN clone_bootstrap " + stuck.string() + ": fetch timed out or could not be spawned")
          .size(),
      1u);
  // The closing INFO line belongs to a bootstrap whose fetch succeeded; after a failed one only
  // the warning is logged.
  EXPECT_TRUE(log.matching("INFO clone_bootstrap").empty());
  EXPECT_EQ(rev(stuck, "refs/remotes/origin/main"), "");
}

// A clone in use that first sees origin's branch keeps whatever it holds that
// the reset would discard; one that holds nothing of the kind is reset.
TEST_F(CloneBootstrap, TheFirstFetchOfACloneInUseKeepsItsWork) {
  const fs::path origin = make_origin("o");
  const std::string uncommitted = "reset skipped — the clone has uncommitted or untracked work";
  const std::string own_commits = "reset skipped — HEAD has commits that origin/main does not contain";
  // `use` puts a fresh clone into the state under test. It is null for "offline" and "behind",
  // which are prepared by hand, so only the list without those two may be looped over to call it.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> use;
    const char* skip;  // the reason logged, or null when the clone is reset
  };
  // An ASSERT that fails in here returns from the lambda only; the test itself goes on with the
  // next case.
  auto commit_own = [](const fs::path& c) {
    spill(c / "mine.txt", "agent's commit");
    ASSERT_TRUE(sh_ok(git_in(c) + "add mine.txt && " + git_in(c) + "commit -q -m mine"));
  };
  const std::vector<Case> cases = {
      {"untracked", [](const fs::path& c) { spill(c / "notes.txt", "agent's notes"); }, uncommitted.c_str()},
      {"untracked-deep",
       [](const fs::path& c) {
         fs::create_directories(c / "src" / "new");
         spill(c / "src" / "new" / "a.rs", "x");
       },
       uncommitted.c_str()},
      {"staged",
       [](const fs::path& c) {
         spill(c / "staged.txt", "x");
         ASSERT_TRUE(sh_ok("git -C " + sh_quote(c) + " add staged.txt"));
       },
       uncommitted.c_str()},
      {"commit-and-untracked",
       [&](const fs::path& c) {
         // Both reasons to skip apply here. The expected line names the uncommitted work, so that
         // reason is the one reported when there are also own commits.
         commit_own(c);
         spill(c / "notes.txt", "agent's notes");
       },
       uncommitted.c_str()},
      {"commit", commit_own, own_commits.c_str()},
      {"clean-unborn", [](const fs::path&) {}, nullptr},
      {"only-clutter",
       [](const fs::path& c) {
         // .DS_Store files, which macOS leaves in folders, do not count as work at the top or
         // deeper down, so this clone is reset like an empty one.
         spill(c / ".DS_Store", "x");
         fs::create_directories(c / "sub");
         spill(c / "sub" / ".DS_Store", "x");
       },
       nullptr},
  };
  // Runs while origin is still empty, so these clones have no origin/main, and HEAD is unborn
  // unless the case commits.
  for (const Case& c : cases) {
    const fs::path clone = clone_of(origin, c.name);
    c.use(clone);
  }
  // An offline start: the clone never saw origin, made a commit of its own
  // on the branch origin later gets, and has untracked work.
  const fs::path offline = at("offline");
  ASSERT_TRUE(
      sh_ok(kG + " init -q " + sh_quote(offline) + " && " + git_in(offline) + "remote add origin " + sh_quote(origin)));
  commit_own(offline);
  spill(offline / "notes.txt", "agent's notes");

  push("o", "first", "readme");
  // A clean clone whose HEAD origin's branch contains (origin moved on past it).
  const fs::path behind = clone_of(origin, "behind");
  // Removing origin/main and origin/HEAD makes the clone look as if it had never seen origin's
  // branch, while its HEAD stays on the first commit. Origin's next push contains that commit, so
  // a reset loses nothing.
  ASSERT_TRUE(sh_ok("git -C " + sh_quote(behind) + " update-ref -d refs/remotes/origin/main && git -C " +
                    sh_quote(behind) + " remote set-head origin -d"));
  const std::string newer = push("o", "second", "more");

  // A copy that can grow: the hand-made clones join the list for the checks without passing
  // through the preparing loop.
  std::vector<Case> all = cases;
  all.push_back({"offline", nullptr, uncommitted.c_str()});
  all.push_back({"behind", nullptr, nullptr});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    const fs::path clone = at(c.name);
    // Empty for an unborn clone, and it must be empty again after a skipped reset.
    const std::string head = rev(clone, "HEAD");
    const std::string branch = branch_of(clone);
    // By default git folds an untracked folder into one entry; with =all each file is listed, so a
    // single lost file below "src/new" would show up.
    const std::string status = sh_out("git -C " + sh_quote(clone) + " status --porcelain --untracked-files=all");
    testing_support::LogCapture log;
    clone_bootstrap(clone, boot_timing_at(1000));
    EXPECT_EQ(rev(clone, "refs/remotes/origin/main"), newer);  // fetched in every case
    EXPECT_EQ(log.matching("INFO clone_bootstrap clone=" + clone.string()).size(), 1u);
    if (c.skip != nullptr) {
      EXPECT_EQ(log.matching("[vantory] WARN clone_bootstrap " + clone.string() + ": " + c.skip).size(), 1u);
      EXPECT_TRUE(log.matching("clone_reset").empty());
      EXPECT_EQ(rev(clone, "HEAD"), head);
      EXPECT_EQ(branch_of(clone), branch);
      EXPECT_EQ(sh_out("git -C " + sh_quote(clone) + " status --porcelain --untracked-files=all"), status);
      // The file came with origin's first commit, so its absence shows that nothing of origin's
      // branch was checked out, although it was fetched.
      EXPECT_FALSE(fs::exists(clone / "readme"));
    } else {
      EXPECT_TRUE(log.matching("reset skipped").empty());
      EXPECT_EQ(rev(clone, "HEAD"), newer);
      EXPECT_EQ(branch_of(clone), "main");
      EXPECT_TRUE(fs::exists(clone / "readme"));
      EXPECT_EQ(log.matching("INFO clone_bootstrap clone=" + clone.string() + " born=yes").size(), 1u);
    }
  }
  // The work itself is there, byte for byte.
  EXPECT_EQ(slurp(at("offline") / "notes.txt"), "agent's notes");
  EXPECT_EQ(slurp(at("offline") / "mine.txt"), "agent's commit");
  EXPECT_EQ(slurp(at("commit-and-untracked") / "notes.txt"), "agent's notes");
  EXPECT_EQ(slurp(at("untracked-deep") / "src" / "new" / "a.rs"), "x");
}

// An ignored file of a clone in use (a local ".env") that origin's branch has
// since begun to track is the agent's own: the reset that would overwrite it
// is skipped, whether the clone was unborn or its ignore rule is tracked.
TEST_F(CloneBootstrap, TheFirstFetchKeepsAnIgnoredFileThatOriginsBranchTracks) {
  const fs::path origin = make_origin("o");
  const fs::path seed = at("o-seed");
  // Made while origin is empty: the rule lives in .git/info/exclude.
  const fs::path unborn = clone_of(origin, "unborn");
  fs::create_directories(unborn / ".git" / "info");
  spill(unborn / ".git" / "info" / "exclude", ".env\n");
  spill(unborn / ".env", "the agent's own");
  // Made once origin ignores .env, then cut off before origin tracked it.
  spill(seed / ".gitignore", ".env\n");
  ASSERT_TRUE(sh_ok(git_in(seed) + "add .gitignore && " + git_in(seed) + "commit -q -m ignore && " + git_in(seed) +
                    "push -q origin main"));
  const fs::path born = clone_of(origin, "born");
  // Takes the clone back to the state before its first fetch of origin's branch, while its HEAD
  // and the tracked .gitignore remain.
  ASSERT_TRUE(sh_ok("git -C " + sh_quote(born) + " update-ref -d refs/remotes/origin/main && git -C " +
                    sh_quote(born) + " remote set-head origin -d"));
  spill(born / ".env", "the agent's own");
  // Origin's branch now tracks a .env of its own.
  spill(seed / ".env", "origin's");
  // -f is needed because the seed's own .gitignore would otherwise make `git add` refuse the file.
  ASSERT_TRUE(sh_ok(git_in(seed) + "add -f .env && " + git_in(seed) + "commit -q -m env && " + git_in(seed) +
                    "push -q origin main"));
  const std::string tip = rev(seed, "HEAD");

  for (const fs::path& clone : {unborn, born}) {
    SCOPED_TRACE(clone.filename().string());
    const std::string head = rev(clone, "HEAD");
    testing_support::LogCapture log;
    clone_bootstrap(clone, boot_timing_at(1000));
    EXPECT_EQ(rev(clone, "refs/remotes/origin/main"), tip);
    // The main check: origin's version of the file has other content, so any overwrite would show
    // here.
    EXPECT_EQ(slurp(clone / ".env"), "the agent's own");
    EXPECT_EQ(rev(clone, "HEAD"), head);
    // A plain status does not list ignored files, so looking for untracked work cannot find this
    // one. By default `git checkout` replaces ignored files silently; --no-overwrite-ignore makes
    // it fail instead, and that failure becomes the skip.
    EXPECT_EQ(log.matching("[vantory] WARN clone_bootstrap " + clone.string() +
                           ": reset skipped — `git checkout --no-overwrite-ignore -B main origin/main` failed "
                           "(an ignored or untracked file in its way, or a local change)")
                  .size(),
              1u);
    EXPECT_TRUE(log.matching("clone_reset").empty());
    // The fetch itself succeeded, so the bootstrap still logs its closing line.
    EXPECT_EQ(log.matching("INFO clone_bootstrap clone=" + clone.string()).size(), 1u);
  }
}

// When only one side has an origin, the other side receives it. Two different origins both stay as
// they are with a warning, and equal or absent ones change nothing and log nothing.
TEST_F(CloneBootstrap, OriginRemotesAreBroughtInStep) {
  const std::string a = "https://example.com/a.git";
  const std::string b = "https://example.com/b.git";
  struct Case {
    const char* name;
    std::optional<std::string> project, clone;
    std::optional<std::string> project_after, clone_after;
    const char* warn;  // the one line logged, or null
  };
  const std::vector<Case> cases = {
      {"inject", a, std::nullopt, a, a, nullptr},
      {"capture", std::nullopt, a, a, a, nullptr},
      {"conflict", a, b, a, b, "conflicting origin between project {P} and clone {C} — keeping project's"},
      {"agree", a, a, a, a, nullptr},
      {"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt, nullptr},
  };
  // With no origin, git prints no URL; the empty output is turned into "none" so it can be
  // compared with the expected optional.
  auto origin_of = [](const fs::path& repo) -> std::optional<std::string> {
    const std::string url = sh_out("git -C " + sh_quote(repo) + " remote get-url origin");
    if (url.empty()) return std::nullopt;
    return url;
  };
  auto make_repo = [&](const fs::path& repo, const std::optional<std::string>& url) {
    ASSERT_TRUE(
        sh_ok("git init -q " + sh_quote(repo) +
              (url ? " && git -C " + sh_quote(repo) + " remote add origin " + sh_quote(std::string_view(*url)) : "")));
  };
  // Each case as read here, and with the project's URL as the caller read it.
  for (const bool given : {false, true}) {
    for (const Case& c : cases) {
      // The three-argument call needs a URL to hand over, so cases whose project has none run only
      // in the first round.
      if (given && !c.project) continue;
      SCOPED_TRACE(std::string(c.name) + (given ? " (project's URL given)" : ""));
      // The suffix gives the second round its own folders, such as "inject-given-p", so it does
      // not start from repositories the first round already changed.
      const std::string name = std::string(c.name) + (given ? "-given" : "");
      const fs::path project = at(name + "-p");
      const fs::path clone = at(name + "-c");
      make_repo(project, c.project);
      make_repo(clone, c.clone);
      testing_support::LogCapture log;
      if (given) {
        sync_origin_remote(project, clone, *c.project);
      } else {
        sync_origin_remote(project, clone);
      }
      EXPECT_EQ(origin_of(project), c.project_after);
      EXPECT_EQ(origin_of(clone), c.clone_after);
      if (c.warn == nullptr) {
        EXPECT_TRUE(log.lines().empty()) << log.lines().front();
      } else {
        std::string line = std::string("[vantory] WARN ") + c.warn;
        // The paths are known only at run time, so the expected text carries three-character marks
        // that are replaced here.
        line.replace(line.find("{P}"), 3, project.string());
        line.replace(line.find("{C}"), 3, clone.string());
        EXPECT_EQ(log.lines(), std::vector<std::string>{line});
      }
    }
  }
}

TEST_F(CloneBootstrap, AnOriginThatCannotBeAddedIsAWarning) {
  const fs::path project = at("p");
  const fs::path clone = at("c");
  ASSERT_TRUE(sh_ok("git init -q " + sh_quote(project) + " && git init -q " + sh_quote(clone) + " && git -C " +
                    sh_quote(clone) + " remote add origin https://example.com/a.git"));
  {
    // Git creates config.lock before it changes the configuration and gives up if the file exists,
    // so adding the remote to this repository has to fail.
    spill(project / ".git" / "config.lock", "");  // another writer holds the configuration
    testing_support::LogCapture log;
    sync_origin_remote(project, clone);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[vantory] WARN capture origin into " + project.string() +
                                                    " failed — leaving project config as-is"});
  }
  {
    // The other way round: the project's origin for a clone that holds its lock.
    testing_support::LogCapture log;
    // The arguments are swapped: the repository with the origin now stands as the project, and the
    // locked one is the clone that should receive it.
    sync_origin_remote(clone, project);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[vantory] WARN inject origin into " + project.string() +
                                                    " failed — leaving clone config as-is"});
  }
  fs::remove(project / ".git" / "config.lock");
  // Read once the lock is gone: neither failed attempt left a remote behind.
  EXPECT_EQ(sh_out("git -C " + sh_quote(project) + " remote"), "");
}

TEST_F(CloneBootstrap, NoGitRunsForAFolderWithoutGitData) {
  // The project folder lies inside a repository that has an origin: were git
  // run in it, it would answer for that repository.
  const fs::path outer = at("outer");
  // Git searches parent folders for a repository, so a command run in "project" would find this
  // one and report its origin as the project's.
  ASSERT_TRUE(sh_ok("git init -q " + sh_quote(outer) + " && git -C " + sh_quote(outer) +
                    " remote add origin https://example.com/outer.git"));
  const fs::path project = outer / "project";
  fs::create_directories(project);
  const fs::path clone = at("c");
  ASSERT_TRUE(sh_ok("git init -q " + sh_quote(clone)));
  testing_support::LogCapture log;
  sync_origin_remote(project, clone);
  // Both orders are tried, since either argument may be the folder without git data.
  sync_origin_remote(clone, project);
  // A remote listed here would be the outer repository's origin, wrongly carried over.
  EXPECT_EQ(sh_out("git -C " + sh_quote(clone) + " remote"), "");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(CloneBootstrap, AProjectAdoptsTheFirstSiblingOrigin) {
  const fs::path project = at("p");
  ASSERT_TRUE(sh_ok("git init -q " + sh_quote(project)));
  const fs::path plain = at("plain");  // no .git
  fs::create_directories(plain);
  const fs::path bare = at("no-origin");
  ASSERT_TRUE(sh_ok("git init -q " + sh_quote(bare)));
  const fs::path first = at("first");
  const fs::path second = at("second");
  ASSERT_TRUE(sh_ok("git init -q " + sh_quote(first) + " && git -C " + sh_quote(first) +
                    " remote add origin https://example.com/first.git && git init -q " + sh_quote(second) +
                    " && git -C " + sh_quote(second) + " remote add origin https://example.com/second.git"));
  // The folder without .git and the repository without an origin are passed over. "first" then
  // wins over "second" by its place in the list.
  adopt_origin_from_siblings(project, {plain, bare, first, second});
  EXPECT_EQ(sh_out("git -C " + sh_quote(project) + " remote get-url origin"), "https://example.com/first.git");
  // A project with an origin keeps it.
  adopt_origin_from_siblings(project, {second});
  // Still the first URL, although the only candidate offered this time has another one.
  EXPECT_EQ(sh_out("git -C " + sh_quote(project) + " remote get-url origin"), "https://example.com/first.git");
  // No candidate with an origin: nothing.
  const fs::path lonely = at("lonely");
  ASSERT_TRUE(sh_ok("git init -q " + sh_quote(lonely)));
  adopt_origin_from_siblings(lonely, {plain, bare});
  EXPECT_EQ(sh_out("git -C " + sh_quote(lonely) + " remote"), "");
}

}  // namespace agents::clone::bootstrap_test
