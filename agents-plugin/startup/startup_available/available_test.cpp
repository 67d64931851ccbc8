/*
 * Checks that the filter drops unavailable projects, keeps the input order and copies all four
 * fields, and that a list with nothing available gives an empty result.
 */
#include "agents-plugin/startup/startup_available/available.hpp"

#include <gtest/gtest.h>

namespace available_test {

namespace {

workspace::Project project(std::string id, bool available, bool managed) {
  workspace::Project p;
  p.id = id;
  p.name = "name-" + id;
  p.path = "/src/" + id;
  p.available = available;
  p.managed_base = managed;
  return p;
}

TEST(AvailableProjects, AvailableOnesInWorkspaceOrder) {
  // "b" stands before "a" so a sorted result would fail, and "gone" is managed to show that this
  // flag does not keep a project.
  const std::vector<workspace::Project> projects{project("b", true, false), project("gone", false, true),
                                                 project("a", true, true)};
  EXPECT_EQ(startup::available_projects(projects),
            (std::vector<startup::AvailableProject>{{"b", "name-b", "/src/b", false}, {"a", "name-a", "/src/a", true}}));
  EXPECT_TRUE(startup::available_projects({project("x", false, false)}).empty());
}

}  // namespace

}  // namespace available_test
