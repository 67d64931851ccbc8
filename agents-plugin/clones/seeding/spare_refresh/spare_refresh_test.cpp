#include "agents-plugin/clones/seeding/spare_refresh/spare_refresh.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/clones/bootstrap/clone_create/create.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace clone_spare_refresh_test {
namespace {

namespace fs = std::filesystem;
using agents::clone::build_output_dirs;
using agents::clone::CloneMode;
using agents::clone::create_clone;
using agents::clone::spare_config_refresh;
using testing_support::kGit;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;
using testing_support::slurp;
using testing_support::spill;

std::string g(const fs::path& dir) { return std::string(kGit) + " -C " + sh_quote(dir) + " "; }

void run(const std::string& line) { ASSERT_TRUE(sh_ok(line)) << line; }

void put(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  spill(file, bytes);
}

bool present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The folders of one case: the bare origin, the project folder, the claimed
// spare and a folder outside both.
struct Paths {
  fs::path origin;
  fs::path project;
  fs::path spare;
  fs::path outside;
};

// A project cloned from a bare origin whose one commit ignores ".env", "*.log"
// and "config/"; with `unborn`, a repository without commit or origin.
void make_project(const Paths& p, bool unborn) {
  if (unborn) {
    run(std::string(kGit) + " init -q " + sh_quote(p.project));
    put(p.project / ".gitignore", ".env\n*.log\nconfig/\n");
    return;
  }
  const fs::path seed = p.origin.string() + "-seed";
  run(std::string(kGit) + " init -q " + sh_quote(seed));
  put(seed / ".gitignore", ".env\n*.log\nconfig/\n");
  put(seed / "README", "one\n");
  run(g(seed) + "add -A && " + g(seed) + "commit -qm one && " + std::string(kGit) + " clone -q --bare " +
      sh_quote(seed) + " " + sh_quote(p.origin) + " && " + std::string(kGit) + " clone -q " + sh_quote(p.origin) +
      " " + sh_quote(p.project));
}

// The claimed spare's refresh, one situation a row: what the project and the
// spare look like when the refresh runs, and the clone it leaves (removed with
// its reason, or refreshed with the number of stale files removed).
TEST(SpareConfigRefresh, EachSituationEndsRefreshedOrDiscarded) {
  struct Case {
    const char* name;
    bool unborn_project;
    std::function<void(const Paths&)> before;  // after the spare was made from the project
    std::optional<std::string> discarded;      // the reason logged
    int removed = 0;                           // when refreshed
    std::function<void(const Paths&, const testing_support::LogCapture&)> check;  // when refreshed
  };
  const std::vector<Case> cases = {
      {"another origin", false,
       [](const Paths& p) { run(g(p.spare) + "remote set-url origin /srv/elsewhere.git"); }, "origin_conflict", 0, {}},
      {"a spare made before the project's first commit", true,
       [](const Paths& p) { run(g(p.project) + "add -A && " + g(p.project) + "commit -qm first"); }, "unborn_spare", 0, {}},
      {"both without a commit", true,
       [](const Paths& p) { put(p.project / ".env", "A=22\n"); }, std::nullopt, 0,
       [](const Paths& p, const testing_support::LogCapture&) {
         EXPECT_TRUE(present(p.spare / ".git"));
         EXPECT_EQ(slurp(p.spare / ".env"), "A=22\n");  // the refresh went on to the seed
       }},
      {"a config file the project deleted", false,
       [](const Paths& p) {
         fs::remove(p.project / "config" / "local" / "app.env");
         fs::remove(p.project / "config" / "local");
         // Ignored only in the spare; the project still has it, untracked.
         put(p.spare / "draft.txt", "spare's draft\n");
         put(p.project / "draft.txt", "project's draft\n");
         const fs::path exclude = p.spare / ".git" / "info" / "exclude";
         spill(exclude, slurp(exclude) + "draft.txt\n");
       },
       std::nullopt, 1,
       [](const Paths& p, const testing_support::LogCapture&) {
         EXPECT_FALSE(present(p.spare / "config" / "local"));  // emptied, so removed with the file
         EXPECT_EQ(slurp(p.spare / "config" / "keep.env"), "K=1\n");
         EXPECT_EQ(slurp(p.spare / "debug.log"), "log\n");
         EXPECT_EQ(slurp(p.spare / "draft.txt"), "spare's draft\n");
       }},
      {"a config file the project changed", false,
       [](const Paths& p) { put(p.project / ".env", "A=2\nB=changed\n"); }, std::nullopt, 0,
       [](const Paths& p, const testing_support::LogCapture&) {
         EXPECT_EQ(slurp(p.spare / ".env"), "A=2\nB=changed\n");
       }},
      {"a stale file that cannot be removed", false,
       [](const Paths& p) {
         fs::remove(p.project / "config" / "local" / "app.env");
         put(p.project / ".env", "A=3\n");
         run("chattr +i " + sh_quote(p.spare / "config" / "local" / "app.env"));
       },
       std::nullopt, 0,
       [](const Paths& p, const testing_support::LogCapture& log) {
         run("chattr -i " + sh_quote(p.spare / "config" / "local" / "app.env"));
         const auto warned = log.matching("WARN spare_config_refresh: remove failed: remove " +
                                          (p.spare / "config" / "local" / "app.env").string() + ": ");
         EXPECT_EQ(warned.size(), 1u);
         EXPECT_EQ(slurp(p.spare / ".env"), "A=3\n");  // the refresh went on
       }},
      {"git data outside the clone", false,
       [](const Paths& p) {
         fs::create_directories(p.outside);
         fs::rename(p.spare / ".git", p.outside / "spare.git");
         put(p.spare / ".git", "gitdir: " + (p.outside / "spare.git").string() + "\n");
       },
       "git_not_contained", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name).find("cannot be removed") != std::string_view::npos && ::geteuid() != 0) {
      continue;  // chattr +i needs root
    }
    testing_support::OwnHome home;
    testing_support::TempDir dir;
    const Paths p{dir.path() / "origin.git", dir.path() / "project", dir.path() / "projects" / "p-1" / ".spare-p1",
                  dir.path() / "outside"};
    make_project(p, c.unborn_project);
    put(p.project / ".env", "A=1\n");
    put(p.project / "debug.log", "log\n");
    put(p.project / "config" / "local" / "app.env", "L=1\n");
    put(p.project / "config" / "keep.env", "K=1\n");
    ASSERT_TRUE(create_clone(p.project, p.spare, CloneMode::Spare).has_value());
    ASSERT_EQ(slurp(p.spare / "config" / "local" / "app.env"), "L=1\n");
    c.before(p);

    testing_support::LogCapture log;
    EXPECT_TRUE(spare_config_refresh(p.project, p.spare, CloneMode::Eager));

    const std::vector<std::string> discarded = log.matching("spare_discarded");
    const std::vector<std::string> refreshed = log.matching("spare_config_refreshed");
    if (c.discarded) {
      EXPECT_EQ(discarded, std::vector<std::string>{"[vantory] INFO spare_discarded dst=" + p.spare.string() +
                                                    " reason=" + *c.discarded});
      EXPECT_FALSE(present(p.spare));
      EXPECT_TRUE(refreshed.empty());
    } else {
      EXPECT_TRUE(discarded.empty());
      ASSERT_EQ(refreshed.size(), 1u);
      EXPECT_TRUE(refreshed[0].starts_with("[vantory] INFO spare_config_refreshed clone=" + p.spare.string() +
                                           " removed=" + std::to_string(c.removed) + " dur_ms="))
          << refreshed[0];
      c.check(p, log);
    }
    // Nothing of the project is touched, nor what lies outside the clone.
    EXPECT_EQ(slurp(p.project / "config" / "keep.env"), "K=1\n");
    if (present(p.outside)) {
      EXPECT_TRUE(present(p.outside / "spare.git" / "HEAD"));
    }
  }
}

// Build outputs below the root, not inside node_modules, .git or another
// build output, and not through a link.
TEST(BuildOutputDirs, FindsWebNextOnly) {
  testing_support::TempDir dir;
  const fs::path root = dir.path() / "tree";
  for (const char* folder : {"node_modules/pkg/.next", "node_modules/target", "web/.next/cache/target", "web/src",
                             ".git/target", "docs"}) {
    fs::create_directories(root / folder);
  }
  put(root / "web" / "src" / "target", "a file, not a folder");
  fs::create_directory_symlink(root / "web", root / "docs" / "web-link");

  std::vector<fs::path> found;
  build_output_dirs(root, root, found);
  EXPECT_EQ(found, std::vector<fs::path>{fs::path("web") / ".next"});

  found.clear();
  build_output_dirs(root, root / "missing", found);
  EXPECT_TRUE(found.empty());
}

}  // namespace
}  // namespace clone_spare_refresh_test
