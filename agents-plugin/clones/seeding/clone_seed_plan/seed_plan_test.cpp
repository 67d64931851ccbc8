/*
 * Checks the planner on real repositories built with the git command line, and the glob matcher
 * and refresh loop on plain values. The main test is a table: each PlanCase builds its folders
 * through a Tree, seed_plan runs on them, and the plan and the captured log are compared with the
 * case's fields. Files are written as "path@source", so one list checks content, order and origin
 * of the files together. Two shorter tests cover the deferred folders and the background refresh,
 * the latter through the use count of a shared handle.
 */
#include "agents-plugin/clones/seeding/clone_seed_plan/seed_plan.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace clone_seed_plan_test {
namespace {

namespace fs = std::filesystem;
using agents::clone::matches_baseline_globs;
using agents::clone::refresh_seed_plan_in_background;
using agents::clone::seed_plan;
using agents::clone::SeedPlan;
using agents::clone::SeedPlanOptions;
using agents::clone::SeedPlanRequest;
using testing_support::kGit;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;
using testing_support::spill;

constexpr std::uint64_t kMiB = 1024 * 1024;

// ASSERT_TRUE leaves only this function, and the helpers that call it carry on after a failed
// command. The table loop therefore asks for fatal failures once a case is built.
void run(const std::string& line) { ASSERT_TRUE(sh_ok(line)) << line; }

using testing_support::git_in;

void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  spill(path, bytes);
}

// A file of `size` bytes that takes no room.
void sparse(const fs::path& path, std::uint64_t size) {
  // Growing an empty file with resize_file sets its length without writing data. That is enough
  // here, as the planner takes sizes from stat and never reads the content.
  fs::create_directories(path.parent_path());
  spill(path, "");
  fs::resize_file(path, size);
}

// A repository at `dir` with one commit of its .gitignore, and an origin URL
// when given.
void repo(const fs::path& dir, const std::string& ignore, const std::string& origin = "") {
  // Whatever is already in `dir` and not ignored goes into the commit too, so the cases call this
  // before they add their files.
  fs::create_directories(dir);
  run(std::string(kGit) + " init -q " + sh_quote(dir));
  spill(dir / ".gitignore", ignore);
  run(git_in(dir) + "add -A && " + git_in(dir) + "commit -qm ignore");
  if (!origin.empty()) run(git_in(dir) + "remote add origin " + sh_quote(std::string_view(origin)));
}

// The folders of one case: the project folder and the sibling paths handed to
// the plan, the latter under the local projects folder unless made otherwise.
struct Tree {
  fs::path root;
  fs::path project;
  fs::path projects;
  std::vector<fs::path> siblings;

  // `n` names the folder, not the place in `siblings`: a case may insert other paths, so
  // sibling(4) can be shown as "s5".
  fs::path sibling(int n) const { return projects / "proj-1" / ("agent-" + std::to_string(n)); }
};

// A bare origin with one commit on main.
fs::path bare_origin(const Tree& t) {
  const fs::path seed = t.root / "origin-seed";
  const fs::path origin = t.root / "origin.git";
  // The origin is bare because a case pushes to its main branch, which git refuses by default for
  // a branch that is checked out.
  run(std::string(kGit) + " init -q " + sh_quote(seed) + " && echo one > " + sh_quote(seed / "README") + " && " +
      git_in(seed) + "add -A && " + git_in(seed) + "commit -qm one && " + std::string(kGit) + " clone -q --bare " +
      sh_quote(seed) + " " + sh_quote(origin));
  return origin;
}

// Fields a case leaves out keep their defaults and are still compared, so a case without `husk` or
// `scratch` expects false and 0. The designated initialisers must follow the order of declaration.
struct PlanCase {
  const char* what;
  std::function<void(Tree&)> build;
  bool without_deferred = true;
  std::vector<std::string> files = {};  // "rel@p" from the project, "rel@s<n>" from t.siblings[n - 1], in order
  std::string top = "-";
  std::uint64_t bytes = 0;
  std::uint64_t scratch = 0;
  std::uint64_t scanned = 0;
  std::uint64_t git_siblings = 0;
  std::string origin = "";  // "" for none; "{O}" is the bare origin
  bool husk = false;
  bool no_local_source = false;
  std::vector<std::string> logs = {};     // each logged once; {P} is the project folder
  std::vector<std::string> no_logs = {};  // logged nowhere
  std::function<void(const Tree&)> after = nullptr;
};

std::string fill(std::string text, const Tree& t) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{P}", t.project.string()},
                                   std::pair<std::string, std::string>{"{O}", (t.root / "origin.git").string()}}) {
    // Replaces until no key is left, which ends only because the paths put in do not contain "{P}"
    // or "{O}" themselves.
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  }
  return text;
}

std::vector<std::string> shown_files(const SeedPlan& plan, const Tree& t) {
  std::vector<std::string> out;
  for (const auto& file : plan.files) {
    // A source that is neither the project nor a listed sibling shows as "?" and fails the
    // comparison. The number counts every entry of `siblings`, also a path that the plan skips.
    std::string from = file.source == t.project ? "p" : "?";
    for (std::size_t i = 0; i < t.siblings.size(); ++i) {
      if (file.source == t.siblings[i]) from = "s" + std::to_string(i + 1);
    }
    EXPECT_EQ(file.from_sibling, from != "p") << file.rel;
    out.push_back(file.rel + "@" + from);
  }
  return out;
}

std::vector<std::string> numbered(const std::string& prefix, int from, int to, const std::string& suffix) {
  std::vector<std::string> out;
  // Both ends are included: 100 to 399 gives 300 names.
  for (int i = from; i <= to; ++i) out.push_back(prefix + std::to_string(i) + suffix);
  return out;
}

// Plans on real repositories with sibling clones: which file comes from where,
// the sibling scan limit, scratch and unsafe paths, the budget and its picking
// order, the husk test and the missing local source.
TEST(SeedPlan, PlansOnRealRepositories) {
  const std::vector<PlanCase> cases = {
      {.what = "the project's .env wins over a sibling's, which adds what the project lacks",
       .build =
           [](Tree& t) {
             // Expected bytes: 7 for "project" and 5 for "local" make 12; the sibling's own ".env"
             // is not planned. The two node_modules folders appear as deferred folders, one from
             // each tree, and dep.js is not among the files.
             repo(t.project, ".env*\nnode_modules/\n");
             put(t.project / ".env", "project");
             fs::create_directories(t.project / "node_modules" / "x");
             repo(t.sibling(1), ".env*\nnode_modules/\n");
             put(t.sibling(1) / ".env", "sibling");
             put(t.sibling(1) / ".env.local", "local");
             put(t.sibling(1) / "packages" / "ui" / "index.js", "ui");
             run(git_in(t.sibling(1)) + "add -A && " + git_in(t.sibling(1)) + "commit -qm ui");
             put(t.sibling(1) / "packages" / "ui" / "node_modules" / "dep.js", "dep");
             t.siblings = {t.sibling(1)};
           },
       .without_deferred = false,
       .files = {".env@p", ".env.local@s1"},
       .bytes = 12,
       .scanned = 1,
       .git_siblings = 1,
       .logs = {"[vantory] INFO seed_plan project={P} origin=no files=2 from_siblings=1 deferred=2 "
                "deferred_from_siblings=1 husk=no siblings=1/1 scratch_dropped=0 bytes=12 dur_ms="},
       .no_logs = {"WARN"}},

      {.what = "seven siblings: six listed, the seventh gives the origin the project adopts",
       .build =
           [](Tree& t) {
             repo(t.project, ".env*\n");
             for (int n = 1; n <= 7; ++n) {
               // Only the seventh has an origin, and it lies past the limit of six: its ".env.s7"
               // is missing from the plan while its URL is still found.
               repo(t.sibling(n), ".env*\n", n == 7 ? "https://example.com/team/app.git" : "");
               put(t.sibling(n) / (".env.s" + std::to_string(n)), "x");
               t.siblings.push_back(t.sibling(n));
             }
             // Put in at index 3, this path moves agent 4 to "s5" and agent 6 to "s7". It takes no
             // place in the scan limit, so agents 1 to 6 are still all listed.
             t.siblings.insert(t.siblings.begin() + 3, "/on/a/host/agent-9");  // no clone here: skipped
           },
       .files = {".env.s1@s1", ".env.s2@s2", ".env.s3@s3", ".env.s4@s5", ".env.s5@s6", ".env.s6@s7"},
       .bytes = 6,
       .scanned = 6,
       .git_siblings = 7,
       .origin = "https://example.com/team/app.git",
       .logs = {"files=6 from_siblings=6 deferred=0 deferred_from_siblings=0 husk=no siblings=6/7 ",
                "INFO seed_plan project={P} origin=yes "},
       .after =
           [](const Tree& t) {
             // The plan changes the project's repository here, so the remote is read back with git
             // rather than from the plan.
             EXPECT_EQ(sh_out(git_in(t.project) + "remote get-url origin"), "https://example.com/team/app.git");
           }},

      {.what = "scratch paths are dropped and counted across project and siblings",
       .build =
           [](Tree& t) {
             const std::string ignore = "*.log\ntmp\na/\n.claude/\nx/\n";
             repo(t.project, ignore);
             // The first four are scratch: a log, a file in "tmp", one in "logs" and one below a
             // worktree. "a/keep.txt" is planned.
             for (const char* rel : {"build.log", "tmp/x", "a/logs/b.txt", ".claude/worktrees/w1/f", "a/keep.txt"}) {
               put(t.project / rel, "p");
             }
             repo(t.sibling(1), ignore);
             // "tmp" and ".claude/worktrees" are plain files here and are kept, as scratch folder
             // names count only with something below them. "x/temp/y" is the fifth path dropped.
             for (const char* rel : {"tmp", ".claude/worktrees", "x/temp/y"}) put(t.sibling(1) / rel, "s");
             t.siblings = {t.sibling(1)};
           },
       .files = {"a/keep.txt@p", ".claude/worktrees@s1", "tmp@s1"},
       .top = "-",  // three entries of one byte: the root file "tmp" sorts last
       .bytes = 3,
       .scratch = 5,
       .scanned = 1,
       .git_siblings = 1,
       .logs = {"scratch_dropped=5 "}},

      {.what = "a nested repository in an ignored folder is unsafe and dropped",
       .build =
           [](Tree& t) {
             repo(t.project, "stash/\n");
             put(t.project / "stash" / "keep.txt", "keep");
             // The nested repository adds one unsafe path to the warning and no file to the plan,
             // while keep.txt beside it is planned as usual.
             repo(t.project / "stash" / "repo", "");
           },
       .files = {"stash/keep.txt@p"},
       .top = "stash",
       .bytes = 4,
       .logs = {"[vantory] WARN seed_plan: dropped 1 unsafe relpath(s) (path-traversal guard)"}},

      {.what = "the file budget drops the big folder but not the baseline file in it",
       .build =
           [](Tree& t) {
             repo(t.project, "big/\nsmall/\nr*.txt\n");
             // 250 files here, ".env", five in "small" and five at the root make 261, over the
             // limit of 200. The bytes are far below theirs, so folders are ranked by files: "big"
             // goes with its 250 and 11 remain.
             for (int i = 0; i < 250; ++i)
               put(t.project / "big" / ("f" + std::to_string(1000 + i)), std::string(1024, 'b'));
             // Matches ".env*", so it outlives its folder. It leaves "big" with 3 bytes, which is
             // why "small" is the top folder.
             put(t.project / "big" / ".env", "key");
             for (const char* name : {"a", "b", "c", "d", "e"}) put(t.project / "small" / name, std::string(1024, 's'));
             for (int i = 1; i <= 5; ++i) put(t.project / ("r" + std::to_string(i) + ".txt"), "0123456789");
           },
       .files = {"big/.env@p", "r1.txt@p", "r2.txt@p", "r3.txt@p", "r4.txt@p", "r5.txt@p", "small/a@p", "small/b@p",
                 "small/c@p", "small/d@p", "small/e@p"},
       .top = "small",
       .bytes = 3 + 50 + 5 * 1024,
       .logs = {"[vantory] WARN seed_budget_enforced project={P} dropped_dirs=big files_before=261 files_after=11"},
       .no_logs = {"WARN seed_budget project="}},

      {.what = "the byte budget drops the most bytes first, a baseline file not counted; exactly 8 MiB is kept",
       .build =
           [](Tree& t) {
             repo(t.project, "a/\nb/\nc/\nr.bin\n");
             // 19 MiB in all. "b" frees 6 and leaves 13, then "a" frees 5 and leaves 8, which is
             // not over the limit, so "c" stays.
             sparse(t.project / "a" / "blob", 5 * kMiB);
             // Were this counted as part of "a", that folder would hold 9 MiB and be dropped
             // before "b"; the expected "b,a" rules that out.
             sparse(t.project / "a" / ".env.big", 4 * kMiB);
             sparse(t.project / "b" / "blob", 6 * kMiB);
             sparse(t.project / "c" / "blob", 3 * kMiB);
             sparse(t.project / "r.bin", 1 * kMiB);
           },
       .files = {"a/.env.big@p", "c/blob@p", "r.bin@p"},
       .top = "a",
       .bytes = 8 * kMiB,
       .logs = {"[vantory] WARN seed_budget_enforced project={P} dropped_dirs=b,a files_before=5 files_after=3",
                " bytes=8388608 dur_ms="},
       .no_logs = {"WARN seed_budget project="}},

      {.what = "a full tie drops the folder whose name sorts last",
       .build =
           [](Tree& t) {
             repo(t.project, "x/\ny/\n");
             // 300 empty files, 150 on each side, so files and bytes tie and the name decides.
             // Without "y" the 150 left are within the limit and "x" stays.
             for (int i = 0; i < 150; ++i) {
               put(t.project / "x" / std::to_string(i), "");
               put(t.project / "y" / std::to_string(i), "");
             }
           },
       .files = [] {
         auto names = numbered("x/", 0, 149, "");
         // The sort has to come before the suffix: "x/1" sorts before "x/10", but "x/1@p" sorts
         // after "x/10@p" because '0' comes before '@'.
         std::ranges::sort(names);
         for (std::string& name : names) name += "@p";
         return names;
       }(),
       .top = "x",
       .logs = {"dropped_dirs=y files_before=300 files_after=150"}},

      {.what = "300 files at the root cannot be dropped",
       .build =
           [](Tree& t) {
             repo(t.project, "r*\n");
             // Numbers from 100 up all have three digits, so counting order is also the byte order
             // of the plan. With no folder to drop, the budget loop stops at once and only the
             // final seed_budget warning is logged.
             for (int i = 100; i < 400; ++i) put(t.project / ("r" + std::to_string(i)), "1");
           },
       .files = numbered("r", 100, 399, "@p"),
       .bytes = 300,
       .logs = {"[vantory] WARN seed_budget project={P} files=300 bytes=300 top=- limit_files=200 limit_bytes=8388608"},
       .no_logs = {"seed_budget_enforced"}},

      {.what = "husk: no commit yet, and a sibling of the same origin knows its branch",
       .build =
           [](Tree& t) {
             const fs::path origin = bare_origin(t);
             // The project is initialised and given a remote but never fetches, so it has no
             // commit and no ref of origin's branch. The sibling's clone does have that ref.
             run(std::string(kGit) + " init -q " + sh_quote(t.project) + " && " + git_in(t.project) + "remote add origin " +
                 sh_quote(origin));
             run(std::string(kGit) + " clone -q " + sh_quote(origin) + " " + sh_quote(t.sibling(1)));
             t.siblings = {t.sibling(1)};
           },
       .scanned = 1,
       .git_siblings = 1,
       .origin = "{O}",
       .husk = true,
       .logs = {" husk=yes "}},

      {.what = "husk: the project's branch lies behind origin's",
       .build =
           [](Tree& t) {
             const fs::path origin = bare_origin(t);
             const fs::path other = t.root / "other";
             run(std::string(kGit) + " clone -q " + sh_quote(origin) + " " + sh_quote(t.project));
             // The second commit is pushed after the project was cloned. The fetch moves the
             // project's origin/main ahead of its main; without it nothing in the project would
             // show that it is behind.
             run(std::string(kGit) + " clone -q " + sh_quote(origin) + " " + sh_quote(other) + " && " + git_in(other) +
                 "commit -q --allow-empty -m two && " + git_in(other) + "push -q origin main && " + git_in(t.project) +
                 "fetch -q origin");
           },
       .origin = "{O}",
       .husk = true},

      {.what = "no local source: only editor settings, no sibling clone here, one elsewhere",
       .build =
           [](Tree& t) {
             repo(t.project, ".idea/\n");
             // Editor settings do not count as a source. With no git sibling and one path outside
             // the projects folder, all three conditions of `no_local_source` hold.
             put(t.project / ".idea" / "workspace.xml", "<x/>");
             t.siblings = {"/on/a/host/agent-2"};
           },
       .files = {".idea/workspace.xml@p"},
       .top = ".idea",
       .bytes = 4,
       .no_local_source = true,
       .logs = {"[vantory] WARN seed_plan: no local source for gitignored config (siblings=1, all remote)"}},

      {.what = "no local source: a project folder without git",
       .build =
           [](Tree& t) {
             fs::create_directories(t.project);
             // Never listed, since listing needs a .git entry. The plan is empty, and an empty
             // plan counts as holding nothing but editor settings.
             put(t.project / ".env", "not listed without git");
             t.siblings = {"/on/a/host/agent-2", "/on/a/host/agent-3"};
           },
       .no_local_source = true,
       .logs = {"(siblings=2, all remote)"}},

      {.what = "a baseline file among the editor settings is a local source",
       .build =
           [](Tree& t) {
             repo(t.project, ".idea/\n");
             // Lies in an editor folder but matches ".env*", and that one file is enough to clear
             // `no_local_source`.
             put(t.project / ".idea" / ".env", "k");
             t.siblings = {"/on/a/host/agent-2"};
           },
       .files = {".idea/.env@p"},
       .top = ".idea",
       .bytes = 1,
       .no_logs = {"no local source"}},

      {.what = "a sibling path inside the projects folder is not elsewhere",
       .build =
           [](Tree& t) {
             repo(t.project, ".idea/\n");
             put(t.project / ".idea" / "workspace.xml", "<x/>");
             // This folder is never created, so there is no git sibling here either. It differs
             // from the case with the host path only in lying under the projects folder, so no
             // path counts as outside.
             t.siblings = {t.sibling(4)};
           },
       .files = {".idea/workspace.xml@p"},
       .top = ".idea",
       .bytes = 4,
       .no_logs = {"no local source"}},
  };

  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::OwnHome home;
    testing_support::TempDir dir;
    // `projects` has to be the folder that is_outside_projects_dir goes by, under this case's own
    // home. Otherwise the sibling path inside the projects folder would count as elsewhere.
    Tree t{dir.path(), dir.path() / "project", home.path() / ".vantory" / "projects", {}};
    c.build(t);
    // Ends the whole test, not just this case: a plan over half-built repositories would report
    // misleading differences.
    if (::testing::Test::HasFatalFailure()) return;
    testing_support::LogCapture log;

    const SeedPlan plan = seed_plan(t.project, t.siblings, {".env*"}, c.without_deferred);

    EXPECT_EQ(shown_files(plan, t), c.files);
    EXPECT_EQ(plan.top, c.top);
    EXPECT_EQ(plan.bytes, c.bytes);
    EXPECT_EQ(plan.scratch_dropped, c.scratch);
    EXPECT_EQ(plan.siblings_scanned, c.scanned);
    EXPECT_EQ(plan.git_siblings, c.git_siblings);
    EXPECT_EQ(plan.origin.value_or(""), fill(c.origin, t));
    EXPECT_EQ(plan.husk, c.husk);
    EXPECT_EQ(plan.no_local_source, c.no_local_source);
    // The log checks have to come before the second seed_plan call below, which writes its own
    // seed_plan line into the same capture and would make this count 2.
    EXPECT_EQ(log.matching("[vantory] INFO seed_plan project=").size(), 1u);
    for (const std::string& line : c.logs) EXPECT_EQ(log.matching(fill(line, t)).size(), 1u) << fill(line, t);
    for (const std::string& line : c.no_logs) EXPECT_TRUE(log.matching(line).empty()) << line;
    if (c.after) c.after(t);
    // In the husk cases the project has its own origin, so the first plan adopted none and the
    // second one reads the same repositories.
    if (c.husk) {
      // Asked without it, the plan is the same but for the husk.
      SeedPlanOptions without_husk;
      without_husk.husk = false;
      SeedPlan without = seed_plan(t.project, t.siblings, {".env*"}, c.without_deferred, without_husk);
      EXPECT_FALSE(without.husk);
      // With the one expected difference levelled out, the comparison covers all the other fields
      // of the plan.
      without.husk = true;
      EXPECT_EQ(without, plan);
    }
  }
}

// The deferred folders a plan carries, and that a plan for reuse has none.
TEST(SeedPlan, CarriesTheDeferredFoldersUnlessAskedWithout) {
  testing_support::OwnHome home;
  testing_support::TempDir dir;
  const fs::path project = dir.path() / "project";
  repo(project, "node_modules/\n");
  fs::create_directories(project / "node_modules" / "dep");
  // A node_modules folder below the root is to be found as well, and as a path relative to the
  // project.
  fs::create_directories(project / "web" / "node_modules" / "dep");

  std::vector<std::string> rels;
  for (const auto& d : seed_plan(project, {}, {".env*"}, false).deferred) {
    EXPECT_EQ(d.source, project);
    rels.push_back(d.rel);
  }
  // Sorted because this test checks which folders are found, not their order.
  std::ranges::sort(rels);
  EXPECT_EQ(rels, (std::vector<std::string>{"node_modules", "web/node_modules"}));
  EXPECT_TRUE(seed_plan(project, {}, {".env*"}, true).deferred.empty());
}

TEST(SeedPlan, BaselineGlobsMatchTheLastSegmentOnly) {
  struct Case {
    const char* rel;
    std::vector<std::string> globs;
    bool matches;
  };
  const std::vector<Case> cases = {
      {".env", {".env*"}, true},
      {"apps/web/.env.local", {".env*"}, true},
      {"apps/web/env", {".env*"}, false},
      {"config/settings.json", {"*.json"}, false},  // no wildcard but a trailing '*'
      {"config/*.json", {"*.json"}, true},
      {"deep/dir/secrets.yml", {"config/secrets.yml"}, true},  // only the glob's last segment counts
      {"secrets.yml.bak", {"secrets.yml"}, false},
      {"anything/at/all", {"x", "*"}, true},
      {".env", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches_baseline_globs(c.rel, c.globs), c.matches) << c.rel;
  }
}

// The refresh thread goes through its requests in order and lets go of what
// its refresh holds (the application handle) before it ends.
TEST(SeedPlan, TheRefreshThreadTakesEachRequestInOrderThenLetsGo) {
  auto handle = std::make_shared<int>(0);
  std::vector<std::string> seen;
  // The handle is captured by value, which raises its use count to 2. `seen` is captured by
  // reference and written on the other thread, so it is read only after the join.
  agents::clone::RefreshSeedPlanAt refresh = [handle, &seen](const SeedPlanRequest& request) {
    seen.push_back(request.project_key + ":" + request.project.string());
    return std::optional<SeedPlan>(SeedPlan{});
  };
  std::vector<SeedPlanRequest> requests = {{"p1", "/a", {"/s1"}, {".env*"}}, {"p2", "/b", {}, {}}};
  // The refresh is moved in; a copy left behind in this function would keep the count at 2
  // whatever the thread does.
  std::thread thread(refresh_seed_plan_in_background, std::move(requests), std::move(refresh));
  thread.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"p1:/a", "p2:/b"}));
  // Only the test's own handle is left, so the captured one went with the thread.
  EXPECT_EQ(handle.use_count(), 1);
}

}  // namespace
}  // namespace clone_seed_plan_test
