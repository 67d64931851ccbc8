// The past-session search in the window, through WebDriver: a transcript in
// the window's HOME found by a word of it, reopened with Enter (or a click)
// as a new agent whose conversation shows the old turns; an empty search
// lists nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "engine/history/index_fixtures.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::history_test {
namespace {

using namespace std::chrono_literals;
namespace keys = webdriver::keys;

const Millis kEngineReady{90000};
const Millis kStep{30000};
const Millis kClone{90000};


std::size_t agents_listed(webdriver::Session& page) {
  auto n = page.execute("return String(document.querySelectorAll('#projects button.agent').length);");
  return n && n->is_string() ? std::stoul(std::string(n->as_string())) : 0;
}


// The options of a window whose HOME holds one past session of `folder`,
// about the zanzibar widget.
Options with_past_session(const fs::path& folder) {
  const std::string sid = index_fixtures::sid(7);
  Options options;
  options.claude_env = {{"FAKE_CLAUDE_REPLY", "hello"}, {"FAKE_CLAUDE_STREAM_MS", "5"}};
  options.prepare = [folder, sid](const fs::path& home) {
    const std::string cwd = folder.string();
    index_fixtures::write_transcript(
        home / ".claude" / "projects", cwd, sid,
        index_fixtures::queue_line(sid) + index_fixtures::user_line(sid, cwd, "Please polish the zanzibar widget") +
            index_fixtures::assistant_line(sid, cwd, "Polished the zanzibar widget."));
  };
  return options;
}

// With the engine ready and `folder` added as a project, searches for
// "zanzibar" until the past session is listed.
void find_past_session(Window& window, const fs::path& folder) {
  webdriver::Session& page = window.page();
  auto ready = wait_for_badge(page, "ready", kEngineReady);
  ASSERT_TRUE(ready) << ready.error().describe() << "\n" << window.log();
  ASSERT_TRUE(type_project(page, folder.string()));
  auto first = page.wait_until([&]() -> webdriver::Result<bool> { return agents_listed(page) == 1; }, kStep,
                               "the project's first agent listed");
  ASSERT_TRUE(first) << first.error().describe() << "\n" << window.log();

  // a word of the transcript lists its session (the index may still be building: ask again)
  auto found = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        if (auto typed = search_history(page, "zanzibar"); !typed) return std::unexpected(typed.error());
        std::this_thread::sleep_for(1500ms);
        const auto shown = history_results_shown(page);
        return shown.size() == 1 && shown[0].find("Please polish the zanzibar widget") != std::string::npos;
      },
      kStep, "the session listed");
  ASSERT_TRUE(found) << found.error().describe() << "\n" << lines(history_results_shown(page)) << "\n"
                     << text_of(page, "#history-error") << "\n" << window.log();
  EXPECT_NE(history_results_shown(page)[0].find("This computer"), std::string::npos) << history_results_shown(page)[0];
}

// The reopened agent listed beside the first, its conversation showing the old turns.
void wait_reopened(Window& window) {
  webdriver::Session& page = window.page();
  auto reopened = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        if (agents_listed(page) != 2) return false;
        for (const std::string& row : rows_shown(page)) {
          if (row.find("Polished the zanzibar widget.") != std::string::npos) return true;
        }
        return false;
      },
      kClone, "the reopened agent's conversation shows the old turns");
  ASSERT_TRUE(reopened) << reopened.error().describe() << "\n" << lines(rows_shown(page)) << "\n"
                        << text_of(page, "#history-error") << "\n" << window.log();
  EXPECT_NE(window.log().find("corrald.history_reopen outcome=ok host=local"), std::string::npos);
}

TEST_F(WindowTest, APastSessionIsFoundByAWordAndReopenedWithItsTurns) {
  testing_support::TempDir place{"vantory-page-history"};
  const fs::path folder = make_repository(place.path());
  Window* window = start(with_past_session(folder));
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  ASSERT_NO_FATAL_FAILURE(find_past_session(*window, folder));

  // Enter on it: a new agent whose conversation shows the old turns
  ASSERT_TRUE(page.press({keys::kArrowDown}));
  ASSERT_TRUE(page.press({keys::kEnter}));
  ASSERT_NO_FATAL_FAILURE(wait_reopened(*window));

  // an empty search lists nothing
  ASSERT_TRUE(search_history(page, " "));
  auto emptied = page.wait_until(
      [&]() -> webdriver::Result<bool> { return history_results_shown(page).empty(); }, kStep, "nothing listed");
  ASSERT_TRUE(emptied) << emptied.error().describe() << "\n" << lines(history_results_shown(page));
}

// The result under the hand pointer opens at a click, as it does at Enter.
TEST_F(WindowTest, APastSessionIsReopenedByAClickOnItsResult) {
  testing_support::TempDir place{"vantory-page-history-click"};
  const fs::path folder = make_repository(place.path());
  Window* window = start(with_past_session(folder));
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  ASSERT_NO_FATAL_FAILURE(find_past_session(*window, folder));
  auto result = page.find("#history-results li.history-result");
  ASSERT_TRUE(result) << result.error().describe();
  ASSERT_TRUE(page.click(*result));
  ASSERT_NO_FATAL_FAILURE(wait_reopened(*window));
}

}  // namespace
}  // namespace window_test::history_test
