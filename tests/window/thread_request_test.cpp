// A thread request in the window: while the program runs, another program
// writes a request file naming a project by a remote of another host; the
// real engine starts `claude` (fake_claude) for the new agent with the
// request's prompt as its first message, the side list shows the agent
// without a reload, and its conversation shows the prompt and the reply.
// The program then quits with the watcher waiting, and nothing is left.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json/parse_value.hpp"
#include "testing/files.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::thread_request_test {
namespace {

using namespace std::chrono_literals;
using testing_support::slurp;

constexpr Millis kEngineReady{90000};
constexpr Millis kStep{30000};
// The open spawns the agent's clone and session.
constexpr Millis kRequestOpened{90000};
// The watcher's first scan, for its 15 s (ThreadRequestWatch checks the
// delay): the request, written later, is read on its file's events.
constexpr Millis kFirstScan{1000};
constexpr Millis kOpen{90000};

const std::string kReply = "Looking at the CI now.";

// The agents listed, as "<id> <label>", in the list's order.
std::vector<std::string> listed(webdriver::Session& page) {
  auto got = page.execute(
      "return [...document.querySelectorAll('#projects button.agent')].map((b) =>"
      " b.dataset.agent + ' ' + b.querySelector('.agent-label').textContent);");
  std::vector<std::string> out;
  if (!got || !got->is_array()) return out;
  for (const json::Value& v : got->as_array())
    if (v.is_string()) out.emplace_back(v.as_string());
  return out;
}


// The text of the first user message the engine gave a `claude`.
std::string first_user_message(const fs::path& record) {
  std::istringstream in(slurp(record));
  for (std::string line; std::getline(in, line);) {
    auto v = json::parse_value(line);
    if (!v || !v->is_object()) continue;
    const auto& o = v->as_object();
    const auto* type = o.if_contains("type");
    if (!type || !type->is_string() || type->as_string() != "user") continue;
    const auto* message = o.if_contains("message");
    if (!message || !message->is_object()) continue;
    const auto* content = message->as_object().if_contains("content");
    if (content && content->is_string()) return std::string(content->as_string());
    if (content && content->is_array()) {
      for (const auto& part : content->as_array()) {
        const auto* text = part.is_object() ? part.as_object().if_contains("text") : nullptr;
        if (text && text->is_string()) return std::string(text->as_string());
      }
    }
    return line;
  }
  return {};
}

class ThreadRequestTest : public WindowTest {};

TEST_F(ThreadRequestTest, ARequestWrittenWhileTheProgramRunsAddsItsAgentWithThePromptAndItsReply) {
  testing_support::TempDir place("vantory-thread-request");
  const fs::path record = place.path() / "claude-stdin.jsonl";
  const fs::path folder = make_repository(place.path());
  Options options;
  options.claude_env = {{"FAKE_CLAUDE_RECORD", record.string()}, {"FAKE_CLAUDE_REPLY", kReply}};
  options.env["VANTORY_THREAD_REQUESTS_FIRST_SCAN_MS"] = std::to_string(kFirstScan.count());
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  ASSERT_TRUE(wait_for_badge(page, "ready", kEngineReady)) << window->log();
  ASSERT_TRUE(type_project(page, folder.string()));
  auto first = page.wait_until([&]() -> webdriver::Result<bool> { return listed(page).size() == 1; }, kStep,
                               "the project's first agent listed");
  ASSERT_TRUE(first) << first.error().describe() << "\n" << window->log();
  // The project's origin as another host names it; the request names it as a third.
  ASSERT_TRUE(testing_support::sh_ok(testing_support::git_in(folder) + "remote set-url origin https://other/org/app"));

  const fs::path requests = window->home() / ".config" / "vantory" / "thread-requests";
  auto made = page.wait_until([&]() -> webdriver::Result<bool> { return fs::is_directory(requests); }, kStep,
                              "the thread-requests directory made");
  ASSERT_TRUE(made) << made.error().describe() << "\n" << window->log();
  // Written beside under a name that is no request, then renamed into place.
  testing_support::spill(requests / ".fix.tmp",
                         R"({"title":"  Fix CI  ","prompt":"hi","projectRemote":"git@x:Org/App.git"})");
  fs::rename(requests / ".fix.tmp", requests / "fix.json");

  std::string agent;
  auto added = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        for (const std::string& row : listed(page))
          if (row.ends_with(" Fix CI")) agent = row.substr(0, row.find(' '));
        return !agent.empty();
      },
      kRequestOpened, "\"Fix CI\" in the side list");
  ASSERT_TRUE(added) << added.error().describe() << "\n" << window->log();
  auto sent = page.wait_until(
      [&]() -> webdriver::Result<bool> { return window->log().find("thread_requests.opened") != std::string::npos; },
      kRequestOpened, "the request opened");
  ASSERT_TRUE(sent) << sent.error().describe() << "\n" << window->log();
  const std::string log = window->log();
  EXPECT_NE(log.find("INFO thread_requests.opened file=fix.json agent=" + agent), std::string::npos) << log;
  EXPECT_EQ(log.find("thread_requests.failed"), std::string::npos) << log;
  std::size_t opened = 0;
  for (std::size_t at = log.find("thread_requests.opened"); at != std::string::npos;
       at = log.find("thread_requests.opened", at + 1))
    ++opened;
  EXPECT_EQ(opened, 1u);
  EXPECT_FALSE(fs::exists(requests / "fix.json"));
  EXPECT_FALSE(fs::exists(requests / "failed"));
  EXPECT_EQ(first_user_message(record), "hi");

  // Its conversation: the prompt, then the fake's reply.
  const auto clicked = open_by_click(page, agent);
  ASSERT_TRUE(clicked) << clicked.error().describe() << "\n" << window->log();
  const std::vector<std::string> want = {"you: hi", "assistant: " + kReply};
  auto shown = page.wait_until([&]() -> webdriver::Result<bool> { return rows_shown(page) == want; }, kOpen,
                               "the prompt and the reply shown");
  EXPECT_TRUE(shown) << shown.error().describe() << "\n" << lines(rows_shown(page)) << "\n" << window->log();

  // Quitting while the watcher waits for events ends it: the program exits
  // whole, with no report from the sanitizers.
  const auto status = window->quit();
  ASSERT_TRUE(status.has_value()) << "the program did not exit\n" << window->log();
  EXPECT_EQ(*status, 0) << window->log();
  const std::string last = window->log();
  EXPECT_EQ(last.find("AddressSanitizer"), std::string::npos) << last;
  EXPECT_EQ(last.find("LeakSanitizer"), std::string::npos) << last;
  EXPECT_EQ(last.find("runtime error"), std::string::npos) << last;
}

}  // namespace
}  // namespace window_test::thread_request_test
