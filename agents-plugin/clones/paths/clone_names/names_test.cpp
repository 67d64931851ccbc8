#include "agents-plugin/clones/paths/clone_names/names.hpp"

#include <unistd.h>

#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace agents::clone {
namespace {

namespace fs = std::filesystem;

TEST(CloneNames, FolderNamesFromNamesAndIds) {
  struct Case {
    std::string text;
    const char* id;
    std::string_view fallback;
    std::string name;
  };
  const std::string forty(40, 'a');
  const std::string sep_at_32 = std::string(31, 'b') + " c";  // the 32nd character is a separator
  const Case cases[] = {
      {"My App!", "p1", kProjectFallback, "my-app-p1"},
      {"\xc3\x9cmlaut", "a7", kAgentFallback, "mlaut-a7"},  // "Ümlaut": the non-ASCII letter is a separator
      {"***", "x", kAgentFallback, "agent-x"},
      {"\xc3\xa9\xc3\xa8", "q", kProjectFallback, "proj-q"},  // non-ASCII letters only
      {"", "q", kProjectFallback, "proj-q"},
      {"A  B--C", "i", kAgentFallback, "a-b-c-i"},
      {"-Lead", "i", kAgentFallback, "lead-i"},
      {"Agent 007", "i", kAgentFallback, "agent-007-i"},
      {"trailing!!", "i", kAgentFallback, "trailing-i"},
      {forty, "i", kAgentFallback, std::string(32, 'a') + "-i"},
      {sep_at_32, "i", kAgentFallback, std::string(31, 'b') + "-i"},
      {"x", "Id With Space", kAgentFallback, "x-Id With Space"},  // the id is kept exactly as stored
  };
  for (const Case& c : cases) EXPECT_EQ(clone_dir_name(c.text, c.id, c.fallback), c.name) << c.text;
}

TEST(CloneNames, FoldersUnderTheProjectsFolder) {
  testing_support::OwnHome home;
  const fs::path projects = home.path() / ".vantory" / "projects";
  EXPECT_EQ(projects_dir(), projects);
  EXPECT_EQ(agent_clone_dir("My App!", "p1", "Lead", "a1"), projects / "my-app-p1" / "lead-a1");
  EXPECT_EQ(spare_clone_dir("My App!", "p1"), projects / "my-app-p1" / ".spare-p1");
  EXPECT_EQ(spare_clone_dir_under("/srv/base", "***", "p2"), fs::path("/srv/base/proj-p2/.spare-p2"));

  struct Case {
    fs::path path;
    bool outside;
  };
  const Case cases[] = {
      {projects / "my-app-p1" / "lead-a1", false},
      {projects, true},  // the folder itself is not inside it
      {projects / "", true},
      {projects / "my-app-p1" / "..", true},
      {projects / ".." / "elsewhere", true},
      {projects / "my-app-p1" / "." / "lead-a1", true},
      {"relative/path", true},
      {home.path() / ".vantory" / "projects-other" / "x", true},  // a longer name is another component
      {home.path() / ".vantory", true},
      {"/elsewhere", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_outside_projects_dir(c.path), c.outside) << c.path;
}

// Only an agent's own clone folder passes: one level down is the project's
// whole clone folder (every sibling's clone and the spare in it).
TEST(CloneNames, AnAgentsCloneFolderIsTheProjectsFolderThenItsOwn) {
  testing_support::OwnHome home;
  const fs::path projects = home.path() / ".vantory" / "projects";
  const fs::path project = projects / "my-app-p1";
  struct Case {
    fs::path path;
    bool agents;
  };
  const Case cases[] = {
      {project / "lead-a1", true},
      {project / "lead-a1" / "", true},
      {project / "agent-a1", true},
      {project, false},                            // the project's whole clone folder
      {project / "", false},
      {project / ".spare-p1", false},              // the project's spare
      {project / "lead-a2", false},                // a sibling's clone
      {project / "a1", true},                      // the id alone, as a host names it
      {project / "-a1", false},
      {project / "lead-a1" / "src", false},        // inside the clone
      {project / "lead-a1x", false},
      {projects / "lead-a1", false},
      {project / ".." / "other-p2" / "lead-a1", false},
      {home.path() / "src" / "p1" / "lead-a1", false},
      {"relative/my-app-p1/lead-a1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_agent_clone_dir(c.path, "a1"), c.agents) << c.path;
  EXPECT_FALSE(is_agent_clone_dir(project / "lead-", ""));
  // a host names the clone by the id alone
  EXPECT_TRUE(is_agent_clone_name("a1", "a1"));
  EXPECT_TRUE(is_agent_clone_name("lead-a1", "a1"));
  EXPECT_FALSE(is_agent_clone_name("lead-a2", "a1"));
  EXPECT_FALSE(is_agent_clone_name(".spare", "a1"));
}

TEST(CloneNames, WithoutHome) {
  testing_support::EnvGuard unset(testing_support::EnvGuard::Unprefixed{}, "HOME", std::nullopt);
  const auto dir = agent_clone_dir("p", "1", "a", "2");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), "HOME environment variable is not set");
  EXPECT_FALSE(spare_clone_dir("p", "1").has_value());
  EXPECT_TRUE(is_outside_projects_dir("/anywhere"));  // nothing can be shown to lie inside
}

TEST(CloneNames, ScratchSiblingTakesTheFirstFreeName) {
  testing_support::TempDir dir;
  const fs::path clone = dir.path() / "clone";
  const std::string pid = std::to_string(::getpid());
  const fs::path first = dir.path() / (".trash-clone-" + pid + "-0");
  EXPECT_EQ(scratch_sibling(clone, ".trash-"), first);
  std::ofstream(first).put('x');  // any entry takes the name, a file as well as a folder
  EXPECT_EQ(scratch_sibling(clone, ".trash-"), dir.path() / (".trash-clone-" + pid + "-1"));
  fs::create_symlink(dir.path() / "nowhere", dir.path() / (".trash-clone-" + pid + "-1"));  // a dangling link too
  EXPECT_EQ(scratch_sibling(clone, ".trash-"), dir.path() / (".trash-clone-" + pid + "-2"));
  EXPECT_EQ(scratch_sibling(clone, ".building-"), dir.path() / (".building-clone-" + pid + "-0"));
  EXPECT_FALSE(fs::exists(dir.path() / (".trash-clone-" + pid + "-2")));  // nothing is made

  EXPECT_EQ(scratch_sibling("/", ".trash-"), std::nullopt);
  EXPECT_EQ(scratch_sibling("clone", ".trash-"), std::nullopt);  // no parent
  EXPECT_EQ(scratch_sibling(dir.path() / "clone" / "", ".trash-"), std::nullopt);  // no final name
}

TEST(CloneNames, HeavyAndWarmingNames) {
  for (const char* name : {"node_modules", "target", ".build", ".next", ".nuxt", ".gradle", ".dart_tool",
                           ".svelte-kit", "__pycache__"})
    EXPECT_TRUE(is_heavy_dir_name(name)) << name;
  for (const char* name : {"Node_Modules", "node_modules2", "build", "targets", ""})
    EXPECT_FALSE(is_heavy_dir_name(name)) << name;
  EXPECT_TRUE(is_warming_leftover_name(".vantory-warming"));
  EXPECT_TRUE(is_warming_leftover_name("node_modules.vantory-warming-12"));
  EXPECT_FALSE(is_warming_leftover_name("vantory-warming"));
}

TEST(CloneNames, BranchNamesFromAPastSession) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"feature/x", true},
      {"main", true},
      {"a_b-c.d/e", true},
      {std::string(255, 'b'), true},
      {"-x", false},
      {".x", false},
      {"/x", false},
      {"x/", false},
      {"x.", false},
      {"x.lock", false},
      {"a..b", false},
      {"a//b", false},
      {"a/.b", false},
      {"HEAD", false},
      {"", false},
      {std::string(256, 'b'), false},
      {"a b", false},
      {"a~b", false},
      {"a:b", false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_branch_name(c.name), c.valid) << c.name;
}

// Every folder of the program's own (the clones, the backup, the sweeps'
// roots) is built from this one: an empty or relative HOME would place them
// against the working folder.
TEST(VantoryHomeDir, OnlyAnAbsoluteHome) {
  struct Case {
    std::optional<std::string> home;
    std::expected<std::filesystem::path, std::string> want;
  };
  const Case cases[] = {
      {"/home/u", std::filesystem::path("/home/u/.vantory")},
      {std::nullopt, std::unexpected(std::string("HOME environment variable is not set"))},
      {"", std::unexpected(std::string("HOME is not an absolute path"))},
      {"relative", std::unexpected(std::string("HOME is not an absolute path"))},
      {"./home/u", std::unexpected(std::string("HOME is not an absolute path"))},
  };
  for (const Case& c : cases) {
    testing_support::EnvGuard home(testing_support::EnvGuard::Unprefixed{}, "HOME", c.home);
    EXPECT_EQ(vantory_home_dir(), c.want) << c.home.value_or("(unset)");
  }
}

}  // namespace
}  // namespace agents::clone
