#include "agents-plugin/clones/sides/remote_seed/plan_refresh.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <time.h>

#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/shell.hpp"

namespace remote_seed_plan_refresh_test {
namespace {

namespace fs = std::filesystem;
using remote_seed::CachedSeedPlan;
using remote_seed::plan_needs_refresh;
using namespace std::chrono_literals;

// When a cached plan is reused and when it is made again. The plan was made
// for /work/app from two clones in the projects folder and one on a host.
TEST(PlanNeedsRefresh, AgeRootAndSiblingsDecide) {
  testing_support::OwnHome home;
  const fs::path projects = home.path() / ".vantory" / "projects";
  const fs::path a = projects / "app-1" / "agent-a";
  const fs::path b = projects / "app-1" / "agent-b";
  const fs::path c = projects / "app-1" / "agent-c";
  const fs::path host = "/srv/clones/agent-h";
  const auto made = std::chrono::steady_clock::now();
  const CachedSeedPlan cached{"/work/app", {a, b, host}, {}, made, {}};

  struct Case {
    const char* what;
    fs::path project;
    std::vector<fs::path> siblings;
    std::optional<fs::path> base;
    std::chrono::steady_clock::duration age;
    bool refresh;
  };
  const std::vector<Case> cases = {
      {"the same folders, fresh", "/work/app", {a, b, host}, std::nullopt, 0s, false},
      {"599.9 s old", "/work/app", {a, b, host}, std::nullopt, 599900ms, false},
      {"600 s old", "/work/app", {a, b, host}, std::nullopt, 600s, true},
      {"made after now has no age", "/work/app", {a, b, host}, std::nullopt, -900s, false},
      {"another project folder", "/work/other", {a, b, host}, std::nullopt, 0s, true},
      {"the project folder with a trailing separator", "/work/app/", {a, b, host}, std::nullopt, 0s, false},
      {"a doubled separator", "/work//app", {a, fs::path(projects.string() + "//app-1/agent-b/"), host}, std::nullopt,
       0s, false},
      {"another sibling in the projects folder", "/work/app", {a, c, host}, std::nullopt, 0s, true},
      {"a sibling more", "/work/app", {a, b, c, host}, std::nullopt, 0s, true},
      {"the same siblings in another order", "/work/app", {b, a, host}, std::nullopt, 0s, true},
      {"another sibling outside the projects folder", "/work/app", {a, b, "/srv/clones/agent-x"}, std::nullopt, 0s,
       false},
      {"the recorded clone path left out of both lists", "/work/app", {a}, b, 0s, false},
      {"without it the lists differ", "/work/app", {a}, std::nullopt, 0s, true},
      {"projects-old is not inside projects", "/work/app",
       {a, b, home.path() / ".vantory" / "projects-old" / "app-1" / "agent-z"}, std::nullopt, 0s, false},
      {"the projects folder itself is inside it", "/work/app", {a, b, projects}, std::nullopt, 0s, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_needs_refresh(&cached, c.project, c.siblings, c.base, made + c.age), c.refresh) << c.what;
  }
  EXPECT_TRUE(plan_needs_refresh(nullptr, "/work/app", {a, b, host}, std::nullopt, made)) << "no cached plan";
}

// Waits until the clock that dates file changes has passed every change
// made so far, so the stamps a plan takes next are settled.
void await_settled_clock() {
  struct timespec made {};
  ::clock_gettime(CLOCK_REALTIME, &made);
  const auto until = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    struct timespec coarse {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    if (coarse.tv_sec > made.tv_sec || (coarse.tv_sec == made.tv_sec && coarse.tv_nsec > made.tv_nsec)) return;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the coarse clock stands still";
    std::this_thread::yield();
  }
}

// A change the plan's listings would see drops the cached plan before its
// 600 s: a new file in a folder the plan read, a .gitignore or the
// repository's exclude file edited. A change in a folder whose files never
// reach a plan (generated, scratch, a nested repository), an edit of a
// file already planned (the seed manifest's business) or an editor's save
// by renaming keeps it.
TEST(PlanNeedsRefresh, AChangeInTheFoldersThePlanReadDropsIt) {
  testing_support::OwnHome home;
  using testing_support::git_in;
  using testing_support::spill;
  const auto put = [](const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    spill(path, bytes);
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool refresh;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [](const fs::path&) {}, false},
      {"a new .env.local", [&](const fs::path& p) { put(p / ".env.local", "B=1\n"); }, true},
      {"a new file in a subfolder", [&](const fs::path& p) { put(p / "pkg/api/.env", "C=1\n"); }, true},
      {"a new folder", [&](const fs::path& p) { fs::create_directories(p / "pkg/web"); }, true},
      {"a file removed", [](const fs::path& p) { fs::remove(p / "pkg/api/main.txt"); }, true},
      {"the .gitignore edited in place, same size", [&](const fs::path& p) { put(p / ".gitignore", ".env#\nnode_modules/\n"); },
       true},
      {"a subfolder's .gitignore edited", [&](const fs::path& p) { put(p / "pkg/.gitignore", "*.key\n"); }, true},
      {"the repository's exclude file written", [&](const fs::path& p) { put(p / ".git/info/exclude", "*.pem\n"); },
       true},
      {"a file in node_modules", [&](const fs::path& p) { put(p / "node_modules/dep/.env", "x\n"); }, false},
      {"a file in a scratch folder", [&](const fs::path& p) { put(p / "tmp/run.env", "x\n"); }, false},
      {"a file in a nested repository", [&](const fs::path& p) { put(p / "vendor/inner/.env", "x\n"); }, false},
      {"a planned file edited", [&](const fs::path& p) { put(p / ".env", "A=22\n"); }, false},
      {"a file saved by renaming a new copy over it",
       [&](const fs::path& p) {
         put(p / "pkg/api/main.txt.swp", "m2\n");
         fs::rename(p / "pkg/api/main.txt.swp", p / "pkg/api/main.txt");
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path project = home.path() / ("proj-" + std::to_string(n++));
    fs::create_directories(project);
    ASSERT_TRUE(testing_support::sh_ok(std::string(testing_support::kGit) + " init -q " +
                                       testing_support::sh_quote(project)));
    put(project / ".gitignore", ".env*\nnode_modules/\n");
    put(project / "pkg/.gitignore", "*.pem\n");
    put(project / "pkg/api/main.txt", "m\n");
    put(project / ".env", "A=1\n");
    put(project / "node_modules/dep/index.js", "d\n");
    put(project / "tmp/x", "t\n");
    put(project / "vendor/inner/.git/HEAD", "ref: refs/heads/main\n");
    ASSERT_TRUE(testing_support::sh_ok(git_in(project) + "add .gitignore pkg && " + git_in(project) + "commit -qm one"));
    await_settled_clock();

    remote_seed::PlanInputs inputs;
    const agents::clone::SeedPlan plan =
        agents::clone::seed_plan(project, {}, {}, true, remote_seed::stamping_plan_options(inputs));
    ASSERT_EQ(plan.files.size(), 1u) << c.what;
    const CachedSeedPlan cached{project, {}, plan, std::chrono::steady_clock::now(), inputs};
    c.change(project);
    EXPECT_EQ(plan_needs_refresh(&cached, project, {}, std::nullopt, cached.made_at), c.refresh) << c.what;
  }
}

// A project of more folders than are stamped (an ignored data folder of
// thousands) keeps no stamps, and its plan goes by age alone: a new file
// keeps it until its 600 s are up. A few folders fewer, and the new file
// drops it.
TEST(PlanNeedsRefresh, ATreePastTheBoundGoesByAgeAlone) {
  testing_support::OwnHome home;
  using testing_support::git_in;
  for (const std::size_t stamps : {remote_seed::kMaxPlanStamps + 1, remote_seed::kMaxPlanStamps - 16}) {
    const fs::path project = home.path() / ("proj-" + std::to_string(stamps));
    fs::create_directories(project);
    ASSERT_TRUE(testing_support::sh_ok(std::string(testing_support::kGit) + " init -q " +
                                       testing_support::sh_quote(project)));
    testing_support::spill(project / ".gitignore", ".env*\ndata/\n");
    testing_support::spill(project / ".env", "A=1\n");
    ASSERT_TRUE(testing_support::sh_ok(git_in(project) + "add .gitignore && " + git_in(project) + "commit -qm one"));
    // the exclude file, the .gitignore, the project and data folders, and the data folder's folders
    for (std::size_t i = 0; i + 4 < stamps; ++i) fs::create_directories(project / "data" / std::to_string(i));
    await_settled_clock();

    remote_seed::PlanInputs inputs;
    const agents::clone::SeedPlan plan =
        agents::clone::seed_plan(project, {}, {}, true, remote_seed::stamping_plan_options(inputs));
    const bool past = stamps > remote_seed::kMaxPlanStamps;
    EXPECT_EQ(inputs.unbounded, past) << stamps;
    EXPECT_EQ(inputs.stamps.empty(), past) << stamps;
    const CachedSeedPlan cached{project, {}, plan, std::chrono::steady_clock::now(), inputs};
    testing_support::spill(project / ".env.local", "B=1\n");
    EXPECT_EQ(plan_needs_refresh(&cached, project, {}, std::nullopt, cached.made_at), !past) << stamps;
    EXPECT_TRUE(plan_needs_refresh(&cached, project, {}, std::nullopt, cached.made_at + remote_seed::kSeedPlanMaxAge))
        << stamps;
  }
}

}  // namespace
}  // namespace remote_seed_plan_refresh_test
