// The side column's Hosts part, driven through WebDriver with the loopback
// SSH host: the workspace's hosts listed, Add host offering the aliases of
// the SSH configuration (one picked) and showing a refusal under its field, a probe's
// report, and a removal refused while an agent uses the host.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::hosts_part_test {
namespace {

using namespace std::chrono_literals;
using testing_support::slurp;

constexpr Millis kStep{30000};

fs::path workspace_file(const fs::path& home) { return home / ".config/vantory/apps/agents/agents.json"; }

// agents.json with the host "hbox0001" (alias box) and a project whose one
// agent runs there; the SSH configuration names box, box-nolock and other.
void seed(const fs::path& home, const fs::path& folder) {
  const std::string path = json::compact(json::Value(folder.string()));
  const std::string text =
      R"({"schemaVersion":1,"projects":[{"id":"pr","name":"app","path":)" + path +
      R"(,"createdAt":1765990000,"agents":[{"id":"pr-a1","kind":"claude","label":"agent 1","createdAt":1765990001,)"
      R"("hostId":"hbox0001"}]}],"tasks":[],)"
      R"("hosts":[{"id":"hbox0001","alias":"box","label":"Loopback box","createdAt":1765990000}],)"
      R"("settings":{"model":"opus","effort":"default","uiMode":"gui","harness":"claude"},"browserProfiles":[]})";
  fs::create_directories(workspace_file(home).parent_path());
  std::ofstream(workspace_file(home)) << text;
  fs::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh/config") << "Host box box-nolock\n  HostName 127.0.0.1\nHost other *.lan\n";
}

std::vector<std::string> strings_of(webdriver::Session& page, const std::string& script) {
  auto found = page.execute(script);
  std::vector<std::string> out;
  if (!found || !found->is_array()) return {"(could not read the page)"};
  for (const json::Value& v : found->as_array()) out.push_back(v.is_string() ? std::string(v.as_string()) : "?");
  return out;
}

constexpr const char* kOffered =
    "return [...document.querySelectorAll('#host-aliases button.host-offer')].map((b) => b.dataset.alias);";

std::vector<std::string> hosts_listed(webdriver::Session& page) {
  return strings_of(page, R"(return [...document.querySelectorAll('#host-list li.host')].map((e) => e.dataset.alias);)");
}

std::string field_value(webdriver::Session& page) {
  auto v = page.execute("return document.querySelector('#host-alias').value;");
  return v && v->is_string() ? std::string(v->as_string()) : "?";
}

// Clicks Add host once and waits for the page's answer: a refusal under the
// field, or the field emptied by an add.
webdriver::Result<void> add_host(webdriver::Session& page) {
  if (auto clicked = click_once(page, "#host-add"); !clicked) return clicked;
  return page.wait_until(
      [&]() -> webdriver::Result<bool> { return displayed(page, "#host-add-error") || field_value(page).empty(); },
      kStep, "host_add answered");
}

// Types `alias` into the field and adds it.
webdriver::Result<void> type_alias(webdriver::Session& page, const std::string& alias) {
  auto field = page.find("#host-alias");
  if (!field) return std::unexpected(field.error());
  if (auto cleared = page.clear(*field); !cleared) return cleared;
  if (auto typed = page.send_keys(*field, alias); !typed) return typed;
  // typing takes the last refusal away
  auto cleared = page.wait_until([&]() -> webdriver::Result<bool> { return !displayed(page, "#host-add-error"); },
                                 Millis{10000}, "the refusal gone");
  if (!cleared) return cleared;
  return add_host(page);
}

TEST_F(WindowTest, TheHostsPartAddsProbesAndKeepsAHostInUse) {
  testing_support::TempDir place{"vantory-page-hosts"};
  const fs::path folder = fs::canonical(place.path());
  // The program's ssh (~/.local/bin stays first on its login shell's PATH)
  // points into `links`, where the loopback host's wrapper goes once the
  // host runs: the host is made after the window, in the window's network
  // namespace.
  testing_support::TempDir links{"vantory-page-hosts-bin"};
  Options options;
  options.prepare = [folder, ssh = links.path() / "ssh"](const fs::path& home) {
    seed(home, folder);
    fs::create_symlink(ssh, home / ".local/bin/ssh");
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  fs::create_symlink(sshd.scratch().parent_path() / "bin" / "ssh", links.path() / "ssh");
  webdriver::Session& page = window->page();

  // the stored host, and the configuration's aliases not registered yet
  auto listed = page.wait_for("#host-hbox0001", kStep);
  ASSERT_TRUE(listed) << listed.error().describe() << "\n" << window->log();
  EXPECT_EQ(hosts_listed(page), std::vector<std::string>{"box"});
  EXPECT_EQ(content_of(page, "#host-hbox0001-state"), "box · not provisioned");
  auto offered = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return strings_of(page, kOffered) == std::vector<std::string>{"box-nolock", "other"};
      },
      kStep, "the aliases offered");
  ASSERT_TRUE(offered) << lines(strings_of(page, kOffered));
  auto loaded = wait_hosts_loaded(page, kStep);
  ASSERT_TRUE(loaded) << loaded.error().describe() << "\n" << window->log();

  // a refusal shows under the field; the list stays
  ASSERT_TRUE(type_alias(page, "two words"));
  auto refused = page.wait_for_text("#host-add-error", "host alias cannot start with '-' or contain whitespace or ':'", kStep);
  ASSERT_TRUE(refused) << refused.error().describe() << "\n" << window->log();
  EXPECT_TRUE(displayed(page, "#host-add-error"));
  ASSERT_TRUE(type_alias(page, "box"));
  auto duplicate = page.wait_for_text("#host-add-error", "a host with this alias is already registered", kStep);
  ASSERT_TRUE(duplicate) << content_of(page, "#host-add-error") << "\n" << lines(hosts_listed(page)) << "\n"
                         << field_value(page) << "\n" << window->log();
  EXPECT_EQ(hosts_listed(page), std::vector<std::string>{"box"});

  // an alias of the configuration picked and added: listed after the first,
  // the error gone, no longer offered
  ASSERT_TRUE(click_once(page, "#host-offer-box-nolock"));
  EXPECT_EQ(field_value(page), "box-nolock");
  ASSERT_TRUE(add_host(page));
  auto added = page.wait_until(
      [&]() -> webdriver::Result<bool> { return hosts_listed(page) == std::vector<std::string>{"box", "box-nolock"}; },
      kStep, "the host added");
  ASSERT_TRUE(added) << lines(hosts_listed(page)) << "\n" << window->log();
  EXPECT_FALSE(displayed(page, "#host-add-error"));
  ASSERT_TRUE(page.wait_until(
      [&]() -> webdriver::Result<bool> { return strings_of(page, kOffered) == std::vector<std::string>{"other"}; },
      kStep, "box-nolock no longer offered"));
  const std::string new_id = strings_of(
      page, "return [...document.querySelectorAll('#host-list li.host')].map((e) => e.dataset.host);").at(1);
  EXPECT_EQ(new_id.size(), 8u);
  const std::string row = "#host-" + new_id;

  // Probe: the report of the loopback host
  ASSERT_TRUE(click_once(page, row + "-probe"));
  auto probed = page.wait_until(
      [&]() -> webdriver::Result<bool> { return content_of(page, row + "-probe-reach").starts_with("Reachable · Linux"); },
      Millis{120000}, "the probe's report");
  ASSERT_TRUE(probed) << content_of(page, row + "-probe-report") << "\n" << content_of(page, row + "-error") << "\n"
                      << window->log();
  EXPECT_TRUE(content_of(page, row + "-probe-gitPath").starts_with("git: /")) << content_of(page, row + "-probe-gitPath");
  EXPECT_TRUE(content_of(page, row + "-probe-tmuxPath").starts_with("tmux: /"));
  EXPECT_NE(window->log().find("INFO host.probed host_id=" + new_id + " reachable=true"), std::string::npos)
      << window->log();

  // Remove while an agent uses the host: the refusal under it, the host stays
  // (once the list the probe asked for again is in)
  ASSERT_TRUE(wait_hosts_loaded(page, kStep)) << window->log();
  ASSERT_TRUE(click_once(page, "#host-hbox0001-remove"));
  auto kept = page.wait_for_text("#host-hbox0001-error",
                                 "host has agents attached to it; remove or reassign them first", kStep);
  ASSERT_TRUE(kept) << kept.error().describe() << "\n" << window->log();
  EXPECT_EQ(hosts_listed(page), (std::vector<std::string>{"box", "box-nolock"}));

  // a host no agent uses goes
  ASSERT_TRUE(click_once(page, row + "-remove"));
  auto gone = page.wait_until(
      [&]() -> webdriver::Result<bool> { return hosts_listed(page) == std::vector<std::string>{"box"}; }, kStep,
      "the host removed");
  ASSERT_TRUE(gone) << lines(hosts_listed(page)) << "\n" << window->log();
}

}  // namespace
}  // namespace window_test::hosts_part_test
