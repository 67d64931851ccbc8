/*
 * Checks the id look-ups and the folder comparison mostly as tables of inputs and wanted results.
 * Results of the pointer look-ups are compared by address with elements of the test's own vectors,
 * which shows both which duplicate was chosen and that no copy was handed out. The vectors
 * therefore keep their size once the addresses have been taken.
 */
#include "agents-plugin/workspace_store/workspace/lookup.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace workspace {
namespace {

Project project(std::string id, std::string path) {
  Project p;
  p.id = std::move(id);
  p.path = std::move(path);
  return p;
}

TEST(WorkspaceLookup, ProjectsHostsAndAgentsById) {
  // "p2" occurs twice to fix which one wins, and the capital in "P3" lets the "p3" row show that
  // letter case counts.
  std::vector<Project> projects = {project("p1", "/a"), project("p2", "/b"), project("p2", "/second"),
                                   project("P3", "/c")};
  struct Case {
    std::string_view id;
    const Project* want;
  };
  // The pointers are taken after the vector is complete; adding a project later could move the
  // elements and leave them dangling.
  const Case cases[] = {
      {"p1", &projects[0]}, {"p2", &projects[1]},  // the first of two with one id
      {"p3", nullptr},      {"", nullptr},          {"p", nullptr},
  };
  for (const Case& c : cases) EXPECT_EQ(find_project(std::span<const Project>(projects), c.id), c.want) << c.id;
  // Goes through the overload for a mutable span; the write must show up in the vector itself, not
  // in a copy.
  find_project(std::span<Project>(projects), "P3")->name = "renamed";
  EXPECT_EQ(projects[3].name, "renamed");
  EXPECT_EQ(find_project(std::span<const Project>(), "p1"), nullptr);

  std::vector<Host> hosts(3);
  hosts[0].id = "h1";
  hosts[1].id = "h2";
  hosts[2].id = "h2";
  // Hosts follow the same rules as projects: the first of two equal ids wins, and "H1" does not
  // match "h1".
  EXPECT_EQ(find_host(std::span<const Host>(hosts), "h2"), &hosts[1]);
  EXPECT_EQ(find_host(std::span<const Host>(hosts), "H1"), nullptr);
  EXPECT_EQ(find_host(std::span<Host>(hosts), "h1"), &hosts[0]);

  std::vector<Agent> agents(3);
  agents[0].id = "a1";
  agents[1].id = "a2";
  agents[2].id = "a2";
  EXPECT_EQ(agent_position(agents, "a1"), 0u);
  EXPECT_EQ(agent_position(agents, "a2"), 1u);
  EXPECT_EQ(agent_position(agents, "a3"), std::nullopt);
  EXPECT_EQ(agent_position({}, "a1"), std::nullopt);
}

TEST(WorkspaceLookup, ProjectOfAgentIsTheFirstHoldingIt) {
  std::vector<Project> projects = {project("p1", "/a"), project("p2", "/b"), project("p3", "/c")};
  projects[0].agents.resize(1);
  projects[0].agents[0].id = "a1";
  projects[1].agents.resize(2);
  projects[1].agents[0].id = "a2";
  // "a3" is put in the second and the third project, so the look-up has to stop at the second.
  projects[1].agents[1].id = "a3";
  projects[2].agents.resize(1);
  projects[2].agents[0].id = "a3";
  const std::span<const Project> all(projects);
  EXPECT_EQ(project_of_agent(all, "a1"), &projects[0]);
  EXPECT_EQ(project_of_agent(all, "a3"), &projects[1]);  // the first of two
  EXPECT_EQ(project_of_agent(all, "A1"), nullptr);
  // No agent here has an empty id, so an empty search id is a plain miss.
  EXPECT_EQ(project_of_agent(all, ""), nullptr);
  EXPECT_EQ(project_of_agent({}, "a1"), nullptr);
}

TEST(WorkspaceLookup, SameFolderComparesComponents) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b/", "/a//b", true},
      {"/a/b", "/a/./b", true},
      {"/a/b/.", "/a/b", true},
      {"//a///b//", "/a/b", true},
      {"/a/b", "/a/B", false},
      {"/a/b", "a/b", false},  // absolute and relative differ
      {"a/b", "./a/b", false},  // a leading "." stays
      {"./a", "./a/", true},
      {"/a/b/..", "/a", false},  // ".." is not resolved
      {"/a/b", "/a/b/c", false},
      {"/", "//", true},
      {"", "", true},
      {"", ".", false},
      {"/ab", "/a/b", false},
  };
  // Each pair is checked in both orders, since the two paths may end at different steps and the
  // answer must not depend on which one is shorter.
  for (const Case& c : cases) {
    EXPECT_EQ(same_folder(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(same_folder(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

TEST(WorkspaceLookup, OtherProjectUsesFolder) {
  // The second path is stored with a trailing slash, so the "/src/lib" rows also show that the
  // stored side is compared by components.
  const std::vector<Project> projects = {project("p1", "/src/app"), project("p2", "/src/lib/")};
  struct Case {
    std::string_view id, folder;
    bool want;
  };
  const Case cases[] = {
      {"p1", "/src/app", false},  // its own folder never counts
      {"p1", "/src/app/", false},
      {"p2", "/src/app", true},
      {"p2", "/src//app/.", true},
      {"p9", "/src/lib", true},
      {"p1", "/src/lib", true},
      {"p1", "/src/Lib", false},
      {"p1", "/src/new", false},
  };
  for (const Case& c : cases) EXPECT_EQ(other_project_uses_folder(projects, c.id, c.folder), c.want) << c.id << " " << c.folder;
  // With no projects there is nothing to clash with, so the answer is false.
  EXPECT_FALSE(other_project_uses_folder({}, "p1", "/src/app"));
}

}  // namespace
}  // namespace workspace
