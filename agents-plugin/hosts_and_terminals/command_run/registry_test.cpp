// The registry of runs: who may see a run's pane, what cancel and
// acknowledge do in each state, and the needs-input notice.
#include "agents-plugin/hosts_and_terminals/command_run/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/enginelog/log_capture.hpp"

namespace registry_testing {

using command_run::Registry;
using command_run::RunEntry;
using command_run::RunState;

RunEntry entry(std::string id, std::string agent, RunState state, bool live) {
  RunEntry e;
  e.record.run_id = std::move(id);
  e.record.state = state;
  e.agent_id = std::move(agent);
  if (live) e.live = command_run::LiveTarget{{}, "%7"};
  return e;
}

struct Sent {
  std::vector<std::pair<std::string, std::string>> events;
  command_run::EventSink sink() {
    return [this](std::string_view event, std::string_view payload) -> std::expected<void, std::string> {
      events.emplace_back(event, payload);
      return {};
    };
  }
};

TEST(CommandRegistry, LiveTargetCancelAndAckByState) {
  Registry runs;
  runs.insert(entry("r-start", "a1", RunState::starting, false));
  runs.insert(entry("r-run", "a1", RunState::running, true));
  runs.insert(entry("r-done", "a1", RunState::finished, true));
  runs.insert(entry("r-other", "a2", RunState::running, true));

  EXPECT_EQ(runs.live_target("a1", "r-start").error(), "runStarting");
  EXPECT_EQ(runs.live_target("a1", "r-done").error(), "runFinished");
  EXPECT_EQ(runs.live_target("a1", "r-other").error(), "runNotFound");
  EXPECT_EQ(runs.live_target("a1", "gone").error(), "runNotFound");
  EXPECT_EQ(runs.live_target("a1", "r-run")->pane_id, "%7");

  EXPECT_EQ(runs.cancel("a1", "r-other").error(), "runNotFound");
  ASSERT_TRUE(runs.cancel("a1", "r-run"));
  ASSERT_TRUE(runs.cancel("a1", "r-done"));
  EXPECT_TRUE(runs.runs.at("r-run").cancel->load());
  EXPECT_FALSE(runs.runs.at("r-done").cancel->load());  // a finished run is left alone

  ASSERT_TRUE(runs.ack("a1", "r-run"));  // a running run stays listed
  ASSERT_TRUE(runs.ack("a1", "r-done"));
  EXPECT_EQ(runs.ack("a2", "r-start").error(), "runNotFound");
  EXPECT_EQ(runs.list("a1").size(), 2U);
  EXPECT_EQ(runs.list("a2").size(), 1U);
}

TEST(CommandRegistry, NeedsInputSetsAndClearsAndIgnoresRemovedRuns) {
  Registry runs;
  Sent sent;
  runs.insert(entry("r1", "a1", RunState::running, true));
  testing_support::LogCapture logs;

  command_run::note_needs_input(runs, sent.sink(), "a1", "r1", "prompt");
  EXPECT_EQ(runs.runs.at("r1").record.state, RunState::needs_input);
  ASSERT_EQ(sent.events.size(), 1U);
  EXPECT_EQ(sent.events[0].first, "gui:command:a1");
  EXPECT_NE(sent.events[0].second.find("\"state\":\"needsInput\""), std::string::npos);
  EXPECT_EQ(logs.matching("gui.command_needs_input agent=a1 run=r1 reason=prompt").size(), 1U);

  command_run::note_needs_input(runs, sent.sink(), "a1", "r1", std::nullopt);
  EXPECT_EQ(runs.runs.at("r1").record.state, RunState::running);
  EXPECT_EQ(sent.events.size(), 2U);
  EXPECT_EQ(logs.matching("gui.command_needs_input").size(), 1U);

  runs.remove("r1");
  logs.take();
  command_run::note_needs_input(runs, sent.sink(), "a1", "r1", "alternate");
  EXPECT_EQ(sent.events.size(), 2U);  // nothing emitted for a run no longer registered
  const auto lines = logs.take();
  ASSERT_EQ(lines.size(), 1U);  // only the needs-input line
  EXPECT_NE(lines[0].find("reason=alternate"), std::string::npos);
}

TEST(CommandRegistry, RefusedEmissionIsLoggedOnly) {
  testing_support::LogCapture logs;
  command_run::RunRecord record;
  record.run_id = "r9";
  command_run::emit_run(
      [](std::string_view, std::string_view) -> std::expected<void, std::string> {
        return std::unexpected(std::string("bad event name"));
      },
      "a b\nINFO forged", record);
  // The page's agent id and the refusal cannot forge fields or lines.
  EXPECT_EQ(logs.matching("gui.command_emit agent=a\\u{20}b\\nINFO\\u{20}forged run=r9 err=bad\\u{20}event\\u{20}name")
                .size(),
            1U);
}

}  // namespace registry_testing
