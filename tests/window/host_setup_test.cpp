// The Hosts part's Provision and Sign in, driven through WebDriver with the
// loopback SSH host as a fresh box: the step lines the host prints shown as
// they come, then the result; the sign-in link of the host's Claude Code, a
// code field, then signed in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "json/value.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::host_setup_test {
namespace {

using namespace std::chrono_literals;

constexpr Millis kSetupStep{30000};

// agents.json with the host "hbox0001" (alias box, no agent on it); the SSH
// configuration names box.
void seed_fresh_host(const fs::path& home) {
  const fs::path file = home / ".config/vantory/apps/agents/agents.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file)
      << R"({"schemaVersion":1,"projects":[],"tasks":[],)"
         R"("hosts":[{"id":"hbox0001","alias":"box","label":"box","createdAt":1765990000}],)"
         R"("settings":{"model":"opus","effort":"default","uiMode":"gui","harness":"claude"},"browserProfiles":[]})";
  fs::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh/config") << "Host box\n  HostName 127.0.0.1\n";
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
  remote_test::bare_box_path(box);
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
  auto found = page.execute(
      "return [...document.querySelectorAll('#host-hbox0001-provision-steps li')].map((e) => e.textContent);");
  std::vector<std::string> out;
  if (!found || !found->is_array()) return {"(could not read the page)"};
  for (const json::Value& v : found->as_array()) out.push_back(v.is_string() ? std::string(v.as_string()) : "?");
  return out;
}

TEST_F(WindowTest, ProvisionShowsItsStepsThenSignInTakesTheCode) {
  // The program's ssh points into `links`, where the loopback host's wrapper
  // goes once the host runs (in the window's network namespace).
  testing_support::TempDir links{"vantory-page-setup-bin"};
  Options options;
  options.prepare = [ssh = links.path() / "ssh"](const fs::path& home) {
    seed_fresh_host(home);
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
  auto listed = page.wait_for(row + "-provision-go", kSetupStep);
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
  auto marked = page.wait_for_text(row + "-state", "provisioned", kSetupStep);
  EXPECT_TRUE(marked) << content_of(page, row + "-state");

  // Sign in: the fake's link and a code field; the code signs it in.
  ASSERT_TRUE(click_until(page, row + "-signin-go", [&] { return displayed(page, row + "-signin-link"); }));
  auto linked = page.wait_until(
      [&]() -> webdriver::Result<bool> { return content_of(page, row + "-signin-link").starts_with("https://claude.ai/"); },
      kSetupStep, "the sign-in link");
  ASSERT_TRUE(linked) << content_of(page, row + "-signin") << "\n" << window->log();
  EXPECT_NE(content_of(page, row + "-signin-link").find("state=fake-state"), std::string::npos);
  // A redraw of the hosts part while the code is typed can take the typed
  // text with the old field, so each try types it again into the field drawn now.
  bool submitted = false;
  for (int attempt = 0; attempt < 3 && !submitted; ++attempt) {
    auto field = page.find(row + "-signin-code");
    ASSERT_TRUE(field) << field.error().describe();
    ASSERT_TRUE(page.clear(*field));
    ASSERT_TRUE(page.send_keys(*field, "good#fake-state"));
    auto clicked = click_in_list(page, row + "-signin-submit");
    ASSERT_TRUE(clicked) << clicked.error().describe();
    submitted = page.wait_until(
                        [&]() -> webdriver::Result<bool> {
                          return displayed(page, row + "-signin-result") ||
                                 attribute_of(page, row + "-signin-submit", "aria-busy") == "true";
                        },
                        Millis{10000}, "the code submitted")
                    .has_value();
  }
  ASSERT_TRUE(submitted) << content_of(page, row + "-signin") << "\n" << window->log();
  auto signed_in = page.wait_for_text(row + "-signin-result", "Signed in to Claude Code", Millis{120000});
  ASSERT_TRUE(signed_in) << content_of(page, row + "-signin") << "\n" << window->log();
  EXPECT_TRUE(fs::exists(sshd.home() / ".claude" / ".credentials.json"));
  EXPECT_FALSE(displayed(page, row + "-signin-code"));
}

}  // namespace
}  // namespace window_test::host_setup_test
