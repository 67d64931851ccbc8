// An agent whose Claude Code TUI still runs in its tmux session, opened in
// the window as a person opens it: while the TUI works the open is refused
// with "tuiStillRunning" in the conversation, and the TUI keeps running;
// once the TUI is idle the next open ends its session and the agent talks
// through the engine's `claude` (fake_claude).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "json/value.hpp"
#include "json/writer.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::takeover_test {
namespace {

using namespace std::chrono_literals;
namespace keys = webdriver::keys;
using testing_support::sh_ok;
using testing_support::sh_out;
using testing_support::sh_quote;

constexpr Millis kEngineReady{90000};
constexpr Millis kStep{30000};
constexpr Millis kOpen{90000};

// agents.json with project "pt" at `folder` and two conversation agents
// working in the folder itself, "pt-a1" and "pt-a2".
void tk_seed(const fs::path& home, const fs::path& folder) {
  const std::string path = json::compact(json::Value(folder.string()));
  std::string agents;
  for (const char* n : {"1", "2"}) {
    if (!agents.empty()) agents += ',';
    agents += R"({"id":"pt-a)" + std::string(n) + R"(","kind":"claude","label":"agent )" + n +
              R"(","createdAt":176599000)" + n + R"(,"uiMode":"gui","inPlace":true,"portSlot":)" +
              std::to_string(std::stoi(n) - 1) + "}";
  }
  const std::string text = R"({"schemaVersion":1,"projects":[{"id":"pt","name":"app","path":)" + path +
                           R"(,"createdAt":1765990000,"agents":[)" + agents +
                           R"(]}],"tasks":[],"hosts":[],"settings":{"model":"opus","effort":"default",)"
                           R"("uiMode":"gui","harness":"claude"},"browserProfiles":[]})";
  const fs::path file = home / ".config/vantory/apps/agents/agents.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// tmux on the application's server of the window's run.
std::string tk_tmux(const Window& window, const std::string& args) {
  return "TMUX_TMPDIR=" + sh_quote(window.home().parent_path() / "tmux") + " tmux -L vantory " + args;
}

// The open of `agent` by a click has ended: with the error shown, or with
// the composer ready.
webdriver::Result<void> tk_open_ended(webdriver::Session& page, const std::string& agent) {
  if (auto clicked = open_by_click(page, agent); !clicked) return clicked;
  return page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto done = page.execute(
            "return document.getElementById('conversation-opening').hidden &&"
            " (document.getElementById('conversation-error').textContent !== '' ||"
            "  !document.getElementById('composer-input').disabled);");
        if (!done) return std::unexpected(done.error());
        return done->is_bool() && done->as_bool();
      },
      kOpen, "the open of " + agent + " ended");
}

TEST_F(WindowTest, ABusyTerminalSurfaceRefusesTheOpenAndAnIdleOneIsTakenOver) {
  testing_support::TempDir place{"vantory-page-takeover"};
  const fs::path folder = make_repository(place.path());
  Options options;
  options.claude_env = {{"FAKE_CLAUDE_REPLY", "taken over"}};
  options.prepare = [folder](const fs::path& home) { tk_seed(home, folder); };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  ASSERT_TRUE(wait_for_badge(page, "ready", kEngineReady)) << window->log();
  ASSERT_TRUE(page.wait_for("#agent-pt-a1", kStep));

  // The agent's Claude Code TUI, as its hooks leave it: working.
  const std::string session = "vantory-pt-pt-a1";
  ASSERT_TRUE(sh_ok(tk_tmux(*window, "new-session -d -s " + session + " -c " + sh_quote(folder) + " 'sleep 600'")));
  const auto set_state = [&](const std::string& state) {
    return sh_ok(tk_tmux(*window, "set-option -w -t =" + session + ": @vantory_claude_state " + state));
  };
  const auto alive = [&] { return sh_ok(tk_tmux(*window, "has-session -t =" + session)); };
  ASSERT_TRUE(set_state("busy"));

  ASSERT_TRUE(tk_open_ended(page, "pt-a1")) << window->log();
  // the composer may show before the launch's refusal comes back
  EXPECT_TRUE(page.wait_until(
      [&]() -> webdriver::Result<bool> { return content_of(page, "#conversation-error") == "tuiStillRunning"; }, kOpen,
      "the refusal"))
      << content_of(page, "#conversation-error") << "\n" << window->log();
  EXPECT_TRUE(alive()) << "the working TUI was left alone";

  // Idle now: the next open takes the surface over and the agent answers.
  ASSERT_TRUE(set_state("done"));
  ASSERT_TRUE(tk_open_ended(page, "pt-a2")) << window->log();
  ASSERT_TRUE(tk_open_ended(page, "pt-a1")) << window->log();
  EXPECT_EQ(content_of(page, "#conversation-error"), "") << window->log();
  // the open may show the composer before the launch has answered
  const auto gone_by = std::chrono::steady_clock::now() + kStep;
  while (alive() && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(alive()) << sh_out(tk_tmux(*window, "list-sessions"));

  auto input = page.find("#composer-input");
  ASSERT_TRUE(input) << input.error().describe();
  ASSERT_TRUE(page.click(*input));
  ASSERT_TRUE(page.send_keys(*input, "hi"));
  ASSERT_TRUE(page.press({keys::kEnter}));
  auto replied = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        for (const std::string& row : rows_shown(page))
          if (row.find("taken over") != std::string::npos) return true;
        return false;
      },
      kStep, "the fake's reply shown");
  EXPECT_TRUE(replied) << replied.error().describe() << "\n" << lines(rows_shown(page)) << "\n" << window->log();
}

}  // namespace
}  // namespace window_test::takeover_test
