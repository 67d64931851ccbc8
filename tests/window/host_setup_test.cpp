// The Hosts part's Provision and Sign in, driven through WebDriver with the
// loopback SSH host as a fresh box: the step lines the host prints shown as
// they come, then the result; the sign-in link of the host's Claude Code, a
// code field, then signed in. And a host with an odd home whose login shell
// prints a banner, provisioned and running an agent that answers; one of a
// processor without an engine refused.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents-plugin/agents/hosts/remote_launch/remote_launch_test_support.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "testing/files.hpp"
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
  auto loaded = wait_hosts_loaded(page, kSetupStep);
  ASSERT_TRUE(loaded) << loaded.error().describe() << "\n" << window->log();

  // Provision: the steps the host printed so far while it is held in the mosh
  // install, no result yet; then the rest and the result.
  ASSERT_TRUE(click_once(page, row + "-provision-go"));
  // This build knows no Muse installer address: the step says so.
  const std::vector<std::string> held{"installing Claude Code (native installer)",
                                      "no installer address for Muse Code: not installed", "installing Codex",
                                      "installing Node LTS via nvm", "installing mosh"};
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
  ASSERT_TRUE(click_once(page, row + "-signin-go"));
  auto linked = page.wait_until(
      [&]() -> webdriver::Result<bool> { return content_of(page, row + "-signin-link").starts_with("https://claude.ai/"); },
      kSetupStep, "the sign-in link");
  ASSERT_TRUE(linked) << content_of(page, row + "-signin") << "\n" << window->log();
  EXPECT_NE(content_of(page, row + "-signin-link").find("state=fake-state"), std::string::npos);
  // The field keeps what is typed while the hosts part is drawn again.
  auto field = page.find(row + "-signin-code");
  ASSERT_TRUE(field) << field.error().describe();
  ASSERT_TRUE(page.send_keys(*field, "good#fake-state"));
  ASSERT_TRUE(click_once(page, row + "-signin-submit"));
  auto signed_in = page.wait_for_text(row + "-signin-result", "Signed in to Claude Code", Millis{120000});
  ASSERT_TRUE(signed_in) << content_of(page, row + "-signin") << "\n" << window->log();
  EXPECT_TRUE(fs::exists(sshd.home() / ".claude" / ".credentials.json"));
  EXPECT_FALSE(displayed(page, row + "-signin-code"));
}

std::string quoted(const fs::path& p) { return json::compact(json::Value(p.string())); }

// Types `text` into the composer and presses Enter, as a person sends.
webdriver::Result<void> type_and_send(webdriver::Session& page, std::string_view text) {
  auto input = page.find("#composer-input");
  if (!input) return std::unexpected(input.error());
  if (auto clicked = page.click(*input); !clicked) return clicked;
  if (auto typed = page.send_keys(*input, text); !typed) return typed;
  return page.press({webdriver::keys::kEnter});
}

std::string replies(webdriver::Session& page) {
  auto found = page.execute(
      "return [...document.querySelectorAll('.entry.assistant .text')].map((t) => t.textContent).join('|');");
  return found && found->is_string() ? std::string(found->as_string()) : "(could not read the page)";
}

// A host as people have one: a home 40 bytes long with a blank and an
// underscore, whose login shell prints a banner before every command's own
// output. Provisioned from the Hosts part (the host's programs read past the
// banner), then an agent added on it from the project's place opens and
// answers from the host.
TEST_F(WindowTest, AChattyHostWithAnOddHomeProvisionsAndItsAgentOpensAndAnswers) {
  testing_support::TempDir place{"vantory-page-chatty"};
  const fs::path root = fs::canonical(place.path());
  const fs::path folder = root / "proj";
  ASSERT_NO_FATAL_FAILURE(remote_launch_testing::make_origin_and_project(root / "origin.git", folder));
  const std::string reply = "Hello from the chatty box.";
  testing_support::TempDir links{"vantory-page-chatty-bin"};
  Options options;
  options.prepare = [&, ssh = links.path() / "ssh"](const fs::path& home) {
    seed_fresh_host(home);
    // the project "p" at `folder`, no agents yet
    const fs::path file = home / ".config/vantory/apps/agents/agents.json";
    std::string text = testing_support::slurp(file);
    const std::string projects = R"("projects":[])";
    text.replace(text.find(projects), projects.size(),
                 R"("projects":[{"id":"p","name":"app","path":)" + quoted(folder) +
                     R"(,"createdAt":1765990000,"agents":[]}])");
    std::ofstream(file, std::ios::trunc) << text;
    fs::create_symlink(ssh, home / ".local/bin/ssh");
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  remote_test::LoopbackSshd sshd(remote_test::home_name_of_length("j doe_", 40));
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  fs::create_symlink(sshd.scratch().parent_path() / "bin" / "ssh", links.path() / "ssh");
  const fs::path box = sshd.home();
  ASSERT_EQ(box.native().size(), 40u) << box;
  fresh_box(box);
  remote_test::chatty_login(box);
  // every command on the host now has the banner before its own output
  const remote_test::Ran said = remote_test::run_program({"ssh", "box", "echo", "ours"});
  ASSERT_EQ(said.code, 0) << said.err;
  EXPECT_EQ(said.out, "Welcome to the box!\nours\n");
  // the host's Claude Code answers with `reply`
  {
    std::ofstream install(box / "standins" / "claude.install", std::ios::trunc);
    install << "mkdir -p \"$HOME/.local/bin\"\ncat > \"$HOME/.local/bin/claude\" <<'WRAPPER'\n#!/bin/sh\n"
            << "export FAKE_CLAUDE_REPLY='" << reply << "'\nexec '" << VANTORY_FAKE_CLAUDE << "' \"$@\"\n"
            << "WRAPPER\nchmod 755 \"$HOME/.local/bin/claude\"\n";
  }
  webdriver::Session& page = window->page();
  const std::string row = "#host-hbox0001";
  auto listed = page.wait_for(row + "-provision-go", kSetupStep);
  ASSERT_TRUE(listed) << listed.error().describe() << "\n" << window->log();
  auto loaded = wait_hosts_loaded(page, kSetupStep);
  ASSERT_TRUE(loaded) << loaded.error().describe() << "\n" << window->log();

  // Provision: done, the host's programs its own paths, no banner among them
  ASSERT_TRUE(click_once(page, row + "-provision-go"));
  auto ended = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return displayed(page, row + "-provision-result") || displayed(page, row + "-provision-error");
      },
      Millis{240000}, "the provisioning's outcome");
  ASSERT_TRUE(ended) << lines(steps_shown(page)) << "\n" << window->log();
  ASSERT_EQ(content_of(page, row + "-provision-result"), "Provisioned")
      << lines(steps_shown(page)) << "\n" << content_of(page, row + "-provision") << "\n" << window->log();
  const std::string versions = content_of(page, row + "-provision-versions");
  EXPECT_TRUE(versions.starts_with("tmux ")) << versions;
  EXPECT_NE(versions.find("Claude Code: " + (box / ".local/bin/claude").string()), std::string::npos) << versions;
  EXPECT_EQ(content_of(page, row).find("Welcome to the box!"), std::string::npos) << content_of(page, row);
  auto marked = page.wait_for_text(row + "-state", "provisioned", kSetupStep);
  EXPECT_TRUE(marked) << content_of(page, row + "-state");

  // An agent on the host: the project's place set to it, Add agent, opened
  auto offered = page.wait_for("#agent-place-of-p option[value='hbox0001']", kSetupStep);
  ASSERT_TRUE(offered) << offered.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window->log();
  ASSERT_TRUE(page.execute(
      "const s = document.getElementById('agent-place-of-p'); s.value = 'hbox0001';"
      " s.dispatchEvent(new Event('change', {bubbles: true})); return s.value;"));
  ASSERT_TRUE(click_once(page, "#add-agent-p"));
  auto opened = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return enabled(page, "#composer-input") && !displayed(page, "#conversation-opening");
      },
      Millis{180000}, "the agent on the host opened");
  ASSERT_TRUE(opened) << text_of(page, "#projects") << "\n" << text_of(page, "#conversation") << "\n"
                      << window->log();
  ASSERT_TRUE(type_and_send(page, "hi"));
  auto answered = page.wait_until(
      [&]() -> webdriver::Result<bool> { return replies(page).find(reply) != std::string::npos; }, kSetupStep,
      "the reply from the host");
  EXPECT_TRUE(answered) << replies(page) << "\n" << text_of(page, "#conversation") << "\n" << window->log();
  EXPECT_EQ(text_of(page, "#conversation").find("Welcome to the box!"), std::string::npos);
  EXPECT_TRUE(fs::exists(box / ".vantory" / "clones" / "p")) << window->log();
  EXPECT_EQ(window->log().find("outcome=noBinary"), std::string::npos) << window->log();
  (void)sshd.transport().run_tmux_control({"-L", "vantory", "kill-server"});
  // The program quits before the host's sshd ends (see remote_agent_test).
  EXPECT_TRUE(window->quit().has_value()) << window->log();
}

// A host whose `uname -sm` names a processor no engine is built for: its
// Provision is refused in words where the person clicked, and nothing is
// installed on it.
TEST_F(WindowTest, AHostOfAProcessorWithoutAnEngineIsRefusedInWordsBeforeAnythingIsInstalled) {
  testing_support::TempDir links{"vantory-page-riscv-bin"};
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
  const fs::path box = sshd.home();
  fresh_box(box);
  {
    std::ofstream uname(box / "standins" / "uname", std::ios::trunc);
    uname << "#!/bin/sh\necho Linux riscv64\n";
  }
  fs::permissions(box / "standins" / "uname", fs::perms(0755));
  webdriver::Session& page = window->page();
  const std::string row = "#host-hbox0001";
  auto listed = page.wait_for(row + "-provision-go", kSetupStep);
  ASSERT_TRUE(listed) << listed.error().describe() << "\n" << window->log();
  auto loaded = wait_hosts_loaded(page, kSetupStep);
  ASSERT_TRUE(loaded) << loaded.error().describe() << "\n" << window->log();

  ASSERT_TRUE(click_once(page, row + "-provision-go"));
  auto refused = page.wait_for_text(row + "-provision-error", "no engine for Linux riscv64 hosts in this build",
                                    Millis{120000});
  ASSERT_TRUE(refused) << content_of(page, row + "-provision") << "\n" << window->log();
  EXPECT_FALSE(displayed(page, row + "-provision-result"));
  EXPECT_TRUE(steps_shown(page).empty()) << lines(steps_shown(page));
  EXPECT_FALSE(fs::exists(box / ".local" / "bin" / "claude")) << "a provider program was installed";
  EXPECT_FALSE(fs::exists(box / ".vantory")) << "the engine's tree was made";
  EXPECT_TRUE(window->quit().has_value()) << window->log();
}

}  // namespace
}  // namespace window_test::host_setup_test
