// A project's spare clone in the running application, through WebDriver: a
// project added from the window gets a warmed spare, "Add agent" then gives
// an agent whose clone is that spare renamed (the same folder, its inode
// kept), the agent opens and answers, and a new spare follows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/parse_value.hpp"
#include "testing/files.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::spare_test {
namespace {

namespace keys = webdriver::keys;
using testing_support::slurp;

// Longest waits for the spare test. The spare has its own long limit because it covers two jobs in
// a row, the first agent's clone and then the spare's.
struct SpareWaits {
  Millis engine_ready{90000};  // a fresh HOME: the engine installed and started by its keeper
  Millis step{30000};          // a command's answer shown
  Millis spare{90000};         // the first agent's clone, then the spare built and warmed
  Millis open{90000};          // an agent's open
  Millis turn{30000};          // a reply shown and the turn over
};
const SpareWaits kSpareWaits;

// Given to the claude process through its environment and compared with the row shown, so both
// sides use this one string.
const std::string kSpareReply = "hello from the spare";

// Tells a renamed folder from a copied one: a rename within a file system keeps the inode, a copy
// gets a new one. lstat looks at the path itself and not at a link's target; 0 means it failed, so
// callers check for 0 before comparing.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The ids come in page order. A failed script gives an empty list, which a wait for a certain
// count takes as not there yet.
std::vector<std::string> agent_ids(webdriver::Session& page) {
  auto got = page.execute("return [...document.querySelectorAll('#projects button.agent')].map((b) => b.dataset.agent);");
  std::vector<std::string> out;
  if (!got || !got->is_array()) return out;
  for (const json::Value& id : got->as_array()) {
    if (id.is_string()) out.emplace_back(id.as_string());
  }
  return out;
}

// The clonePath of the agent in agents.json, "" when there is none.
std::string clone_path_of(const Window& window, const std::string& agent_id) {
  // Must outlive the loops below, as root, projects and agents all point into it.
  const auto workspace = json::parse_value(slurp(window.home() / ".config/vantory/apps/agents/agents.json"));
  const json::Object* root = workspace ? workspace->if_object() : nullptr;
  const json::Value* projects = root ? root->if_contains("projects") : nullptr;
  if (projects == nullptr || !projects->is_array()) return "";
  for (const json::Value& project : projects->as_array()) {
    const json::Value* agents = project.is_object() ? project.as_object().if_contains("agents") : nullptr;
    if (agents == nullptr || !agents->is_array()) continue;
    for (const json::Value& agent : agents->as_array()) {
      const json::Object* a = agent.if_object();
      // contains is asked before at, which needs the key to exist. Whole JSON values are compared,
      // so an id that is not a string does not match.
      if (a == nullptr || !a->contains("id") || a->at("id") != json::Value(agent_id)) continue;
      const json::Value* clone = a->if_contains("clonePath");
      return clone && clone->is_string() ? std::string(clone->as_string()) : "";
    }
  }
  return "";
}

// The search goes on one character after each hit, so overlapping hits count too: "aa" is found
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Needs all three signs together, so a status word that changes before the buttons do does not end
// the wait early.
bool turn_done(webdriver::Session& page) {
  const std::string word = content_of(page, "#conversation-status");
  return (word == "idle" || word == "done") && enabled(page, "#composer-input") && !enabled(page, "#stop");
}

TEST_F(WindowTest, AnAgentAddedFromTheWindowTakesTheProjectsSpareAndAnswers) {
  testing_support::TempDir place{"vantory-spare-window"};
  const fs::path folder = make_repository(place.path());
  fs::create_directories(folder / "target" / "debug");
  // Gives the project build output to warm the spare with; the log line awaited below names its
  // target folder, and the content "built" is looked for in both spares.
  testing_support::spill(folder / "target" / "debug" / "shop.o", "built");
  Options options;
  options.claude_env = {{"FAKE_CLAUDE_REPLY", kSpareReply}, {"FAKE_CLAUDE_STREAM_MS", "5"}};
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  auto ready = wait_for_badge(page, "ready", kSpareWaits.engine_ready);
  ASSERT_TRUE(ready) << ready.error().describe() << "\n" << window->log();

  ASSERT_TRUE(type_project(page, folder.string()));
  auto first = page.wait_until([&]() -> webdriver::Result<bool> { return agent_ids(page).size() == 1; },
                               kSpareWaits.step, "the project's first agent listed");
  ASSERT_TRUE(first) << first.error().describe() << "\n" << window->log();
  const std::string project_id = attribute_of(page, "li.project", "data-project");
  ASSERT_FALSE(project_id.empty());
  const std::string first_id = agent_ids(page).at(0);
  const fs::path first_clone = clone_path_of(*window, first_id);
  // The spare's path is derived from this one's parent, so an empty path would send the checks
  // below to a wrong folder.
  ASSERT_FALSE(first_clone.empty()) << slurp(window->log_path());

  // The spare sits beside the agents' clones, warmed with the build output.
  const fs::path spare = first_clone.parent_path() / (".spare-" + project_id);
  // Stops at "dur_ms=" because the measured time after it differs from run to run.
  const std::string warmed = "INFO spare_warmed dst=" + spare.string() + " dirs=[target] dur_ms=";
  // The log line is awaited rather than the folder, which could exist before its build output is
  // in place.
  auto spared = page.wait_until(
      [&]() -> webdriver::Result<bool> { return window->log().find(warmed) != std::string::npos; },
      kSpareWaits.spare, "the project's spare built and warmed");
  ASSERT_TRUE(spared) << spared.error().describe() << "\n" << window->log();
  EXPECT_EQ(slurp(spare / "target" / "debug" / "shop.o"), "built");
  // Taken before Add agent, because afterwards the folder is expected under another name.
  const ino_t spare_inode = inode_of(spare);
  ASSERT_NE(spare_inode, 0u);

  // Add agent: its clone is the spare, renamed.
  ASSERT_TRUE(click_in_list(page, "#add-agent-" + project_id));
  auto second = page.wait_until([&]() -> webdriver::Result<bool> { return agent_ids(page).size() == 2; },
                                kSpareWaits.step, "a second agent listed");
  ASSERT_TRUE(second) << second.error().describe() << "\n" << window->log();
  std::string second_id;
  for (const std::string& id : agent_ids(page)) {
    if (id != first_id) second_id = id;
  }
  ASSERT_FALSE(second_id.empty());
  const fs::path second_clone = clone_path_of(*window, second_id);
  ASSERT_FALSE(second_clone.empty());
  const std::string claimed = "INFO spare_claimed dst=" + second_clone.string() + " project=" + project_id;
  // Read without a further wait, so the claim must already be logged when the agent is listed and
  // its path stored. Exactly one line means the spare was taken once.
  EXPECT_EQ(count_of(window->log(), claimed), 1u) << window->log();
  // The same inode under the new path shows that the spare was moved there and not copied.
  EXPECT_EQ(inode_of(second_clone), spare_inode);

  // It opens and answers.
  ASSERT_TRUE(open_by_click(page, second_id));
  auto opened = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return !displayed(page, "#conversation-opening") && enabled(page, "#composer-input");
      },
      kSpareWaits.open, "the agent opened");
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << content_of(page, "#conversation-error") << "\n"
                      << window->log();
  EXPECT_EQ(content_of(page, "#conversation-error"), "");
  auto input = page.find("#composer-input");
  ASSERT_TRUE(input);
  ASSERT_TRUE(page.click(*input));
  ASSERT_TRUE(page.send_keys(*input, "hi"));
  ASSERT_TRUE(page.press({keys::kEnter}));
  auto answered = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        // One reading of the rows serves both comparisons. The size check comes first because
        // size() - 2 would wrap around for fewer than two rows. The full reply is compared, so a
        // row still being streamed, such as "assistant: hello", does not match.
        const std::vector<std::string> rows = rows_shown(page);
        return rows.size() >= 2 && rows[rows.size() - 2] == "you: hi" &&
               rows.back() == "assistant: " + kSpareReply && turn_done(page);
      },
      kSpareWaits.turn, "the reply to hi shown");
  ASSERT_TRUE(answered) << answered.error().describe() << "\n" << lines(rows_shown(page)) << "\n" << window->log();
  // Checked again after the turn, to show that opening and answering did not replace the folder.
  EXPECT_EQ(inode_of(second_clone), spare_inode);

  // A new spare follows.
  auto next = page.wait_until(
      [&]() -> webdriver::Result<bool> { return count_of(window->log(), warmed) == 2; }, kSpareWaits.spare,
      "the next spare built and warmed");
  ASSERT_TRUE(next) << next.error().describe() << "\n" << window->log();
  // The first spare's folder still exists as the second agent's clone, so its inode cannot have
  // been given to the new one; a different number means a newly made folder.
  EXPECT_NE(inode_of(spare), spare_inode);
  EXPECT_EQ(slurp(spare / "target" / "debug" / "shop.o"), "built");

  // Lets the last changes be drawn before the screenshot is taken.
  ASSERT_TRUE(page.wait_for_paint());
  auto png = window->keep_screenshot(test_name());
  EXPECT_TRUE(png) << png.error().describe();
}

}  // namespace
}  // namespace window_test::spare_test
