// An agent of each provider, added from the page and talked to: the test
// build's window driven through WebDriver, the real engine under its keeper
// starting each provider's program through its own driver (Claude Code's
// stream-json, Codex's app-server, Muse's serve), with the fakes of
// tests/fakes/ installed where a person's install would put the real ones.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <signal.h>

#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "testing/files.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::provider_test {
namespace {

using namespace std::chrono_literals;
namespace keys = webdriver::keys;
using testing_support::slurp;

struct Waits {
  Millis engine_ready{90000};  // a fresh HOME: the engine installed and started by its keeper
  Millis step{30000};          // a command's answer shown
  Millis open{90000};          // an agent's open: its clone settled, its process spawned, its history read
  Millis turn{30000};          // a reply shown to its end
};
const Waits kWaits;


std::string shown(webdriver::Session& page) {
  return lines(rows_shown(page)) + "\nstatus \"" + content_of(page, "#conversation-status") + "\", kind \"" +
         content_of(page, "#conversation-kind") + "\", error \"" + content_of(page, "#conversation-error") +
         "\", opening " + (displayed(page, "#conversation-opening") ? "shown" : "hidden") + ", input " +
         (enabled(page, "#composer-input") ? "enabled" : "disabled") + ", state \"" +
         content_of(page, "#composer-state") + "\"";
}

// Clicks the agent's button and waits for its open to finish: "Opening…"
// gone and the input enabled, or a refusal shown.
webdriver::Result<void> open_agent(webdriver::Session& page, const std::string& agent_id, Millis limit) {
  if (auto clicked = open_by_click(page, agent_id); !clicked) return clicked;
  return page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto done = page.execute(
            "return !document.getElementById('conversation').hidden &&"
            " document.getElementById('conversation-opening').hidden &&"
            " (!document.getElementById('composer-input').disabled ||"
            "  document.getElementById('conversation-error').textContent !== '');");
        if (!done) return std::unexpected(done.error());
        return done->is_bool() && done->as_bool();
      },
      limit, "the agent's open finished");
}

webdriver::Result<void> type_and_send(webdriver::Session& page, std::string_view text) {
  auto input = page.find("#composer-input");
  if (!input) return std::unexpected(input.error());
  if (auto clicked = page.click(*input); !clicked) return clicked;
  if (auto typed = page.send_keys(*input, text); !typed) return typed;
  return page.press({keys::kEnter});
}

struct Provider {
  std::string kind;  // as agent_add and agents.json name it
  std::string name;  // as the page shows it
  std::string reply;
};

// An agent of each provider, added from the page, opened, sent a message:
// its program is started by the engine through the provider's own driver,
// the reply shows in the conversation, and the agent's row and the
// conversation's header name the provider and its state.
TEST_F(WindowTest, AnAgentOfEachProviderIsLaunchedFromThePageAndItsReplyShows) {
  const std::vector<Provider> providers = {
      {"claude", "Claude Code", "Claude here, the reply of a stream-json turn."},
      {"codex", "Codex", "Codex here, the reply of an app-server turn."},
      {"muse", "Muse", "Muse here, the reply of a serve turn."},
  };
  testing_support::TempDir place{"vantory-providers"};
  const fs::path folder = make_repository(place.path());
  const fs::path calls = place.path() / "calls";
  Options options;
  options.claude_env = {{"FAKE_CLAUDE_REPLY", providers[0].reply}, {"FAKE_CLAUDE_STREAM_MS", "5"}};
  options.prepare = [&](const fs::path& home) {
    write_command(home / ".local/bin", "codex", VANTORY_FAKE_CODEX,
                  {{"FAKE_CODEX_REPLY", providers[1].reply}, {"FAKE_CODEX_CALLS", (calls / "codex").string()}});
    write_command(home / ".local/bin", "muse", VANTORY_FAKE_MUSE,
                  {{"FAKE_MUSE_REPLY", providers[2].reply}, {"FAKE_MUSE_CALLS", (calls / "muse").string()}});
    // signed in, as each CLI's own login leaves it
    fs::create_directories(home / ".codex");
    std::ofstream(home / ".codex/auth.json") << R"({"OPENAI_API_KEY":"sk-test"})";
    fs::create_directories(home / ".config/muse");
    std::ofstream(home / ".config/muse/auth.json") << R"({"token":"test"})";
  };
  fs::create_directories(calls);
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  auto ready = wait_for_badge(page, "ready", kWaits.engine_ready);
  ASSERT_TRUE(ready) << ready.error().describe() << "\n" << window->log();

  ASSERT_TRUE(type_project(page, folder.string()));
  auto first = page.wait_until([&]() -> webdriver::Result<bool> { return listed_agent_ids(page).size() == 1; },
                               kWaits.step, "the project's first agent listed");
  ASSERT_TRUE(first) << first.error().describe() << "\n" << text_of(page, "#project-add-error") << "\n"
                     << window->log();
  const std::string project_id = attribute_of(page, "li.project", "data-project");
  ASSERT_FALSE(project_id.empty());

  std::map<std::string, std::string> agent_of;
  for (const Provider& provider : providers) {
    SCOPED_TRACE(provider.name);
    const std::string agent_id = add_agent(page, project_id, provider.kind, kWaits.step);
    ASSERT_FALSE(agent_id.empty()) << text_of(page, "#projects") << "\n" << window->log();
    agent_of[provider.kind] = agent_id;
    EXPECT_EQ(text_of(page, "#agent-kind-" + agent_id), provider.name);

    auto opened = open_agent(page, agent_id, kWaits.open);
    ASSERT_TRUE(opened) << opened.error().describe() << "\n" << shown(page) << "\n" << window->log();
    ASSERT_EQ(content_of(page, "#conversation-error"), "") << shown(page) << "\n" << window->log();
    auto header = page.wait_for_text("#conversation-kind", provider.name, kWaits.step);
    EXPECT_TRUE(header) << (header ? "" : header.error().describe());

    const std::string message = "hello " + provider.kind;
    ASSERT_TRUE(type_and_send(page, message));
    auto replied = page.wait_until(
        [&]() -> webdriver::Result<bool> {
          const std::vector<std::string> rows = rows_shown(page);
          return std::find(rows.begin(), rows.end(), "assistant: " + provider.reply) != rows.end();
        },
        kWaits.turn, "the reply shown");
    EXPECT_TRUE(replied) << replied.error().describe() << "\n" << shown(page) << "\n" << window->log();
    const std::vector<std::string> rows = rows_shown(page);
    EXPECT_NE(std::find(rows.begin(), rows.end(), "you: " + message), rows.end()) << lines(rows);

    // the turn's end, in the header and on the agent's row
    auto over = page.wait_until(
        [&]() -> webdriver::Result<bool> {
          const std::string word = content_of(page, "#conversation-status");
          return (word == "idle" || word == "done") && enabled(page, "#composer-input");
        },
        kWaits.turn, "the turn over");
    EXPECT_TRUE(over) << over.error().describe() << "\n" << shown(page);
    // the row's dot: a finished turn is idle there
    EXPECT_EQ(attribute_of(page, "#agent-" + agent_id + " .dot", "data-status"), "idle");
    EXPECT_EQ(content_of(page, "#conversation-error"), "") << shown(page);
  }

  // opened again, each conversation is read back from its provider's own
  // history (the transcript, thread/read, session/read)
  for (const Provider& provider : providers) {
    SCOPED_TRACE(provider.name + " reopened");
    ASSERT_TRUE(click_in_list(page, "#close-agent"));
    auto opened = open_agent(page, agent_of[provider.kind], kWaits.open);
    ASSERT_TRUE(opened) << opened.error().describe() << "\n" << shown(page);
    const std::vector<std::string> want = {"you: hello " + provider.kind, "assistant: " + provider.reply};
    auto read_back = page.wait_until([&]() -> webdriver::Result<bool> { return rows_shown(page) == want; },
                                     kWaits.step, "the conversation read back");
    EXPECT_TRUE(read_back) << read_back.error().describe() << "\n" << shown(page);
  }

  // each program was started by the engine as the provider's driver runs it
  EXPECT_NE(slurp(calls / "codex").find("app-server"), std::string::npos) << slurp(calls / "codex");
  EXPECT_NE(slurp(calls / "muse").find(R"("serve")"), std::string::npos) << slurp(calls / "muse");

  ASSERT_TRUE(page.wait_for_paint());
  auto png = window->keep_screenshot(test_name());
  EXPECT_TRUE(png) << png.error().describe();
}

// The agent's "kind" in agents.json; "" when it has none.
std::string stored_kind(const fs::path& home, const std::string& agent_id) {
  const auto doc = json::parse_value(slurp(home / ".config/vantory/apps/agents/agents.json"));
  if (!doc || !doc->is_object()) return "<unreadable>";
  const json::Value* projects = doc->as_object().if_contains("projects");
  for (const json::Value& p : projects && projects->is_array() ? projects->as_array() : json::Array{}) {
    const json::Value* agents = p.as_object().if_contains("agents");
    for (const json::Value& a : agents && agents->is_array() ? agents->as_array() : json::Array{}) {
      const json::Value* id = a.as_object().if_contains("id");
      if (!id || !id->is_string() || id->as_string() != agent_id) continue;
      const json::Value* kind = a.as_object().if_contains("kind");
      return kind && kind->is_string() ? std::string(kind->as_string()) : "";
    }
  }
  return "<no agent>";
}

// A Claude Code agent opened, then switched to Codex in its Provider menu
// as a person picks it (before its first message: the first one binds an
// agent to its provider and place): agents.json says codex, the header
// names Codex, and the reply comes from the Codex stand-in.
TEST_F(WindowTest, AnAgentSwitchedFromClaudeCodeToCodexRepliesThroughCodex) {
  const std::string claude_reply = "Claude here, before the switch.";
  const std::string codex_reply = "Codex here, after the switch.";
  testing_support::TempDir place{"vantory-switch"};
  const fs::path folder = make_repository(place.path());
  const fs::path calls = place.path() / "codex-calls";
  Options options;
  options.claude_env = {{"FAKE_CLAUDE_REPLY", claude_reply}, {"FAKE_CLAUDE_STREAM_MS", "5"}};
  options.prepare = [&](const fs::path& home) {
    write_command(home / ".local/bin", "codex", VANTORY_FAKE_CODEX,
                  {{"FAKE_CODEX_REPLY", codex_reply}, {"FAKE_CODEX_CALLS", calls.string()}});
    fs::create_directories(home / ".codex");
    std::ofstream(home / ".codex/auth.json") << R"({"OPENAI_API_KEY":"sk-test"})";
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  auto ready = wait_for_badge(page, "ready", kWaits.engine_ready);
  ASSERT_TRUE(ready) << ready.error().describe() << "\n" << window->log();
  ASSERT_TRUE(type_project(page, folder.string()));
  auto first = page.wait_until([&]() -> webdriver::Result<bool> { return listed_agent_ids(page).size() == 1; },
                               kWaits.step, "the project's first agent listed");
  ASSERT_TRUE(first) << first.error().describe() << "\n" << window->log();
  // The project's first agent works in the project's own folder and keeps
  // its provider ("threadTargetLocked"); a Claude Code agent added beside it
  // has a clone of its own.
  const std::string agent_id = add_agent(page, attribute_of(page, "li.project", "data-project"), "claude", kWaits.step);
  ASSERT_FALSE(agent_id.empty()) << text_of(page, "#projects") << "\n" << window->log();

  auto opened = open_agent(page, agent_id, kWaits.open);
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << shown(page) << "\n" << window->log();
  const auto reply_shown = [&](const std::string& reply) {
    return page.wait_until(
        [&]() -> webdriver::Result<bool> {
          const std::vector<std::string> rows = rows_shown(page);
          return std::find(rows.begin(), rows.end(), "assistant: " + reply) != rows.end() &&
                 enabled(page, "#composer-input");
        },
        kWaits.turn, "the reply shown");
  };
  EXPECT_EQ(stored_kind(window->home(), agent_id), "claude");

  // Codex is offered: installed and its driver announced by the engine.
  auto offered = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return attribute_of(page, "#agent-provider option[value=\"codex\"]", "value") == "codex";
      },
      kWaits.step, "Codex offered in the Provider menu");
  ASSERT_TRUE(offered) << offered.error().describe() << "\n" << text_of(page, "#agent-settings");
  json::Array args;
  args.emplace_back("codex");
  auto picked = page.execute(
      "const s = document.getElementById('agent-provider'); s.value = arguments[0];"
      "s.dispatchEvent(new Event('change', { bubbles: true })); return s.value;",
      args);
  ASSERT_TRUE(picked) << picked.error().describe();

  auto header = page.wait_for_text("#conversation-kind", "Codex", kWaits.step);
  ASSERT_TRUE(header) << header.error().describe() << "\n" << text_of(page, "#agent-settings") << "\n" << window->log();
  auto stored = page.wait_until(
      [&]() -> webdriver::Result<bool> { return stored_kind(window->home(), agent_id) == "codex"; }, kWaits.step,
      "agents.json saying codex");
  EXPECT_TRUE(stored) << stored_kind(window->home(), agent_id);
  EXPECT_EQ(text_of(page, "#agent-kind-" + agent_id), "Codex");
  EXPECT_EQ(attribute_of(page, "#agent-provider option[selected]", "value"), "codex");

  auto restarted = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return content_of(page, "#conversation-opening").empty() && enabled(page, "#composer-input");
      },
      kWaits.open, "the agent started again");
  ASSERT_TRUE(restarted) << restarted.error().describe() << "\n" << shown(page) << "\n" << window->log();
  ASSERT_TRUE(type_and_send(page, "hello codex"));
  auto codex = reply_shown(codex_reply);
  EXPECT_TRUE(codex) << codex.error().describe() << "\n" << shown(page) << "\n" << window->log();
  EXPECT_NE(slurp(calls).find("app-server"), std::string::npos) << slurp(calls);
  const std::vector<std::string> rows = rows_shown(page);
  EXPECT_EQ(std::find(rows.begin(), rows.end(), "assistant: " + claude_reply), rows.end()) << lines(rows);
  EXPECT_EQ(content_of(page, "#agent-settings-error"), "");
  ASSERT_TRUE(page.wait_for_paint());
  auto png = window->keep_screenshot(test_name());
  EXPECT_TRUE(png) << png.error().describe();
}

// A new agent switched to a Codex that cannot serve (installed, not signed
// in) before its first message: the message sent then is refused, its row
// names Codex's refusal, the agent is idle again within a few seconds (the
// refused send puts its status and its target binding back), and switching
// back to Claude Code is taken.
TEST_F(WindowTest, AMessageToACodexThatCannotServeIsRefusedInItsWordsAndTheAgentSwitchesBack) {
  testing_support::TempDir place{"vantory-switch-refused"};
  const fs::path folder = make_repository(place.path());
  Options options;
  options.claude_env = {{"FAKE_CLAUDE_REPLY", "Claude here."}, {"FAKE_CLAUDE_STREAM_MS", "5"}};
  options.prepare = [&](const fs::path& home) {
    // no auth.json: `codex login status` says "Not logged in"
    write_command(home / ".local/bin", "codex", VANTORY_FAKE_CODEX, {});
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  auto ready = wait_for_badge(page, "ready", kWaits.engine_ready);
  ASSERT_TRUE(ready) << ready.error().describe() << "\n" << window->log();
  ASSERT_TRUE(type_project(page, folder.string()));
  auto first = page.wait_until([&]() -> webdriver::Result<bool> { return listed_agent_ids(page).size() == 1; },
                               kWaits.step, "the project's first agent listed");
  ASSERT_TRUE(first) << first.error().describe() << "\n" << window->log();
  const std::string agent_id = add_agent(page, attribute_of(page, "li.project", "data-project"), "claude", kWaits.step);
  ASSERT_FALSE(agent_id.empty()) << text_of(page, "#projects") << "\n" << window->log();
  auto opened = open_agent(page, agent_id, kWaits.open);
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << shown(page) << "\n" << window->log();

  const auto pick = [&](const char* kind) {
    auto offered = page.wait_until(
        [&]() -> webdriver::Result<bool> {
          return attribute_of(page, std::string("#agent-provider option[value=\"") + kind + "\"]", "value") == kind;
        },
        kWaits.step, std::string(kind) + " offered in the Provider menu");
    if (!offered) return offered;
    json::Array args;
    args.emplace_back(kind);
    auto picked = page.execute(
        "const s = document.getElementById('agent-provider'); s.value = arguments[0];"
        "s.dispatchEvent(new Event('change', { bubbles: true })); return s.value;",
        args);
    if (!picked) return webdriver::Result<void>(std::unexpected(picked.error()));
    return webdriver::Result<void>{};
  };
  ASSERT_TRUE(pick("codex"));
  auto header = page.wait_for_text("#conversation-kind", "Codex", kWaits.step);
  ASSERT_TRUE(header) << header.error().describe() << "\n" << text_of(page, "#agent-settings") << "\n" << window->log();
  auto said = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return content_of(page, "#conversation-error").find("Codex is not signed in") != std::string::npos &&
               enabled(page, "#composer-input");
      },
      kWaits.open, "Codex's refusal of the open shown");
  ASSERT_TRUE(said) << said.error().describe() << "\n" << shown(page) << "\n" << window->log();

  ASSERT_TRUE(type_and_send(page, "hello codex"));
  const auto sent = std::chrono::steady_clock::now();
  std::string row;
  auto refused = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        for (const std::string& r : rows_shown(page, true)) {
          if (r.starts_with("you: hello codex [Not sent")) row = r;
        }
        return !row.empty();
      },
      kWaits.step, "the send's row says it was not sent");
  ASSERT_TRUE(refused) << refused.error().describe() << "\n" << shown(page) << "\n" << window->log();
  EXPECT_NE(row.find("Codex"), std::string::npos) << row;
  EXPECT_EQ(row.find("claude"), std::string::npos) << row;
  auto idle = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return content_of(page, "#conversation-status") == "idle" && content_of(page, "#composer-state").empty() &&
               enabled(page, "#composer-input");
      },
      Millis{5000}, "the agent idle again");
  EXPECT_TRUE(idle) << idle.error().describe() << "\n" << shown(page) << "\n" << window->log();
  std::printf("idle again %lld ms after the send\n",
              static_cast<long long>(
                  std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - sent).count()));

  ASSERT_TRUE(pick("claude"));
  auto back = page.wait_until(
      [&]() -> webdriver::Result<bool> { return stored_kind(window->home(), agent_id) == "claude"; }, kWaits.step,
      "agents.json saying claude");
  EXPECT_TRUE(back) << back.error().describe() << "\n" << content_of(page, "#agent-settings-error") << "\n"
                    << window->log();
  EXPECT_EQ(content_of(page, "#agent-settings-error"), "");
  auto kind = page.wait_for_text("#conversation-kind", "Claude Code", kWaits.step);
  EXPECT_TRUE(kind) << kind.error().describe() << "\n" << shown(page);
  ASSERT_TRUE(page.wait_for_paint());
  auto png = window->keep_screenshot(test_name());
  EXPECT_TRUE(png) << png.error().describe();
}

// A message written while a Codex turn runs steers the turn; a steer Codex
// refuses never reached it, and its row says not sent, in Codex's words,
// though the engine had taken the message.
TEST_F(WindowTest, ACodexSteerRefusedSaysNotSentInItsRow) {
  testing_support::TempDir place{"vantory-steer-refused"};
  const fs::path folder = make_repository(place.path());
  Options options;
  options.prepare = [&](const fs::path& home) {
    // the turn stays open, and every steer of it is refused
    write_command(home / ".local/bin", "codex", VANTORY_FAKE_CODEX,
                  {{"FAKE_CODEX_REPLY", "Working on it."}, {"FAKE_CODEX_TURN_HOLD", "1"}, {"FAKE_CODEX_STEER", "error"}});
    fs::create_directories(home / ".codex");
    std::ofstream(home / ".codex/auth.json") << R"({"OPENAI_API_KEY":"sk-test"})";
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  const std::string agent_id = add_codex_in_new_project(*window, folder, kWaits.engine_ready, kWaits.step);
  ASSERT_FALSE(agent_id.empty());
  auto opened = open_agent(page, agent_id, kWaits.open);
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << shown(page) << "\n" << window->log();
  ASSERT_TRUE(type_and_send(page, "start"));
  auto running = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        const std::vector<std::string> rows = rows_shown(page);
        return std::find(rows.begin(), rows.end(), "assistant: Working on it.") != rows.end() &&
               enabled(page, "#composer-input");
      },
      kWaits.turn, "the held turn's reply shown");
  ASSERT_TRUE(running) << running.error().describe() << "\n" << shown(page) << "\n" << window->log();
  ASSERT_TRUE(type_and_send(page, "also this"));
  std::string row;
  auto refused = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        for (const std::string& r : rows_shown(page, true)) {
          if (r.starts_with("you: also this [")) row = r;
        }
        return row.starts_with("you: also this [Not sent");
      },
      kWaits.step, "the steer's row says not sent");
  EXPECT_TRUE(refused) << refused.error().describe() << "\n" << row << "\n" << shown(page) << "\n" << window->log();
  EXPECT_EQ(row, "you: also this [Not sent: turn/steer refused by fake_codex]") << shown(page);
}

// A Codex signed in but offline retries its model for ever (the real CLI's
// "Reconnecting... 1/5" to "5/5", then "Reconnecting... waiting for network"
// every half minute, and no end of the turn): the counted retries are
// passing notes, a wait for the network is said and waited out for its grace
// (here shorter than Codex's pause between two notices), and a turn that
// still only waits after it ends, with its error in words.
TEST_F(WindowTest, AnOfflineCodexTurnEndsWithItsErrorInWords) {
  testing_support::TempDir place{"vantory-codex-offline"};
  const fs::path folder = make_repository(place.path());
  const fs::path offline_lines = place.path() / "offline-lines";
  {
    std::ofstream out(offline_lines);
    for (const char* message : {"Reconnecting... 1/5", "Reconnecting... waiting for network", "#pause 50",
                                "Reconnecting... waiting for network"}) {
      if (std::string_view(message).starts_with("#")) {
        out << message << "\n";
        continue;
      }
      out << R"({"method":"error","params":{"error":{"message":")" << message
          << R"(","codexErrorInfo":{"responseStreamDisconnected":{"httpStatusCode":null}},)"
          << R"("additionalDetails":"Connection failed: error sending request"},"willRetry":true}})" << "\n";
    }
  }
  Options options;
  // the wait's grace passes between Codex's two notices
  options.env["VANTORY_CORRALD_CODEX_OFFLINE_GRACE_MS"] = "10";
  options.prepare = [&](const fs::path& home) {
    // the turn stays open until it is stopped, as the real one does offline
    write_command(home / ".local/bin", "codex", VANTORY_FAKE_CODEX,
                  {{"FAKE_CODEX_REPLY", ""}, {"FAKE_CODEX_TURN_LINES", offline_lines.string()}, {"FAKE_CODEX_TURN_HOLD", "1"}});
    fs::create_directories(home / ".codex");
    std::ofstream(home / ".codex/auth.json") << R"({"OPENAI_API_KEY":"sk-test"})";
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  const std::string agent_id = add_codex_in_new_project(*window, folder, kWaits.engine_ready, kWaits.step);
  ASSERT_FALSE(agent_id.empty());
  auto opened = open_agent(page, agent_id, kWaits.open);
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << shown(page) << "\n" << window->log();
  ASSERT_TRUE(type_and_send(page, "hello"));
  const std::string words =
      "notice: Codex cannot reach its service (Connection failed: error sending request); the turn was stopped.";
  auto ended = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        const std::vector<std::string> rows = rows_shown(page);
        const std::string status = content_of(page, "#conversation-status");
        return std::find(rows.begin(), rows.end(), words) != rows.end() && (status == "done" || status == "idle") &&
               content_of(page, "#composer-state").empty() && enabled(page, "#composer-input");
      },
      kWaits.turn, "the turn ended with Codex's error");
  ASSERT_TRUE(ended) << ended.error().describe() << "\n" << shown(page) << "\n" << window->log();
  const std::vector<std::string> rows = rows_shown(page);
  EXPECT_NE(std::find(rows.begin(), rows.end(), "notice: Reconnecting... 1/5"), rows.end()) << lines(rows);
}

// The real Codex CLI, signed out (a fresh HOME, no CODEX_HOME) and offline
// (the window's network namespace has only its loopback): an agent added as
// Codex and opened shows, within 30 s, what Codex says of it in the
// conversation, and nothing is left waiting.
TEST_F(WindowTest, ASignedOutCodexShowsCodexsOwnWordsAndNothingWaits) {
  const fs::path codex = VANTORY_REAL_CODEX;
  std::error_code ec;
  if (!fs::exists(codex, ec)) GTEST_SKIP() << "the Codex CLI is not installed at " << codex << " (scripts/setup)";
  testing_support::TempDir place{"vantory-codex-signed-out"};
  const fs::path folder = make_repository(place.path());
  Options options;
  options.env["CODEX_HOME"] = "<unset>";
  options.prepare = [&](const fs::path& home) {
    fs::create_symlink(codex, home / ".local/bin/codex");
  };
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  const std::string agent_id = add_codex_in_new_project(*window, folder, kWaits.engine_ready, kWaits.step);
  ASSERT_FALSE(agent_id.empty());

  // The application asks Codex first: without auth.json it never starts
  // the agent's app-server (it would retry its model forever offline), and
  // shows what `codex login status` says of the sign-in.
  const auto clicked = std::chrono::steady_clock::now();
  auto said = open_agent(page, agent_id, Millis{30000});
  const auto took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - clicked);
  ASSERT_TRUE(said) << said.error().describe() << "\n" << shown(page) << "\n" << window->log();
  // the composer may show before the launch's refusal comes back
  auto refused = page.wait_until(
      [&]() -> webdriver::Result<bool> { return !content_of(page, "#conversation-error").empty(); }, Millis{30000},
      "Codex's words");
  EXPECT_TRUE(refused) << shown(page) << "\n" << window->log();
  const auto took_words = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - clicked);
  std::printf("Codex's words shown %lld ms after the click (the open ended after %lld ms): %s\n",
              static_cast<long long>(took_words.count()), static_cast<long long>(took.count()),
              content_of(page, "#conversation-error").c_str());
  const std::string error = content_of(page, "#conversation-error");
  EXPECT_NE(error.find("Codex is not signed in."), std::string::npos) << shown(page);
  // the real CLI's own words (codex-cli 0.169.0)
  EXPECT_NE(error.find("Not logged in"), std::string::npos) << shown(page);
  EXPECT_TRUE(displayed(page, "#conversation-error"));
  EXPECT_FALSE(displayed(page, "#conversation-opening"));
  auto busy = page.execute("return [...document.querySelectorAll('[aria-busy=\"true\"]')].map((e) => e.id || e.tagName);");
  ASSERT_TRUE(busy) << busy.error().describe();
  EXPECT_EQ(json::compact(*busy), "[]");
  EXPECT_EQ(text_of(page, "#conversation-kind"), "Codex");
  EXPECT_NE(window->log().find("INFO gui.harness_login_required agent=" + agent_id + " harness=codex"),
            std::string::npos) << window->log();
}

// python3 with `args` (and `env` added): its output, or the failure's text
// when it did not run to its end.
std::string python_run(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  auto cmd = spawn_gate::command("python3");
  cmd.args(args);
  for (const auto& [name, value] : env) cmd.env(name, value);
  subprocess::CaptureBudget budget;
  budget.timeout = std::chrono::seconds(60);
  auto run = subprocess::capture_until(cmd, std::nullopt, budget);
  if (!run) return "failed: " + run.error().describe();
  if (!run->status.success()) return "failed: " + run->status.describe() + " " + run->stderr_bytes;
  return run->stdout_bytes;
}

// The MCP client of the browser tools (agents-plugin/agent_browser/browser_mcp/mcp_client.py, sharing
// no code with the server) at `endpoint` with `token`: what it saw, as JSON text; the failure's text
// when it did not run to its end.
std::string mcp_client_run(const std::string& endpoint, const std::string& token, const std::string& open_url) {
  const std::string script = VANTORY_MCP_CLIENT_DIR + "/mcp_client.py";
  return python_run({script, "--url", endpoint, "VANTORY_BROWSER_MCP_TOKEN", open_url},
                    {{"VANTORY_BROWSER_MCP_TOKEN", token}});
}

// A Codex agent opened from the window reaches its browser tools on the
// application's own loopback server: the launch binds 127.0.0.1:3028 and
// names it in Codex's arguments, the child's token (from its environment)
// is accepted, a wrong one is not, and browser_navigate opens the agent's
// tab. After a restart the server is bound at start-up, and the child the
// engine kept is accepted with the token the engine echoes from it.
TEST_F(WindowTest, ACodexAgentReachesItsBrowserToolsOnTheApplicationsLoopbackServer) {
  testing_support::TempDir place{"vantory-browser-mcp"};
  const fs::path folder = make_repository(place.path());
  const fs::path site = place.path() / "site";
  fs::create_directories(site);
  std::ofstream(site / "index.html") << "<!doctype html><title>Local page</title><p>here</p>";
  Window* window = start(signed_in_fake_codex(VANTORY_FAKE_CODEX));
  ASSERT_NE(window, nullptr);
  // a page to open, inside the window's namespace
  auto web = spawn_gate::command("python3");
  web.args({"-m", "http.server", "8765", "--bind", "127.0.0.1", "--directory", site.string()});
  web.stdout_to(spawn_gate::Stdio::Null).stderr_to(spawn_gate::Stdio::Null);
  auto web_child = spawn_gate::start(web);
  ASSERT_TRUE(web_child) << "python3 -m http.server";
  webdriver::Session& page = window->page();
  const std::string agent_id = add_codex_in_new_project(*window, folder, kWaits.engine_ready, kWaits.step);
  ASSERT_FALSE(agent_id.empty());
  auto opened = open_agent(page, agent_id, kWaits.open);
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << shown(page) << "\n" << window->log();
  ASSERT_EQ(content_of(page, "#conversation-error"), "") << shown(page) << "\n" << window->log();

  const std::string endpoint = "http://127.0.0.1:3028/mcp/" + agent_id;
  const std::optional<ProcessSeen> child = wait_for_browser_child(page, *window, endpoint, kWaits.step);
  ASSERT_TRUE(child) << "no Codex child names " << endpoint << "\n" << window->log();
  const auto token = child->env.find("VANTORY_BROWSER_MCP_TOKEN");
  ASSERT_NE(token, child->env.end());
  EXPECT_EQ(token->second.size(), 32u);
  EXPECT_NE(std::find(child->argv.begin(), child->argv.end(),
                      "mcp_servers.vantory-browser.bearer_token_env_var=\"VANTORY_BROWSER_MCP_TOKEN\""),
            child->argv.end());

  const std::string names = R"(["browser_tabs","browser_navigate","browser_read","browser_find","browser_click",)"
                            R"("browser_type","browser_press_key","browser_scroll","browser_wait_for",)"
                            R"("browser_form_fill","browser_evaluate","browser_screenshot","browser_console",)"
                            R"("browser_network","browser_release"])";
  const auto check = [&](const std::string& seen_text, const std::string& when) {
    SCOPED_TRACE(when);
    std::printf("the MCP client, %s: %s", when.c_str(), seen_text.c_str());
    auto seen = json::parse_value(seen_text);
    ASSERT_TRUE(seen) << seen_text << "\n" << window->log();
    EXPECT_EQ(json::compact(seen->at("initialize")), R"([200,"2025-06-18","vantory-browser"])");
    EXPECT_EQ(json::compact(seen->at("tools")), names);
    const std::string navigated = json::compact(seen->at("navigate"));
    EXPECT_EQ(navigated.rfind(R"([200,false,"Navigated. tab=)", 0), 0u) << navigated << "\n" << window->log();
    EXPECT_NE(navigated.find(R"(host=127.0.0.1 title=\"Local page\" status=loaded")"), std::string::npos) << navigated;
    EXPECT_EQ(json::compact(seen->at("wrongToken")), R"([401,{"error":"unauthorized"}])");
  };
  check(mcp_client_run(endpoint, token->second, "http://127.0.0.1:8765/"), "first run");
  EXPECT_NE(window->log().find("INFO browser.mcp.tool agent=" + agent_id + " tool=browser_navigate"), std::string::npos)
      << window->log();

  // A restart: the agent has a port slot, so the server is bound at start-up;
  // its kept child is accepted again once the engine reports it, with the
  // token echoed from its environment.
  const std::size_t first_run_log = window->log().size();
  ASSERT_TRUE(window->quit().has_value()) << window->log();
  auto reopened = window->open();
  ASSERT_TRUE(reopened) << reopened.error().describe() << "\n" << window->log();
  webdriver::Session& again = window->page();
  auto ready_again = wait_for_badge(again, "ready", kWaits.engine_ready);
  ASSERT_TRUE(ready_again) << ready_again.error().describe() << "\n" << window->log();
  // (the log of the second run: what follows the first run's, or all of a new file)
  std::string log_after = window->log();
  if (log_after.size() >= first_run_log) log_after = log_after.substr(first_run_log);
  EXPECT_NE(log_after.find("INFO browser.mcp.listen port=3028 outcome=bound"), std::string::npos) << log_after;
  auto listed = again.wait_until([&]() -> webdriver::Result<bool> { return listed_agent_ids(again).size() == 2; },
                                 kWaits.step, "the agents listed again");
  ASSERT_TRUE(listed) << listed.error().describe();
  auto reopened_agent = open_agent(again, agent_id, kWaits.open);
  ASSERT_TRUE(reopened_agent) << reopened_agent.error().describe() << "\n" << shown(again) << "\n" << window->log();
  const std::optional<ProcessSeen> kept = process_with_arg("mcp_servers.vantory-browser.url=\"" + endpoint + "\"");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->pid, child->pid) << "the engine kept the child";
  auto adopted = again.wait_until(
      [&]() -> webdriver::Result<bool> {
        return window->log().find("INFO browser.mcp.token_adopted agent=" + agent_id) != std::string::npos;
      },
      kWaits.step, "the echoed token adopted");
  EXPECT_TRUE(adopted) << window->log();
  check(mcp_client_run(endpoint, token->second, "http://127.0.0.1:8765/"), "after the restart");
  ::kill(web_child->pid, SIGTERM);
  (void)spawn_gate::reap(web_child->pid);
}

// Two POSTs to `endpoint` by Python's http.client (no code shared with the
// server): a ping without any token, then tools/list with `token`.
std::string mcp_posts(const std::string& endpoint, const std::string& token) {
  static constexpr std::string_view kScript = R"(
import http.client, json, sys, urllib.parse
url = urllib.parse.urlsplit(sys.argv[1])
def post(token, body):
    c = http.client.HTTPConnection(url.hostname, url.port, timeout=20)
    h = {"Accept": "application/json", "Content-Type": "application/json"}
    if token:
        h["Authorization"] = "Bearer " + token
    c.request("POST", url.path, body=body, headers=h)
    r = c.getresponse()
    return [r.status, r.read().decode()]
print(json.dumps({
    "none": post(None, json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping"})),
    "own": post(sys.argv[2], json.dumps({"jsonrpc": "2.0", "id": 2, "method": "tools/list"})),
}))
)";
  return python_run({"-c", std::string(kScript), endpoint, token});
}

// The application's loopback server admits only the agent's own token: a
// raw POST without one is answered 401 with one badToken line that carries
// no token, and the agent's own call lists its tools.
TEST_F(WindowTest, TheLoopbackBrowserServerRefusesARequestWithoutTheAgentsToken) {
  testing_support::TempDir place{"vantory-browser-mcp-admission"};
  const fs::path folder = make_repository(place.path());
  Window* window = start(signed_in_fake_codex(VANTORY_FAKE_CODEX));
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  const std::string agent_id = add_codex_in_new_project(*window, folder, kWaits.engine_ready, kWaits.step);
  ASSERT_FALSE(agent_id.empty());
  auto opened = open_agent(page, agent_id, kWaits.open);
  ASSERT_TRUE(opened) << opened.error().describe() << "\n" << window->log();
  const std::string endpoint = "http://127.0.0.1:3028/mcp/" + agent_id;
  const std::optional<ProcessSeen> child = wait_for_browser_child(page, *window, endpoint, kWaits.step);
  ASSERT_TRUE(child) << window->log();
  const auto token = child->env.find("VANTORY_BROWSER_MCP_TOKEN");
  ASSERT_NE(token, child->env.end());
  ASSERT_EQ(content_of(page, "#conversation-error"), "") << window->log();

  const std::string seen_text = mcp_posts(endpoint, token->second);
  auto seen = json::parse_value(seen_text);
  ASSERT_TRUE(seen) << seen_text;
  EXPECT_EQ(json::compact(seen->at("none")), R"([401,"{\"error\":\"unauthorized\"}"])");
  EXPECT_EQ(json::compact(seen->at("own").at(0)), "200") << seen_text;
  EXPECT_NE(std::string(seen->at("own").at(1).as_string()).find(R"("name":"browser_tabs")"), std::string::npos)
      << seen_text;
  const std::string log = window->log();
  const std::string_view line = "INFO browser.mcp.auth outcome=refused reason=badToken";
  std::size_t refused = 0;
  for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++refused;
  EXPECT_EQ(refused, 1u) << log;
  EXPECT_EQ(log.find(token->second), std::string::npos) << "the token is never logged";
}

}  // namespace
}  // namespace window_test::provider_test
