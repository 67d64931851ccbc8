// An agent on an SSH host from the window, as a person does it: Add agent
// with the project's place set to the loopback host, the new agent opens in
// the conversation (its clone made on the host, fake_claude started there by
// the host's engine, which the program deploys), "hi" and Enter, and the
// fake's reply from the host shows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agents-plugin/agents/host_links/engine_build_beside.hpp"
#include "agents-plugin/agents/remote_launch/remote_launch_test_support.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::remote_agent_test {
namespace {

using namespace std::chrono_literals;

constexpr Millis kStep{30000};
// The first launch on the host uploads the engine build (hundreds of MiB
// with the sanitizers) and starts it there.
constexpr Millis kFirstLaunch{180000};
const std::string kReply = "Hello from the host.";

std::string quoted(const fs::path& p) { return json::compact(json::Value(p.string())); }

// agents.json with project "p" at `folder` (no agents) and the provisioned
// host "h1" (alias box) whose base is `base` and whose claude is `claude`;
// the SSH configuration names box.
void seed(const fs::path& home, const fs::path& folder, const fs::path& base, const fs::path& claude) {
  const fs::path file = home / ".config/vantory/apps/agents/agents.json";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"schemaVersion":1,"projects":[{"id":"p","name":"app","path":)" << quoted(folder)
                      << R"(,"createdAt":1765990000,"agents":[]}],"tasks":[],)"
                      << R"("hosts":[{"id":"h1","alias":"box","label":"build box","createdAt":1765990000,)"
                      << R"("remoteBaseRoot":)" << quoted(base) << R"(,"provisioned":true,"remoteClaudePath":)"
                      << quoted(claude) << "}],"
                      << R"("settings":{"model":"opus","effort":"default","uiMode":"gui","harness":"claude"},)"
                      << R"("browserProfiles":[]})";
  fs::create_directories(home / ".ssh");
  std::ofstream(home / ".ssh/config") << "Host box\n  HostName 127.0.0.1\n";
}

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

TEST_F(WindowTest, AnAgentAddedOnAHostOpensAndAnswersFromThere) {
  testing_support::TempDir place{"vantory-page-remote"};
  const fs::path root = fs::canonical(place.path());
  const fs::path folder = root / "proj";
  ASSERT_NO_FATAL_FAILURE(remote_launch_testing::make_origin_and_project(root / "origin.git", folder));
  const fs::path claude = root / "host-bin" / "claude";
  remote_launch_testing::spit(claude, "#!/bin/sh\nexport FAKE_CLAUDE_REPLY='" + kReply + "'\nexec '" +
                                          std::string(VANTORY_FAKE_CLAUDE) + "' \"$@\"\n");
  fs::permissions(claude, fs::perms(0755));
  const host_links_test::EngineBuildBeside build{fs::path(VANTORY_TEST_BUILD)};
  // The program's ssh points into `links`, where the loopback host's wrapper
  // goes once the host runs (in the window's network namespace).
  testing_support::TempDir links{"vantory-page-remote-bin"};
  Options options;
  options.prepare = [&, ssh = links.path() / "ssh"](const fs::path& home) {
    seed(home, folder, root / "base", claude);
    fs::create_symlink(ssh, home / ".local/bin/ssh");
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  fs::create_symlink(sshd.scratch().parent_path() / "bin" / "ssh", links.path() / "ssh");
  webdriver::Session& page = window->page();

  // The place of the next agent: the host, picked in the project's list.
  auto offered = page.wait_for("#agent-place-of-p option[value='h1']", kStep);
  ASSERT_TRUE(offered) << offered.error().describe() << "\n" << text_of(page, "#projects") << "\n" << window->log();
  EXPECT_EQ(content_of(page, "#agent-place-of-p option[value='h1']"), "on build box");
  auto picked = page.execute(
      "const s = document.getElementById('agent-place-of-p'); s.value = 'h1';"
      " s.dispatchEvent(new Event('change', {bubbles: true})); return s.value;");
  ASSERT_TRUE(picked) << picked.error().describe();

  ASSERT_TRUE(click_until(page, "#add-agent-p", [&] { return displayed(page, "#composer-input"); }));
  // Opened once "Opening…" has come and gone: the first launch has prepared
  // the host and started the agent there.
  auto opening = page.wait_until([&]() -> webdriver::Result<bool> { return displayed(page, "#conversation-opening"); },
                                 kStep, "the agent opening");
  ASSERT_TRUE(opening) << text_of(page, "#projects") << "\n" << window->log();
  auto ready = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return enabled(page, "#composer-input") && !displayed(page, "#conversation-opening");
      },
      kFirstLaunch, "the agent on the host opened");
  ASSERT_TRUE(ready) << text_of(page, "#projects") << "\n" << text_of(page, "#conversation") << "\n" << window->log();
  ASSERT_TRUE(type_and_send(page, "hi"));
  auto answered = page.wait_until(
      [&]() -> webdriver::Result<bool> { return replies(page).find(kReply) != std::string::npos; }, kStep,
      "the reply from the host");
  EXPECT_TRUE(answered) << replies(page) << "\n" << text_of(page, "#conversation") << "\n" << window->log();
  // The clone is on the host, below its base.
  EXPECT_TRUE(fs::exists(root / "base" / "clones" / "p")) << window->log();
  (void)sshd.transport().run_tmux_control({"-L", "vantory", "kill-server"});
  // The program quits before the host's sshd ends: the sshd's end takes the
  // program's run with it, and the window's end would then wait its whole
  // limit for an exit status that never comes.
  EXPECT_TRUE(window->quit().has_value()) << window->log();
}

}  // namespace
}  // namespace window_test::remote_agent_test
