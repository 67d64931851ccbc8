// The terminal commands through the dispatcher on sessions spawned for real:
// raw sessions in terminals of their own, agent sessions on a tmux server of
// the test's own.
#include "agents-plugin/page_commands/hosts/pty/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>

#include "agents-plugin/hosts_and_terminals/tmux/theme.hpp"
#include "agents-plugin/page_commands/hosts/pty/test_world.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace pty_commands_test {
namespace {

std::string chunk_payload(std::string_view text) {
  return boost::json::serialize(boost::json::object{{"chunk", boost::json::string_view(text.data(), text.size())}});
}

std::string data_args(const std::string& agent, std::string_view data) {
  return R"({"agentId":")" + agent + R"(","data":")" + std::string(data) + R"("})";
}

// The left pane's width and the window's, as tmux has them.
std::pair<int, int> left_and_window(const std::string& session) {
  const auto out = World::tmux({"list-panes", "-t", "=" + session + ":", "-F", "#{pane_left} #{pane_width} #{window_width}"});
  if (!out) return {-1, -1};
  for (const std::string& row : tmux::non_empty_lines(*out)) {
    int left = 0, width = 0, window = 0;
    if (std::sscanf(row.c_str(), "%d %d %d", &left, &width, &window) == 3 && left == 0) return {width, window};
  }
  return {-1, -1};
}

// Input is queued and answered at once: an empty text queues nothing; with
// 1,048,000 bytes waiting behind a write the terminal does not take, 1,000
// more are refused whole, and taken once the program reads; a failed write
// and a closed input answer their own texts.
TEST(PtyCommands, WritesQueueWithinTheBoundAndAnswerTheInputsState) {
  World w;
  testing_support::LogCapture log;
  EXPECT_EQ(w.call("write_to_pty", data_args("nobody", "x")), "error: agent not attached");
  const fs::path go = w.dir.path() / "go";
  const fs::path out = w.dir.path() / "taken";
  const auto session = w.raw("shell:w1", "stty raw -echo; echo ready; while [ ! -e '" + go.string() +
                                             "' ]; do sleep 0.05; done; exec cat >'" + out.string() + "'");
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] { return session->replay->contents().find("ready") != std::string::npos; }));

  EXPECT_EQ(w.call("write_to_pty", data_args("shell:w1", "")), "null");
  EXPECT_EQ(session->input->queued(), 0u);
  // The writer takes this one and blocks on the full terminal.
  EXPECT_EQ(w.call("write_to_pty", data_args("shell:w1", std::string(2 << 20, 'a'))), "null");
  ASSERT_TRUE(eventually([&] { return session->input->queued() == 0; }));
  EXPECT_EQ(w.call("write_to_pty", data_args("shell:w1", std::string(1048000, 'b'))), "null");
  EXPECT_EQ(session->input->queued(), 1048000u);
  const std::string thousand = data_args("shell:w1", std::string(1000, 'c'));
  EXPECT_EQ(w.call("write_to_pty", thousand), "error: ptyBackpressure");
  EXPECT_EQ(w.call("write_to_pty", thousand), "error: ptyBackpressure");
  EXPECT_EQ(session->input->queued(), 1048000u) << "nothing of a refused write is queued";
  EXPECT_EQ(log.matching("WARN pty.input_backpressure session=shell:w1").size(), 1u);

  testing_support::spill(go, "");
  ASSERT_TRUE(eventually([&] { return session->input->queued() == 0; }, 20s));
  EXPECT_EQ(w.call("write_to_pty", thousand), "null");
  EXPECT_TRUE(eventually([&] { return fs::exists(out) && fs::file_size(out) == (2u << 20) + 1048000u + 1000u; }, 20s));

  // The writer's failure is kept for every later write, an empty one too.
  session->input->fail("write: Input/output error");
  EXPECT_EQ(w.call("write_to_pty", data_args("shell:w1", "")), "error: write to pty: write: Input/output error");
  EXPECT_EQ(w.call("write_to_pty", data_args("shell:w1", "x")), "error: write to pty: write: Input/output error");

  // A program that ended: its input is closed, the session no longer alive.
  const auto ended = w.raw("shell:w2", "exit 0");
  ASSERT_TRUE(ended);
  ASSERT_TRUE(eventually([&] { return !ended->running->load(); }));
  EXPECT_EQ(w.call("write_to_pty", data_args("shell:w2", "x")), "error: pty input closed");
  EXPECT_EQ(w.call("pty_is_alive", R"({"sessionKey":"shell:w2"})"), "false");
  EXPECT_EQ(w.call("pty_is_alive", R"({"sessionKey":"shell:w1"})"), "true");
  EXPECT_EQ(w.call("pty_is_alive", R"({"sessionKey":"nobody"})"), "false");
  EXPECT_EQ(w.call("write_to_pty", R"({"agentId":"shell:w1"})").rfind("error: invalid args `data`", 0), 0u);
}

// A raw session's output waits for its first subscriber, who gets all of it
// as one event; later subscribers get nothing more until every subscription
// was given up, after which the next first subscriber gets it again.
TEST(PtyCommands, RawOutputIsReplayedToEachFirstSubscriber) {
  World w;
  const auto session = w.raw("host-login:h1", "printf 'open https://login.example.test/device\\n'; exec sleep 60");
  ASSERT_TRUE(session);
  ASSERT_TRUE(eventually([&] { return session->replay->contents().find("/device\r\n") != std::string::npos; }));
  const std::string held = session->replay->contents();
  const std::string event = "pty:data:host-login:h1";
  EXPECT_TRUE(w.payloads(event).empty());

  EXPECT_EQ(w.call("subscribe_pty", R"({"agentId":"host-login:h1"})"), "null");
  EXPECT_EQ(w.payloads(event), std::vector<std::string>{chunk_payload(held)});
  EXPECT_EQ(w.call("subscribe_pty", R"({"agentId":"host-login:h1"})"), "null");
  EXPECT_EQ(w.payloads(event).size(), 1u);
  EXPECT_EQ(w.state->pty_subscribers.at("host-login:h1"), 2u);

  EXPECT_EQ(w.call("unsubscribe_pty", R"({"agentId":"host-login:h1"})"), "null");
  EXPECT_EQ(w.call("subscribe_pty", R"({"agentId":"host-login:h1"})"), "null");
  EXPECT_EQ(w.payloads(event).size(), 1u) << "still subscribed";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(w.call("unsubscribe_pty", R"({"agentId":"host-login:h1"})"), "null");
  EXPECT_FALSE(w.state->pty_subscribers.contains("host-login:h1"));
  EXPECT_EQ(w.call("subscribe_pty", R"({"agentId":"host-login:h1"})"), "null");
  EXPECT_EQ(w.payloads(event), (std::vector<std::string>{chunk_payload(held), chunk_payload(held)}));

  // A key without a session is still counted.
  EXPECT_EQ(w.call("subscribe_pty", R"({"agentId":"nobody"})"), "null");
  EXPECT_EQ(w.state->pty_subscribers.at("nobody"), 1u);
}

// Subscriptions are counted per key: the agent's output flows until the
// last one is given up, and a further unsubscribe changes nothing. Detaching
// leaves the output flowing; the focus follows agent_focus.
TEST(PtyCommands, AgentOutputFollowsTheSubscriptionCount) {
  World w;
  const auto session = w.agent("s1", "echo agent-up; while read l; do echo \"got-$l\"; done");
  ASSERT_TRUE(session);
  const std::string event = "pty:data:s1";
  ASSERT_TRUE(w.shows(event, "agent-up"));
  // tmux may still be drawing the pane: count once its output has settled.
  std::size_t before = w.payloads(event).size();
  for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(300ms);
    const std::size_t now = w.payloads(event).size();
    if (now == before) break;
    before = now;
  }
  EXPECT_EQ(w.call("subscribe_pty", R"({"agentId":"s1"})"), "null");
  EXPECT_EQ(w.call("subscribe_pty", R"({"agentId":"s1"})"), "null");
  EXPECT_EQ(w.payloads(event).size(), before) << "a tmux session has nothing to replay";
  EXPECT_EQ(w.call("unsubscribe_pty", R"({"agentId":"s1"})"), "null");
  EXPECT_TRUE(session->live->load());
  EXPECT_EQ(w.state->pty_subscribers.at("s1"), 1u);
  EXPECT_EQ(w.call("unsubscribe_pty", R"({"agentId":"s1"})"), "null");
  EXPECT_FALSE(session->live->load());
  EXPECT_FALSE(w.state->pty_subscribers.contains("s1"));
  EXPECT_EQ(w.call("unsubscribe_pty", R"({"agentId":"s1"})"), "null");
  EXPECT_FALSE(session->live->load());
  EXPECT_FALSE(w.state->pty_subscribers.contains("s1"));

  EXPECT_EQ(w.call("write_to_pty", data_args("s1", "quiet\\r")), "null");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(w.shows(event, "got-quiet", 0ms)) << "nothing is emitted without a subscriber";
  EXPECT_EQ(w.call("subscribe_pty", R"({"agentId":"s1"})"), "null");
  EXPECT_TRUE(session->live->load());
  EXPECT_EQ(w.call("agent_detach", "{}"), "null");
  EXPECT_EQ(w.call("write_to_pty", data_args("s1", "loud\\r")), "null");
  EXPECT_TRUE(w.shows(event, "got-loud"));

  EXPECT_EQ(w.call("agent_focus", R"({"agentId":"s1"})"), "null");
  EXPECT_EQ(w.state->focused_agent, std::optional<std::string>("s1"));
  EXPECT_EQ(w.call("agent_focus", R"({"agentId":null})"), "null");
  EXPECT_EQ(w.state->focused_agent, std::nullopt);
}

// An agent's left pane set to 62 % keeps that share through resizes: the
// first resize reads and remembers it, each re-applies it. A raw session is
// resized without any tmux run; capture stores the share anew.
TEST(PtyCommands, ResizesKeepTheLeftPanesShare) {
  World w;
  EXPECT_EQ(w.call("resize_pty", R"({"agentId":"r1","rows":40,"cols":150})"), "error: agent not attached");
  EXPECT_EQ(w.call("resize_pty", R"({"agentId":"r1","rows":70000,"cols":-1})").rfind("error: invalid args `rows`", 0),
            0u);
  EXPECT_EQ(w.call("capture_split_ratio", R"({"agentId":"r1"})"), "null");
  EXPECT_TRUE(w.state->split_ratios.empty());

  const auto session = w.agent("r1", "echo agent-up; exec sleep 60", 30, 100);
  ASSERT_TRUE(session);
  ASSERT_TRUE(w.shows("pty:data:r1", "agent-up"));
  ASSERT_TRUE(eventually([&] { return left_and_window("vantory-r1").second == 100; }));
  ASSERT_TRUE(World::tmux(tmux::resize_left_args("vantory-r1", 62)));
  ASSERT_EQ(left_and_window("vantory-r1").first, 62);

  const std::size_t before_resizes = w.tmux_calls().size();
  EXPECT_EQ(w.call("resize_pty", R"({"agentId":"r1","rows":40,"cols":150})"), "null");
  ASSERT_TRUE(w.state->split_ratios.contains("r1"));
  EXPECT_NEAR(w.state->split_ratios.at("r1"), 0.62, 1e-6);
  EXPECT_TRUE(eventually([&] { return left_and_window("vantory-r1") == std::pair{93, 150}; }))
      << left_and_window("vantory-r1").first;
  EXPECT_EQ(w.call("resize_pty", R"({"agentId":"r1","rows":30,"cols":80})"), "null");
  EXPECT_TRUE(eventually([&] { return left_and_window("vantory-r1") == std::pair{49, 80}; }))
      << left_and_window("vantory-r1").first << " (tmux rounds 62 % of 80 down)";
  EXPECT_NEAR(w.state->split_ratios.at("r1"), 0.62, 1e-6) << "resizes only read the share";
  const auto runs_r1 = w.tmux_calls();
  std::vector<std::string> reapplied;
  for (std::size_t i = before_resizes; i < runs_r1.size(); ++i)
    if (runs_r1[i].find("resize-pane") != std::string::npos) reapplied.push_back(runs_r1[i]);
  ASSERT_EQ(reapplied.size(), 2u) << "one re-application a resize";
  for (const std::string& run : reapplied) EXPECT_NE(run.find("-x 62%"), std::string::npos) << run;

  // The user moves the divider; capture remembers the new share.
  ASSERT_TRUE(World::tmux(tmux::resize_left_args("vantory-r1", 40)));
  EXPECT_EQ(w.call("capture_split_ratio", R"({"agentId":"r1"})"), "null");
  EXPECT_NEAR(w.state->split_ratios.at("r1"), 32.0 / 80.0, 1e-6);

  // A window that is not split: resized, nothing remembered, no split work.
  ASSERT_TRUE(World::tmux({"new-session", "-d", "-s", "vantory-o1", "-x", "80", "-y", "24", "sleep 60"}));
  pty::SpawnRequest one;
  one.agent_id = "o1";
  one.session = "vantory-o1";
  one.cwd = w.dir.path();
  one.mode = pty::SessionMode::Existing;
  auto single = pty::spawn_session(pty_app::session_host(w.state), one);
  ASSERT_TRUE(single) << single.error();
  w.put("o1", *single);
  const std::size_t before_single = w.tmux_calls().size();
  EXPECT_EQ(w.call("resize_pty", R"({"agentId":"o1","rows":40,"cols":120})"), "null");
  EXPECT_FALSE(w.state->split_ratios.contains("o1"));
  const auto single_runs = w.tmux_calls();
  for (std::size_t i = before_single; i < single_runs.size(); ++i)
    EXPECT_EQ(single_runs[i].find("resize-pane"), std::string::npos) << single_runs[i];

  const auto raw = w.raw("shell:z1", "read l; stty size; exec sleep 60");
  ASSERT_TRUE(raw);
  const std::size_t runs = w.tmux_calls().size();
  EXPECT_EQ(w.call("resize_pty", R"({"agentId":"shell:z1","rows":40,"cols":120})"), "null");
  EXPECT_EQ(w.tmux_calls().size(), runs) << "a raw session has no tmux";
  EXPECT_FALSE(w.state->split_ratios.contains("shell:z1"));
  EXPECT_EQ(w.call("subscribe_pty", R"({"agentId":"shell:z1"})"), "null");
  EXPECT_EQ(w.call("write_to_pty", data_args("shell:z1", "\\r")), "null");
  EXPECT_TRUE(w.shows("pty:data:shell:z1", "40 120"));
}

}  // namespace
}  // namespace pty_commands_test
