/*
 * Runs isolate_git_dir and normalize_nested_repos on real repositories that shell commands build
 * in a temporary folder, then checks the files on disk, the answers git gives and the captured
 * log. A typical test makes a project, copies it with `cp -a`, isolates the copy, and compares
 * both sides. listing() takes the snapshots that show a tree was left alone. The fixture owns the
 * folder and the log capture, and its second-run helper empties the log, so a test reads its own
 * log lines before calling it. Tests driven by a table give each case a clone folder of its own,
 * numbered by a counter.
 */
#include "agents-plugin/clones/bootstrap/git_isolation/isolate.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/clones/bootstrap/git_containment/containment.hpp"
#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace iso_test {

namespace fs = std::filesystem;
using agents::clone::GitDirOf;
using agents::clone::isolate_git_dir;
using testing_support::kGit;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::slurp;
using testing_support::spill;

// Paths are spliced into shell lines as text, so each goes through here first; unquoted, a space
// or a quote in the temporary folder's path would split the argument.
std::string q(const fs::path& path) { return testing_support::sh_quote(path); }
// Returned as a std::string so that it can open a chain of + with string literals.
std::string git() { return std::string(kGit); }

// ASSERT_TRUE needs a function that returns void, and its early return leaves only this function:
// the test is marked failed, yet the caller goes on to its next line.
void run(const std::string& line) { ASSERT_TRUE(sh_ok(line)) << line; }

// A repository at `at` with one commit.
void make_repo(const fs::path& at) {
  // `git init` creates the folder, so `at` need not exist beforehand. The steps are joined by &&
  // so that the first one to fail fails the whole line, which run() then prints.
  run(git() + " init -q " + q(at) + " && echo one > " + q(at / "f") + " && " + git() + " -C " + q(at) +
      " add f && " + git() + " -C " + q(at) + " commit -q -m one");
}

// Every entry below `root` (links not followed): a folder, a file by its
// size and a hash of its bytes, a link by its target, anything else.
std::map<std::string, std::string> listing(const fs::path& root) {
  // Keyed by the path relative to `root`, so trees in different places can be compared, and
  // sorted, so the order in which the folder is read does not matter. Times and permissions are
  // not recorded: a file rewritten with the same bytes compares equal.
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error_code forms keep the walk from throwing: a root that cannot be opened gives an empty
  // map, and an error on the way ends the walk with what was gathered so far.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(root).string();
    std::error_code type_ec;
    // symlink_status describes the link itself; status would follow it and record a link to a
    // folder as "dir", hiding the difference between a link and a copy.
    switch (it->symlink_status(type_ec).type()) {
      case fs::file_type::directory: out[rel] = "dir"; break;
      case fs::file_type::regular: {
        const std::string bytes = slurp(it->path());
        out[rel] = "file " + std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes));
        break;
      }
      // The stored target text is taken as it is, so a link that leads nowhere is still recorded,
      // and a relative and an absolute link to the same place differ.
      case fs::file_type::symlink: out[rel] = "link " + fs::read_symlink(it->path(), type_ec).string(); break;
      // A named pipe lands here and is not read: opening one for reading would block until a
      // writer came.
      default: out[rel] = "other"; break;
    }
  }
  return out;
}

// The core.worktree values of a configuration file, one a line.
std::string worktree_values(const fs::path& file) {
  // With --file git prints the values of that file alone. A file without the key prints nothing,
  // so an empty result means that no value is left; two values give two lines.
  return sh_out("git config --file " + q(file) + " --get-all core.worktree");
}

// gtest builds a new fixture object for each test, so the folder and the captured log start anew.
// Members are built in the order declared and destroyed in reverse: the log capture starts last
// and ends first.
class GitIsolation : public ::testing::Test {
 protected:
  // Only joins the path: the result need not exist and links in it are not resolved. Where git
  // prints a resolved path, the tests compare it with fs::canonical instead.
  fs::path at(std::string_view rel) const { return dir_.path() / rel; }

  // A second isolation of an isolated clone leaves every byte and logs nothing.
  void expect_second_run_changes_nothing(const fs::path& clone) {
    // The first take() discards what earlier steps logged, so the last one sees the second run
    // alone. Lines a caller still wants to check are gone afterwards, which is why this helper
    // comes after the caller's log checks.
    const auto before = listing(clone);
    log_.take();
    const auto again = isolate_git_dir(clone);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(listing(clone), before);
    EXPECT_TRUE(log_.take().empty());
  }

  testing_support::OwnHome home_;
  testing_support::TempDir dir_{"vantory-isolate"};
  testing_support::LogCapture log_;
};

TEST_F(GitIsolation, CopiedWorktreeRegistrationsAreDropped) {
  make_repo(at("project"));
  run(git() + " -C " + q(at("project")) + " worktree add -q " + q(at("wt1")) + " -b one");
  run(git() + " -C " + q(at("project")) + " worktree add -q " + q(at("wt2")) + " -b two");
  run("cp -a " + q(at("project")) + " " + q(at("clone")));
  const fs::path clone = at("clone");

  // The copied registrations still record wt1 and wt2, whose .git files lead to the project's
  // .git/worktrees and not to the clone's. Both are therefore foreign, and the folder goes with
  // the last of them.
  const auto done = isolate_git_dir(clone);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_FALSE(fs::exists(clone / ".git" / "worktrees"));
  EXPECT_TRUE(fs::exists(at("project/.git/worktrees/wt1")));  // the project keeps its own
  EXPECT_EQ(log_.matching("INFO clone_isolated clone=" + clone.string() + " shape=registrations").size(), 1U);
  // The porcelain form prints one line starting with "worktree " for the main worktree and one for
  // each registration: 3 with the two copied ones, 1 once they are dropped.
  EXPECT_EQ(sh_out("git -C " + q(clone) + " worktree list --porcelain | grep -c '^worktree '"), "1");
  EXPECT_EQ(sh_out("git -C " + q(clone) + " rev-parse HEAD"), sh_out("git -C " + q(at("project")) + " rev-parse HEAD"));
  expect_second_run_changes_nothing(clone);
}

// A fresh copy drops every registration, a stale one of the project's (its
// worktree deleted, never pruned) too: kept, it would hold its branch.
TEST_F(GitIsolation, AFreshCopyDropsEvenTheProjectsStaleRegistrations) {
  make_repo(at("project"));
  // Deleting the folder with rm, not with `git worktree remove`, leaves the registration in the
  // project's .git/worktrees, so `cp -a` carries it into the clone.
  run(git() + " -C " + q(at("project")) + " worktree add -q " + q(at("stale")) + " -b stale && rm -rf " +
      q(at("stale")));
  run("cp -a " + q(at("project")) + " " + q(at("clone")));
  const fs::path clone = at("clone");

  // The mode decides this case: ExistingClone, the default, keeps a registration whose worktree is
  // gone, since it could be the clone's own.
  const auto done = isolate_git_dir(clone, GitDirOf::FreshCopy);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_FALSE(fs::exists(clone / ".git" / "worktrees"));
  EXPECT_TRUE(fs::exists(at("project/.git/worktrees/stale")));
  // git refuses to check out a branch that a registration still claims for another worktree, so
  // this succeeds only when the registration is really gone.
  run(git() + " -C " + q(clone) + " checkout -q stale");
  EXPECT_EQ(sh_out("git -C " + q(clone) + " rev-parse --abbrev-ref HEAD"), "stale");
}

TEST_F(GitIsolation, TheAgentsOwnWorktreesSurviveAndOnlyTheProjectsAreDropped) {
  const fs::path project = at("project");
  const fs::path clone = at("clone");
  make_repo(project);
  // The project's worktrees: one beside it, one inside its folder (copied with it).
  run(git() + " -C " + q(project) + " worktree add -q " + q(at("wt1")) + " -b one");
  // The clone gets its own `nested` folder, but its copied registration still records
  // project/nested, whose .git leads to the project. It must be dropped although a folder of that
  // name exists in the clone.
  run(git() + " -C " + q(project) + " worktree add -q " + q(project / "nested") + " -b two");
  run("cp -a " + q(project) + " " + q(clone));
  // The agent's own, made in the clone: a detached one outside both folders
  // with a staged file, one inside the clone, and one whose folder is gone.
  const fs::path outside = at("agent-wt");
  const fs::path inside = clone / "inner";
  run(git() + " -C " + q(clone) + " worktree add -q --detach " + q(outside) + " && echo s > " + q(outside / "s") +
      " && " + git() + " -C " + q(outside) + " add s");
  run(git() + " -C " + q(clone) + " worktree add -q " + q(inside) + " -b inner");
  run(git() + " -C " + q(clone) + " worktree add -q " + q(at("gone")) + " -b gone && rm -rf " + q(at("gone")));
  const fs::path registrations = clone / ".git" / "worktrees";
  std::map<std::string, std::map<std::string, std::string>> kept;
  // git names a registration after the last part of the worktree's path, hence agent-wt for
  // `outside` and inner for `inside`. Each is listed before isolation so that its HEAD, index and
  // the rest can be compared byte for byte afterwards.
  for (const char* name : {"agent-wt", "inner", "gone"}) {
    ASSERT_TRUE(fs::is_directory(registrations / name)) << name;
    kept[name] = listing(registrations / name);
  }
  const auto project_git = listing(project / ".git");
  const std::string wt1_pointer = slurp(at("wt1/.git"));
  const std::string head = sh_out("git -C " + q(outside) + " rev-parse HEAD");

  const auto done = isolate_git_dir(clone);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  for (const char* gone : {"wt1", "nested"}) EXPECT_FALSE(fs::exists(registrations / gone)) << gone;
  for (const auto& [name, entries] : kept) EXPECT_EQ(listing(registrations / name), entries) << name;
  EXPECT_EQ(log_.matching("INFO clone_isolated clone=" + clone.string() + " shape=registrations").size(), 1U);
  const fs::path root = fs::canonical(dir_.path());
  // Four worktrees must remain: the clone, agent-wt, clone/inner and gone, which git lists
  // although its folder was deleted. Both sides pass through the same sort, so git's own order
  // does not matter, and `root` is canonical because git prints resolved paths.
  EXPECT_EQ(sh_out("git -C " + q(clone) + " worktree list --porcelain | sed -n 's/^worktree //p' | sort"),
            sh_out("printf '%s\\n' " + q(root / "clone") + " " + q(root / "agent-wt") + " " + q(root / "clone/inner") +
                   " " + q(root / "gone") + " | sort"));
  // A detached worktree is on no branch, so git answers with the word HEAD here; `inner` below
  // answers with its branch name.
  EXPECT_EQ(sh_out("git -C " + q(outside) + " rev-parse --abbrev-ref HEAD"), "HEAD");
  EXPECT_EQ(sh_out("git -C " + q(outside) + " rev-parse HEAD"), head);
  // The staged file lives only in the registration's index, so this shows that the index survived
  // and not just the HEAD.
  EXPECT_EQ(sh_out("git -C " + q(outside) + " diff --cached --name-only"), "s");
  EXPECT_EQ(sh_out("git -C " + q(inside) + " rev-parse --abbrev-ref HEAD"), "inner");
  // The project's registrations and worktrees are left as they were.
  EXPECT_EQ(listing(project / ".git"), project_git);
  EXPECT_EQ(slurp(at("wt1/.git")), wt1_pointer);
  expect_second_run_changes_nothing(clone);
}

TEST_F(GitIsolation, RegistrationLinksAreRemovedAndNeverFollowed) {
  make_repo(at("project"));
  run(git() + " -C " + q(at("project")) + " worktree add -q " + q(at("wt1")) + " -b one");
  const auto project_git = listing(at("project/.git"));
  struct Case {
    const char* what;
    const char* link;    // in the clone's .git
    const char* target;  // in the project's .git
  };
  const std::vector<Case> cases = {
      {"the registrations folder", "worktrees", "worktrees"},
      {"one registration", "worktrees/wt1", "worktrees/wt1"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path clone = at("c" + std::to_string(n++));
    make_repo(clone);
    // For "worktrees/wt1" this creates the real .git/worktrees folder that a new repository lacks;
    // for "worktrees" the parent is .git, which is already there.
    fs::create_directories((clone / ".git" / c.link).parent_path());
    fs::create_directory_symlink(at("project/.git") / c.target, clone / ".git" / c.link);
    log_.take();

    const auto done = isolate_git_dir(clone);
    ASSERT_TRUE(done.has_value()) << done.error().text();
    // symlink_status makes the check look at the link itself: a plain exists() follows it and
    // would also report false for a link left behind with a missing target.
    EXPECT_FALSE(fs::exists(fs::symlink_status(clone / ".git" / c.link)));
    EXPECT_EQ(log_.matching("INFO clone_isolated clone=" + clone.string() + " shape=registrations").size(), 1U);
    // A recursive removal that went through the link would have deleted the project's
    // registration, which would show up here.
    EXPECT_EQ(listing(at("project/.git")), project_git);
    expect_second_run_changes_nothing(clone);
  }
}

TEST_F(GitIsolation, LinkedWorktreeGetsAPrivateRepositoryAndLeavesTheProjectAlone) {
  const fs::path repo = at("repo");
  const fs::path feature = at("feature");
  make_repo(repo);
  run(git() + " -C " + q(repo) + " worktree add -q " + q(feature) + " -b feature");
  // The worktree has a commit and a staged file of its own; the main worktree
  // has another staged file and is in the middle of a merge.
  run("echo two > " + q(feature / "g") + " && " + git() + " -C " + q(feature) + " add g && " + git() + " -C " +
      q(feature) + " commit -q -m two && echo three > " + q(feature / "h") + " && " + git() + " -C " + q(feature) +
      " add h");
  run("echo m > " + q(repo / "m") + " && " + git() + " -C " + q(repo) + " add m");
  // This message belongs to the main worktree but lies in the common directory that gets copied,
  // so it tells a whole copy from one that leaves out the main worktree's own state.
  spill(repo / ".git" / "MERGE_MSG", "merge in progress\n");
  run("cp -a " + q(feature) + " " + q(at("clone")));
  const fs::path clone = at("clone");
  const fs::path own = repo / ".git" / "worktrees" / "feature";
  const auto project_git = listing(repo / ".git");
  const auto project_tree = listing(feature);

  const auto done = isolate_git_dir(clone);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  const fs::path git_dir = clone / ".git";
  ASSERT_EQ(fs::symlink_status(git_dir).type(), fs::file_type::directory);
  // `worktrees` and MERGE_MSG would come along with the common directory, while commondir and
  // gitdir are the files that tie a private worktree directory to its repository. The staging name
  // inside .git would mean that the copy was nested there and not renamed into place.
  for (const char* gone : {"worktrees", "commondir", "gitdir", "MERGE_MSG", agents::clone::kGitIsolatingName.data()}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(git_dir / gone))) << gone;
  }
  EXPECT_FALSE(fs::exists(clone / agents::clone::kGitIsolatingName));
  for (const char* entry : {"HEAD", "index", "logs/HEAD", "ORIG_HEAD"}) {
    EXPECT_EQ(slurp(git_dir / entry), slurp(own / entry)) << entry;
  }
  EXPECT_TRUE(fs::exists(git_dir / "objects"));
  EXPECT_EQ(containment_text(agents::clone::git_containment(clone, clone)), "contained");
  EXPECT_EQ(sh_out("git -C " + q(clone) + " rev-parse --path-format=absolute --git-common-dir"),
            (fs::canonical(clone) / ".git").string());
  // `h` was staged in the linked worktree, `m` in the main one. Seeing only `h` shows that the
  // worktree's index replaced the one copied with the common directory.
  EXPECT_EQ(sh_out("git -C " + q(clone) + " diff --cached --name-only"), "h");
  EXPECT_EQ(sh_out("git -C " + q(clone) + " config core.bare"), "false");
  EXPECT_EQ(log_.matching("INFO clone_isolated clone=" + clone.string() + " shape=gitdir-pointer").size(), 1U);
  expect_second_run_changes_nothing(clone);

  // Work in the clone touches nothing of the project's.
  run(git() + " -C " + q(clone) + " commit -q -m three && " + git() + " -C " + q(clone) +
      " branch -q side && echo four > " + q(clone / "g") + " && " + git() + " -C " + q(clone) +
      " commit -q -am four && " +
      git() + " -C " + q(clone) + " reset -q --hard HEAD~2 && " + git() + " -C " + q(clone) + " checkout -q side");
  // The commands above write objects, refs, logs and the index. The copy brings commits one and
  // two; committing `h` makes three, where `side` stays; then comes four. HEAD~2 moves from four
  // back to two, and the checkout ends on three. None of it may appear in the project.
  EXPECT_EQ(listing(repo / ".git"), project_git);
  EXPECT_EQ(listing(feature), project_tree);
}

TEST_F(GitIsolation, SeparateGitDirIsCopiedWhole) {
  const fs::path store = at("store");
  run(git() + " init -q --separate-git-dir=" + q(store) + " " + q(at("project")) + " && echo one > " +
      q(at("project/f")) + " && " + git() + " -C " + q(at("project")) + " add f && " + git() + " -C " +
      q(at("project")) + " commit -q -m one && " + git() + " -C " + q(at("project")) + " worktree add -q " +
      q(at("wt")) + " -b wt");
  ASSERT_TRUE(fs::exists(store / "worktrees" / "wt"));
  run("cp -a " + q(at("project")) + " " + q(at("clone")));
  const fs::path clone = at("clone");

  const auto done = isolate_git_dir(clone);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  auto want = listing(store);
  // The prefix takes out the folder's own entry and everything below it, such as
  // "worktrees/wt/HEAD". What is left must match the clone's .git exactly, the configuration
  // included.
  std::erase_if(want, [](const auto& entry) { return entry.first.starts_with("worktrees"); });
  EXPECT_EQ(listing(clone / ".git"), want);
  EXPECT_EQ(containment_text(agents::clone::git_containment(clone, clone)), "contained");
  EXPECT_EQ(log_.matching("shape=gitdir-pointer").size(), 1U);
  expect_second_run_changes_nothing(clone);
}

TEST_F(GitIsolation, ForeignCoreWorktreeIsUnsetAndOnlyAMentionRunsGit) {
  make_repo(at("project"));
  // A git on the search path that notes every run, before the real one.
  const std::string real_git = sh_out("command -v git");
  ASSERT_FALSE(real_git.empty());
  fs::create_directories(at("bin"));
  const fs::path runs = at("git-runs");
  // "$*" notes all arguments on one line, while "$@" hands them on unchanged. exec lets the real
  // git's output and exit code reach the caller, so the wrapper changes nothing but the note.
  spill(at("bin/git"), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + q(runs) + "\nexec " + q(fs::path(real_git)) +
                           " \"$@\"\n");
  fs::permissions(at("bin/git"), fs::perms::owner_all);
  // The search path changes only after `command -v git` has found the real program; the other way
  // round, the wrapper would exec itself without end.
  const testing_support::PathGuard path(testing_support::path_with_first(at("bin").string()));

  struct Case {
    const char* what;
    const char* file;  // in the clone's .git
    std::string text;  // appended to it; {clone} and {project} stand for those paths
    bool removed;
    std::string left;  // the values after isolation
  };
  // git reads a relative value from the .git folder: <clone>/.git/../../project is the project,
  // and <clone>/.git/.. is the clone's root. Section and key names ignore case, so the capitals
  // count as well. With two values, one inside and one outside, `left` is empty: both go.
  const std::vector<Case> cases = {
      {"relative path into the project", "config", "[core]\n\tworktree = ../../project\n", true, ""},
      {"absolute path of the project", "config", "[core]\n\tworktree = {project}\n", true, ""},
      {"path that does not exist", "config", "[core]\n\tworktree = /nonexistent/vantory-wt\n", true, ""},
      {"in config.worktree", "config.worktree", "[core]\n\tworktree = {project}\n", true, ""},
      {"key in capitals", "config", "[CORE]\n\tWorkTree = {project}\n", true, ""},
      {"one of two values outside", "config", "[core]\n\tworktree = ..\n\tworktree = {project}\n", true, ""},
      {"the clone's own root", "config", "[core]\n\tworktree = ..\n", false, ".."},
      {"a folder inside the clone", "config", "[core]\n\tworktree = {clone}/sub\n", false, "{clone}/sub"},
      {"word in a comment only", "config", "# the worktree is elsewhere\n", false, ""},
      {"no mention", "config", "", false, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path clone = at("c" + std::to_string(n++));
    run(git() + " init -q " + q(clone));
    fs::create_directories(clone / "sub");
    const auto fill = [&](std::string text) {
      for (const auto& [key, value] : {std::pair{std::string("{clone}"), clone.string()},
                                       std::pair{std::string("{project}"), at("project").string()}}) {
        // The search starts from the beginning after each replacement, so it ends only if the
        // value does not contain the placeholder. For the clone c7, "{clone}/sub" becomes the path
        // of c7 followed by "/sub".
        for (std::size_t i; (i = text.find(key)) != std::string::npos;) text.replace(i, key.size(), value);
      }
      return text;
    };
    const fs::path file = clone / ".git" / c.file;
    // The case's text goes after what `git init` wrote, so the repository stays valid; git accepts
    // a second [core] section and reads both as one.
    spill(file, slurp(file) + fill(c.text));
    const std::string before = slurp(file);
    std::string lower = fill(c.text);
    // The cast to unsigned char matters because tolower is undefined for a negative value, which a
    // plain char can hold for bytes above 127.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const bool mentioned = lower.find("worktree") != std::string::npos;
    // Creating the clone may have run the wrapper too, so the notes are cleared here to leave only
    // the runs made by isolation.
    fs::remove(runs);
    log_.take();

    const auto done = isolate_git_dir(clone);
    // Read before worktree_values(), which itself runs `git config --file` through the wrapper and
    // would add the very words searched for below.
    const std::string noted = slurp(runs);
    ASSERT_TRUE(done.has_value()) << done.error().text();
    // The comment-only case expects a git run although nothing is removed: the text is searched
    // for the bare word, and git then finds no such key. The case without a mention must run no
    // `config --file` at all.
    EXPECT_EQ(noted.find("config --file") != std::string::npos, mentioned) << noted;
    EXPECT_EQ(worktree_values(file), fill(c.left));
    EXPECT_EQ(log_.matching("INFO clone_isolated clone=" + clone.string() + " shape=core-worktree").size(),
              c.removed ? 1U : 0U);
    if (!c.removed) {
      // Equal values would not be enough: a file with nothing to remove must keep its exact bytes.
      EXPECT_EQ(slurp(file), before);
    }
    expect_second_run_changes_nothing(clone);
  }
}

TEST_F(GitIsolation, ClonePathMayBeRelative) {
  make_repo(at("project"));
  make_repo(at("clone"));
  run("git -C " + q(at("clone")) + " config core.worktree " + q(at("project")));
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  const auto done = isolate_git_dir("clone");
  // The current folder belongs to the whole process, so it is restored before the first ASSERT; a
  // failing one returns at once and would leave later tests in a folder that the fixture deletes.
  fs::current_path(cwd);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(worktree_values(at("clone/.git/config")), "");
  // The log names the clone as the caller wrote it, "clone", and not its absolute path.
  EXPECT_EQ(log_.matching("INFO clone_isolated clone=clone shape=core-worktree").size(), 1U);
}

TEST_F(GitIsolation, CoreWorktreeThatCannotBeUnsetFailsAndTheProjectConfigStays) {
  make_repo(at("project"));
  // The value names the project's own root, so it is right for the project; the same bytes in a
  // clone's configuration point outside that clone.
  run("git -C " + q(at("project")) + " config core.worktree " + q(at("project")));
  const std::string project_config = slurp(at("project/.git/config"));

  struct Case {
    const char* what;
    std::function<void(const fs::path& git_dir)> make;
    std::string cause;
  };
  const std::vector<Case> cases = {
      // git's own lock on the file is held
      {"config locked",
       [&](const fs::path& git_dir) {
         spill(git_dir / "config", project_config);
         // git creates config.lock exclusively before it rewrites config, so a file already there
         // makes the unset fail.
         spill(git_dir / "config.lock", "");
       },
       ""},
      // git would write through the link into the project's own configuration
      {"config a link to the project's",
       [&](const fs::path& git_dir) {
         fs::remove(git_dir / "config");
         fs::create_symlink(at("project/.git/config"), git_dir / "config");
       },
       "the file lies outside the clone"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path clone = at("c" + std::to_string(n++));
    run(git() + " init -q " + q(clone));
    c.make(clone / ".git");

    const auto done = isolate_git_dir(clone);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().message, "clone repo " + clone.string() +
                                        ": could not remove the copied `core.worktree` from " +
                                        (clone / ".git" / "config").string());
    EXPECT_EQ(done.error().cause, c.cause);
    // In the link case this reads the project's file through the link, so the value must be there
    // in both cases: a refused change leaves it in place.
    EXPECT_EQ(worktree_values(clone / ".git" / "config"), at("project").string());
    EXPECT_EQ(slurp(at("project/.git/config")), project_config);
  }
}

TEST_F(GitIsolation, NestedRepositoriesWithTheirGitDataInsideAreNormalised) {
  const fs::path clone = at("clone");
  const std::string foreign = at("project").string();
  make_repo(at("project"));
  make_repo(clone);
  const auto nested = [&](const std::string& rel, const std::string& worktree) {
    run(git() + " init -q " + q(clone / rel) + " && git -C " + q(clone / rel) + " config core.worktree " +
        q(fs::path(worktree)));
  };
  nested("a/b/c", foreign);       // three levels down
  nested("p/q/r/s", foreign);     // four: not examined
  nested("vendor/lib", foreign);  // inside vendor: not examined
  nested("inside", "..");         // its own folder
  nested("locked", foreign);
  // The lock comes after nested() has set the value, because that `git config` call needs the same
  // lock.
  spill(clone / "locked/.git/config.lock", "");
  // Git data in the clone beside the repository, and git data outside it.
  run(git() + " init -q --bare " + q(clone / ".pointed-git") + " && git config --file " +
      q(clone / ".pointed-git/config") + " core.worktree " + q(at("project")));
  fs::create_directories(clone / "pointed");
  // A relative pointer counts from the folder that holds the .git file:
  // <clone>/pointed/../.pointed-git is <clone>/.pointed-git, inside the clone. The one for
  // `outside` leads out, so its configuration must stay as it is.
  spill(clone / "pointed/.git", "gitdir: ../.pointed-git\n");
  run(git() + " init -q --bare " + q(at("outside-git")) + " && git config --file " + q(at("outside-git/config")) +
      " core.worktree " + q(at("project")));
  fs::create_directories(clone / "outside");
  spill(clone / "outside/.git", "gitdir: " + at("outside-git").string() + "\n");
  const std::string outside_config = slurp(at("outside-git/config"));

  agents::clone::normalize_nested_repos(clone);

  struct Case {
    fs::path config;
    std::string left;
  };
  const std::vector<Case> cases = {
      {clone / "a/b/c/.git/config", ""},
      {clone / "p/q/r/s/.git/config", foreign},
      {clone / "vendor/lib/.git/config", foreign},
      {clone / "inside/.git/config", ".."},
      {clone / "locked/.git/config", foreign},
      {clone / ".pointed-git/config", ""},
      {at("outside-git/config"), foreign},
  };
  for (const Case& c : cases) EXPECT_EQ(worktree_values(c.config), c.left) << c.config;
  EXPECT_EQ(slurp(at("outside-git/config")), outside_config);

  const std::string shape = "INFO clone_isolated clone=" + clone.string() + " shape=nested-core-worktree repo=";
  // The shared prefix matches each INFO line of this shape, so 2 means that only a/b/c and pointed
  // were changed; the next two checks say which.
  EXPECT_EQ(log_.matching(shape).size(), 2U);
  EXPECT_EQ(log_.matching(shape + "a/b/c").size(), 1U);
  EXPECT_EQ(log_.matching(shape + "pointed").size(), 1U);
  // The warning spells paths in two ways: the repository as the clone was passed in, the
  // configuration file below the resolved git directory.
  const fs::path locked_git = fs::canonical(clone / "locked/.git");
  EXPECT_EQ(log_.matching("WARN clone " + clone.string() + ": could not normalize nested repo locked: clone repo " +
                          (clone / "locked").string() + ": could not remove the copied `core.worktree` from " +
                          (locked_git / "config").string())
                .size(),
            1U);
  // Only the locked repository warns; the ones not examined and the one with its git data outside
  // are passed over silently.
  EXPECT_EQ(log_.matching("WARN").size(), 1U);
}

TEST_F(GitIsolation, EntriesThatCannotBeMadeSafeAreRefusedUntouched) {
  make_repo(at("outside-repo"));
  struct Case {
    const char* what;
    std::function<void(const fs::path& git)> make;  // makes the clone's .git entry
    std::string error;                               // "{C}" for the clone; empty: success
    // Set where the error ends in the cause reported by the system, whose wording is not fixed;
    // only the part before it is compared.
    bool error_is_prefix = false;
  };
  const std::vector<Case> cases = {
      {"no .git", [](const fs::path&) {}, ""},
      {"file without a gitdir line", [](const fs::path& g) { spill(g, "hello\n"); },
       "clone {C}: `.git` is a file with no `gitdir:` pointer"},
      {"gitdir line with nothing after it", [](const fs::path& g) { spill(g, "  gitdir:  \n"); },
       "clone {C}: `.git` is a file with no `gitdir:` pointer"},
      {"pointer at a folder that does not exist", [](const fs::path& g) { spill(g, "gitdir: /nonexistent/git\n"); },
       ""},
      {"pointer at git data inside the clone",
       [](const fs::path& g) {
         ASSERT_TRUE(sh_ok("git init -q --bare " + q(g.parent_path() / ".store")));
         // The pointer is relative to the clone, so it leads to the bare repository made just
         // above, which counts as inside and is left alone.
         spill(g, "gitdir: .store\n");
       },
       ""},
      {"link to a git dir outside",
       [&](const fs::path& g) { fs::create_directory_symlink(at("outside-repo/.git"), g); },
       "clone {C}: `.git` is a symlink to a git dir outside the clone"},
      {"link to a git dir inside",
       [](const fs::path& g) {
         ASSERT_TRUE(sh_ok("git init -q --bare " + q(g.parent_path() / ".real")));
         fs::create_directory_symlink(".real", g);
       },
       ""},
      {"link to nothing", [](const fs::path& g) { fs::create_symlink("missing", g); },
       "resolve the `.git` symlink of {C}: ", true},
      {"fifo", [](const fs::path& g) { ASSERT_EQ(::mkfifo(g.c_str(), 0600), 0); },
       "clone {C}: `.git` is neither a file nor a directory"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path clone = at("r" + std::to_string(n++));
    fs::create_directories(clone);
    spill(clone / "f", "one\n");
    c.make(clone / ".git");
    const auto before = listing(clone);
    log_.take();

    const auto done = isolate_git_dir(clone);
    std::string want = c.error;
    if (const auto i = want.find("{C}"); i != std::string::npos) want.replace(i, 3, clone.string());
    if (want.empty()) {
      EXPECT_TRUE(done.has_value()) << done.error().text();
    } else if (!done) {
      const std::string text = done.error().text();
      EXPECT_EQ(c.error_is_prefix ? text.substr(0, want.size()) : text, want);
    } else {
      ADD_FAILURE() << "isolation succeeded";
    }
    // Holds for refusals and successes alike: in none of these cases may isolation add, change or
    // remove an entry. A pipe is listed as "other", so it can be compared too.
    EXPECT_EQ(listing(clone), before);
    const auto warned =
        log_.matching("WARN clone " + clone.string() + ": `.git` points at a git dir that does not exist");
    // The expectation is chosen by the case's description, so renaming that case changes it: one
    // warning for the pointer to a missing folder, none for the others.
    EXPECT_EQ(warned.size(), std::string_view(c.what).starts_with("pointer at a folder that") ? 1U : 0U);
  }
}

TEST_F(GitIsolation, FailedCopyKeepsThePointerAndItsLeftoverIsReplacedNextTime) {
  const fs::path store = at("store");
  run(git() + " init -q --separate-git-dir=" + q(store) + " " + q(at("project")) + " && echo one > " +
      q(at("project/f")) + " && " + git() + " -C " + q(at("project")) + " add f && " + git() + " -C " +
      q(at("project")) + " commit -q -m one");
  ASSERT_EQ(::mkfifo((store / "fifo").c_str(), 0600), 0);  // no volume clones a pipe: the copy goes to cp
  run("cp -a " + q(at("project")) + " " + q(at("clone")));
  const fs::path clone = at("clone");
  const fs::path staging = clone / agents::clone::kGitIsolatingName;
  const std::string pointer = slurp(clone / ".git");

  {
    // A cp that leaves part of a copy behind and fails.
    fs::create_directories(at("bin"));
    // The empty loop runs over all arguments and leaves the last one, the destination, in $last.
    // The script then creates that folder with one file in it and exits with 1, like a copy broken
    // off halfway.
    spill(at("bin/cp"),
          "#!/bin/sh\nfor last; do :; done\nmkdir -p \"$last\" && echo partial > \"$last/partial\"\nexit 1\n");
    fs::permissions(at("bin/cp"), fs::perms::owner_all);
    // The guard lives only in this block, so the second isolation below finds the real cp again.
    const testing_support::PathGuard path(testing_support::path_with_first(at("bin").string()));
    const auto failed = isolate_git_dir(clone);
    ASSERT_FALSE(failed.has_value());
    const std::string want = "copy the repository git dir into " + clone.string() + ": cp failed to clone " +
                             fs::canonical(store).string() + " -> " + staging.string();
    EXPECT_EQ(failed.error().text().substr(0, want.size()), want);
  }
  EXPECT_EQ(fs::symlink_status(clone / ".git").type(), fs::file_type::regular);
  // The pointer is replaced only after a complete copy, so a failed run leaves the clone's .git
  // file byte for byte as it was and isolation can be tried again.
  EXPECT_EQ(slurp(clone / ".git"), pointer);
  ASSERT_TRUE(fs::exists(staging / "partial"));

  const auto done = isolate_git_dir(clone);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_FALSE(fs::exists(staging));
  // The leftover must be cleared before the new copy: otherwise its `partial` file would appear
  // here as an extra entry. The pipe is copied as well and listed as "other" on both sides.
  EXPECT_EQ(listing(clone / ".git"), listing(store));
  EXPECT_EQ(containment_text(agents::clone::git_containment(clone, clone)), "contained");
}

TEST_F(GitIsolation, GitResolvingOutsideAfterIsolationIsAFailure) {
  // A worktree's private directory whose repository names a common
  // directory of its own elsewhere: the copy keeps that pointer.
  make_repo(at("elsewhere"));
  fs::create_directories(at("store"));
  spill(at("store/commondir"), at("elsewhere/.git").string() + "\n");
  fs::create_directories(at("private"));
  // Read from `private`, "../store" is the store folder, which isolation takes for the common
  // directory and copies. The store's own commondir file goes along and leads git on to
  // elsewhere/.git, outside the clone.
  spill(at("private/commondir"), "../store\n");
  spill(at("private/HEAD"), "ref: refs/heads/main\n");
  fs::create_directories(at("clone"));
  spill(at("clone/.git"), "gitdir: " + at("private").string() + "\n");

  const auto done = isolate_git_dir(at("clone"));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(),
            "clone " + at("clone").string() + ": git still resolves the commondir outside the clone after isolation");
  // The containment check comes before the success line is logged, so a clone that fails it is not
  // reported as isolated.
  EXPECT_TRUE(log_.matching("clone_isolated").empty());
}

}  // namespace iso_test
