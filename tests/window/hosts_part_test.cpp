// The side column's Hosts part, driven through WebDriver with the loopback
// SSH host: the workspace's hosts listed, Add host offering the aliases of
// the SSH configuration (one picked) and showing a refusal under its field, a probe's
// report, and a removal refused while an agent uses the host; Provision
// showing the host's step lines as they come, then its result, and Sign in
// taking the code for the link it shows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test {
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

// Clicks Add host until the page answers: a refusal under the field, or the
// field emptied by an add. The side column above may still grow while its
// other parts load, and a click on a button moving under it is lost.
webdriver::Result<void> add_host(webdriver::Session& page) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto clicked = click_in_list(page, "#host-add"); !clicked) return clicked;
    auto answered = page.wait_until(
        [&]() -> webdriver::Result<bool> { return displayed(page, "#host-add-error") || field_value(page).empty(); },
        Millis{10000}, "host_add answered");
    if (answered) return {};
  }
  return std::unexpected(webdriver::Error{"timeout", "Add host had no answer after three clicks", 0});
}

// Clicks `css` until the button shows its call out (aria-busy) or `done`
// holds: a click lost to a moving column is made again.
webdriver::Result<void> click_until(webdriver::Session& page, const std::string& css,
                                    const std::function<bool()>& done) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto clicked = click_in_list(page, css); !clicked) return clicked;
    auto seen = page.wait_until(
        [&]() -> webdriver::Result<bool> { return done() || attribute_of(page, css, "aria-busy") == "true"; },
        Millis{10000}, css + " answered");
    if (seen) return {};
  }
  return std::unexpected(webdriver::Error{"timeout", css + " had no answer after three clicks", 0});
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
  ASSERT_TRUE(click_in_list(page, "#host-offer-box-nolock"));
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
  ASSERT_TRUE(click_until(page, row + "-probe", [&] { return displayed(page, row + "-probe-reach"); }));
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
  ASSERT_TRUE(click_until(page, "#host-hbox0001-remove", [&] { return displayed(page, "#host-hbox0001-error"); }));
  auto kept = page.wait_for_text("#host-hbox0001-error",
                                 "host has agents attached to it; remove or reassign them first", kStep);
  ASSERT_TRUE(kept) << kept.error().describe() << "\n" << window->log();
  EXPECT_EQ(hosts_listed(page), (std::vector<std::string>{"box", "box-nolock"}));

  // a host no agent uses goes
  ASSERT_TRUE(click_until(page, row + "-remove", [&] { return hosts_listed(page).size() == 1; }));
  auto gone = page.wait_until(
      [&]() -> webdriver::Result<bool> { return hosts_listed(page) == std::vector<std::string>{"box"}; }, kStep,
      "the host removed");
  ASSERT_TRUE(gone) << lines(hosts_listed(page)) << "\n" << window->log();
}

// The loopback host's HOME as a fresh box to provision: stand-ins first on
// PATH (curl answering the installers with scripts that drop the fake
// Claude Code into ~/.local/bin and a node, ssh-keyscan, and a sudo that
// holds the mosh install while ~/hold exists); no node, mosh, curl or sudo
// of the system. Never the network.
void fresh_box(const fs::path& box) {
  const auto put = [](const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
    fs::permissions(p, fs::perms(0755));
  };
  const fs::path sysbin = box / "sysbin";
  fs::create_directories(sysbin);
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator("/usr/bin", ec)) {
    const std::string name = e.path().filename().string();
    if (name == "node" || name.starts_with("mosh") || name == "curl" || name == "sudo" || name == "ssh-keyscan")
      continue;
    fs::create_symlink(e.path(), sysbin / name, ec);
  }
  const std::string profile = "export PATH=\"$HOME/standins:$HOME/.local/bin:$HOME/sysbin\"\n";
  put(box / ".bash_profile", profile);
  put(box / ".bashrc", profile);
  put(box / "standins" / "claude.install",
      "mkdir -p \"$HOME/.local/bin\"\nprintf '#!/bin/sh\\nexec %s \"$@\"\\n' '" + std::string(VANTORY_FAKE_CLAUDE) +
          "' > \"$HOME/.local/bin/claude\"\nchmod 755 \"$HOME/.local/bin/claude\"\n");
  put(box / "standins" / "nvm.install",
      "mkdir -p \"$NVM_DIR\"\ncat > \"$NVM_DIR/nvm.sh\" <<'NVM'\nexport PATH=\"$NVM_DIR/node/bin:$PATH\"\n"
      "nvm() { mkdir -p \"$NVM_DIR/node/bin\"; printf '#!/bin/sh\\necho v22.0.0\\n' > \"$NVM_DIR/node/bin/node\"; "
      "chmod 755 \"$NVM_DIR/node/bin/node\"; }\nNVM\n");
  put(box / "standins" / "curl",
      "#!/bin/sh\nfor a; do url=$a; done\ncase \"$url\" in\n"
      "  *claude*/install.sh) cat \"$HOME/standins/claude.install\";;\n"
      "  */nvm-sh/nvm/*/install.sh) cat \"$HOME/standins/nvm.install\";;\n"
      "  *) exit 22;;\nesac\n");
  put(box / "standins" / "ssh-keyscan",
      "#!/bin/sh\nfor a; do h=$a; done\n"
      "echo \"$h ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\"\n");
  put(box / "standins" / "sudo",
      "#!/bin/sh\ncase \"$*\" in *mosh*) n=0; while [ -e \"$HOME/hold\" ] && [ $n -lt 1200 ]; do sleep 0.1; "
      "n=$((n+1)); done;; esac\nexit 0\n");
}

std::vector<std::string> steps_shown(webdriver::Session& page) {
  return strings_of(page,
                    "return [...document.querySelectorAll('#host-hbox0001-provision-steps li')].map((e) => e.textContent);");
}

TEST_F(WindowTest, ProvisionShowsItsStepsThenSignInTakesTheCode) {
  testing_support::TempDir place{"vantory-page-hosts"};
  const fs::path folder = fs::canonical(place.path());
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
  fresh_box(sshd.home());
  std::ofstream(sshd.home() / "hold") << "";
  webdriver::Session& page = window->page();
  const std::string row = "#host-hbox0001";
  auto listed = page.wait_for(row + "-provision-go", kStep);
  ASSERT_TRUE(listed) << listed.error().describe() << "\n" << window->log();

  // Provision: the steps the host printed so far while it is held in the mosh
  // install, no result yet; then the rest and the result.
  ASSERT_TRUE(click_until(page, row + "-provision-go", [&] { return !steps_shown(page).empty(); }));
  const std::vector<std::string> held{"installing Claude Code (native installer)", "installing Muse Code",
                                      "installing Codex", "installing Node LTS via nvm", "installing mosh"};
  auto shown = page.wait_until([&]() -> webdriver::Result<bool> { return steps_shown(page) == held; }, Millis{120000},
                               "the steps before the mosh install");
  ASSERT_TRUE(shown) << lines(steps_shown(page)) << "\n" << content_of(page, row + "-provision-error") << "\n"
                     << window->log();
  EXPECT_FALSE(displayed(page, row + "-provision-result"));
  EXPECT_EQ(content_of(page, row + "-provision-go"), "Provisioning…");
  fs::remove(sshd.home() / "hold");
  auto result = page.wait_for_text(row + "-provision-result", "Provisioned", Millis{240000});
  ASSERT_TRUE(result) << content_of(page, row + "-provision") << "\n" << window->log();
  std::vector<std::string> all = held;
  all.push_back("generating account-level push key");
  const std::vector<std::string> steps = steps_shown(page);
  ASSERT_EQ(steps.size(), all.size() + 1) << lines(steps);
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.end() - 1), all);
  EXPECT_TRUE(steps.back().starts_with("settling ")) << steps.back();
  const std::string versions = content_of(page, row + "-provision-versions");
  EXPECT_TRUE(versions.starts_with("tmux ")) << versions;
  EXPECT_NE(versions.find("Claude Code: " + (sshd.home() / ".local/bin/claude").string()), std::string::npos)
      << versions;
  auto marked = page.wait_for_text(row + "-state", "box · provisioned", kStep);
  EXPECT_TRUE(marked) << content_of(page, row + "-state");

  // Sign in: the fake's link and a code field; the code signs it in.
  ASSERT_TRUE(click_until(page, row + "-signin-go", [&] { return displayed(page, row + "-signin-link"); }));
  auto linked = page.wait_until(
      [&]() -> webdriver::Result<bool> { return content_of(page, row + "-signin-link").starts_with("https://claude.ai/"); },
      kStep, "the sign-in link");
  ASSERT_TRUE(linked) << content_of(page, row + "-signin") << "\n" << window->log();
  EXPECT_NE(content_of(page, row + "-signin-link").find("state=fake-state"), std::string::npos);
  auto field = page.find(row + "-signin-code");
  ASSERT_TRUE(field) << field.error().describe();
  ASSERT_TRUE(page.send_keys(*field, "good#fake-state"));
  ASSERT_TRUE(click_until(page, row + "-signin-submit", [&] { return displayed(page, row + "-signin-result"); }));
  auto signed_in = page.wait_for_text(row + "-signin-result", "Signed in to Claude Code", Millis{120000});
  ASSERT_TRUE(signed_in) << content_of(page, row + "-signin") << "\n" << window->log();
  EXPECT_TRUE(fs::exists(sshd.home() / ".claude" / ".credentials.json"));
  EXPECT_FALSE(displayed(page, row + "-signin-code"));
}

}  // namespace
}  // namespace window_test
