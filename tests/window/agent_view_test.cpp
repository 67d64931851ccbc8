// The open agent's own controls in the window, through WebDriver and the real
// `vantory` with fake_claude: the model menu switches the effort from "high"
// to "max" in the running session (no new start of the fake) and to
// "default" by a relaunch (one), with agents.json holding each choice; the
// permission menu's bypass mode relaunches the fake with the bypass flag; the
// run field shows a `sleep 5` running and Stop ends it cancelled.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/parse_value.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::agent_view_test {
namespace {

using namespace std::chrono_literals;
using testing_support::slurp;

const Millis kEngineReady{90000};
const Millis kStep{30000};
const Millis kOpen{90000};

fs::path workspace_file(const fs::path& home) { return home / ".config/vantory/apps/agents/agents.json"; }

class AgentViewTest : public WindowTest {
 protected:
  ::testing::AssertionResult begin() {
    folder_ = make_repository(place_.path());
    Options options;
    options.claude_env = {{"FAKE_CLAUDE_CALLS", calls().string()}, {"FAKE_CLAUDE_REPLY", "noted"}};
    Window* w = start(options);
    if (w == nullptr) return ::testing::AssertionFailure() << "the window did not open";
    auto agent = open_first_agent(*w, folder_, kEngineReady, kStep, kOpen);
    if (!agent) return ::testing::AssertionFailure() << agent.error();
    agent_ = *agent;
    return ::testing::AssertionSuccess();
  }

  // The model menu's value ("<model>|<effort>").
  std::string menu_value() {
    auto v = window_->page().execute("return document.getElementById('agent-model').value;");
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  // Picks `value` in the model menu as a person would: the change event follows.
  bool choose(const std::string& value) { return pick("agent-model", value); }
  // The same in the menu with the element id `menu`.
  bool pick(const std::string& menu, const std::string& value) {
    json::Array args;
    args.emplace_back(menu);
    args.emplace_back(value);
    auto done = window_->page().execute(
        "const s = document.getElementById(arguments[0]); s.value = arguments[1];"
        "s.dispatchEvent(new Event('change', { bubbles: true })); return s.value === arguments[1];",
        args);
    return done && done->is_bool() && done->as_bool();
  }
  // The agent's stored effort in agents.json.
  std::string stored_effort() { return stored_text("effort"); }
  // The agent's text field `key` in agents.json; empty when it has none.
  std::string stored_text(std::string_view key) {
    std::error_code ec;
    if (!fs::exists(workspace_file(window_->home()), ec)) return "";
    const auto doc = json::parse_value(slurp(workspace_file(window_->home())));
    if (!doc || !doc->is_object()) return "";
    const json::Value* projects = doc->as_object().if_contains("projects");
    if (!projects || !projects->is_array()) return "";
    for (const json::Value& p : projects->as_array()) {
      const json::Value* agents = p.as_object().if_contains("agents");
      if (!agents || !agents->is_array()) continue;
      for (const json::Value& a : agents->as_array()) {
        const json::Value* id = a.as_object().if_contains("id");
        const json::Value* field = a.as_object().if_contains(key);
        if (id && id->is_string() && id->as_string() == agent_ && field && field->is_string())
          return std::string(field->as_string());
      }
    }
    return "";
  }
  // How often the fake was started as the agent's session (its probes,
  // "--version" and "auth status", are not sessions; the arguments of a
  // start hold line breaks of their own).
  std::size_t starts() const {
    std::error_code ec;
    if (!fs::exists(calls(), ec)) return 0;
    const std::string text = slurp(calls());
    std::size_t n = 0;
    for (auto at = text.find("\t--permission-mode "); at != std::string::npos; at = text.find("\t--permission-mode ", at + 1))
      ++n;
    return n;
  }
  webdriver::Result<void> wait_stored(const std::string& effort) {
    return window_->page().wait_until([&]() -> webdriver::Result<bool> { return stored_effort() == effort; }, kStep,
                                      "agents.json holding effort " + effort);
  }

  fs::path calls() const { return place_.path() / "claude-calls.txt"; }

  // The live session processes of this test's fake (those with its calls
  // file in their environment and "--permission-mode" among their
  // arguments): pid and arguments.
  struct Session {
    int pid = 0;
    std::vector<std::string> argv;
  };
  std::vector<Session> sessions() const {
    const std::string mark = "FAKE_CLAUDE_CALLS=" + calls().string();
    std::vector<Session> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
      const auto split = [](const std::string& text) {
        std::vector<std::string> parts;
        std::size_t at = 0;
        while (at < text.size()) {
          const std::size_t end = text.find('\0', at);
          parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
          if (end == std::string::npos) break;
          at = end + 1;
        }
        return parts;
      };
      std::ifstream environ(entry.path() / "environ", std::ios::binary);
      const std::string env((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
      const auto vars = split(env);
      if (std::find(vars.begin(), vars.end(), mark) == vars.end()) continue;
      std::ifstream cmdline(entry.path() / "cmdline", std::ios::binary);
      const std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
      Session s{std::stoi(name), split(args)};
      if (std::find(s.argv.begin(), s.argv.end(), "--permission-mode") == s.argv.end()) continue;
      out.push_back(std::move(s));
    }
    return out;
  }
  static bool bypassing(const Session& s) {
    return std::find(s.argv.begin(), s.argv.end(), "--dangerously-skip-permissions") != s.argv.end();
  }

  testing_support::TempDir place_{"vantory-agent-view"};
  fs::path folder_;
  std::string agent_;
};

TEST_F(AgentViewTest, TheModelMenuSwitchesTheEffortLiveAndRelaunchesForDefault) {
  ASSERT_TRUE(begin());
  webdriver::Session& page = window_->page();
  auto filled = page.wait_until([&]() -> webdriver::Result<bool> { return menu_value().find('|') != std::string::npos; },
                                kStep, "the model menu filled");
  ASSERT_TRUE(filled) << filled.error().describe() << "\n" << window_->log();
  const std::string model = menu_value().substr(0, menu_value().find('|'));

  // From wherever the new agent started, to "high".
  if (menu_value() != model + "|high") {
    ASSERT_TRUE(choose(model + "|high"));
    ASSERT_TRUE(wait_stored("high")) << content_of(page, "#agent-controls-error") << "\n" << window_->log();
    ASSERT_TRUE(wait_open_finished(page, kOpen));
  }
  auto settled = page.wait_until([&]() -> webdriver::Result<bool> { return enabled(page, "#agent-model"); }, kOpen,
                                 "the menu free again");
  ASSERT_TRUE(settled) << settled.error().describe();
  std::this_thread::sleep_for(2s);
  const std::size_t before = starts();
  ASSERT_GE(before, 1u);

  ASSERT_TRUE(choose(model + "|max"));
  auto max = wait_stored("max");
  ASSERT_TRUE(max) << max.error().describe() << "\n" << content_of(page, "#agent-controls-error") << "\n"
                   << window_->log();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(starts(), before) << "the switch to max started the fake again\n" << slurp(calls());

  ASSERT_TRUE(page.wait_until([&]() -> webdriver::Result<bool> { return enabled(page, "#agent-model"); }, kStep,
                              "the menu free again"));
  ASSERT_TRUE(choose(model + "|default"));
  ASSERT_TRUE(wait_stored("default")) << window_->log();
  auto relaunched = page.wait_until([&]() -> webdriver::Result<bool> { return starts() == before + 1; }, kOpen,
                                    "the fake started once more");
  EXPECT_TRUE(relaunched) << relaunched.error().describe() << "\n" << slurp(calls()) << "\n" << window_->log();
}

TEST_F(AgentViewTest, TheBypassModeRelaunchesTheSessionWithTheBypassFlag) {
  ASSERT_TRUE(begin());
  webdriver::Session& page = window_->page();
  auto running = page.wait_until([&]() -> webdriver::Result<bool> { return sessions().size() == 1; }, kOpen,
                                 "one session of the fake running");
  ASSERT_TRUE(running) << running.error().describe() << "\n" << window_->log();
  const Session first = sessions().at(0);
  ASSERT_FALSE(bypassing(first)) << "a new agent started in bypass mode";
  ASSERT_TRUE(page.wait_until([&]() -> webdriver::Result<bool> { return enabled(page, "#agent-mode"); }, kStep,
                              "the permission menu free"));

  ASSERT_TRUE(pick("agent-mode", "bypassPermissions"));
  auto stored = page.wait_until([&]() -> webdriver::Result<bool> { return stored_text("permissionMode") == "bypassPermissions"; },
                                kStep, "agents.json holding bypassPermissions");
  ASSERT_TRUE(stored) << stored.error().describe() << "\n" << content_of(page, "#agent-controls-error") << "\n"
                      << window_->log();
  // A new process of the fake, with the bypass flag; the old one is gone.
  auto relaunched = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        const auto now = sessions();
        return now.size() == 1 && now[0].pid != first.pid && bypassing(now[0]);
      },
      kOpen, "the fake relaunched with the bypass flag");
  EXPECT_TRUE(relaunched) << relaunched.error().describe() << "\n" << slurp(calls()) << "\n" << window_->log();
  EXPECT_NE(slurp(calls()).find("--dangerously-skip-permissions"), std::string::npos);
}

TEST_F(AgentViewTest, TheRunFieldShowsARunningCommandAndStopCancelsIt) {
  ASSERT_TRUE(begin());
  webdriver::Session& page = window_->page();
  auto input = page.find("#run-input");
  ASSERT_TRUE(input);
  ASSERT_TRUE(page.click(*input));
  ASSERT_TRUE(page.send_keys(*input, "sleep 5"));
  auto start = page.find("#run-start");
  ASSERT_TRUE(start);
  ASSERT_TRUE(page.click(*start));
  auto running = page.wait_for_text("#run-state", "running", kStep);
  ASSERT_TRUE(running) << running.error().describe() << "\nstate: \"" << content_of(page, "#run-state") << "\"\n"
                       << content_of(page, "#agent-controls-error") << "\n" << window_->log();
  auto stop = page.find("#run-stop");
  ASSERT_TRUE(stop);
  ASSERT_TRUE(page.click(*stop));
  auto cancelled = page.wait_for_text("#run-state", "cancelled", kStep);
  EXPECT_TRUE(cancelled) << cancelled.error().describe() << "\nstate: \"" << content_of(page, "#run-state") << "\"\n"
                         << content_of(page, "#agent-controls-error") << "\n" << window_->log();
}

}  // namespace
}  // namespace window_test::agent_view_test
