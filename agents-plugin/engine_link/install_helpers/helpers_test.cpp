/*
 * Runs the helpers on fixed text, JSON and a temporary project tree, calling the public functions
 * directly. Custom titles are read from real files, one rewritten for each case. Random
 * identifiers cannot be predicted, so they are checked by length, version digit, position in the
 * list and difference.
 */
#include "agents-plugin/engine_link/install_helpers/helpers.hpp"

#include <gtest/gtest.h>

#include "json/parse_value.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace helpers_test {

namespace {

TEST(InstallHelpers, DistroHomeAndEnginesDir) {
  using engine::install::DistroHome;
  EXPECT_EQ(engine::install::parse_distro_home("HOME=/home/u\r\nXDG=\n"), (DistroHome{"/home/u", ""}));
  // The later HOME wins and loses its spaces; the line without a known prefix is ignored.
  EXPECT_EQ(engine::install::parse_distro_home("HOME=/a\nHOME= /b \nXDG=/x\nnoise\n"), (DistroHome{"/b", "/x"}));
  EXPECT_EQ(engine::install::parse_distro_home("HOME=home/u\n").error(), "distro home unreadable");
  EXPECT_EQ(engine::install::distro_engines_dir("/home/u/", std::nullopt, false, 3000),
            "/home/u/.local/share/vantory/engines/channels");
  EXPECT_EQ(engine::install::distro_engines_dir("/home/u", std::string("/data/"), true, 3000),
            "/data/vantory-dev/engines/dev-3000");
  // A data home of blanks only counts as unset, so the path falls back to the home directory.
  EXPECT_EQ(engine::install::distro_engines_dir("/home/u", std::string("  "), false, 3000),
            "/home/u/.local/share/vantory/engines/channels");
  EXPECT_FALSE(engine::install::task_keeper_present());
}

TEST(InstallHelpers, RecordHasStatus) {
  EXPECT_TRUE(corrald_client::record_has_status(*json::parse_value(R"({"status":"x"})")));
  // The array holds the word "status" as an element, which must not pass for a key.
  for (const char* text : {R"({"status":""})", R"({"status":1})", R"({})", R"(["status"])"}) {
    EXPECT_FALSE(corrald_client::record_has_status(*json::parse_value(text))) << text;
  }
}

TEST(InstallHelpers, CustomTitle) {
  testing_support::TempDir dir;
  const auto root = dir.path() / "projects";
  // The folder name is the working directory with its slashes turned into hyphens: "/work/p"
  // becomes "-work-p".
  const auto project = root / "-work-p";
  std::filesystem::create_directories(project / "s1");
  testing_support::spill(project / "s1.jsonl", "{\"cwd\":\"/work/p\"}\n");
  struct Case {
    std::string content;
    std::optional<std::string> title;
  };
  // 200 characters pass and 201 do not. The padded case is valid JSON with a good title, so only
  // its size of more than 65,536 bytes can refuse it.
  const std::vector<Case> cases = {
      {R"({"customTitle":"  Fix the build  "})", "Fix the build"},
      {R"({"customTitle":")" + std::string(200, 'x') + "\"}", std::string(200, 'x')},
      {R"({"customTitle":")" + std::string(201, 'x') + "\"}", std::nullopt},
      {R"({"customTitle":"   "})", std::nullopt},
      {R"({"customTitle":7})", std::nullopt},
      {"{\"customTitle\":\"t\"}" + std::string(65537, ' '), std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    // Overwrites the same file, so a refused case fails for its content and not because the file
    // is absent.
    testing_support::spill(project / "s1" / "custom-title.json", c.content);
    const auto title = read_custom_title(root, "/work/p", "s1");
    EXPECT_EQ(title ? std::optional(title->title) : std::nullopt, c.title) << c.content.substr(0, 40);
  }
  EXPECT_FALSE(read_custom_title(root, "/work/p", "missing"));
}

TEST(InstallHelpers, FreshIdentifiers) {
  std::vector<workspace::Task> tasks;
  const auto first = workspace::prepend_task(tasks, std::string("p1"), "T", "D", {});
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, first.id);
  EXPECT_FALSE(first.agent_id);
  EXPECT_EQ(first.status, workspace::TaskStatus::todo);
  EXPECT_GT(first.created_at, 0);
  const auto second = workspace::prepend_task(tasks, std::nullopt, "U", "", {});
  EXPECT_EQ(tasks[0].id, second.id);
  EXPECT_EQ(tasks[1].id, first.id);
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(first.id.size(), 36u);
  // The version digit follows eight digits, a hyphen, four digits and a hyphen: index 14.
  EXPECT_EQ(first.id[14], '4');
  std::vector<workspace::Project> projects(1);
  projects[0].agents.resize(1);
  projects[0].agents[0].id = "a";
  EXPECT_NE(workspace::fresh_agent_id(projects), "a");
}

}  // namespace

}  // namespace helpers_test
