/*
 * Runs plan_needs_refresh over a table of project folders, sibling lists, bases and ages against
 * one cached plan, where each row changes little from the case that reuses it, so that a failure
 * points at one rule.
 */
#include "agents-plugin/clones/remote_seed/plan_refresh.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/own_home.hpp"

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
  // This must be the folder that plan_needs_refresh derives from HOME, or the rows about siblings
  // inside and outside it would test nothing.
  const fs::path projects = home.path() / ".vantory" / "projects";
  const fs::path a = projects / "app-1" / "agent-a";
  const fs::path b = projects / "app-1" / "agent-b";
  const fs::path c = projects / "app-1" / "agent-c";
  // This path lies outside the projects folder, so the filter drops it from both lists; a row may
  // swap it for another outside path and still expect reuse.
  const fs::path host = "/srv/clones/agent-h";
  const auto made = std::chrono::steady_clock::now();
  const CachedSeedPlan cached{"/work/app", {a, b, host}, {}, made};

  struct Case {
    const char* what;
    fs::path project;
    std::vector<fs::path> siblings;
    std::optional<fs::path> base;
    // The age is added to the instant the plan was made to give the call's now, so no row has to
    // wait, and a negative age stands for a plan made after now.
    std::chrono::steady_clock::duration age;
    bool refresh;
  };
  // In the row with b as base, the cached list {a, b, host} loses b to the base and host to the
  // projects filter, which leaves {a}, the same as the given list. The next row has no base, so
  // {a, b} meets {a} and the plan is made again. The row that gives the projects folder itself
  // compares three entries with two, since that folder passes the filter.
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
  // Every row passes the address of the cached plan, so the null case needs a call of its own.
  EXPECT_TRUE(plan_needs_refresh(nullptr, "/work/app", {a, b, host}, std::nullopt, made)) << "no cached plan";
}

}  // namespace
}  // namespace remote_seed_plan_refresh_test
