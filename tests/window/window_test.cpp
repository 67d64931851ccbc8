// The application's window driven through WebDriver as a person would use
// it: the test build of the real program with its embedded page, the real
// engine under its keeper, and every process gone at the end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "json/writer.hpp"
#include "testing/process.hpp"
#include "tests/window/window.hpp"

namespace window_test {
namespace {

using namespace std::chrono_literals;
namespace keys = webdriver::keys;

std::string joined(const json::Value& value) { return json::compact(value); }

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

webdriver::Result<json::Value> as_value(const webdriver::Result<webdriver::Element>& element) {
  if (!element) return std::unexpected(element.error());
  return element->as_arg();
}

TEST_F(WindowTest, TheWindowShowsItsPageTakesKeysAndEndsWithNothingLeftRunning) {
  Window* window = start();
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();

  auto product = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto title = page.title();
        if (!title) return std::unexpected(title.error());
        return *title == "Vantory";
      },
      30s, "the page's title");
  ASSERT_TRUE(product) << product.error().describe() << "\n" << window->log();
  // the page's own word that it runs and hears the engine
  auto status = page.wait_for("#engine-badge[data-kind=ready]", 60s);
  ASSERT_TRUE(status) << status.error().describe() << "\n" << window->log();
  EXPECT_EQ(page.url().value_or(""), "vantory://localhost/index.html");
  EXPECT_EQ(page.displayed(*status).value_or(false), true);
  EXPECT_EQ(window->log().find("did not reveal window in time"), std::string::npos) << window->log();
  // the engine came up under its keeper, and the login shell's PATH finds
  // `claude` (the fake) without an install
  ASSERT_TRUE(page.wait_until(
      [&]() -> webdriver::Result<bool> { return window->log().find("INFO corrald.ready ") != std::string::npos; },
      90s, "the engine ready"))
      << window->log();
  const std::string log = window->log();
  EXPECT_NE(log.find("INFO engine.keeper kind=tmux outcome=bootstrapped"), std::string::npos) << log;
  EXPECT_NE(log.find("outcome=adopted entries="), std::string::npos) << log;
  EXPECT_NE(log.find(" probe=resolvable"), std::string::npos) << log;
  EXPECT_EQ(log.find("claude not found"), std::string::npos) << log;

  // what the page shows once painted, kept as an artefact (and for the
  // README when asked)
  ASSERT_TRUE(page.wait_for_paint());
  auto png = page.screenshot();
  ASSERT_TRUE(png) << png.error().describe();
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_GT(png->size(), 1000u);
  auto kept = window->keep_screenshot(test_name());
  EXPECT_TRUE(kept) << kept.error().describe();
  if (const char* readme = std::getenv("VANTORY_README_SCREENSHOT"); readme != nullptr && *readme != '\0') {
    std::ofstream(readme, std::ios::binary) << *png;
  }

  // Keys typed into a field reach the page as the user's own key presses:
  // Shift+Enter, Enter and Escape by their W3C codes.
  auto made = page.execute(R"(
    const field = document.createElement('textarea');
    field.id = 'probe';
    window.probeKeys = [];
    field.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === 'Escape') window.probeKeys.push([e.key, e.shiftKey, e.isTrusted]);
    });
    const button = document.createElement('button');
    button.id = 'probe-button';
    button.textContent = 'Press';
    button.addEventListener('click', (e) => { button.dataset.clicks = String(Number(button.dataset.clicks || 0) + 1); });
    const off = document.createElement('button');
    off.id = 'probe-off';
    off.disabled = true;
    document.body.append(field, button, off);
    return true;
  )");
  ASSERT_TRUE(made) << made.error().describe();
  auto field = page.find("#probe");
  ASSERT_TRUE(field) << field.error().describe();
  ASSERT_TRUE(page.send_keys(*field, "hi"));
  ASSERT_TRUE(page.press({keys::kShift, keys::kEnter}));
  ASSERT_TRUE(page.send_keys(*field, "there"));
  ASSERT_TRUE(page.press({keys::kEnter}));
  ASSERT_TRUE(page.press({keys::kEscape}));
  auto value = page.property(*field, "value");
  ASSERT_TRUE(value) << value.error().describe();
  EXPECT_EQ(joined(*value), R"("hi\nthere\n")");
  auto pressed = page.execute("return window.probeKeys;");
  ASSERT_TRUE(pressed) << pressed.error().describe();
  EXPECT_EQ(joined(*pressed), R"([["Enter",true,true],["Enter",false,true],["Escape",false,true]])");

  // a click, element state, and an asynchronous script's answer
  auto button = page.find("#probe-button");
  ASSERT_TRUE(button) << button.error().describe();
  ASSERT_TRUE(page.click(*button));
  EXPECT_EQ(page.attribute(*button, "data-clicks").value_or(std::nullopt), std::optional<std::string>("1"));
  EXPECT_EQ(page.attribute(*button, "title").value_or("?"), std::nullopt);
  EXPECT_EQ(page.enabled(*button).value_or(false), true);
  auto off = page.find("#probe-off");
  ASSERT_TRUE(off);
  EXPECT_EQ(page.enabled(*off).value_or(true), false);
  auto buttons = page.find_all("button[id^=probe]");
  ASSERT_TRUE(buttons);
  EXPECT_EQ(buttons->size(), 2u);
  auto later = page.execute_async("const done = arguments[arguments.length - 1]; setTimeout(() => done(arguments[0] + 1), 10);",
                                  json::Array{41});
  ASSERT_TRUE(later) << later.error().describe();
  EXPECT_EQ(joined(*later), "42");

  // refusals come back with the driver's codes
  struct Refusal {
    const char* what;
    webdriver::Result<json::Value> got;
    const char* code;
  };
  const std::vector<Refusal> refusals = {
      {"a selector that finds nothing", as_value(page.find("#nothing-here")), "no such element"},
      {"a script that throws", page.execute("throw new Error('no');"), "javascript error"},
  };
  for (const Refusal& r : refusals) {
    ASSERT_FALSE(r.got) << r.what;
    EXPECT_EQ(r.got.error().code, r.code) << r.what << ": " << r.got.error().describe();
  }

  // The program quits as it does at a session's end, and nothing of the
  // run is left: not the program, not the engine, not its keeper.
  const pid_t program = window->program_pid();
  const Ended ended = window->end();
  EXPECT_EQ(ended.program_status, 0) << window->log();
  std::string killed;
  for (const std::string& line : ended.killed) killed += "\n  " + line;
  EXPECT_TRUE(ended.killed.empty()) << "left running:" << killed;
  EXPECT_FALSE(testing_support::running(static_cast<std::uint32_t>(program)));
}

// Quitting and starting the program again in the same HOME: the first run
// quits with status 0, the engine its keeper started keeps running, and the
// second run shows its page over that same engine.
TEST_F(WindowTest, AProgramStartedAgainInTheSameHomeFindsTheEngineItLeftRunning) {
  Window* window = start();
  ASSERT_NE(window, nullptr);
  // the log is appended to by each run: the n-th run's engine link is the
  // n-th "corrald.ready"
  const auto ready = [&](std::size_t runs) {
    return window->page().wait_until(
        [&]() -> webdriver::Result<bool> {
          return count_of(window->log(), "INFO corrald.ready ") == runs && window->engine_pids().size() == 1;
        },
        90s, "the engine ready");
  };
  auto first = window->page().wait_for("#engine-badge[data-kind=ready]", 60s);
  ASSERT_TRUE(first) << first.error().describe() << "\n" << window->log();
  ASSERT_TRUE(ready(1)) << window->log();
  const std::vector<pid_t> engine = window->engine_pids();
  const pid_t first_program = window->program_pid();

  EXPECT_EQ(window->quit(), 0) << window->log();
  EXPECT_FALSE(testing_support::running(static_cast<std::uint32_t>(first_program)));
  EXPECT_EQ(window->engine_pids(), engine);

  auto reopened = window->open();
  ASSERT_TRUE(reopened) << reopened.error().describe() << "\n" << window->driver_log();
  EXPECT_NE(window->program_pid(), first_program);
  auto second = window->page().wait_for("#engine-badge[data-kind=ready]", 60s);
  ASSERT_TRUE(second) << second.error().describe() << "\n" << window->log();
  ASSERT_TRUE(ready(2)) << window->log();
  EXPECT_EQ(window->engine_pids(), engine) << window->log();

  const Ended ended = window->end();
  EXPECT_EQ(ended.program_status, 0) << window->log();
  EXPECT_TRUE(ended.killed.empty());
}

}  // namespace
}  // namespace window_test
