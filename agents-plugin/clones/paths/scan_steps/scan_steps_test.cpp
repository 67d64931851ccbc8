// The clone code's walks over git listings and trees, on real git output:
// object ids, nested repositories and their origins, the entries of a
// configuration refresh, and the deferred folders git lists as ignored.
#include "agents-plugin/clones/paths/scan_steps/scan_steps.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/clones/seeding/deferred_folders/deferred.hpp"
#include "agents-plugin/clones/bootstrap/nested_repos/nested.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace clone_scan_steps_test {
namespace {

namespace fs = std::filesystem;
using agents::clone::NestedRepo;
using agents::clone::SeededDir;
using agents::clone::SeededFile;
using testing_support::git_in;
using testing_support::kGit;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;
using testing_support::spill;

// A failed ASSERT_TRUE leaves only this function: the test is marked as failed, but its remaining
// lines still run.
void run(const std::string& line) { ASSERT_TRUE(sh_ok(line)) << line; }

// Goes through object_ids for whole listings, then through next_object_id step by step to see what
// it leaves in the view.
TEST(ObjectIds, LinesOfAListing) {
  struct Case {
    const char* what;
    std::string output;
    std::vector<std::string> ids;
  };
  // The whole first word has to be hexadecimal: "12345678-9" starts with eight digits, but the '-'
  // does not end the word, so the line gives nothing. A '\r' does end it, which keeps "deadbeef"
  // from a line with a Windows ending.
  const Case cases[] = {
      {"ls-remote lines",
       "8d0e9f1a2b3c4d5e6f708192a3b4c5d6e7f80912\trefs/heads/main\n"
       "0123456789ABCDEF0123456789abcdef01234567\trefs/heads/Feature\n",
       {"8d0e9f1a2b3c4d5e6f708192a3b4c5d6e7f80912", "0123456789ABCDEF0123456789abcdef01234567"}},
      {"six digits are too short, seven are enough", "abcdef0 refs/a\nabcdef refs/b\n", {"abcdef0"}},
      {"a word with another character", "abcdefg1234567 x\n12345678-9\n", {}},
      {"whatever follows the word", "  \t1234567 not hex at all: zz\n", {"1234567"}},
      {"a last line without a line feed", "warning: x\n\nfeedbeef", {"feedbeef"}},
      {"a carriage return ends the word", "deadbeef\r\n", {"deadbeef"}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(agents::clone::object_ids(c.output), c.ids) << c.what;

  // "x" is passed over within the first call, and "nope" within the second, so two calls are
  // enough to reach both ids.
  std::string_view rest = "x\n1234567 a\nnope\nabcdef01 b\n";
  EXPECT_EQ(agents::clone::next_object_id(rest), "1234567");
  EXPECT_EQ(rest, "nope\nabcdef01 b\n") << "the walk goes on after the line it took";
  EXPECT_EQ(agents::clone::next_object_id(rest), "abcdef01");
  // With no line left the call gives none, and a caller's loop stops there.
  EXPECT_EQ(agents::clone::next_object_id(rest), std::nullopt);
  EXPECT_TRUE(rest.empty());
}

// git's own listing: the ids of a real repository's heads.
TEST(ObjectIds, ReadsRealLsRemoteOutput) {
  testing_support::TempDir dir;
  const fs::path repo = dir.path() / "origin";
  run(std::string(kGit) + " init -q " + sh_quote(repo));
  spill(repo / "a.txt", "a");
  // The branch "other" is made on the same commit as the current one, so the listing has two lines
  // with one id.
  run(git_in(repo) + "add -A && " + git_in(repo) + "commit -qm a && " + git_in(repo) + "branch other");
  const std::string head = sh_out(git_in(repo) + "rev-parse HEAD");
  const std::string listing = sh_out(git_in(dir.path()) + "ls-remote --heads " + sh_quote(repo));
  // The id is expected twice because object_ids keeps duplicates: it gives one id per matching
  // line, not a set.
  EXPECT_EQ(agents::clone::object_ids(listing), (std::vector<std::string>{head, head})) << listing;
}

TEST(RelativeBelow, ComponentByComponent) {
  struct Case {
    fs::path path, root;
    std::optional<fs::path> rel;
  };
  // "/p/treehouse/x" begins with the text "/p/tree", yet its second component is another name, so
  // it lies outside. The root itself gives an empty path, which differs from none.
  const Case cases[] = {
      {"/p/tree/sub/dep", "/p/tree", fs::path("sub/dep")},
      {"/p/tree/sub/dep", "/p/tree/", fs::path("sub/dep")},
      {"/p//tree/sub/dep/", "/p/tree//", fs::path("sub/dep")},
      {"/p/tree", "/p/tree", fs::path()},
      {"/p/treehouse/x", "/p/tree", std::nullopt},
      {"/p/x", "/p/tree", std::nullopt},
      {"sub/dep/x", "sub", fs::path("dep/x")},
  };
  for (const Case& c : cases) EXPECT_EQ(agents::clone::relative_below(c.path, c.root), c.rel) << c.path << " in " << c.root;
}

// A project with nested repositories: one with an origin, one without, one
// below an excluded prefix and a linked worktree of the project inside it.
class NestedOrigins : public ::testing::Test {
 protected:
  // The project is committed before the nested repositories exist, so its "add -A" does not meet
  // them, and the commit gives the later worktree something to check out.
  void SetUp() override {
    run(std::string(kGit) + " init -q " + sh_quote(project_));
    spill(project_ / "README", "p");
    run(git_in(project_) + "add -A && " + git_in(project_) + "commit -qm p");
    for (const char* rel : {"libs/lib", "tools/local", "third/party/dep"}) {
      run(std::string(kGit) + " init -q " + sh_quote(project_ / rel));
    }
    // Only these two get an origin; tools/local stays without one so that the tests can see it
    // left out.
    run(git_in(project_ / "libs/lib") + "remote add origin git@example.com:team/lib.git");
    run(git_in(project_ / "third/party/dep") + "remote add origin 'https://example.com/dep.git'");
    // A linked worktree holds a ".git" file rather than a folder, so it looks like a repository
    // inside the project without being one of its own.
    run(git_in(project_) + "worktree add -q " + sh_quote(project_ / "wt") + " -b side");
  }

  // Declared before project_, because members are initialised in this order and project_ is built
  // from the path of dir_.
  testing_support::TempDir dir_;
  const fs::path project_ = dir_.path() / "project";
};

TEST_F(NestedOrigins, RepositoriesWithAKnownOrigin) {
  // The last path lies outside the project and is never created; like tools/local, it must be
  // missing from the result without disturbing the others.
  const std::vector<fs::path> repos = {project_ / "libs/lib", project_ / "tools/local", project_ / "third/party/dep",
                                       dir_.path() / "elsewhere"};
  EXPECT_EQ(agents::clone::nested_repo_origins(repos, project_, {}),
            (std::vector<NestedRepo>{{"libs/lib", "git@example.com:team/lib.git"},
                                     {"third/party/dep", "https://example.com/dep.git"}}));
  // The prefix "third" is a whole component above third/party/dep, so that repository is left out.
  EXPECT_EQ(agents::clone::nested_repo_origins(repos, project_, {"third"}),
            (std::vector<NestedRepo>{{"libs/lib", "git@example.com:team/lib.git"}}));
  // "third/par" stops in the middle of the component "party", and "libs/lib/x" lies below a
  // repository instead of above it, so neither excludes anything and both repositories remain.
  EXPECT_EQ(agents::clone::nested_repo_origins(repos, project_, {"third/par", "libs/lib/x"}).size(), 2u)
      << "prefixes match whole components";
}

// The scan of a project named with a trailing separator (as a folder picker
// may give it) names each repository by its whole relative path.
TEST_F(NestedOrigins, DiscoveryWithATrailingSeparator) {
  // Here the project is searched instead of being given a list: tools/local has no origin and wt
  // is a worktree, so neither is expected.
  const std::vector<NestedRepo> want = {{"libs/lib", "git@example.com:team/lib.git"},
                                        {"third/party/dep", "https://example.com/dep.git"}};
  EXPECT_EQ(agents::clone::discover_nested_repos(project_), want);
  // The added separator must not cut or shift the relative names, so the same list is expected as
  // for the plain path.
  EXPECT_EQ(agents::clone::discover_nested_repos(fs::path(project_.string() + "/")), want);
}

TEST(SafeConfigEntries, UnsafeKeysAreDropped) {
  const std::vector<std::string> keys = {".env", "../up", "a/./b", "", "/abs", "config/local.json", "x//y", "z/"};
  // The two safe keys keep their order from the list, and the false in each entry says that the
  // file comes from the project folder, not from a sibling.
  EXPECT_EQ(agents::clone::safe_config_entries(keys, "/p"),
            (std::vector<SeededFile>{{".env", "/p", false}, {"config/local.json", "/p", false}}));
}

// The deferred folders a sibling clone's ignored entries give: a component on
// the deferral list anywhere keeps a node_modules out, a name that only
// begins like one does not; a look-alike of node_modules is no candidate; a
// name git quotes is logged and dropped.
TEST(DeferredCandidates, FromGitsIgnoredEntries) {
  testing_support::OwnHome home;
  testing_support::TempDir dir;
  // Has to exist before resolve_deferred_dirs runs, or the warning checked at the end would not be
  // captured.
  testing_support::LogCapture log;
  const fs::path project = dir.path() / "project";
  fs::create_directories(project);
  const fs::path sibling = dir.path() / "sibling";
  run(std::string(kGit) + " init -q " + sh_quote(sibling));
  // Both patterns end in '/', so they match folders only. The look-alike is ignored too, which
  // means that it is left out for its name and not because git does not ignore it.
  spill(sibling / ".gitignore", "node_modules/\nnode_modules.bak/\n");
  // The folders come in pairs: ".next" and "target" against ".nextjs" and "targets", which only
  // begin the same. The last name is UTF-8 with a byte above 0x7F, which git quotes by default.
  for (const char* rel : {"app", ".next/app", ".nextjs/app", "pkg/target/app", "pkg/targets/app", "caf\xc3\xa9"}) {
    fs::create_directories(sibling / rel / "node_modules");
    // Gives each parent folder a file that git tracks, so that only the node_modules inside it is
    // ignored.
    spill(sibling / rel / "main.js", "x");
    spill(sibling / rel / "node_modules" / "dep.js", "x");
  }
  fs::create_directories(sibling / "node_modules.bak");
  spill(sibling / "node_modules.bak" / "dep.js", "x");
  run(git_in(sibling) + "add -A && " + git_in(sibling) + "commit -qm s");

  std::vector<SeededDir> dirs = agents::clone::resolve_deferred_dirs(project, {sibling});
  // Sorted by relative path so that the comparison does not depend on the order in which the
  // folders were found.
  std::ranges::sort(dirs, {}, &SeededDir::rel);
  // The folders below ".next" and "target" are missing although they hold a node_modules, and so
  // is the quoted one, which must leave exactly one warning in the log.
  EXPECT_EQ(dirs, (std::vector<SeededDir>{{".nextjs/app/node_modules", sibling},
                                          {"app/node_modules", sibling},
                                          {"pkg/targets/app/node_modules", sibling}}));
  EXPECT_EQ(log.matching("[vantory] WARN base seed: skipping quoted ignored path in " + sibling.string()).size(), 1u);
}

}  // namespace
}  // namespace clone_scan_steps_test
