/*
 * Exercises the fetch code with real git repositories in a temporary folder: a bare origin, a seed
 * that pushes to it, and a clone under test. Tests move origin through the seed, call one function
 * with a fixed clock or a short network budget, then look at refs, marker files and captured log
 * lines. The fixture clones only after the first push, so the clone starts with both main and
 * origin/main. Refusals are checked from both sides: the answer is no, and the clone's HEAD, files
 * or markers are as before.
 */
#include "agents-plugin/clones/bootstrap/clone_bootstrap/fetch.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/clones/paths/clone_git/git.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace agents::clone::fetch_test {

namespace fs = std::filesystem;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;
using testing_support::slurp;
using testing_support::spill;

const std::string kGitCmd(testing_support::kGit);

// A clock that reads `unix_seconds`.
GitTiming timing_at(std::int64_t unix_seconds) {
  // Only the clock is replaced; the network budget keeps its default.
  GitTiming timing;
  // The number is captured by value, so the clock stays usable after this function returns, and it
  // gives the same time at every call.
  timing.now = [unix_seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)); };
  return timing;
}

// A bare origin with one commit on main (pushed from a seed repository, which
// later commits go through) and a clone of it.
class CloneFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sh_ok(kGitCmd + " init -q --bare " + sh_quote(origin()) + " && " + kGitCmd + " init -q " +
                      sh_quote(seed()) + " && " + kGitCmd + " -C " + sh_quote(seed()) + " remote add origin " +
                      sh_quote(origin())));
    // Must come before the clone: a clone of an empty origin would have no origin/main for the
    // tests to compare with.
    push("first");
    ASSERT_TRUE(sh_ok(kGitCmd + " clone -q " + sh_quote(origin()) + " " + sh_quote(clone())));
  }

  fs::path origin() const { return dir_.path() / "origin.git"; }
  fs::path seed() const { return dir_.path() / "seed"; }
  fs::path clone() const { return dir_.path() / "clone"; }
  fs::path at(const std::string& rel) const { return dir_.path() / rel; }

  // A new commit on `branch` of origin; answers its id.
  std::string push(const std::string& message, const std::string& branch = "main") {
    // An existing branch is checked out, otherwise one is created from wherever the seed stands.
    // The seed then stays on that branch, so later commits made directly in it land there. The
    // commits are empty, so no file has to change.
    const std::string s = sh_quote(seed());
    EXPECT_TRUE(sh_ok("(git -C " + s + " checkout -q " + branch + " 2>/dev/null || git -C " + s + " checkout -q -b " +
                      branch + ") && " + kGitCmd + " -C " + s + " commit -q --allow-empty -m " +
                      sh_quote(std::string_view(message)) + " && " + kGitCmd + " -C " + s + " push -q origin " +
                      branch));
    return rev(seed(), "HEAD");
  }

  // A ref that does not exist gives an empty string, which tests use to show that a branch was not
  // fetched.
  static std::string rev(const fs::path& repo, const std::string& ref) {
    return sh_out("git -C " + sh_quote(repo) + " rev-parse --verify -q " + sh_quote(std::string_view(ref)));
  }

  // A repository with a commit on main and no origin.
  fs::path local_repo() const {
    const fs::path repo = dir_.path() / "local";
    // Created at the first call, so a second call in the same test gets the same repository.
    if (!fs::exists(repo)) {
      EXPECT_TRUE(sh_ok(kGitCmd + " init -q " + sh_quote(repo) + " && " + kGitCmd + " -C " + sh_quote(repo) +
                        " commit -q --allow-empty -m mine"));
    }
    return repo;
  }

  // Makes origin's upload-pack (as `repo` starts it) hang for a minute.
  static void make_origin_hang(const fs::path& repo) {
    // The setting lives in the fetching repository, which starts upload-pack itself because origin
    // is a local path. Origin is not changed.
    ASSERT_TRUE(sh_ok("git -C " + sh_quote(repo) + " config remote.origin.uploadpack 'sleep 60 && git-upload-pack'"));
  }

  // Googletest builds a new fixture for each test, so markers, refs and settings do not carry over
  // between tests.
  testing_support::OwnHome home_;
  testing_support::TempDir dir_;
};

// The first part feeds hand-written markers to the reader, the second checks what the writer
// leaves, and the last puts a link in the marker's place.
TEST_F(CloneFetch, TheMarkerIsWhatTheAgeIsReadFrom) {
  const auto marker = last_fetch_marker_path(clone());
  ASSERT_EQ(marker, clone() / ".git" / "vantory-last-fetch");
  EXPECT_EQ(last_fetch_age(clone(), timing_at(1000)), std::nullopt);  // none written yet

  struct Case {
    const char* text;
    std::optional<std::int64_t> age;  // read at 1089
  };
  // The first four rows spell the time 1000 in accepted ways, each giving 1089 - 1000 = 89. A time
  // equal to the clock is age 0, one second later is none. The last two rows separate the two
  // overflow checks: one fails while parsing, the other at the signed limit.
  const Case cases[] = {
      {"1000", 89},
      {"1000\n", 89},
      {" \t1000\r\n", 89},
      {"+1000", 89},
      {"1089", 0},
      {"1090", std::nullopt},  // the future
      {"-5", std::nullopt},
      {"12a", std::nullopt},
      {"1 000", std::nullopt},
      {"++1000", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"0x10", std::nullopt},
      {"99999999999999999999", std::nullopt},  // past 64 bits
      {"9223372036854775808", std::nullopt},   // past the signed range
  };
  // Each row overwrites the marker, so no row depends on the one before.
  for (const Case& c : cases) {
    spill(*marker, c.text);
    EXPECT_EQ(last_fetch_age(clone(), timing_at(1089)), c.age) << '"' << c.text << '"';
  }

  // Written: the seconds alone, and read back.
  write_last_fetch(clone(), timing_at(1700000000));
  EXPECT_EQ(slurp(*marker), "1700000000");
  EXPECT_EQ(last_fetch_age(clone(), timing_at(1700000042)), 42);
  // A clock before 1970 writes nothing and reads no age.
  write_last_fetch(clone(), timing_at(-10));
  EXPECT_EQ(slurp(*marker), "1700000000");
  // The marker still holds a valid time, so the missing age comes from the clock alone.
  EXPECT_EQ(last_fetch_age(clone(), timing_at(-10)), std::nullopt);

  // A link at the marker's name is replaced, not written through.
  const fs::path outside = at("outside");
  spill(outside, "keep");
  // The link can only be created once the name is free.
  fs::remove(*marker);
  fs::create_symlink(outside, *marker);
  write_last_fetch(clone(), timing_at(2000));
  // The rename swaps the link itself for a regular file, so the file it pointed to keeps its text.
  EXPECT_EQ(slurp(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(*marker));
  EXPECT_EQ(slurp(*marker), "2000");
  // No temporary is left beside it.
  std::vector<std::string> left;
  // Temporary names are the marker's name followed by ".tmp-", so the trailing dot in the prefix
  // finds them without matching the marker itself.
  for (const auto& entry : fs::directory_iterator(clone() / ".git"))
    if (entry.path().filename().string().starts_with("vantory-last-fetch.")) left.push_back(entry.path());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(CloneFetch, NoMarkerWhereDotGitIsNoFolder) {
  // A clone whose .git is a file (a linked worktree, a separated git dir).
  const fs::path linked = at("linked");
  ASSERT_TRUE(sh_ok("git -C " + sh_quote(clone()) + " worktree add -q " + sh_quote(linked)));
  // Confirms the setup: without a .git file here, the checks below would show nothing about linked
  // worktrees.
  ASSERT_TRUE(fs::is_regular_file(linked / ".git"));
  EXPECT_EQ(last_fetch_marker_path(linked), std::nullopt);
  // The write is silently skipped, and the checks below make sure that no marker was put in the
  // worktree's root instead.
  write_last_fetch(linked, timing_at(1000));
  EXPECT_EQ(last_fetch_age(linked, timing_at(1000)), std::nullopt);
  EXPECT_FALSE(fs::exists(linked / "vantory-last-fetch"));
  EXPECT_EQ(last_fetch_marker_path(at("nothing")), std::nullopt);
}

TEST_F(CloneFetch, CloneFetchMovesOneBranchAndMarksTheClone) {
  const std::string tip = push("second");
  // Origin gains a second branch after the clone was made. A fetch of every branch would bring it
  // in, which the empty ref below rules out.
  push("elsewhere", "other");
  testing_support::LogCapture log;
  EXPECT_TRUE(clone_fetch(clone(), "main", timing_at(1234)));
  EXPECT_EQ(rev(clone(), "refs/remotes/origin/main"), tip);
  EXPECT_EQ(rev(clone(), "refs/remotes/origin/other"), "");  // only the branch asked for
  EXPECT_EQ(slurp(clone() / ".git" / "vantory-last-fetch"), "1234");
  const auto lines = log.matching("clone_fetch");
  ASSERT_EQ(lines.size(), 1u);
  // Compared only up to "dur_ms=", since the duration differs from run to run.
  EXPECT_TRUE(lines[0].starts_with("[vantory] INFO clone_fetch clone=" + clone().string() + " branch=main dur_ms="))
      << lines[0];
}

TEST_F(CloneFetch, AFailedCloneFetchIsAWarningAndNoMarker) {
  // No origin at all, in a folder whose name holds a line break: the warning
  // stays one line.
  const fs::path lone = at("lone\n[vantory] INFO forged");
  // The repository has no remote, so git exits with an error at once and the outcome is a non-zero
  // exit, not a timeout.
  ASSERT_TRUE(sh_ok("git init -q " + sh_quote(lone)));
  testing_support::LogCapture log;
  EXPECT_FALSE(clone_fetch(lone, "main", timing_at(1000)));
  EXPECT_FALSE(fs::exists(lone / ".git" / "vantory-last-fetch"));
  ASSERT_EQ(log.lines().size(), 1u);
  // The expected text holds a backslash and an "n", not a line break, so the second half of the
  // folder name cannot pass for a log line of its own.
  EXPECT_EQ(log.lines()[0], "[vantory] WARN clone " + dir_.path().string() +
                                "/lone\\n[vantory] INFO forged: `git fetch origin main` exited non-zero "
                                "(no remote, unknown branch, or offline) — resetting onto carried ref");
  // A branch origin does not have.
  log.take();
  // This clone has a working origin, so only the missing branch can make the fetch fail.
  EXPECT_FALSE(clone_fetch(clone(), "nosuch", timing_at(1000)));
  EXPECT_EQ(log.matching("`git fetch origin nosuch` exited non-zero").size(), 1u);
  EXPECT_FALSE(fs::exists(clone() / ".git" / "vantory-last-fetch"));
}

// A fetch that hangs ends at the network budget: 10 s by default (its kill
// grace 1 s), run scaled down (10 s as 1 s, the grace as 100 ms).
TEST_F(CloneFetch, AStuckFetchEndsAtTheNetworkBudget) {
  // Pins the real defaults, because the run below uses shortened ones.
  EXPECT_EQ(GitTiming{}.network.timeout, std::chrono::seconds(10));
  EXPECT_EQ(GitTiming{}.network.grace, std::chrono::seconds(1));
  GitTiming timing;
  timing.network.timeout = std::chrono::milliseconds(1000);
  timing.network.grace = std::chrono::milliseconds(100);
  make_origin_hang(clone());
  testing_support::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(clone_fetch(clone(), "main", timing));
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the fetch really waited for the budget instead of failing early.
  // The upper one, 1000 + 2500 = 3500 ms, leaves room for a slow machine yet stays far below the
  // 60 s sleep.
  EXPECT_GE(took, timing.network.timeout);
  EXPECT_LT(took, timing.network.timeout + std::chrono::milliseconds(2500));
  EXPECT_EQ(log.matching("[vantory] WARN clone " + clone().string() +
                         ": `git fetch origin main` timed out — resetting onto carried ref")
                .size(),
            1u);
  EXPECT_FALSE(fs::exists(clone() / ".git" / "vantory-last-fetch"));
}

TEST_F(CloneFetch, BaseFetchOfTheProjectFolder) {
  const std::string tip = push("second");
  {
    // Each block has its own capture, so lines logged in one step are not counted in the next.
    testing_support::LogCapture log;
    base_fetch(clone());
    EXPECT_EQ(rev(clone(), "refs/remotes/origin/main"), tip);
    EXPECT_FALSE(fs::exists(clone() / ".git" / "vantory-last-fetch"));  // no marker for a project
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(
        log.lines()[0].starts_with("[vantory] INFO base_fetch project=" + clone().string() + " branch=main dur_ms="))
        << log.lines()[0];
  }
  {
    testing_support::LogCapture log;
    // The folder is never created. The exact comparison below, with one line for the other folder,
    // shows that this call logs nothing.
    base_fetch(at("plain"));  // no .git: nothing at all
    const fs::path unborn = at("unborn");
    ASSERT_TRUE(sh_ok("git init -q " + sh_quote(unborn)));
    base_fetch(unborn);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[vantory] WARN base fetch skipped for " + unborn.string() +
                                                    ": no default branch resolved"});
  }
  {
    testing_support::LogCapture log;
    // origin/main is still in the clone, so the default branch is found and the failure comes from
    // the fetch itself.
    ASSERT_TRUE(sh_ok("git -C " + sh_quote(clone()) + " remote set-url origin " + sh_quote(at("gone.git"))));
    base_fetch(clone());
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[vantory] WARN base fetch skipped for " + clone().string() +
                                                    ": `git fetch origin main` exited non-zero (no remote, "
                                                    "unknown branch, or offline)"});
  }
  {
    // The working address is put back first, so the failure below comes from the hang and not from
    // a missing repository.
    ASSERT_TRUE(sh_ok("git -C " + sh_quote(clone()) + " remote set-url origin " + sh_quote(origin())));
    make_origin_hang(clone());
    GitTiming timing;
    // Only the timeout is shortened; the kill grace stays at its default.
    timing.network.timeout = std::chrono::milliseconds(300);
    testing_support::LogCapture log;
    base_fetch(clone(), timing);
    EXPECT_EQ(log.matching("[vantory] WARN base fetch skipped for " + clone().string() +
                           ": `git fetch origin main` timed out or could not be spawned")
                  .size(),
              1u);
    EXPECT_TRUE(log.matching("INFO base_fetch").empty());
  }
}

TEST_F(CloneFetch, RefreshIfStaleFetchesFromNinetySecondsOn) {
  // The marker is set by hand at 1000 so that the two refreshes below fall on either side of the
  // limit.
  write_last_fetch(clone(), timing_at(1000));
  const std::string old_tip = rev(clone(), "refs/remotes/origin/main");
  // Pushed before both refreshes, so a fetch shows as a moved origin/main and a skipped fetch as
  // the old tip.
  const std::string tip = push("second");
  testing_support::LogCapture log;
  // 1089 - 1000 = 89 seconds, one short of the limit, so nothing is fetched or logged.
  refresh_if_stale(clone(), timing_at(1089));
  EXPECT_EQ(rev(clone(), "refs/remotes/origin/main"), old_tip);
  EXPECT_TRUE(log.lines().empty());
  // 1090 - 1000 = 90 reaches the limit. The fetch then stores 1090 as the new time.
  refresh_if_stale(clone(), timing_at(1090));
  EXPECT_EQ(rev(clone(), "refs/remotes/origin/main"), tip);
  EXPECT_EQ(log.matching("INFO clone_fetch ").size(), 1u);
  EXPECT_EQ(slurp(clone() / ".git" / "vantory-last-fetch"), "1090");
}

TEST_F(CloneFetch, ReopenedBranchNamesThatAreRefused) {
  // Puts a second branch on origin, so that the last call below names one that exists and is
  // refused for the folder alone.
  push("feature work", "feature");
  const std::string head = rev(clone(), "HEAD");
  testing_support::LogCapture log;
  // The default branch's own name (trimmed), then names that are no valid branch.
  const std::optional<std::string_view> names[] = {"main", " main ", std::nullopt, "", "  \n", "-x", ".x", "/x",
                                                   "x/", "x.", "x.lock", "a..b", "a//b", "a/.b", "HEAD",
                                                   "with space", "til~de", std::string_view("nul\0x", 5)};
  // The last name is built with an explicit length of 5, so the null byte and the "x" after it are
  // part of what is checked.
  for (const auto& name : names) {
    EXPECT_FALSE(reopen_branch(clone(), name, "a1", timing_at(1000))) << (name ? *name : "(none)");
  }
  // These refusals happen before the first log call in reopen_branch, so not even a warning is
  // expected.
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  EXPECT_EQ(rev(clone(), "HEAD"), head);
  EXPECT_FALSE(fs::exists(clone() / ".git" / "vantory-last-fetch"));  // nothing was fetched
  EXPECT_FALSE(has_reopened_branch_marker(clone()));
  EXPECT_FALSE(reopen_branch(at("plain"), "feature", "a1", timing_at(1000)));  // no .git
}

TEST_F(CloneFetch, AReopenedBranchOnlyInTheProjectLeavesTheDefaultBranch) {
  ASSERT_TRUE(sh_ok(kGitCmd + " -C " + sh_quote(clone()) + " branch local-only"));
  testing_support::LogCapture log;
  // The branch exists in the clone but not on origin. The fetch fails, and the local branch is not
  // used in its place.
  EXPECT_FALSE(reopen_branch(clone(), "local-only", "a1", timing_at(1000)));
  EXPECT_EQ(log.matching("[vantory] INFO clone_reopen_branch agent=a1 outcome=default reason=not-on-origin").size(),
            1u);
  EXPECT_EQ(sh_out("git -C " + sh_quote(clone()) + " rev-parse --abbrev-ref HEAD"), "main");
  EXPECT_FALSE(has_reopened_branch_marker(clone()));
}

TEST_F(CloneFetch, AReopenedBranchOnOriginIsCheckedOutAndMarked) {
  const std::string tip = push("feature work", "feature");
  // Left untracked on purpose: it must not count as work, or the reopening would be refused, and
  // the clean after the checkout must remove it.
  spill(clone() / ".DS_Store", "OS clutter");
  testing_support::LogCapture log;
  // The spaces around the name are trimmed before it is used, as the branch name read back below
  // shows.
  EXPECT_TRUE(reopen_branch(clone(), " feature\n", "a1", timing_at(1000)));
  EXPECT_EQ(sh_out("git -C " + sh_quote(clone()) + " rev-parse --abbrev-ref HEAD"), "feature");
  EXPECT_EQ(rev(clone(), "HEAD"), tip);
  EXPECT_FALSE(fs::exists(clone() / ".DS_Store"));
  EXPECT_TRUE(has_reopened_branch_marker(clone()));
  // The time comes from the fetch inside reopen_branch, which is given the same clock.
  EXPECT_EQ(slurp(clone() / ".git" / "vantory-last-fetch"), "1000");
  EXPECT_EQ(log.matching("[vantory] INFO clone_reopen_branch agent=a1 outcome=named").size(), 1u);
  EXPECT_TRUE(log.matching("marker_write_failed").empty());
}

// A clone holding what the branch's checkout and clean would discard stays on
// its default branch with all of it: work, and an ignored file (a local .env)
// that the reopened branch tracks.
TEST_F(CloneFetch, AReopenedBranchLeavesACloneWithWorkAsItIs) {
  const std::string s = kGitCmd + " -C " + sh_quote(seed()) + " ";
  // Committed to main, so every clone made below has a tracked file that the first row can edit.
  spill(seed() / "tracked.txt", "origin's");
  ASSERT_TRUE(sh_ok(s + "add tracked.txt && " + s + "commit -q -m tracked && " + s + "push -q origin main"));
  push("feature work", "feature");
  // The push above left the seed on feature, so .env is tracked there and not on main.
  spill(seed() / ".env", "origin's");
  ASSERT_TRUE(sh_ok(s + "add .env && " + s + "commit -q -m env && " + s + "push -q origin feature"));
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> use;
    const char* line;  // the outcome logged
  };
  // The first three rows stop at the work check, before any fetch. In the last one the ignored
  // file does not count as work, so the fetch runs and git itself refuses the checkout.
  const Case cases[] = {
      {"edited", [](const fs::path& c) { spill(c / "tracked.txt", "the agent's edit"); },
       "WARN clone_reopen_branch agent=a1 outcome=default reason=work"},
      {"staged",
       [](const fs::path& c) {
         spill(c / "staged.txt", "the agent's");
         ASSERT_TRUE(sh_ok("git -C " + sh_quote(c) + " add staged.txt"));
       },
       "WARN clone_reopen_branch agent=a1 outcome=default reason=work"},
      {"untracked",
       [](const fs::path& c) {
         fs::create_directories(c / "src");
         spill(c / "src" / "notes.txt", "the agent's");
       },
       "WARN clone_reopen_branch agent=a1 outcome=default reason=work"},
      {"ignored",
       [](const fs::path& c) {
         // The exclude file ignores .env in this clone alone, without touching a tracked file that
         // would count as an edit.
         spill(c / ".git" / "info" / "exclude", ".env\n");
         spill(c / ".env", "the agent's");
       },
       "WARN clone_reopen_branch agent=a1 outcome=default reason=checkout-failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh clone named after it, so the contents can be checked by name after the
    // loop.
    const fs::path clone = at(c.name);
    ASSERT_TRUE(sh_ok(kGitCmd + " clone -q " + sh_quote(origin()) + " " + sh_quote(clone)));
    c.use(clone);
    // HEAD and status are taken after the row's change and before the call, so the later
    // comparison shows only what reopen_branch did.
    const std::string head = rev(clone, "HEAD");
    // With "all", git lists each untracked file, so src/notes.txt appears by itself rather than
    // hidden behind its folder.
    const std::string status = sh_out("git -C " + sh_quote(clone) + " status --porcelain --untracked-files=all");
    testing_support::LogCapture log;
    EXPECT_FALSE(reopen_branch(clone, "feature", "a1", timing_at(1000)));
    EXPECT_EQ(log.matching(std::string("[vantory] ") + c.line).size(), 1u);
    EXPECT_TRUE(log.matching("outcome=named").empty());
    EXPECT_EQ(sh_out("git -C " + sh_quote(clone) + " rev-parse --abbrev-ref HEAD"), "main");
    EXPECT_EQ(rev(clone, "HEAD"), head);
    EXPECT_EQ(sh_out("git -C " + sh_quote(clone) + " status --porcelain --untracked-files=all"), status);
    EXPECT_FALSE(has_reopened_branch_marker(clone));
  }
  // Contents are read as well, because status shows neither the text of an untracked file nor an
  // ignored file at all.
  EXPECT_EQ(slurp(at("edited") / "tracked.txt"), "the agent's edit");
  EXPECT_EQ(slurp(at("staged") / "staged.txt"), "the agent's");
  EXPECT_EQ(slurp(at("untracked") / "src" / "notes.txt"), "the agent's");
  EXPECT_EQ(slurp(at("ignored") / ".env"), "the agent's");
}

TEST_F(CloneFetch, AReopenedBranchMarkerIsNeverWrittenThroughALink) {
  push("feature work", "feature");
  const fs::path outside = at("outside");
  spill(outside, "keep");
  // The link points at an existing file with text in it, so opening it with truncation would show
  // as lost content.
  fs::create_symlink(outside, clone() / ".git" / "vantory-reopened-branch");
  testing_support::LogCapture log;
  // Still yes: the branch is checked out by the time the marker fails, so only a warning is added
  // to the usual outcome line.
  EXPECT_TRUE(reopen_branch(clone(), "feature", "a1", timing_at(1000)));
  EXPECT_EQ(slurp(outside), "keep");
  EXPECT_EQ(log.matching("[vantory] WARN clone_reopen_branch agent=a1 marker_write_failed kind=").size(), 1u);
  EXPECT_EQ(log.matching("outcome=named").size(), 1u);
}

TEST_F(CloneFetch, AReopenedBranchNeedsAContainedClone) {
  push("feature work", "feature");
  const fs::path linked = at("linked");
  fs::create_directories(linked);
  // The linked folder borrows the other clone's git data. Any checkout run there would move that
  // clone's HEAD, which is why its branch and marker are checked below.
  fs::create_directory_symlink(clone() / ".git", linked / ".git");
  testing_support::LogCapture log;
  EXPECT_FALSE(reopen_branch(linked, "feature", "a1", timing_at(1000)));
  // The refusal is logged by the containment check, and the agent it names is the folder's own
  // name.
  EXPECT_EQ(log.matching("clone.git_containment_refused agent=linked which=gitdir").size(), 1u);
  EXPECT_EQ(sh_out("git -C " + sh_quote(clone()) + " rev-parse --abbrev-ref HEAD"), "main");
  EXPECT_FALSE(has_reopened_branch_marker(clone()));
}

TEST_F(CloneFetch, OriginDefaultBranch) {
  EXPECT_TRUE(is_origin_default_branch(clone(), "main"));
  // A name that is only the start of the real one must not match.
  EXPECT_FALSE(is_origin_default_branch(clone(), "mai"));
  EXPECT_FALSE(is_origin_default_branch(local_repo(), "main"));  // a local main, no origin ref
  EXPECT_FALSE(is_origin_default_branch(at("plain"), "main"));
}

TEST_F(CloneFetch, BaseBehindOrigin) {
  // Each folder a clone of origin with main and origin/main put back at
  // "first", then moved as its row says.
  const std::string second = push("second");
  struct Case {
    const char* name;
    std::string setup;  // run in the folder
    bool unborn;
    bool want;
  };
  // Local main and origin/main both start at "first". A fetch alone moves origin ahead, which is
  // the single yes. A pull levels them, a local commit puts main ahead, and a commit with a fetch
  // makes them diverge. The last row detaches HEAD because git will not delete the checked-out
  // branch, leaving no local tip to compare.
  const std::vector<Case> cases = {
      {"behind", "git fetch -q origin", false, true},
      {"level", "git pull -q --ff-only", false, false},
      {"ahead", kGitCmd + " commit -q --allow-empty -m mine", false, false},
      {"diverged", kGitCmd + " commit -q --allow-empty -m mine && git fetch -q origin", false, false},
      {"no-local-branch", "git fetch -q origin && git checkout -q --detach && git branch -q -D main", false, false},
  };
  for (const Case& row : cases) {
    const fs::path folder = at(row.name);
    // A new clone already has "second", so both the local branch and the tracking ref are moved
    // back one commit before the row's own commands run.
    ASSERT_TRUE(sh_ok("git clone -q " + sh_quote(origin()) + " " + sh_quote(folder) + " && cd " + sh_quote(folder) +
                      " && git reset -q --hard HEAD~1 && git update-ref refs/remotes/origin/main HEAD && " + row.setup))
        << row.name;
    EXPECT_EQ(base_behind_origin(folder, row.unborn), row.want) << row.name;
  }
  // Without a commit, the caller's answer; without .git, no.
  const fs::path unborn = at("unborn");
  ASSERT_TRUE(sh_ok("git init -q " + sh_quote(unborn)));
  // The same repository is asked with both values, which shows that the answer is the caller's own
  // when there is no commit.
  EXPECT_TRUE(base_behind_origin(unborn, true));
  EXPECT_FALSE(base_behind_origin(unborn, false));
  // A folder without git data is a plain no, even though the caller passed yes for the unborn
  // case.
  EXPECT_FALSE(base_behind_origin(at("plain"), true));
  // A repository without any origin branch.
  EXPECT_FALSE(base_behind_origin(local_repo(), true));
}

TEST_F(CloneFetch, OriginRefAvailable) {
  const std::string url = origin().string();
  const std::optional<std::string> wanted = url;
  const fs::path bare_sibling = at("bare-sibling");  // the wanted origin, never fetched
  // The remote is added but never fetched, so the address matches while no origin branch can be
  // resolved.
  ASSERT_TRUE(sh_ok("git init -q " + sh_quote(bare_sibling) + " && git -C " + sh_quote(bare_sibling) +
                    " remote add origin " + sh_quote(std::string_view(url))));
  struct Case {
    const char* what;
    std::optional<std::string> project_origin;
    std::optional<std::string> wanted;
    std::vector<FolderOrigin> siblings;
    bool want;
  };
  // The project folder is the fixture's clone in each row and does carry origin/main, so where the
  // project's origin is absent or another, the comparison alone must keep it from counting. The
  // fourth row lists the unfetched sibling first, so the search has to go on past a matching
  // origin without the branch.
  const std::vector<Case> cases = {
      {"no wanted origin", url, std::nullopt, {{clone(), url}}, false},
      {"the project carries it", url, wanted, {}, true},
      {"the project's origin is another", "https://other/r.git", wanted, {}, false},
      {"a sibling of the wanted origin carries it", std::nullopt, wanted, {{bare_sibling, url}, {clone(), url}}, true},
      {"only a sibling of another origin carries it", std::nullopt, wanted, {{clone(), "https://other/r.git"}}, false},
      {"siblings without the branch", std::nullopt, wanted, {{bare_sibling, url}, {local_repo(), url}}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(origin_ref_available(clone(), c.project_origin, c.wanted, c.siblings), c.want) << c.what;
}

}  // namespace agents::clone::fetch_test
