// Each host's tailnet state on its line of the Hosts part, driven through
// WebDriver with the tailscale stand-in: "online", "offline" and "not on
// tailnet" from the status command, a change of the tailnet followed without
// a reload, and nothing at all when tailscale is not installed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agents-plugin/hosts_and_terminals/tailnet/fake_tailscale.hpp"
#include "json/value.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::tailnet_part_test {
namespace {

using namespace std::chrono_literals;

constexpr Millis kStep{30000};

// agents.json with three hosts and no projects; the SSH configuration (read
// through the `ssh` of the login shell's PATH, a wrapper that names it with
// -F) gives box and off single-label names and lan a dotted one.
void seed(const fs::path& home) {
  const fs::path workspace = home / ".config/vantory/apps/agents/agents.json";
  fs::create_directories(workspace.parent_path());
  std::ofstream(workspace)
      << R"({"schemaVersion":1,"projects":[],"tasks":[],"hosts":[)"
         R"({"id":"hbox0001","alias":"box","label":"box","createdAt":1765990000},)"
         R"({"id":"hoff0001","alias":"off","label":"off","createdAt":1765990001},)"
         R"({"id":"hlan0001","alias":"lan","label":"lan","createdAt":1765990002}],)"
         R"("settings":{"model":"opus","effort":"default","uiMode":"gui","harness":"claude"},"browserProfiles":[]})";
  fs::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh/config")
      << "Host box\n  HostName box\nHost off\n  HostName off\nHost lan\n  HostName lan.example.com\n";
  const fs::path ssh = home / ".local/bin/ssh";
  fs::create_directories(ssh.parent_path());
  std::ofstream(ssh) << "#!/bin/sh\nexec /usr/bin/ssh -F \"" << (home / ".ssh/config").string() << "\" \"$@\"\n";
  fs::permissions(ssh, fs::perms::owner_all);
}

std::string peers(bool off_online) {
  return std::string(R"("k1":{"DNSName":"box.t.ts.net.","TailscaleIPs":["100.64.0.1"],"Online":true,)"
                     R"("CurAddr":"192.0.2.1:41641"},)"
                     R"("k2":{"DNSName":"off.t.ts.net.","TailscaleIPs":["100.64.0.2"],"Online":)") +
         (off_online ? "true" : "false") + "}";
}

// The tailnet parts of the host lines, as "<host id>=<text>".
std::vector<std::string> tailnet_shown(webdriver::Session& page) {
  auto found = page.execute(
      "return [...document.querySelectorAll('#host-list .host-tailnet')]"
      ".map((e) => e.closest('li.host').dataset.host + '=' + e.textContent);");
  std::vector<std::string> out;
  if (!found || !found->is_array()) return {"(could not read the page)"};
  for (const json::Value& v : found->as_array()) out.push_back(v.is_string() ? std::string(v.as_string()) : "?");
  return out;
}

// The status command called from outside the page's own code, as any other
// consumer would: its answer is dropped, only the event it causes reaches
// the page. Answers the self state read.
std::string ask_status(webdriver::Session& page) {
  auto got = page.execute_async(R"(
    const done = arguments[arguments.length - 1];
    window.vantory.invoke('plugin:agents|host_tailnet_status', {})
      .then((v) => done((typeof v === 'string' ? JSON.parse(v) : v).self.state), (e) => done('refused: ' + e));)");
  return got && got->is_string() ? std::string(got->as_string()) : "(no answer)";
}

TEST_F(WindowTest, EachHostShowsItsTailnetStateAndFollowsAChange) {
  tailnet_test::FakeTailscale fake(VANTORY_FAKE_TAILSCALE);
  fake.status(tailnet_test::status_json("Running", peers(false)));
  Options options;
  options.env["VANTORY_TAILSCALE_BIN"] = fake.program().string();
  options.prepare = seed;
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();

  const std::vector<std::string> first{"hbox0001=Tailnet: online", "hoff0001=Tailnet: offline",
                                       "hlan0001=Tailnet: not on tailnet"};
  auto shown = page.wait_until([&]() -> webdriver::Result<bool> { return tailnet_shown(page) == first; }, kStep,
                               "each host's tailnet state");
  ASSERT_TRUE(shown) << lines(tailnet_shown(page)) << "\n" << window->log();
  EXPECT_GE(fake.runs(), 1u);

  // the tailnet changes: the line follows the event, the page is the same one
  ASSERT_TRUE(page.execute("window.tailnetTestMark = 'kept'; return true;"));
  fake.status(tailnet_test::status_json("Running", peers(true)));
  const std::vector<std::string> second{"hbox0001=Tailnet: online", "hoff0001=Tailnet: online",
                                        "hlan0001=Tailnet: not on tailnet"};
  bool followed = false;
  for (int attempt = 0; attempt < 10 && !followed; ++attempt) {
    std::this_thread::sleep_for(2100ms);  // past the status command's 2-second reuse
    EXPECT_EQ(ask_status(page), "running");
    followed = page.wait_until([&]() -> webdriver::Result<bool> { return tailnet_shown(page) == second; },
                               Millis{3000}, "the change shown")
                   .has_value();
  }
  ASSERT_TRUE(followed) << lines(tailnet_shown(page)) << "\n" << window->log();
  auto mark = page.execute("return window.tailnetTestMark || 'reloaded';");
  ASSERT_TRUE(mark && mark->is_string());
  EXPECT_EQ(std::string(mark->as_string()), "kept");
}

TEST_F(WindowTest, NoTailnetStateShowsWithoutTailscale) {
  Options options;
  options.prepare = seed;
  // set but not a program: tailscale counts as not installed
  options.env["VANTORY_TAILSCALE_BIN"] = "/nonexistent/tailscale";
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  auto listed = page.wait_for("#host-hlan0001", kStep);
  ASSERT_TRUE(listed) << listed.error().describe() << "\n" << window->log();
  EXPECT_EQ(ask_status(page), "notInstalled");
  // the page's own call has had its answer by now as well
  std::this_thread::sleep_for(2000ms);
  EXPECT_EQ(tailnet_shown(page), std::vector<std::string>{});
  EXPECT_EQ(content_of(page, "#host-hbox0001-state"), "not provisioned");
}

}  // namespace
}  // namespace window_test::tailnet_part_test
