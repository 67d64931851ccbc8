// An agent on an SSH host from the window, as a person does it: Add agent
// with the project's place set to the loopback host, the new agent opens in
// the conversation (its clone made on the host, fake_claude started there by
// the host's engine, which the program deploys), "hi" and Enter, and the
// fake's reply from the host shows. And an agent made on this computer moved
// to the host from its Runs on menu: the chat goes on there and the local
// clone is gone. And a split of a terminal agent on the host after its
// session there ended.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "agents-plugin/agents/hosts/host_links/engine_build_beside.hpp"
#include "agents-plugin/agents/hosts/remote_launch/remote_launch_test_support.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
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

  ASSERT_TRUE(click_once(page, "#add-agent-p"));
  // Opened once the first launch has prepared the host and started the agent
  // there ("Opening…" may come and go between two looks) and "Opening…" is gone.
  auto opening = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return displayed(page, "#conversation-opening") || window->log().find("INFO gui.spawn agent=") != std::string::npos;
      },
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
  // The program quits while its host still answers, so its exit (the status
  // the window's end checks) is not one of a host going away under it.
  EXPECT_TRUE(window->quit().has_value()) << window->log();
}

// Whether agent `id`'s row shows its label and host mark: the host mark
// neither squeezes the label away nor runs under the row's buttons, so the
// label shows at least its first few letters and the mark ends inside the
// row's own button.
::testing::AssertionResult row_stays_readable(webdriver::Session& page, const std::string& id) {
  auto layout = page.execute(R"(const id = arguments[0];
const row = document.getElementById('agent-' + id);
const labelNode = row.querySelector('.agent-label');
const label = labelNode.getBoundingClientRect();
const mark = document.getElementById('agent-host-' + id).getBoundingClientRect();
const actions = row.parentElement.querySelector('.row-actions').getBoundingClientRect();
const button = row.getBoundingClientRect();
const want = Math.min(labelNode.scrollWidth, 40);
const ok = label.width >= want && mark.right <= button.right + 0.5 && mark.left >= button.left - 0.5 &&
  button.right <= actions.left + 0.5;
return (ok ? 'ok' : 'squeezed') + ': label ' + label.width + ' of ' + labelNode.scrollWidth + ', mark ' + mark.left +
  '-' + mark.right + ', button ' + button.left + '-' + button.right + ', buttons from ' + actions.left;)",
                             json::Array{json::Value(id)});
  if (!layout) return ::testing::AssertionFailure() << layout.error().describe();
  const std::string said(layout->as_string());
  if (said.starts_with("ok")) return ::testing::AssertionSuccess() << said;
  return ::testing::AssertionFailure() << said;
}

// The text of `css`, or "" when it is not there.
std::string shown_text(webdriver::Session& page, const std::string& css) {
  return displayed(page, css) ? content_of(page, css) : std::string();
}

TEST_F(WindowTest, ACutHostShowsAsCutOnItsLineAndItsAgentsAndAsBackWhenItReturns) {
  testing_support::TempDir place{"vantory-page-cut"};
  const fs::path root = fs::canonical(place.path());
  const fs::path folder = root / "proj";
  ASSERT_NO_FATAL_FAILURE(remote_launch_testing::make_origin_and_project(root / "origin.git", folder));
  const fs::path claude = root / "host-bin" / "claude";
  remote_launch_testing::spit(claude, "#!/bin/sh\nexport FAKE_CLAUDE_REPLY='" + kReply + "'\nexec '" +
                                          std::string(VANTORY_FAKE_CLAUDE) + "' \"$@\"\n");
  fs::permissions(claude, fs::perms(0755));
  const host_links_test::EngineBuildBeside build{fs::path(VANTORY_TEST_BUILD)};
  testing_support::TempDir links{"vantory-page-cut-bin"};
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

  // an agent on the host, opened: the host's engine linked
  auto offered = page.wait_for("#agent-place-of-p option[value='h1']", kStep);
  ASSERT_TRUE(offered) << offered.error().describe() << "\n" << window->log();
  ASSERT_TRUE(page.execute(
      "const s = document.getElementById('agent-place-of-p'); s.value = 'h1';"
      " s.dispatchEvent(new Event('change', {bubbles: true})); return s.value;"));
  ASSERT_TRUE(click_once(page, "#add-agent-p"));
  auto opened = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return enabled(page, "#composer-input") && !displayed(page, "#conversation-opening");
      },
      kFirstLaunch, "the agent on the host opened");
  ASSERT_TRUE(opened) << text_of(page, "#projects") << "\n" << window->log();
  const std::vector<std::string> agents = listed_agent_ids(page);
  ASSERT_EQ(agents.size(), 1u);
  const std::string agent_line = "#agent-host-" + agents[0];
  const std::string host_line = "#host-h1-state";
  const auto host_shows = [&](std::string_view words) {
    return [&page, host_line, agent_line, words]() -> webdriver::Result<bool> {
      return shown_text(page, host_line).find(words) != std::string::npos &&
             shown_text(page, agent_line).find(words) != std::string::npos;
    };
  };
  auto linked = page.wait_until(host_shows("connected"), kStep, "the host linked");
  ASSERT_TRUE(linked) << shown_text(page, host_line) << "\n" << shown_text(page, agent_line) << "\n" << window->log();
  EXPECT_EQ(shown_text(page, agent_line), "on build box · connected");
  EXPECT_TRUE(row_stays_readable(page, agents[0]));

  // the host's sshd and its sessions killed: unavailable within seconds, in words
  sshd.cut();
  const auto cut_at = std::chrono::steady_clock::now();
  auto cut = page.wait_until(host_shows("unavailable"), Millis{15000}, "the host shown cut");
  ASSERT_TRUE(cut) << shown_text(page, host_line) << "\n" << shown_text(page, agent_line) << "\n" << window->log();
  const auto shown_cut = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - cut_at);
  EXPECT_EQ(shown_text(page, host_line).find("corrald"), std::string::npos) << shown_text(page, host_line);
  EXPECT_EQ(shown_text(page, host_line).find("Failed"), std::string::npos) << shown_text(page, host_line);
  EXPECT_TRUE(row_stays_readable(page, agents[0])) << "with the host's longer words";

  // Away long enough for the link's back-off to reach its longest wait
  // (0.25, 0.5, 1, 2, then at most 3 s; a 15 s cap would come after 8 s),
  // then back: linked again within a few seconds.
  auto waited = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return window->log().find("reconnect_wait endpoint=host:h1 attempt=6 ") != std::string::npos;
      },
      Millis{40000}, "the link's sixth wait");
  ASSERT_TRUE(waited) << window->log();
  EXPECT_NE(shown_text(page, host_line).find("unavailable"), std::string::npos) << shown_text(page, host_line);
  sshd.restore();
  const auto back_at = std::chrono::steady_clock::now();
  auto back = page.wait_until(host_shows("connected"), Millis{20000}, "the host shown back");
  ASSERT_TRUE(back) << shown_text(page, host_line) << "\n" << window->log();
  const auto shown_back = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - back_at);
  std::printf("host shown cut after %lld ms, back after %lld ms\n", static_cast<long long>(shown_cut.count()),
              static_cast<long long>(shown_back.count()));
  EXPECT_LT(shown_back, Millis{6000});
  (void)sshd.transport().run_tmux_control({"-L", "vantory", "kill-server"});
  EXPECT_TRUE(window->quit().has_value()) << window->log();
}

// The field `key` of agent `agent_id` in the workspace the plug-in loads (the
// engine's store holds it once the program has started); "" when there is none.
std::string agent_field(webdriver::Session& page, std::string_view agent_id, std::string_view key) {
  auto got = page.execute_async(R"(const done = arguments[arguments.length - 1];
const [agent, key] = arguments;
window.vantory.invoke('plugin:agents|workspace_load', {}).then((w) => {
  for (const p of w.projects || []) for (const a of p.agents || []) if (a.id === agent) return done(String(a[key] ?? ''));
  done('');
}, () => done(''));)",
                                json::Array{json::Value(std::string(agent_id)), json::Value(std::string(key))});
  return got && got->is_string() ? std::string(got->as_string()) : "";
}

TEST_F(WindowTest, AnAgentMovedToAHostGoesOnAnsweringThereAndItsLocalCloneIsGone) {
  testing_support::TempDir place{"vantory-page-move"};
  const fs::path root = fs::canonical(place.path());
  const fs::path folder = root / "proj";
  ASSERT_NO_FATAL_FAILURE(remote_launch_testing::make_origin_and_project(root / "origin.git", folder));
  const fs::path claude = root / "host-bin" / "claude";
  remote_launch_testing::spit(claude, "#!/bin/sh\nexport FAKE_CLAUDE_REPLY='" + kReply + "'\nexec '" +
                                          std::string(VANTORY_FAKE_CLAUDE) + "' \"$@\"\n");
  fs::permissions(claude, fs::perms(0755));
  const host_links_test::EngineBuildBeside build{fs::path(VANTORY_TEST_BUILD)};
  testing_support::TempDir links{"vantory-page-move-bin"};
  Options options;
  options.claude_env = {{"FAKE_CLAUDE_REPLY", "Hello from this computer."}};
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

  // an agent added on this computer, opened with its clone here; nothing sent yet
  ASSERT_TRUE(wait_for_badge(page, "ready", Millis{90000})) << window->log();
  ASSERT_TRUE(page.wait_for("#agent-place-of-p option[value='h1']", kStep)) << text_of(page, "#projects");
  ASSERT_TRUE(click_once(page, "#add-agent-p"));
  ASSERT_TRUE(page.wait_until([&]() -> webdriver::Result<bool> { return listed_agent_ids(page).size() == 1; }, kStep,
                              "the agent listed"))
      << text_of(page, "#projects") << "\n" << window->log();
  const std::string agent = listed_agent_ids(page)[0];
  ASSERT_TRUE(open_by_click(page, agent));
  ASSERT_TRUE(wait_open_finished(page, Millis{90000})) << text_of(page, "#conversation") << "\n" << window->log();
  const fs::path local_clone = agent_field(page, agent, "clonePath");
  ASSERT_FALSE(local_clone.empty());
  ASSERT_TRUE(fs::exists(local_clone / ".git")) << local_clone;
  EXPECT_EQ(attribute_of(page, "#agent-target option:checked", "value"), "");

  // Runs on: the host. The agent starts again there (the first launch
  // deploys the host's engine) and answers from there.
  ASSERT_TRUE(page.wait_for("#agent-target option[value='h1']", kStep)) << content_of(page, "#agent-settings");
  auto picked = page.execute(
      "const s = document.getElementById('agent-target'); s.value = 'h1';"
      " s.dispatchEvent(new Event('change', {bubbles: true})); return s.value;");
  ASSERT_TRUE(picked) << picked.error().describe();
  auto moved = page.wait_until(
      [&]() -> webdriver::Result<bool> { return agent_field(page, agent, "hostId") == "h1"; }, kStep,
      "the workspace naming the host");
  ASSERT_TRUE(moved) << content_of(page, "#agent-settings") << "\n" << window->log();
  const auto opened_there = [&]() -> webdriver::Result<bool> {
    return enabled(page, "#composer-input") && !displayed(page, "#conversation-opening") &&
           content_of(page, "#agent-settings-error").empty() && content_of(page, "#conversation-error").empty();
  };
  // The start right after the move can meet the host's link still
  // connecting ("remoteHostNotReady"): the page starts the agent again once
  // the link is up, with no click.
  auto ready = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return !displayed(page, "#conversation-opening") && window->log().find("remote_launch_prepared agent=" + agent) !=
                   std::string::npos && opened_there();
      },
      kFirstLaunch, "the agent opened on the host");
  ASSERT_TRUE(ready) << content_of(page, "#agent-settings") << "\n" << text_of(page, "#conversation") << "\n"
                     << window->log();
  EXPECT_EQ(content_of(page, "#agent-target option:checked"), "build box");
  std::printf("the agent's line after the move: %s\n", text_of(page, "#agent-" + agent).c_str());
  ASSERT_TRUE(type_and_send(page, "hi"));
  auto answered = page.wait_until(
      [&]() -> webdriver::Result<bool> { return replies(page).find(kReply) != std::string::npos; }, kStep,
      "the reply from the host");
  EXPECT_TRUE(answered) << replies(page) << "\n" << text_of(page, "#conversation") << "\n" << window->log();
  EXPECT_EQ(replies(page).find("Hello from this computer."), std::string::npos) << replies(page);

  // the clone here is gone, the host has its own
  EXPECT_TRUE(testing_support::eventually([&] { return !fs::exists(local_clone); }, 30s)) << local_clone;
  EXPECT_TRUE(fs::exists(root / "base" / "clones" / "p")) << window->log();
  EXPECT_NE(window->log().find("INFO gui.target_changed agent=" + agent), std::string::npos) << window->log();
  (void)sshd.transport().run_tmux_control({"-L", "vantory", "kill-server"});
  EXPECT_TRUE(window->quit().has_value()) << window->log();
}

// Every file below `dir` with its bytes, but git's index, a cache of the
// files' stat data that a `git status` of the assessment may refresh.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    const std::string rel = fs::relative(it->path(), dir).string();
    if (rel != ".git/index") out.emplace(rel, testing_support::slurp(it->path()));
  }
  return out;
}

// Picks `host` in the open agent's Runs on menu, as a person does.
webdriver::Result<json::Value> pick_target(webdriver::Session& page, const std::string& host) {
  return page.execute(
      "const s = document.getElementById('agent-target'); s.value = arguments[0];"
      " s.dispatchEvent(new Event('change', {bubbles: true})); return s.value;",
      json::Array{json::Value(host)});
}

// An agent whose clone here holds a commit origin lacks and an ignored
// notes/ folder, moved to the host with Runs on: the move asks first, in the
// removal dialog's words, naming the commit and the notes; declined, the
// clone is as it was, byte for byte; accepted with the notes ticked, the
// notes are in the project folder and the agent runs on the host.
TEST_F(WindowTest, AMoveThatWouldLoseTheClonesWorkAsksFirstAndKeepsWhatIsTicked) {
  testing_support::TempDir place{"vantory-page-move-ask"};
  const fs::path root = fs::canonical(place.path());
  const fs::path folder = root / "proj";
  ASSERT_NO_FATAL_FAILURE(remote_launch_testing::make_origin_and_project(root / "origin.git", folder));
  const fs::path claude = root / "host-bin" / "claude";
  remote_launch_testing::spit(claude, "#!/bin/sh\nexport FAKE_CLAUDE_REPLY='" + kReply + "'\nexec '" +
                                          std::string(VANTORY_FAKE_CLAUDE) + "' \"$@\"\n");
  fs::permissions(claude, fs::perms(0755));
  const host_links_test::EngineBuildBeside build{fs::path(VANTORY_TEST_BUILD)};
  testing_support::TempDir links{"vantory-page-move-ask-bin"};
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

  ASSERT_TRUE(wait_for_badge(page, "ready", Millis{90000})) << window->log();
  ASSERT_TRUE(page.wait_for("#agent-place-of-p option[value='h1']", kStep)) << text_of(page, "#projects");
  ASSERT_TRUE(click_once(page, "#add-agent-p"));
  ASSERT_TRUE(page.wait_until([&]() -> webdriver::Result<bool> { return listed_agent_ids(page).size() == 1; }, kStep,
                              "the agent listed"))
      << text_of(page, "#projects") << "\n" << window->log();
  const std::string agent = listed_agent_ids(page)[0];
  ASSERT_TRUE(open_by_click(page, agent));
  ASSERT_TRUE(wait_open_finished(page, Millis{90000})) << text_of(page, "#conversation") << "\n" << window->log();
  const fs::path clone = agent_field(page, agent, "clonePath");
  ASSERT_FALSE(clone.empty());
  ASSERT_TRUE(fs::exists(clone / ".git")) << clone;

  // the agent's work: a commit origin lacks, and notes git ignores
  remote_launch_testing::spit(clone / "README", "hello\nand more\n");
  ASSERT_NO_FATAL_FAILURE(remote_launch_testing::git(clone, {"commit", "-qam", "more"}));
  remote_launch_testing::spit(clone / ".git" / "info" / "exclude", "notes/\n");
  const std::string todo = std::string("todo\n\xff") + '\0' + " not text\n";
  remote_launch_testing::spit(clone / "notes" / "todo.md", todo);
  remote_launch_testing::spit(clone / "notes" / "deep" / "idea.txt", "an idea\n");
  const std::map<std::string, std::string> before = files_below(clone);

  const auto asked = [&](const char* what) {
    return page.wait_until(
        [&]() -> webdriver::Result<bool> {
          return displayed(page, "#removal-dialog") && content_of(page, "#removal-title") == "Move agent 1 to build box?" &&
                 attribute_of(page, "#removal-confirm", "aria-disabled") != "true";
        },
        kStep, what);
  };
  ASSERT_TRUE(page.wait_for("#agent-target option[value='h1']", kStep)) << content_of(page, "#agent-settings");
  ASSERT_TRUE(pick_target(page, "h1"));
  auto first = asked("the move's question");
  ASSERT_TRUE(first) << first.error().describe() << "\n" << text_of(page, "#removal-dialog") << "\n"
                     << content_of(page, "#agent-settings") << "\n" << window->log();
  const std::string lines_shown = content_of(page, "#removal-lines");
  EXPECT_NE(lines_shown.find("It has commits that are not pushed."), std::string::npos) << lines_shown;
  EXPECT_NE(lines_shown.find("Only here: 2 files"), std::string::npos) << lines_shown;
  EXPECT_TRUE(displayed(page, "#removal-files li[data-file=\"notes/todo.md\"]")) << text_of(page, "#removal-dialog");
  EXPECT_TRUE(displayed(page, "#removal-files li[data-file=\"notes/deep/idea.txt\"]")) << text_of(page, "#removal-dialog");
  EXPECT_EQ(content_of(page, "#removal-confirm"), "Move and lose it");
  EXPECT_EQ(content_of(page, "#agent-settings-error"), "Not moved: its clone holds work that moving it would lose.");

  // declined: nothing moved, nothing of the clone changed, nothing left waiting
  ASSERT_TRUE(click_in_list(page, "#removal-cancel"));
  auto closed = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return !displayed(page, "#removal-dialog") && attribute_of(page, "#agent-target", "aria-busy") == "false" &&
               !displayed(page, "#conversation-opening");
      },
      kStep, "the question closed");
  ASSERT_TRUE(closed) << closed.error().describe() << "\n" << window->log();
  EXPECT_EQ(agent_field(page, agent, "hostId"), "");
  EXPECT_EQ(agent_field(page, agent, "clonePath"), clone.string());
  EXPECT_EQ(page.execute("return document.getElementById('agent-target').value;")->as_string(), "");
  EXPECT_TRUE(files_below(clone) == before) << "the clone changed";
  EXPECT_FALSE(fs::exists(folder / "notes"));

  // asked again, the notes ticked and the commit's loss accepted
  ASSERT_TRUE(pick_target(page, "h1"));
  auto second = asked("the move's question again");
  ASSERT_TRUE(second) << second.error().describe() << "\n" << text_of(page, "#removal-dialog") << "\n" << window->log();
  ASSERT_TRUE(click_in_list(page, "#removal-files input[data-file=\"notes/todo.md\"]"));
  ASSERT_TRUE(click_in_list(page, "#removal-files input[data-file=\"notes/deep/idea.txt\"]"));
  ASSERT_TRUE(page.wait_until(
      [&]() -> webdriver::Result<bool> { return page.execute("return document.querySelectorAll("
                                                             "'#removal-files input:checked').length === 2;")->as_bool(); },
      kStep, "both notes ticked"));
  EXPECT_EQ(content_of(page, "#removal-confirm"), "Move and lose it");
  ASSERT_TRUE(click_in_list(page, "#removal-confirm"));
  // moved, the dialog says where the kept notes went until it is closed
  auto moved = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return displayed(page, "#removal-done") && agent_field(page, agent, "hostId") == "h1";
      },
      kStep, "the agent moved and its kept notes said");
  ASSERT_TRUE(moved) << moved.error().describe() << "\n" << text_of(page, "#removal-dialog") << "\n" << window->log();
  EXPECT_EQ(content_of(page, "#removal-done"), "Moved.2 files went into the project folder " + folder.string() +
                                                   ": notes/deep/idea.txt, notes/todo.md.")
      << text_of(page, "#removal-dialog");
  ASSERT_TRUE(click_in_list(page, "#removal-cancel"));
  auto shut = page.wait_until([&]() -> webdriver::Result<bool> { return !displayed(page, "#removal-dialog"); }, kStep,
                              "the dialog closed");
  ASSERT_TRUE(shut) << shut.error().describe();
  EXPECT_EQ(testing_support::slurp(folder / "notes" / "todo.md"), todo);
  EXPECT_EQ(testing_support::slurp(folder / "notes" / "deep" / "idea.txt"), "an idea\n");
  EXPECT_TRUE(testing_support::eventually([&] { return !fs::exists(clone); }, 30s)) << clone;
  auto ready = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return !displayed(page, "#conversation-opening") &&
               window->log().find("remote_launch_prepared agent=" + agent) != std::string::npos &&
               enabled(page, "#composer-input") && content_of(page, "#agent-settings-error").empty();
      },
      kFirstLaunch, "the agent opened on the host");
  EXPECT_TRUE(ready) << content_of(page, "#agent-settings") << "\n" << text_of(page, "#conversation") << "\n"
                     << window->log();
  EXPECT_EQ(content_of(page, "#agent-target option:checked"), "build box");
  (void)sshd.transport().run_tmux_control({"-L", "vantory", "kill-server"});
  EXPECT_TRUE(window->quit().has_value()) << window->log();
}

// The lines the Terminal view's screen shows, trailing blanks cut.
std::vector<std::string> screen_lines(webdriver::Session& page) {
  return strings_in_page(page, R"(const rows = document.querySelector('#terminal-screen .xterm-rows');
return rows ? [...rows.children].map((r) => r.textContent.replace(/\u00a0/g, ' ').trimEnd()) : [];)");
}

// What tmux on the host's server "vantory" prints for `args` ("" when it fails).
std::string host_tmux(const remote_test::LoopbackSshd& sshd, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-L", "vantory"};
  all.insert(all.end(), args.begin(), args.end());
  auto ran = sshd.transport().run_tmux_control(all);
  return ran && ran->status.success() ? ran->stdout_bytes : std::string();
}

// The lines of a "<session name> <rest>" listing whose session is `name`
// exactly, the rest of each.
std::string of_session(const std::string& listing, std::string_view name) {
  std::istringstream in(listing);
  std::string out;
  for (std::string line; std::getline(in, line);) {
    const std::size_t space = line.find(' ');
    if (space != std::string::npos && std::string_view(line).substr(0, space) == name) out += line.substr(space + 1) + "\n";
  }
  return out;
}

// A terminal agent on the host: its tmux session on the host ends from
// outside while its shell session lives, and Split right is clicked before
// the view has heard of the end (the host's tmux client of the view is held
// stopped over it): refused in words where it was clicked, the host's shell
// session as it was.
TEST_F(WindowTest, ASplitOfAHostAgentWhoseSessionEndedIsRefusedAndItsShellSessionIsUntouched) {
  testing_support::TempDir place{"vantory-page-remote-split"};
  const fs::path root = fs::canonical(place.path());
  const fs::path folder = root / "proj";
  ASSERT_NO_FATAL_FAILURE(remote_launch_testing::make_origin_and_project(root / "origin.git", folder));
  // the host's `claude` in the agent's pane: a shell with the prompt "pane> "
  const fs::path claude = root / "host-bin" / "claude";
  remote_launch_testing::spit(claude, "#!/bin/sh\nexport PS1='pane> '\nexec /bin/sh\n");
  fs::permissions(claude, fs::perms(0755));
  testing_support::TempDir links{"vantory-page-remote-split-bin"};
  Options options;
  options.prepare = [&, ssh = links.path() / "ssh"](const fs::path& home) {
    seed(home, folder, root / "base", claude);
    const fs::path file = home / ".config/vantory/apps/agents/agents.json";
    std::string text = testing_support::slurp(file);
    const std::string none = R"("agents":[])";
    text.replace(text.find(none), none.size(),
                 R"("agents":[{"id":"a1","kind":"claude","label":"agent 1","createdAt":1765990001,)"
                 R"("uiMode":"terminal","hostId":"h1"}])");
    std::ofstream(file, std::ios::trunc) << text;
    fs::create_symlink(ssh, home / ".local/bin/ssh");
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  fs::create_symlink(sshd.scratch().parent_path() / "bin" / "ssh", links.path() / "ssh");
  webdriver::Session& page = window->page();

  ASSERT_TRUE(page.wait_for("#agent-a1", kStep)) << text_of(page, "#projects") << "\n" << window->log();
  ASSERT_TRUE(open_by_click(page, "a1"));
  auto prompt = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        for (const std::string& line : screen_lines(page))
          if (line.starts_with("pane>")) return true;
        return false;
      },
      kFirstLaunch, "the host pane's prompt on the screen");
  ASSERT_TRUE(prompt) << lines(screen_lines(page)) << "\n" << text_of(page, "#terminal-error") << "\n" << window->log();
  ASSERT_TRUE(page.wait_for("#terminal-split-right[aria-disabled=\"false\"]", kStep));

  // the agent's shell session on the host, as the shell dock opens it
  const std::string agent_session = "vantory-p-a1";
  const std::string shell_session = agent_session + "-shell";
  auto shell = page.execute_async(R"(const done = arguments[arguments.length - 1];
window.vantory.invoke('plugin:agents|gui_open_shell', { projectId: 'p', agentId: 'a1', rows: 24, cols: 80 })
  .then((k) => done(String(k)), (e) => done('refused: ' + String(e)));)");
  ASSERT_TRUE(shell && shell->is_string()) << (shell ? json::compact(*shell) : shell.error().describe());
  ASSERT_EQ(shell->as_string(), "gui-shell:a1") << window->log();
  const auto panes = [&](const std::string& name) {
    return of_session(host_tmux(sshd, {"list-panes", "-a", "-F", "#{session_name} #{window_index}.#{pane_id} #{pane_pid}"}),
                      name);
  };
  const std::string shell_panes = panes(shell_session);
  ASSERT_FALSE(shell_panes.empty()) << host_tmux(sshd, {"list-sessions"});
  ASSERT_FALSE(panes(agent_session).empty()) << host_tmux(sshd, {"list-sessions"});

  // the view's client on the host held; the agent's session ended from outside
  const std::string client_line = of_session(host_tmux(sshd, {"list-clients", "-F", "#{client_session} #{client_pid}"}),
                                             agent_session);
  ASSERT_FALSE(client_line.empty()) << host_tmux(sshd, {"list-clients", "-F", "#{client_session} #{client_pid}"});
  const pid_t client = static_cast<pid_t>(std::stol(client_line));
  ASSERT_TRUE(testing_support::stop_process(client));
  struct Resume {
    pid_t pid;
    void now() {
      if (pid > 0) ::kill(pid, SIGCONT);
      pid = -1;
    }
    ~Resume() { now(); }
  } resume{client};
  (void)host_tmux(sshd, {"kill-session", "-t", "=" + agent_session});
  ASSERT_TRUE(panes(agent_session).empty()) << host_tmux(sshd, {"list-sessions"});
  ASSERT_EQ(attribute_of(page, "#terminal-split-right", "aria-disabled"), "false");

  ASSERT_TRUE(click_in_list(page, "#terminal-split-right"));
  auto refused = page.wait_for_text("#terminal-error",
                                    "the agent's terminal session has ended: attach it again to split it", kStep);
  EXPECT_TRUE(refused) << text_of(page, "#terminal-error") << "\n" << window->log();
  EXPECT_EQ(panes(shell_session), shell_panes) << host_tmux(sshd, {"list-sessions"});
  EXPECT_TRUE(panes(agent_session).empty()) << host_tmux(sshd, {"list-sessions"});

  // the client let go: the view finds the session gone on its host
  resume.now();
  auto gone = page.wait_for_text("#terminal-status", "The agent's session has ended on its host.", kStep);
  EXPECT_TRUE(gone) << text_of(page, "#terminal-status") << "\n" << window->log();
  EXPECT_EQ(panes(shell_session), shell_panes) << host_tmux(sshd, {"list-sessions"});
  (void)sshd.transport().run_tmux_control({"-L", "vantory", "kill-server"});
  EXPECT_TRUE(window->quit().has_value()) << window->log();
}

// A terminal agent on a host whose record has no Claude Code path and whose
// sessions find no `claude`: opening it shows, where it was opened, that the
// provider program was not found on the host, naming it; no session of it is
// left on the host.
TEST_F(WindowTest, ATerminalAgentOnAHostThatLacksItsProgramNamesTheMissingProgram) {
  testing_support::TempDir place{"vantory-page-remote-missing"};
  const fs::path root = fs::canonical(place.path());
  const fs::path folder = root / "proj";
  ASSERT_NO_FATAL_FAILURE(remote_launch_testing::make_origin_and_project(root / "origin.git", folder));
  const fs::path claude = root / "host-bin" / "claude";
  testing_support::TempDir links{"vantory-page-remote-missing-bin"};
  Options options;
  options.prepare = [&, ssh = links.path() / "ssh"](const fs::path& home) {
    seed(home, folder, root / "base", claude);
    const fs::path file = home / ".config/vantory/apps/agents/agents.json";
    std::string text = testing_support::slurp(file);
    const std::string path = R"(,"remoteClaudePath":)" + quoted(claude);
    text.erase(text.find(path), path.size());
    const std::string none = R"("agents":[])";
    text.replace(text.find(none), none.size(),
                 R"("agents":[{"id":"a1","kind":"claude","label":"agent 1","createdAt":1765990001,)"
                 R"("uiMode":"terminal","hostId":"h1"}])");
    std::ofstream(file, std::ios::trunc) << text;
    fs::create_symlink(ssh, home / ".local/bin/ssh");
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  fs::create_symlink(sshd.scratch().parent_path() / "bin" / "ssh", links.path() / "ssh");
  webdriver::Session& page = window->page();

  ASSERT_TRUE(page.wait_for("#agent-a1", kStep)) << text_of(page, "#projects") << "\n" << window->log();
  ASSERT_TRUE(open_by_click(page, "a1"));
  auto refused = page.wait_for_text("#terminal-error",
                                    "The provider program \"claude\" was not found on the agent's host.", kFirstLaunch);
  EXPECT_TRUE(refused) << text_of(page, "#terminal-error") << "\n" << text_of(page, "#terminal-status") << "\n"
                       << window->log();
  EXPECT_EQ(of_session(host_tmux(sshd, {"list-sessions", "-F", "#{session_name} -"}), "vantory-p-a1"), "");
  EXPECT_TRUE(window->quit().has_value()) << window->log();
  (void)sshd.transport().run_tmux_control({"-L", "vantory", "kill-server"});
}

}  // namespace
}  // namespace window_test::remote_agent_test
