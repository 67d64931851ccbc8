// Add agent in a project whose cleanup is under way, as a person clicks it:
// the program's own admission refuses it, the page shows the refusal under
// the button, lists no new agent and leaves nothing busy.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::cleanup_admission_test {
namespace {

using namespace std::chrono_literals;
using testing_support::slurp;

constexpr Millis kStep{30000};

fs::path workspace_file(const fs::path& home) { return home / ".config/vantory/apps/agents/agents.json"; }

// agents.json with project "pc" (one agent) at `folder` and a "deleting"
// marker of a cleanup of that project, left by another instance.
void seed(const fs::path& home, const fs::path& folder) {
  const std::string path = json::compact(json::Value(folder.string()));
  const std::string text =
      R"({"schemaVersion":1,"projects":[{"id":"pc","name":"app","path":)" + path +
      R"(,"createdAt":1765990000,"agents":[{"id":"pc-a1","kind":"claude","label":"agent 1","createdAt":1765990001,"uiMode":"gui"}]}],)"
      R"("tasks":[],"hosts":[],"settings":{"model":"opus","effort":"default","uiMode":"gui","harness":"claude",)"
      R"("cleanupMarkers":{"local:)" + folder.string() +
      R"(":{"ownerInstance":"another","operationId":"8d1e4f5a-7b2c-4d3e-9f10-112233445566","phase":"deleting",)"
      R"("footprint":{"host":"local","roots":[{"path":)" + path + R"(}],"project":"pc"}}}},"browserProfiles":[]})";
  fs::create_directories(workspace_file(home).parent_path());
  std::ofstream(workspace_file(home)) << text;
}

std::vector<std::string> agent_buttons(webdriver::Session& page) {
  auto listed = page.execute(R"(return [...document.querySelectorAll('#projects button.agent')].map((b) => b.id);)");
  std::vector<std::string> out;
  if (!listed || !listed->is_array()) return {"(could not read the page)"};
  for (const json::Value& id : listed->as_array()) out.push_back(id.is_string() ? std::string(id.as_string()) : "?");
  return out;
}

std::vector<std::string> busy(webdriver::Session& page) {
  auto found = page.execute(R"(return [...document.querySelectorAll('[aria-busy="true"]')].map((e) => e.id || e.tagName);)");
  std::vector<std::string> out;
  if (!found || !found->is_array()) return {"(could not read the page)"};
  for (const json::Value& id : found->as_array()) out.push_back(id.is_string() ? std::string(id.as_string()) : "?");
  return out;
}

TEST_F(WindowTest, AddAgentInAProjectUnderCleanupShowsTheRefusalUnderIt) {
  testing_support::TempDir place{"vantory-page-cleanup"};
  const fs::path folder = fs::canonical(place.path());
  Options options;
  options.prepare = [folder](const fs::path& home) { seed(home, folder); };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  auto listed = page.wait_for("#agent-pc-a1", kStep);
  ASSERT_TRUE(listed) << listed.error().describe() << "\n" << window->log();
  // the side column's start-up loads (the hosts' list among them) are done:
  // what is busy after the click is the click's
  ASSERT_TRUE(wait_side_loaded(page, kStep)) << lines(busy(page));

  ASSERT_TRUE(click_in_list(page, "#add-agent-pc"));
  auto shown = page.wait_for_text("#add-agent-error-pc", "cleanupInProgress", kStep);
  ASSERT_TRUE(shown) << shown.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window->log();
  EXPECT_TRUE(displayed(page, "#add-agent-error-pc"));
  EXPECT_EQ(text_of(page, "#add-agent-pc"), "Add agent");
  EXPECT_EQ(attribute_of(page, "#add-agent-pc", "aria-busy"), "false");
  // nothing is left waiting (a list the refusal's reload reads again settles)
  auto settled = page.wait_until([&]() -> webdriver::Result<bool> { return busy(page).empty(); }, kStep,
                                 "nothing busy after the refusal");
  EXPECT_TRUE(settled) << lines(busy(page));
  EXPECT_EQ(agent_buttons(page), std::vector<std::string>{"agent-pc-a1"});
  // agents.json keeps the one agent and the marker
  const std::string kept = slurp(workspace_file(window->home()));
  const auto doc = json::parse_value(kept);
  ASSERT_TRUE(doc && doc->is_object()) << kept;
  const json::Value* projects = doc->as_object().if_contains("projects");
  ASSERT_TRUE(projects && projects->is_array() && projects->as_array().size() == 1) << kept;
  const json::Value* agents = projects->as_array()[0].as_object().if_contains("agents");
  EXPECT_TRUE(agents && agents->is_array() && agents->as_array().size() == 1) << kept;
  EXPECT_NE(kept.find("cleanupMarkers"), std::string::npos) << kept;
}

}  // namespace
}  // namespace window_test::cleanup_admission_test
