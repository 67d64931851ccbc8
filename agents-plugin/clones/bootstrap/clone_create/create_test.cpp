#include "agents-plugin/clones/bootstrap/clone_create/create.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/clones/bootstrap/git_containment/containment.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/mounts.hpp"
#include "testing/own_home.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace clone_create_test {
namespace {

namespace fs = std::filesystem;
using agents::clone::CloneMode;
using agents::clone::Containment;
using agents::clone::create_clone;
using agents::clone::create_clone_with_origin;
using testing_support::kGit;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;
using testing_support::slurp;
using testing_support::spill;

using testing_support::git_in;

void run(const std::string& line) { ASSERT_TRUE(sh_ok(line)) << line; }

// A bare origin with one commit on main, and `project` cloned from it.
void origin_and_project(const fs::path& origin, const fs::path& project) {
  const fs::path seed = origin.string() + "-seed";
  run(std::string(kGit) + " init -q " + sh_quote(seed) + " && echo one > " + sh_quote(seed / "README") + " && " +
      git_in(seed) + "add -A && " + git_in(seed) + "commit -qm one && " + std::string(kGit) + " clone -q --bare " +
      sh_quote(seed) + " " + sh_quote(origin) + " && " + std::string(kGit) + " clone -q " + sh_quote(origin) + " " +
      sh_quote(project));
}

// What the clone must leave of the project's repository: its refs, HEAD and
// index bytes.
std::string repo_state(const fs::path& project) {
  const std::string head = sh_out(git_in(project) + "rev-parse --path-format=absolute --git-path HEAD");
  const std::string index = sh_out(git_in(project) + "rev-parse --path-format=absolute --git-path index");
  return sh_out(git_in(project) + "for-each-ref") + "\n--HEAD\n" + slurp(head) + "\n--index\n" + slurp(index);
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> entries_starting(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

class CloneCreate : public ::testing::Test {
 protected:
  fs::path at(const std::string& rel) const { return dir_.path() / rel; }

  testing_support::OwnHome home_;
  testing_support::TempDir dir_;
  testing_support::LogCapture log_;
};

// A project with everything a copy must treat apart: heavy folders at two
// depths and a deep build folder, nested repositories where they count and
// where they do not, a linked worktree inside it, uncommitted and untracked
// work, and files with their own permission bits.
TEST_F(CloneCreate, AFullProjectBecomesASelfContainedCloneOnOriginsBranch) {
  const fs::path project = at("project");
  origin_and_project(at("origin.git"), project);
  fs::create_directories(project / "node_modules" / "pkg");
  spill(project / "node_modules" / "pkg" / "index.js", "x");
  fs::create_directories(project / "web" / "app" / "node_modules");
  spill(project / "web" / "app" / "node_modules" / "dep.js", "x");
  spill(project / "web" / "app" / "main.js", "main");
  fs::create_directories(project / "src" / "a" / "b" / "target");
  spill(project / "src" / "a" / "b" / "target" / "out.o", "o");
  spill(project / "src" / "a" / "b" / "lib.rs", "fn");
  fs::permissions(project / "src" / "a", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  spill(project / ".gitignore", "node_modules/\ntarget/\n");
  spill(project / "run.sh", "#!/bin/sh\n");
  fs::permissions(project / "run.sh", fs::perms::owner_all);
  run(git_in(project) + "add -A && " + git_in(project) + "commit -qm tree && " + git_in(project) + "push -q origin main");
  // Nested repositories: three levels down (found), four levels down and in vendor (not).
  for (const char* nested : {"libs/one/two", "deep/a/b/c", "vendor/dep"}) {
    run(std::string(kGit) + " init -q " + sh_quote(project / nested) + " && " + git_in(project / nested) +
        "commit -q --allow-empty -m n");
  }
  run(git_in(project) + "worktree add -q " + sh_quote(project / "wt" / "feature") + " -b feature");
  spill(project / "README", "changed in the project\n");
  spill(project / "scratch.txt", "untracked in the project\n");
  const std::string before = repo_state(project);

  const fs::path clone = at("projects/p-1/agent-1");
  ASSERT_TRUE(create_clone(project, clone, CloneMode::Eager).has_value());

  EXPECT_EQ(agents::clone::git_containment(clone, clone), Containment::Contained);
  EXPECT_FALSE(fs::exists(clone / ".git" / "worktrees"));
  EXPECT_TRUE(entries_starting(clone.parent_path(), ".building-").empty());
  // Heavy folders left out, everything above them re-made with its bits.
  EXPECT_FALSE(fs::exists(clone / "node_modules"));
  EXPECT_FALSE(fs::exists(clone / "web" / "app" / "node_modules"));
  EXPECT_EQ(slurp(clone / "web" / "app" / "main.js"), "main");
  EXPECT_FALSE(fs::exists(clone / "src" / "a" / "b" / "target"));
  EXPECT_EQ(slurp(clone / "src" / "a" / "b" / "lib.rs"), "fn");
  EXPECT_EQ(mode_of(clone / "src" / "a"), mode_of(project / "src" / "a"));
  EXPECT_NE(mode_of(clone / "run.sh") & S_IXUSR, 0u);
  // The project's worktree is not copied; nested repositories are.
  EXPECT_FALSE(fs::exists(clone / "wt" / "feature"));
  EXPECT_EQ(log_.matching("clone_dropped_source_worktree").size(), 1u);
  EXPECT_EQ(log_.matching("worktree=wt/feature").size(), 1u);
  EXPECT_TRUE(fs::exists(clone / "libs" / "one" / "two" / ".git"));
  // Reset onto origin's branch: the project's uncommitted and untracked work
  // does not follow into the clone.
  EXPECT_EQ(slurp(clone / "README"), "one\n");
  EXPECT_FALSE(fs::exists(clone / "scratch.txt"));
  EXPECT_EQ(sh_out(git_in(clone) + "rev-parse --abbrev-ref HEAD"), "main");
  EXPECT_EQ(log_.matching("method=clonefile-selective").size() + log_.matching("method=cp-selective").size(), 1u);

  // Work in the clone never reaches the project's repository.
  spill(clone / "new.txt", "agent's\n");
  run(git_in(clone) + "add -A && " + git_in(clone) + "commit -qm agent && " + git_in(clone) + "reset -q --hard HEAD~1 && " +
      git_in(clone) + "branch -q side");
  EXPECT_EQ(repo_state(project), before);
  EXPECT_EQ(slurp(project / "README"), "changed in the project\n");
}

// A listing of a tree for comparing two clones: every entry but what lies in
// a .git folder, with its kind, a file's bytes and owner-execute bit, a
// link's target and a folder's permission bits.
std::string tree_listing(const fs::path& root) {
  std::string out;
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(root);
    if (it->path().filename() == ".git") {
      lines.push_back(rel.string() + " git");
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      lines.push_back(rel.string() + " link " + fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      lines.push_back(rel.string() + " dir " + std::to_string(mode_of(it->path())));
    } else {
      lines.push_back(rel.string() + " file x=" + ((mode_of(it->path()) & S_IXUSR) != 0 ? "1 " : "0 ") +
                      slurp(it->path()));
    }
  }
  std::sort(lines.begin(), lines.end());
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

// Makes the clone of `project` at `clone` and compares it with the whole
// copy of the project reset as a new clone is: the same tree, the same status.
void same_as_the_whole_copy_reset(const fs::path& project, const fs::path& clone) {
  const fs::path whole = clone.string() + "-whole";
  run("mkdir -p " + sh_quote(whole.parent_path()) + " && cp -R " + sh_quote(project) + " " + sh_quote(whole));
  ASSERT_TRUE(agents::clone::reset_clone(whole, CloneMode::Eager).has_value());
  ASSERT_TRUE(create_clone(project, clone, CloneMode::Eager).has_value());
  EXPECT_EQ(tree_listing(clone), tree_listing(whole));
  EXPECT_EQ(sh_out(git_in(clone) + "status --porcelain --untracked-files=all"),
            sh_out(git_in(whole) + "status --porcelain --untracked-files=all"));
}

// A project whose work tree differs from origin's branch in every way a
// clone must sort out comes out as the whole copy reset onto that branch
// would: origin's tracked files (over the project's changes, deletions,
// local commits, staged files and untracked files in tracked places), the
// ignored files and nested repositories kept (by origin's ignore rules, not
// the project's uncommitted ones), the other untracked files gone, folders
// with the project's bits.
TEST_F(CloneCreate, AClonesTreeIsTheWholeCopyResetOntoOrigin) {
  const fs::path origin = at("origin.git");
  const fs::path project = at("project");
  origin_and_project(origin, project);
  const auto put = [](const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    spill(path, bytes);
  };
  put(project / ".gitignore", "*.local\nbuild/\n.env\nlink-ignored\n");
  put(project / "src" / "a.txt", "a\n");
  put(project / "src" / "b.txt", "b\n");
  put(project / "docs" / "d.txt", "d\n");
  put(project / "run.sh", "#!/bin/sh\n");
  fs::permissions(project / "run.sh", fs::perms::owner_all);
  run(git_in(project) + "add -A && " + git_in(project) + "commit -qm tree && " + git_in(project) + "push -q origin main");
  // Origin moves ahead of the project's branch.
  const fs::path other = at("other");
  run(std::string(kGit) + " clone -q " + sh_quote(origin) + " " + sh_quote(other));
  put(other / "ahead" / "new.txt", "origin's\n");
  put(other / "src" / "b.txt", "b from origin\n");
  run(git_in(other) + "add -A && " + git_in(other) + "commit -qm ahead && " + git_in(other) + "push -q origin main && " +
      git_in(project) + "fetch -q origin");

  put(project / "ahead" / "new.txt", "the project's untracked copy\n");
  put(project / "src" / "a.txt", "changed in the project\n");
  fs::remove(project / "docs" / "d.txt");
  put(project / "local-only.txt", "committed, not pushed\n");
  run(git_in(project) + "add local-only.txt && " + git_in(project) + "commit -qm local");
  put(project / "staged.txt", "staged\n");
  run(git_in(project) + "add staged.txt");
  put(project / ".env", "SECRET=1\n");
  put(project / "src" / "x.local", "ignored beside tracked files\n");
  put(project / "build" / "out" / "o.bin", "ignored folder\n");
  put(project / "notes" / "n.txt", "untracked\n");
  put(project / "notes" / "n.local", "ignored in an untracked folder\n");
  put(project / "scratch.txt", "untracked\n");
  fs::create_symlink("src/a.txt", project / "link-ignored");
  run(std::string(kGit) + " init -q " + sh_quote(project / "tools" / "sub") + " && " +
      git_in(project / "tools" / "sub") + "commit -q --allow-empty -m n");
  put(project / ".gitignore", "*.local\nbuild/\n.env\nlink-ignored\nextra.txt\n");  // not committed
  put(project / "extra.txt", "ignored only by the project's uncommitted rules\n");
  fs::permissions(project / "src", fs::perms::owner_all);
  fs::permissions(project / "build", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  const fs::path clone = at("projects/p/agent-1");
  same_as_the_whole_copy_reset(project, clone);
  EXPECT_EQ(slurp(clone / "ahead" / "new.txt"), "origin's\n");
  EXPECT_EQ(slurp(clone / ".env"), "SECRET=1\n");
  EXPECT_FALSE(fs::exists(clone / "extra.txt"));
  EXPECT_TRUE(fs::exists(clone / "notes" / "n.local"));
  EXPECT_FALSE(fs::exists(clone / "notes" / "n.txt"));
  EXPECT_TRUE(fs::exists(clone / "tools" / "sub" / ".git"));
  EXPECT_EQ(sh_out(git_in(clone) + "status --porcelain"), "?? tools/");  // the nested repository
  EXPECT_EQ(sh_out(git_in(clone) + "rev-parse HEAD"), sh_out(git_in(project) + "rev-parse origin/main"));
  EXPECT_FALSE(fs::exists(clone / ".git" / "index.vantory-aside"));
}

// A project of a few hundred tracked files (enough for git to write them from
// several processes) with executables, links to files and to folders and
// folders of their own bits comes out as the whole copy reset would.
TEST_F(CloneCreate, AManyFileTreeKeepsItsModesAndLinks) {
  const fs::path project = at("project");
  origin_and_project(at("origin.git"), project);
  run("cd " + sh_quote(project) + " && for d in $(seq 1 8); do mkdir -p src/d$d; " +
      "for f in $(seq 1 40); do echo \"$d $f\" > src/d$d/f$f.txt; done; done && " +
      "for d in 1 3 5; do for f in 2 4 6; do chmod 755 src/d$d/f$f.txt; done; done && " +
      "ln -s f1.txt src/d2/to-file && ln -s ../d7 src/d2/to-folder && ln -s /nowhere src/d2/dangling && " +
      "chmod 750 src/d4 && chmod 700 src/d6 && printf '.env\\ncache/\\n' > .gitignore && " + git_in(project) +
      "add -A && " + git_in(project) + "commit -qm many && " + git_in(project) + "push -q origin main");
  spill(project / ".env", "SECRET=2\n");
  fs::create_directories(project / "cache" / "deep");
  spill(project / "cache" / "deep" / "c.bin", "cached\n");

  const fs::path clone = at("projects/p/agent-1");
  same_as_the_whole_copy_reset(project, clone);
  EXPECT_NE(mode_of(clone / "src" / "d3" / "f4.txt") & S_IXUSR, 0u);
  EXPECT_EQ(mode_of(clone / "src" / "d3" / "f5.txt") & S_IXUSR, 0u);
  EXPECT_EQ(fs::read_symlink(clone / "src" / "d2" / "to-folder"), "../d7");
  EXPECT_EQ(mode_of(clone / "src" / "d4"), 0750u);
  EXPECT_EQ(slurp(clone / "cache" / "deep" / "c.bin"), "cached\n");
}

// Heavy folders are left out wherever a copied entry holds them, and a link
// among the copied entries is copied as a link, never followed into what it
// names.
TEST_F(CloneCreate, HeavyFoldersInsideCopiedEntriesAreLeftOut) {
  const fs::path project = at("project");
  origin_and_project(at("origin.git"), project);
  spill(project / ".gitignore", "cache/\nshortcut\n");
  fs::create_directories(project / "web");
  spill(project / "web" / "index.js", "js\n");
  run(git_in(project) + "add -A && " + git_in(project) + "commit -qm web && " + git_in(project) + "push -q origin main");
  fs::create_directories(project / "cache" / "deep" / "node_modules" / "m");
  spill(project / "cache" / "deep" / "node_modules" / "m" / "m.js", "module\n");
  spill(project / "cache" / "deep" / "keep.txt", "kept\n");
  fs::create_directories(project / "web" / "node_modules" / "w");
  spill(project / "web" / "node_modules" / "w" / "w.js", "module\n");
  const fs::path elsewhere = at("elsewhere");
  fs::create_directories(elsewhere / "node_modules");
  spill(elsewhere / "node_modules" / "e.js", "outside\n");
  fs::create_symlink(elsewhere, project / "shortcut");

  const fs::path clone = at("projects/p/agent-1");
  ASSERT_TRUE(create_clone(project, clone, CloneMode::Eager).has_value());
  EXPECT_EQ(slurp(clone / "cache" / "deep" / "keep.txt"), "kept\n");
  EXPECT_FALSE(fs::exists(clone / "cache" / "deep" / "node_modules"));
  EXPECT_EQ(slurp(clone / "web" / "index.js"), "js\n");
  EXPECT_FALSE(fs::exists(clone / "web" / "node_modules"));
  EXPECT_TRUE(fs::is_symlink(clone / "shortcut"));
  EXPECT_EQ(fs::read_symlink(clone / "shortcut"), elsewhere);
  EXPECT_EQ(log_.matching("method=clonefile-selective").size() + log_.matching("method=cp-selective").size(), 1u);
}

// On a volume that clones, a pipe among the ignored files is made by `cp` and
// the rest of the creation still clones: one entry only `cp` copies says
// nothing about the volume.
TEST_F(CloneCreate, APipeAmongTheIgnoredFilesLeavesTheRestCloned) {
  if (!testing_support::program_present("mkfs.xfs")) GTEST_SKIP() << "mkfs.xfs is not installed (package xfsprogs)";
  auto xfs = testing_support::image_at(dir_.path(), "mkfs.xfs", "320M", at("xfs"));
  if (!xfs->ok) GTEST_SKIP() << xfs->why;
  enginelog::set_debug_enabled(true);
  const fs::path project = at("xfs/project");
  origin_and_project(at("xfs/origin.git"), project);
  spill(project / ".gitignore", "run/\nz-later.txt\n");
  run(git_in(project) + "add -A && " + git_in(project) + "commit -qm ignore && " + git_in(project) + "push -q origin main");
  fs::create_directories(project / "run");
  ASSERT_EQ(::mkfifo((project / "run" / "pipe").c_str(), 0600), 0);
  spill(project / "run" / "pid", "42\n");
  spill(project / "z-later.txt", "after the pipe\n");
  log_.take();

  const fs::path clone = at("xfs/projects/p/agent-1");
  ASSERT_TRUE(create_clone(project, clone, CloneMode::Eager).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat((clone / "run" / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(slurp(clone / "run" / "pid"), "42\n");
  EXPECT_EQ(slurp(clone / "z-later.txt"), "after the pipe\n");
  EXPECT_EQ(log_.matching(" method=clonefile ").size(), 1u);
  EXPECT_TRUE(log_.matching("clonefile unsupported").empty());
  enginelog::set_debug_enabled(false);
}

// Where no checkout happens (no branch to reset onto, or a checkout git
// refuses) the clone is the project's whole tree and index, as the copy
// left alone would be.
TEST_F(CloneCreate, WithoutACheckoutTheCloneIsTheWholeTree) {
  struct Shape {
    const char* name;
    std::function<void(const fs::path&)> make;  // given the project folder
    std::string warning;                        // of the reset, once for the clone and once for the copy
  };
  const std::vector<Shape> shapes = {
      {"no branch",
       [&](const fs::path& project) {
         run(std::string(kGit) + " init -q " + sh_quote(project) + " && echo one > " + sh_quote(project / "README") +
             " && " + git_in(project) + "add -A && " + git_in(project) + "commit -qm one && " + git_in(project) +
             "checkout -q --detach");
       },
       ": no default branch resolved — leaving working copy as-is"},
      {"index locked",
       [&](const fs::path& project) {
         origin_and_project(project.string() + "-origin.git", project);
         spill(project / ".git" / "index.lock", "");
       },
       "` failed — leaving working copy as-is"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const fs::path project = at(std::string("p-") + shape.name);
    shape.make(project);
    spill(project / "README", "changed in the project\n");
    spill(project / "scratch.txt", "untracked\n");
    const fs::path clone = at(std::string("projects/") + shape.name + "/agent");
    log_.take();
    same_as_the_whole_copy_reset(project, clone);
    EXPECT_EQ(log_.matching(shape.warning).size(), 2u);
    EXPECT_EQ(slurp(clone / "README"), "changed in the project\n");
    EXPECT_EQ(slurp(clone / "scratch.txt"), "untracked\n");
    EXPECT_EQ(slurp(clone / ".git" / "index"), slurp(project / ".git" / "index"));
    EXPECT_FALSE(fs::exists(clone / ".git" / "index.vantory-aside"));
  }
}

// Projects whose git data lies elsewhere or points back: each clone gets a
// repository of its own, and work in it leaves the project's alone.
TEST_F(CloneCreate, EveryShapeOfProjectRepositoryIsIsolated) {
  struct Shape {
    const char* name;
    std::function<fs::path()> make;  // the project folder
  };
  const std::vector<Shape> shapes = {
      {"linked worktree",
       [&] {
         origin_and_project(at("o1.git"), at("main1"));
         run(git_in(at("main1")) + "worktree add -q " + sh_quote(at("linked")) + " -b linked");
         return at("linked");
       }},
      {"separate git dir",
       [&] {
         run(std::string(kGit) + " init -q --separate-git-dir " + sh_quote(at("sep.git")) + " " +
             sh_quote(at("sep")) + " && echo s > " + sh_quote(at("sep/f")) + " && " + git_in(at("sep")) + "add -A && " +
             git_in(at("sep")) + "commit -qm s");
         return at("sep");
       }},
      {"foreign core.worktree",
       [&] {
         origin_and_project(at("o2.git"), at("cw"));
         run(git_in(at("cw")) + "config core.worktree " + sh_quote(at("cw")));
         return at("cw");
       }},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const fs::path project = shape.make();
    const std::string before = repo_state(project);
    const fs::path clone = at(std::string("clones/") + shape.name);
    ASSERT_TRUE(create_clone(project, clone, CloneMode::Eager).has_value());
    EXPECT_EQ(agents::clone::git_containment(clone, clone), Containment::Contained);
    spill(clone / "agent.txt", "a\n");
    run(git_in(clone) + "add -A && " + git_in(clone) + "commit -qm agent && " + git_in(clone) + "reset -q --hard HEAD~1");
    EXPECT_EQ(repo_state(project), before);
  }
}

TEST_F(CloneCreate, RefusalsAndAnExistingClone) {
  const fs::path project = at("project");
  origin_and_project(at("origin.git"), project);

  // The source gone: the exact text, nothing made.
  auto missing = create_clone(at("gone"), at("c/missing"), CloneMode::Eager);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "cannot create clone: source path " + at("gone").string() + " does not exist");
  EXPECT_FALSE(fs::exists(at("c")));

  // A clone already there is kept as it is: no copy, its own files stay.
  const fs::path clone = at("c/one");
  ASSERT_TRUE(create_clone(project, clone, CloneMode::Eager).has_value());
  spill(clone / "mine.txt", "kept\n");
  log_.take();
  ASSERT_TRUE(create_clone(project, clone, CloneMode::Eager).has_value());
  EXPECT_EQ(slurp(clone / "mine.txt"), "kept\n");
  EXPECT_TRUE(log_.matching("clone_copy").empty());

  // Git data that still lies outside after isolation: refused, and nothing
  // is left at the path or beside it.
  const fs::path shared = at("shared");
  run(std::string(kGit) + " init -q " + sh_quote(shared) + " && " + git_in(shared) + "commit -q --allow-empty -m s");
  spill(shared / ".git" / "commondir", (project / ".git").string() + "\n");
  auto outside = create_clone(shared, at("c/outside"), CloneMode::Eager);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().text(), "cloneGitNotContained");
  EXPECT_FALSE(fs::exists(at("c/outside")));
  EXPECT_TRUE(entries_starting(at("c"), ".building-").empty());
  EXPECT_EQ(log_.matching("clone.git_containment_refused agent=outside which=commondir").size(), 1u);

  // A parent that cannot take the staging folder fails at once: no cp.
  if (::geteuid() == 0 && sh_ok("mkdir -p " + sh_quote(at("locked")) + " && chattr +i " + sh_quote(at("locked")))) {
    enginelog::set_debug_enabled(true);
    auto locked = create_clone(project, at("locked/clone"), CloneMode::Eager);
    enginelog::set_debug_enabled(false);
    run("chattr -i " + sh_quote(at("locked")));
    ASSERT_FALSE(locked.has_value());
    EXPECT_TRUE(locked.error().text().starts_with("clonefile " + project.string() + " -> ")) << locked.error().text();
    EXPECT_TRUE(log_.matching("falling back to cp").empty());
  }
}

// Where the volume shares extents the copy clones; where it cannot it falls
// back to cp, saying so, and leaves no partial copy behind.
TEST_F(CloneCreate, CopyMethodFollowsTheVolume) {
  if (!testing_support::program_present("mkfs.xfs")) GTEST_SKIP() << "mkfs.xfs is not installed (package xfsprogs)";
  auto xfs = testing_support::image_at(dir_.path(), "mkfs.xfs", "320M", at("xfs"));
  if (!xfs->ok) GTEST_SKIP() << xfs->why;
  auto ext4 = testing_support::image_at(dir_.path(), "mkfs.ext4", "64M", at("ext4"));
  if (!ext4->ok) GTEST_SKIP() << ext4->why;
  enginelog::set_debug_enabled(true);
  struct Row {
    fs::path volume;
    bool heavy;
    std::string method;
    bool fallback_line;
  };
  const std::vector<Row> rows = {
      {at("xfs"), false, "clonefile", false},
      {at("xfs"), true, "clonefile-selective", false},
      {at("ext4"), false, "cp", true},
      {at("ext4"), true, "cp-selective", true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.method);
    const fs::path project = row.volume / ("p" + std::to_string(++n));
    origin_and_project(row.volume / ("o" + std::to_string(n) + ".git"), project);
    if (row.heavy) {
      fs::create_directories(project / "node_modules" / "x");
      spill(project / "node_modules" / "x" / "i.js", "x");
    }
    log_.take();
    const fs::path clone = row.volume / "clones" / ("c" + std::to_string(n));
    ASSERT_TRUE(create_clone(project, clone, CloneMode::Eager).has_value());
    EXPECT_EQ(log_.matching(" method=" + row.method + " ").size(), 1u);
    EXPECT_EQ(log_.matching("DEBUG clone_copy clonefile unsupported for ").size(), row.fallback_line ? 1u : 0u);
    EXPECT_FALSE(fs::exists(clone / "node_modules"));
    EXPECT_EQ(slurp(clone / "README"), "one\n");
  }
  enginelog::set_debug_enabled(false);
}

// A creator killed in the middle of its copy leaves only its staging folder;
// the next creation of the same path succeeds.
TEST_F(CloneCreate, AKilledCreationLeavesOnlyItsStagingFolder) {
  if (!testing_support::program_present("mkfs.xfs")) GTEST_SKIP() << "mkfs.xfs is not installed (package xfsprogs)";
  auto xfs = testing_support::image_at(dir_.path(), "mkfs.xfs", "320M", at("xfs"));
  if (!xfs->ok) GTEST_SKIP() << xfs->why;
  const fs::path project = at("xfs/project");
  origin_and_project(at("xfs/origin.git"), project);
  run("cd " + sh_quote(project) + " && for d in $(seq 1 60); do mkdir -p d$d; for f in $(seq 1 100); do : > d$d/f$f; done; done && " +
      git_in(project) + "add -A && " + git_in(project) + "commit -qm many && " +
      git_in(project) + "push -q origin main");
  const fs::path clone = at("xfs/projects/p/a");
  fs::create_directories(clone.parent_path());

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto made = create_clone(project, clone, CloneMode::Eager);
    ::_exit(made ? 0 : 1);
  }
  // Kill it as soon as its staging folder holds part of the tree.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& name : entries_starting(clone.parent_path(), ".building-")) {
      std::error_code ec;
      if (!fs::is_empty(clone.parent_path() / name, ec) && !ec) seen = true;
    }
    if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(seen) << "the copy finished before it could be interrupted";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the creation ended before the kill";
  EXPECT_FALSE(fs::exists(clone));
  EXPECT_EQ(entries_starting(clone.parent_path(), ".building-").size(), 1u);

  ASSERT_TRUE(create_clone(project, clone, CloneMode::Eager).has_value());
  EXPECT_TRUE(fs::exists(clone / "d60" / "f100"));
}

// Two processes making the same clone at once: one clone, both succeed.
TEST_F(CloneCreate, TwoCreatorsOfOnePathBothSucceed) {
  const fs::path project = at("project");
  origin_and_project(at("origin.git"), project);
  run("cd " + sh_quote(project) + " && for d in $(seq 1 20); do mkdir -p d$d; for f in $(seq 1 50); do : > d$d/f$f; done; done && " +
      git_in(project) + "add -A && " + git_in(project) + "commit -qm many && " +
      git_in(project) + "push -q origin main");
  const fs::path clone = at("projects/p/a");
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(go[1]);
      char byte = 0;
      (void)::read(go[0], &byte, 1);  // both start together
      ::_exit(create_clone(project, clone, CloneMode::Eager) ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(go[0]);
  ::close(go[1]);  // end of file releases both
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(fs::exists(clone / "d20" / "f50"));
  EXPECT_FALSE(fs::exists(clone / "a"));  // never published into the other's clone
  EXPECT_TRUE(entries_starting(clone.parent_path(), ".building-").empty());
  EXPECT_TRUE(entries_starting(clone.parent_path(), ".trash-").empty());
}

// The clone of a reopened session: the creation's error whole and no git run
// for a missing project; otherwise the origins brought in step.
TEST_F(CloneCreate, ReopenedSessionCloneAgreesWithTheProjectOnOrigin) {
  // A git that writes down each run, to see that none happens.
  const fs::path bin = at("bin");
  fs::create_directories(bin);
  spill(bin / "git", "#!/bin/sh\necho \"$*\" >> " + sh_quote(at("git-runs")) + "\nexec /usr/bin/git \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  {
    testing_support::PathGuard path(testing_support::path_with_first(bin.string()));
    auto missing = create_clone_with_origin(at("gone"), at("c/r0"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "cannot create clone: source path " + at("gone").string() + " does not exist");
    EXPECT_FALSE(fs::exists(at("git-runs")));
  }

  const fs::path project = at("project");
  origin_and_project(at("origin.git"), project);
  const std::string origin = sh_out(git_in(project) + "remote get-url origin");
  const auto origin_of = [&](const fs::path& dir) { return sh_out(git_in(dir) + "remote get-url origin"); };
  const auto repo_without_origin = [&](const fs::path& dir) {
    run(std::string(kGit) + " init -q " + sh_quote(dir) + " && " + git_in(dir) + "commit -q --allow-empty -m c");
  };

  // An existing clone path is taken as the clone, and gets the project's origin.
  repo_without_origin(at("c/r1"));
  ASSERT_TRUE(create_clone_with_origin(project, at("c/r1")).has_value());
  EXPECT_EQ(origin_of(at("c/r1")), origin);

  // A project without one takes the clone's.
  repo_without_origin(at("bare-project"));
  run(std::string(kGit) + " init -q " + sh_quote(at("c/r2")) + " && " + git_in(at("c/r2")) + "remote add origin https://example.invalid/r.git");
  ASSERT_TRUE(create_clone_with_origin(at("bare-project"), at("c/r2")).has_value());
  EXPECT_EQ(origin_of(at("bare-project")), "https://example.invalid/r.git");

  // Two different origins: both kept, one warning, still a success.
  run(std::string(kGit) + " init -q " + sh_quote(at("c/r3")) + " && " + git_in(at("c/r3")) + "remote add origin https://example.invalid/other.git");
  log_.take();
  ASSERT_TRUE(create_clone_with_origin(project, at("c/r3")).has_value());
  EXPECT_EQ(origin_of(project), origin);
  EXPECT_EQ(origin_of(at("c/r3")), "https://example.invalid/other.git");
  EXPECT_EQ(log_.matching("WARN conflicting origin between project").size(), 1u);

  // A fresh clone copies the project's origin with its git data: they agree.
  ASSERT_TRUE(create_clone_with_origin(project, at("c/r4")).has_value());
  EXPECT_EQ(origin_of(at("c/r4")), origin);
}

}  // namespace
}  // namespace clone_create_test
