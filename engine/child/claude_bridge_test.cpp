/*
 * Feeds the bridge functions hand-made answers and checks the exact sequence of lines and log
 * notes they produce. The `Bridge` helper keeps one `StreamCtl` and one id counter for a test, so
 * ids run vantory-7-0, vantory-7-1 and so on in the order requests are made, and an expected id
 * depends on every call before it. Most tests look only at action lists; two of them also push
 * through a real stdin queue to check what is written and what happens once it is closed.
 */
#include "engine/child/claude_bridge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/child/claude.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace {

using ::testing::ElementsAre;

// The bridge of a child with process id 7 and its own request counter.
struct Bridge {
  child::StreamCtl ctl{};
  child::RequestIds ids{7, std::make_shared<std::atomic<std::uint64_t>>(0)};

  // The actions as "line:<subtype> <enabled|title> <id>" and "log:<event> <detail>".
  static std::vector<std::string> describe(const child::BridgeActions& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) {
      if (const auto* log = std::get_if<child::BridgeLog>(&a)) {
        out.push_back("log:" + log->event + " " + log->detail);
      } else {
        out.push_back("line:" + std::get<child::BridgeLine>(a).line);
      }
    }
    return out;
  }
  std::vector<std::string> rename(std::string_view title, bool remint) {
    child::BridgeActions actions;
    child::bridge_rename(ctl, ids, title, remint, actions);
    return describe(actions);
  }
  // nullopt means the id was not claimed, which the tests keep apart from a claimed answer and its
  // list of actions.
  std::optional<std::vector<std::string>> answer(std::string_view id, bool ok,
                                                 std::optional<std::string_view> bridge = std::nullopt) {
    auto actions = child::bridge_on_response(ctl, ids, id, ok, bridge);
    if (!actions) return std::nullopt;
    return describe(*actions);
  }
  std::vector<std::string> try_remint() {
    child::BridgeActions actions;
    child::bridge_try_remint(ctl, ids, actions);
    return describe(actions);
  }
};

// The expected text comes from the same builder the bridge uses, so these tests check order, ids
// and arguments rather than the JSON itself.
std::string rename_line(const char* id, const char* title) {
  return "line:" + wire::claude::rename_session_request(id, title);
}
std::string rc_line(const char* id, bool enabled) {
  return "line:" + wire::claude::remote_control_request(id, enabled);
}

TEST(ClaudeBridge, RemintOfABridgedIdleSession) {
  Bridge b;
  b.ctl.bridged = true;
  // The session is bridged and idle, so the rename (id 0) and the off step (id 1) come out of one
  // call.
  EXPECT_THAT(b.rename("New", true), ElementsAre(rename_line("vantory-7-0", "New"), rc_line("vantory-7-1", false),
                                                 "log:remint step=off outcome=sent"));
  EXPECT_THAT(*b.answer("vantory-7-0", true), ElementsAre("log:rename outcome=ok"));
  EXPECT_THAT(*b.answer("vantory-7-1", true),
              ElementsAre(rc_line("vantory-7-2", true), "log:remint step=on outcome=sent"));
  EXPECT_THAT(*b.answer("vantory-7-2", true, "br 2"),
              ElementsAre("log:remint step=on outcome=bridged bridge=br\\u{20}2"));
  EXPECT_TRUE(b.ctl.bridged);
  EXPECT_FALSE(b.ctl.in_flight.has_value());
  // Ids 0, 1 and 2 have each been answered, and each answer removed its id.
  EXPECT_TRUE(b.ctl.own_ids.empty());
}

TEST(ClaudeBridge, RenameWithoutRemintWritesOnlyTheRename) {
  Bridge b;
  b.ctl.bridged = true;
  EXPECT_THAT(b.rename("T", false), ElementsAre(rename_line("vantory-7-0", "T")));
  // Nothing is pending here, so the refusal gives the rename note alone, without a dropped
  // re-mint.
  EXPECT_THAT(*b.answer("vantory-7-0", false), ElementsAre("log:rename outcome=error"));
}

TEST(ClaudeBridge, DeferralReasonsInOrder) {
  struct Case {
    bool bridged, turn_live, in_flight;
    const char* reason;
  };
  // Each row lifts the blocker that the row above reports and keeps the later ones, which pins the
  // order of the checks.
  const Case cases[] = {
      {false, true, true, "notBridged"},
      {true, true, true, "turnLive"},
      {true, false, true, "inFlight"},
  };
  for (const Case& c : cases) {
    Bridge b;
    b.ctl.bridged = c.bridged;
    b.ctl.turn_live = c.turn_live;
    // The deferral depends only on a request being in flight, so the step and the id can be
    // arbitrary.
    if (c.in_flight) b.ctl.in_flight.emplace(child::BridgeStep::On, "x");
    EXPECT_THAT(b.rename("T", true),
                ElementsAre(rename_line("vantory-7-0", "T"),
                            std::string("log:remint step=off outcome=deferred reason=") + c.reason));
    EXPECT_EQ(b.ctl.pending_remint, "vantory-7-0");  // stays pending
  }
}

TEST(ClaudeBridge, RemintDeferredByATurnStartsAtItsEnd) {
  Bridge b;
  b.ctl.bridged = true;
  b.ctl.turn_live = true;
  b.rename("T", true);
  // The slot works on its own copy of the state, so the results are read from the slot and not
  // from `b.ctl`. The ids still share one counter, which is why the off step below gets id 1.
  auto stream_ctl = child::make_slot<child::StreamCtl>(b.ctl);
  auto turn = child::make_slot<std::optional<std::uint64_t>>(std::uint64_t{5});
  const auto queue = child::StdinQueue::make(1024, 1 << 20);
  const child::BridgeWritten written = child::bridge_turn_ended(stream_ctl, turn, b.ids, queue);
  EXPECT_FALSE(written.error.has_value());
  EXPECT_FALSE(turn->copy().has_value());
  EXPECT_FALSE(stream_ctl->copy().turn_live);
  ASSERT_EQ(written.logs.size(), 1u);
  EXPECT_EQ(written.logs[0].detail, "step=off outcome=sent");
  EXPECT_EQ(queue.channel->try_recv(), wire::claude::remote_control_request("vantory-7-1", false));
}

TEST(ClaudeBridge, SecondRemintWhileTheFirstIsInFlight) {
  Bridge b;
  b.ctl.bridged = true;
  b.rename("A", true);  // ids 0 (rename), 1 (off)
  EXPECT_THAT(b.rename("B", true),
              ElementsAre(rename_line("vantory-7-2", "B"), "log:remint step=off outcome=deferred reason=inFlight"));
  // The off step for A already took A's id out of `pending_remint`, so B's id can wait there
  // without touching the running toggle.
  EXPECT_EQ(b.ctl.pending_remint, "vantory-7-2");
  // The off step's answer starts the on step, and nothing else.
  EXPECT_THAT(*b.answer("vantory-7-1", true),
              ElementsAre(rc_line("vantory-7-3", true), "log:remint step=on outcome=sent"));
  // Once the on step is answered the second re-mint goes out.
  EXPECT_THAT(*b.answer("vantory-7-3", true, "b"),
              ElementsAre("log:remint step=on outcome=bridged bridge=b", rc_line("vantory-7-4", false),
                          "log:remint step=off outcome=sent"));
}

TEST(ClaudeBridge, AnswersResumeADeferredRemintOnlyWhenTheyBridgeTheSession) {
  // Each answer gives exactly the note of its transition; a re-mint deferred
  // meanwhile is not retried (and not noted again) by the answer.
  Bridge b;
  b.ctl.bridged = true;
  b.rename("A", true);   // ids 0 (rename), 1 (off)
  b.ctl.turn_live = true;
  b.rename("B", true);   // id 2, deferred: turnLive
  // At this point the off step for A is in flight and B is pending. A successful rename answer
  // changes neither.
  EXPECT_THAT(*b.answer("vantory-7-0", true), ElementsAre("log:rename outcome=ok"));
  EXPECT_THAT(*b.answer("vantory-7-2", true), ElementsAre("log:rename outcome=ok"));
  // The failed off step frees `in_flight`, but the answer does not look at the pending re-mint, so
  // no second deferral note appears.
  EXPECT_THAT(*b.answer("vantory-7-1", false), ElementsAre("log:remint step=off outcome=error"));
  EXPECT_EQ(b.ctl.pending_remint, "vantory-7-2");
  // The turn's end resumes it.
  b.ctl.turn_live = false;
  EXPECT_THAT(b.try_remint(), ElementsAre(rc_line("vantory-7-3", false), "log:remint step=off outcome=sent"));
  // Ids 0, 1 and 2 were removed by their answers; only the new off step is outstanding.
  EXPECT_THAT(b.ctl.own_ids, ElementsAre("vantory-7-3"));
  EXPECT_FALSE(b.ctl.pending_remint.has_value());
}

TEST(ClaudeBridge, RefusedRenameDropsItsPendingRemint) {
  Bridge b;
  b.rename("T", true);  // not bridged: deferred
  EXPECT_THAT(*b.answer("vantory-7-0", false),
              ElementsAre("log:rename outcome=error", "log:remint step=off outcome=dropped reason=renameRefused"));
  EXPECT_FALSE(b.ctl.pending_remint.has_value());
  b.ctl.bridged = true;
  // With nothing pending the attempt returns before it checks for blockers, so there is not even a
  // deferral note.
  EXPECT_TRUE(b.try_remint().empty());
}

TEST(ClaudeBridge, RefusedStepsEndTheRemint) {
  Bridge b;
  b.ctl.bridged = true;
  b.rename("T", true);
  EXPECT_THAT(*b.answer("vantory-7-1", false), ElementsAre("log:remint step=off outcome=error"));
  EXPECT_FALSE(b.ctl.in_flight.has_value());
  // A failed off step leaves `bridged` as it was; only the answer to an on step changes it.
  EXPECT_TRUE(b.ctl.bridged);

  b.rename("U", true);            // ids 2, 3 (off)
  b.answer("vantory-7-3", true);  // on: 4
  // The answer reports success but carries no session id, so the on step counts as refused and
  // `bridged` is cleared.
  EXPECT_THAT(*b.answer("vantory-7-4", true), ElementsAre("log:remint step=on outcome=refused"));
  EXPECT_FALSE(b.ctl.bridged);
}

TEST(ClaudeBridge, ForeignAnswersAreNotClaimed) {
  Bridge b;
  b.ctl.bridged = true;
  b.rename("T", false);
  // The id has the right form but was never sent: claiming goes by `own_ids`, not by the prefix.
  EXPECT_FALSE(b.answer("vantory-7-9", true).has_value());
  EXPECT_FALSE(b.answer("app-1", true).has_value());
  EXPECT_TRUE(b.answer("vantory-7-0", true).has_value());
  EXPECT_FALSE(b.answer("vantory-7-0", true).has_value());  // answered once
}

TEST(ClaudeBridge, WritingActionsBatchesLinesAndReportsAClosedQueue) {
  const auto queue = child::StdinQueue::make(1, 1);  // budgets do not apply to bridge lines
  child::BridgeActions actions{child::BridgeLine{"a"}, child::BridgeLog{"remint", "x"}, child::BridgeLine{"b"}};
  // `actions` is passed as a copy, so the same list can be written again after the queue is
  // closed.
  child::BridgeWritten written = child::write_bridge_actions(queue, actions);
  EXPECT_FALSE(written.error.has_value());
  ASSERT_EQ(written.logs.size(), 1u);
  EXPECT_EQ(queue.channel->try_recv(), "a");
  EXPECT_EQ(queue.channel->try_recv(), "b");

  child::close_queue(queue);
  // This list holds no line, so the closed queue is not an error for it.
  EXPECT_FALSE(child::write_bridge_actions(queue, {child::BridgeLog{"rename", "outcome=ok"}}).error.has_value());
  written = child::write_bridge_actions(queue, actions);
  EXPECT_EQ(written.error, "child stdin is closed");
  // The log records come back even though the lines were not queued, so the caller can still write
  // them.
  EXPECT_EQ(written.logs.size(), 1u);

  testing_support::LogCapture log;
  child::log_bridge_actions("a b", 7, written.logs);
  ASSERT_EQ(log.events().size(), 1u);
  // The agent id is escaped when logged, while the detail is written as it stands.
  EXPECT_EQ(log.events()[0], R"(INFO corrald.child_remint agent=a\u{20}b pid=7 x)");
}

}  // namespace
