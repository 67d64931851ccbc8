// A logout while an agent is in the middle of a turn, in the running test
// build: the session manager (a stand-in on the window's session bus) asks
// whether the session may end; the restart gate finds the engine's agent
// busy, holds the logout with one inhibitor and asks the page once, however
// often the session manager asks again. The page shows the question; "Wait"
// ends the hold and the program keeps running.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "testing/bus_peer.hpp"
#include "testing/display.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "tests/window/page_look.hpp"
#include "tests/window/window.hpp"

namespace window_test::restart_gate_test {
namespace {

using namespace std::chrono_literals;
using testing_support::BusPeer;
using testing_support::Call;

// Notes every `agents://restart-requested` the page hears, as JSON.
constexpr const char* kHearRestartAsks = R"(
  window.restartAsks = [];
  return window.vantory.listen('agents://restart-requested',
                               (e) => window.restartAsks.push(JSON.stringify(e.payload))).then(() => true);
)";

class RestartGateWindowTest : public WindowTest {};

TEST_F(RestartGateWindowTest, ALogoutDuringATurnIsHeldOnceAndThePageAskedOnce) {
  // the manager owns its name before the program starts: GTK looks for it at start-up
  auto& display = testing_support::TestDisplay::shared(1920, 1200);
  ASSERT_TRUE(display.ok()) << display.error();
  BusPeer manager(display.bus_address(),
                  {{"/org/gnome/SessionManager", testing_support::kManagerXml},
                   {testing_support::kClientPath, testing_support::kClientXml}},
                  testing_support::session_manager_reply);
  ASSERT_TRUE(manager.ok()) << manager.error();
  ASSERT_TRUE(manager.own("org.gnome.SessionManager")) << manager.error();
  testing_support::TempDir place{"vantory-restart-gate"};

  Options options;
  // a reply of some 60 s: the turn is still on when the session manager asks
  options.claude_env = {{"FAKE_CLAUDE_REPLY", std::string(600, 'z')}, {"FAKE_CLAUDE_STREAM_MS", "100"},
                        {"FAKE_CLAUDE_STREAM_CHUNK", "1"}};
  options.env = {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (place.path() / "no-system-bus").string()}};
  Window* window = start(options);
  ASSERT_NE(window, nullptr);
  webdriver::Session& page = window->page();
  const std::optional<Call> registered = manager.await_call("RegisterClient", 60s);
  ASSERT_TRUE(registered) << window->log();

  ASSERT_TRUE(wait_for_badge(page, "ready", 90s)) << window->log();
  const fs::path folder = make_repository(place.path());
  ASSERT_TRUE(type_project(page, folder.string()));
  ASSERT_TRUE(page.wait_until([&]() -> webdriver::Result<bool> { return listed_agent_ids(page).size() == 1; }, 30s,
                              "the project's first agent listed"))
      << window->log();
  const std::string agent = listed_agent_ids(page).at(0);
  ASSERT_TRUE(open_by_click(page, agent));
  ASSERT_TRUE(wait_open_finished(page, 90s)) << window->log();
  auto heard = page.execute(kHearRestartAsks);
  ASSERT_TRUE(heard) << heard.error().describe();

  auto input = page.find("#composer-input");
  ASSERT_TRUE(input);
  ASSERT_TRUE(page.click(*input));
  ASSERT_TRUE(page.send_keys(*input, "go on"));
  ASSERT_TRUE(page.press({webdriver::keys::kEnter}));
  auto streaming = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        return content_of(page, "#conversation-rows .entry.assistant.live .text").size() >= 3 &&
               content_of(page, "#conversation-status") == "busy";
      },
      30s, "the reply streaming");
  ASSERT_TRUE(streaming) << streaming.error().describe() << "\n" << window->log();

  // the session manager asks until the program answers (it subscribes in its own time)
  const auto query_end = [&] {
    return manager.emit(registered->sender, testing_support::kClientPath, "org.gnome.SessionManager.ClientPrivate",
                        "QueryEndSession", g_variant_new("(u)", 0u));
  };
  ASSERT_TRUE(testing_support::emit_until_seen(
      query_end, [&](std::chrono::milliseconds within) { return manager.await_call("EndSessionResponse", within).has_value(); },
      30s))
      << manager.error() << window->log();
  const std::string deferring =
      "[vantory] INFO restart gate: deferring restart for confirmation (busy_agent=true, background_process=false)";
  const auto log_count = [&](const std::string& needle) {
    const std::string log = window->log();
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(testing_support::eventually([&] { return log_count(deferring) == 1; }, 10s)) << window->log();
  EXPECT_EQ(log_count("[vantory] INFO restart gate: classify — quit reason='logo' (0x6c6f676f) restart_class=true"),
            log_count("[vantory] INFO restart gate: system-initiated terminate (power_off=false reason_gate=true)"));
  // the engine's agent is the busy one
  EXPECT_EQ(log_count("[vantory] INFO restart_gate.assessed busy=0 background=0 source=tmux"), 1u) << window->log();
  EXPECT_EQ(log_count("[vantory] INFO restart_gate.assessed busy=1 background=0 source=daemon"), 1u) << window->log();
  ASSERT_TRUE(manager.await_call("Inhibit", 10s)) << window->log();
  auto asked = page.wait_until(
      [&]() -> webdriver::Result<bool> {
        auto n = page.execute("return window.restartAsks.length;");
        if (!n) return std::unexpected(n.error());
        return n->is_number() && n->to_number<double>() >= 1;
      },
      10s, "the page asked");
  ASSERT_TRUE(asked) << asked.error().describe() << "\n" << window->log();

  // once more: held, without a second inhibitor or a second question
  const std::size_t answered = manager.count("EndSessionResponse");
  const std::size_t classified = log_count("restart gate: system-initiated terminate");
  ASSERT_TRUE(query_end()) << manager.error();
  ASSERT_TRUE(manager.await_call("EndSessionResponse", 10s, answered)) << window->log();
  EXPECT_TRUE(testing_support::eventually(
      [&] { return log_count("restart gate: system-initiated terminate") == classified + 1; }, 10s))
      << window->log();
  EXPECT_EQ(log_count(deferring), 1u) << window->log();
  EXPECT_EQ(log_count("restart_gate.assessed busy="), 2u) << "one assessment: tmux and daemon lines";
  EXPECT_EQ(manager.count("Inhibit"), 1u);
  auto asks = page.execute("return window.restartAsks;");
  ASSERT_TRUE(asks) << asks.error().describe();
  ASSERT_TRUE(asks->is_array());
  ASSERT_EQ(asks->as_array().size(), 1u) << window->log();
  EXPECT_EQ(asks->as_array()[0], json::Value(R"({"busyAgent":true,"backgroundProcess":false})"));

  // the question in the page; "Wait" keeps the program running
  auto shown = page.wait_until(
      [&]() -> webdriver::Result<bool> { return displayed(page, "#restart-dialog #restart-wait"); }, 10s,
      "the restart question shown");
  ASSERT_TRUE(shown) << shown.error().describe() << "\n" << window->log();
  EXPECT_EQ(content_of(page, "#restart-detail"), "An agent is still working. Quitting now stops it.");
  auto wait_button = page.find("#restart-wait");
  ASSERT_TRUE(wait_button);
  ASSERT_TRUE(page.click(*wait_button));
  ASSERT_TRUE(testing_support::eventually([&] { return log_count("[vantory] INFO quit_hold.released") == 1; }, 10s))
      << window->log();
  // the kept session lets children start again
  EXPECT_TRUE(testing_support::eventually(
      [&] { return log_count("[vantory] INFO spawn_gate.session_resumed source=declined") == 1; }, 10s))
      << window->log();
  auto closed = page.wait_until(
      [&]() -> webdriver::Result<bool> { return !displayed(page, "#restart-dialog #restart-wait"); }, 10s,
      "the question closed");
  EXPECT_TRUE(closed) << closed.error().describe();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(::kill(window->program_pid(), 0), 0) << "vantory still runs\n" << window->log();
  EXPECT_EQ(content_of(page, "#conversation-status"), "busy") << "the turn goes on";
}

}  // namespace
}  // namespace window_test::restart_gate_test
