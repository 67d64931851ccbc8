// A Claude Code agent's browser tools through the engine's relay in the real
// window: the agent opened from the page is started by the engine with an
// --mcp-config file naming the engine's /mcp/<agent>; an MCP client that
// shares no code with either side (mcp_client.py, http.client) reads that
// file with the child's token from its environment, lists the tools and
// navigates, and the window's browser MCP server answers the relayed call
// and opens the agent's tab.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "testing/files.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::browser_relay_test {
namespace {

using testing_support::slurp;

namespace keys = webdriver::keys;

constexpr Millis kEngineReady{90000};
constexpr Millis kOpen{90000};
constexpr Millis kStep{30000};

// The fake claude child the engine started for `agent`: its --mcp-config
// file (the one naming the agent's endpoint; other tests' children may run
// beside it) and its environment; none when no such process runs.
struct Child {
  std::string mcp_config;
  std::map<std::string, std::string> env;
};
std::optional<Child> claude_child_of(const std::string& agent) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
  std::optional<Child> found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = slurp(fs::path("/proc") / name / "cmdline");
    std::vector<std::string> argv;
    for (std::size_t at = 0; at < cmdline.size();) {
      const std::size_t end = cmdline.find('\0', at);
      argv.push_back(cmdline.substr(at, end - at));
      at = end == std::string::npos ? cmdline.size() : end + 1;
    }
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] != "--mcp-config") continue;
      if (slurp(argv[i + 1]).find("/mcp/" + agent + "\"") == std::string::npos) continue;
      Child child;
      child.mcp_config = argv[i + 1];
      const std::string environ = slurp(fs::path("/proc") / name / "environ");
      for (std::size_t at = 0; at < environ.size();) {
        const std::size_t end = environ.find('\0', at);
        const std::string pair = environ.substr(at, end - at);
        if (const auto eq = pair.find('='); eq != std::string::npos) child.env[pair.substr(0, eq)] = pair.substr(eq + 1);
        at = end == std::string::npos ? environ.size() : end + 1;
      }
      found = std::move(child);
    }
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

// mcp_client.py over the registration file, with the child's token.
std::string mcp_client_run(const std::string& config, const std::string& token, const std::string& open_url) {
  auto cmd = spawn_gate::command("python3");
  cmd.args({VANTORY_MCP_CLIENT_DIR + "/mcp_client.py", config, "vantory-browser", open_url});
  cmd.env("VANTORY_BROWSER_MCP_TOKEN", token);
  subprocess::CaptureBudget budget;
  budget.timeout = std::chrono::seconds(90);
  auto run = subprocess::capture_until(cmd, std::nullopt, budget);
  if (!run) return "failed: " + run.error().describe();
  if (!run->status.success()) return "failed: " + run->status.describe() + " " + run->stderr_bytes;
  return run->stdout_bytes;
}

TEST_F(WindowTest, AClaudeCodeAgentsBrowserCallsComeThroughTheEngineAndOpenItsTab) {
  testing_support::TempDir place{"vantory-browser-relay"};
  const fs::path folder = make_repository(place.path());
  const fs::path site = place.path() / "site";
  fs::create_directories(site);
  std::ofstream(site / "index.html") << "<!doctype html><title>Relayed page</title><p>here</p>";
  Window* window = start();
  ASSERT_NE(window, nullptr);
  auto web = spawn_gate::command("python3");
  web.args({"-m", "http.server", "8766", "--bind", "127.0.0.1", "--directory", site.string()});
  web.stdout_to(spawn_gate::Stdio::Null).stderr_to(spawn_gate::Stdio::Null);
  auto web_child = spawn_gate::start(web);
  ASSERT_TRUE(web_child) << "python3 -m http.server";
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      (void)spawn_gate::reap(pid);
    }
  } stop_web{web_child->pid};
  webdriver::Session& page = window->page();
  auto ready = wait_for_badge(page, "ready", kEngineReady);
  ASSERT_TRUE(ready) << ready.error().describe() << "\n" << window->log();
  ASSERT_TRUE(type_project(page, folder.string()));
  auto first = page.wait_until([&]() -> webdriver::Result<bool> { return listed_agent_ids(page).size() == 1; }, kStep,
                               "the project's first agent listed");
  ASSERT_TRUE(first) << first.error().describe() << "\n" << window->log();
  const std::string agent_id = listed_agent_ids(page).front();
  ASSERT_TRUE(open_by_click(page, agent_id));
  EXPECT_FALSE(displayed(page, "#browser-pane")) << "the pane waits until it is used";
  std::optional<Child> child;
  auto spawned = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        child = claude_child_of(agent_id);
        return child.has_value();
      },
      kOpen, "the agent's claude started with its --mcp-config");
  ASSERT_TRUE(spawned) << spawned.error().describe() << "\n" << window->log();
  const auto token = child->env.find("VANTORY_BROWSER_MCP_TOKEN");
  ASSERT_NE(token, child->env.end());
  const std::string config = slurp(child->mcp_config);
  EXPECT_EQ(config.find(token->second), std::string::npos) << "the file names the variable, not the token";

  // the engine drives the agent's browser from the window that wrote to it
  // last: a person's message from the composer
  auto input = page.find("#composer-input");
  ASSERT_TRUE(input) << input.error().describe();
  auto enabled_input = page.wait_until([&]() -> webdriver::Result<bool> { return enabled(page, "#composer-input"); },
                                       kOpen, "the composer enabled");
  ASSERT_TRUE(enabled_input) << enabled_input.error().describe() << "\n" << window->log();
  ASSERT_TRUE(page.click(*input));
  ASSERT_TRUE(page.send_keys(*input, "hello"));
  ASSERT_TRUE(page.press({keys::kEnter}));
  std::string seen_text;
  auto answered = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        seen_text = mcp_client_run(child->mcp_config, token->second, "http://127.0.0.1:8766/");
        return !seen_text.starts_with("failed");
      },
      kStep, "the MCP client's run through the relay");
  ASSERT_TRUE(answered) << seen_text << "\n" << window->log();
  auto seen = json::parse_value(seen_text);
  ASSERT_TRUE(seen) << seen_text << "\n" << window->log();
  EXPECT_EQ(json::compact(seen->at("tools")),
            R"(["browser_tabs","browser_navigate","browser_read","browser_find","browser_click",)"
            R"("browser_type","browser_press_key","browser_scroll","browser_wait_for",)"
            R"("browser_form_fill","browser_evaluate","browser_screenshot","browser_console",)"
            R"("browser_network","browser_release"])");
  const std::string navigated = json::compact(seen->at("navigate"));
  EXPECT_EQ(navigated.rfind(R"([200,false,"Navigated. tab=)", 0), 0u) << navigated << "\n" << window->log();
  EXPECT_NE(navigated.find(R"(title=\"Relayed page\")"), std::string::npos) << navigated;
  const std::string log = window->log();
  std::size_t relayed = 0;
  const std::string line = "INFO browser.relay.call agent=" + agent_id + " tool=browser_navigate outcome=ok";
  for (std::size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++relayed;
  EXPECT_EQ(relayed, 1u) << log;

  // the person never opened the pane: the agent's tab opens it, shown in its strip
  auto pane = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return displayed(page, "#browser-pane") &&
               text_of(page, "#browser-tabs [aria-selected=\"true\"]") == "Relayed page";
      },
      kStep, "the agent's tab in the pane");
  EXPECT_TRUE(pane) << pane.error().describe() << "\ntabs: " << text_of(page, "#browser-tabs") << "\n" << window->log();
}

}  // namespace
}  // namespace window_test::browser_relay_test
