// Status words and link loss: uploads reported lost in order, records of the
// lost connection emptied, busy agents settled to done.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client_recorders.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace state_link_loss_test {

using namespace corrald_client;
using corrald_client::recorders::RecordingApp;
using corrald_client::test_support::events_with;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives note_agent_status, handle_link_loss and resubscribe_all on clients that were never given
// a link. Each test plants state through the client's own fields or by feeding frames, then makes
// one call and compares the exact event and log texts it leaves behind. Order matters in these
// comparisons, since the interface gets lost uploads first, then background changes, then settled
// status words. Where setup itself may emit or log, the recorders are emptied just before the call
// under test, so the expected lists hold nothing but its results.
TEST(ClientStatusWords, AttentionWinsAndChangesAreReportedOnce) {
  testing_support::LogCapture logs;
  auto c = CorraldClient::create(Endpoint::local(3044));
  // One unanswered control request is enough for awaiting_control_response, so "busy" and
  // "limited" for a1 turn into "attention" until it is gone.
  c->control_requests.with([](auto& m) { m["a1"].push_back(PendingControl{"r1", "t1"}); });
  EXPECT_EQ(note_agent_status(*c, "a1", "busy"), std::optional<std::string_view>("attention"));
  // "limited" becomes "attention" as well, which is already stored, so nothing changed and nothing
  // is returned. A plain "attention" ends the same way.
  EXPECT_EQ(note_agent_status(*c, "a1", "limited"), std::nullopt);
  EXPECT_EQ(note_agent_status(*c, "a1", "attention"), std::nullopt);
  EXPECT_THAT(logs.events(), IsEmpty());
  // "done" is not among the replaced words, so it goes through although r1 is still pending. Only
  // leaving "attention" writes a log line; entering it wrote none.
  EXPECT_EQ(note_agent_status(*c, "a1", "done"), std::optional<std::string_view>("done"));
  EXPECT_THAT(logs.events(), ElementsAre("INFO corrald.status_attention_left agent=a1 to=done"));
}

// Four threads report the same word and exactly one may see a change. This holds because
// note_agent_status looks up and stores the word inside a single agent_status.with call; split in
// two, several threads could find the old word and each report a change.
TEST(ClientStatusWords, ConcurrentReportsOfOneWordChangeItOnce) {
  auto c = CorraldClient::create(Endpoint::local(3044));
  for (int round = 0; round < 50; ++round) {
    // Round 0 says "done", round 1 "busy", round 2 "done" again, so every round starts from a
    // different stored word, or from none in round 0.
    const std::string_view word = round % 2 ? "busy" : "done";
    std::atomic<int> changes{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (note_agent_status(*c, "a1", word)) ++changes;
      });
    }
    // All threads must be finished before the count is read, and before the next round, as a late
    // report would bring back the old word.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(changes.load(), 1);
  }
}

TEST(ClientLinkLoss, UploadsLostThenRecordsEmptiedThenBusySettled) {
  testing_support::LogCapture logs;
  auto app = std::make_shared<RecordingApp>();
  auto c = CorraldClient::create(Endpoint::local(3044), ClientRole::Primary, app);
  // "b" sorts second but announced first.
  c->owed_uploads->set({{"b", "u1"}, {"a", "u2"}, {"b", "u3"}});
  // Gives the snapshot its four entries. The loss must not remove these ids, which is checked
  // again at the end.
  for (const char* id : {"a", "b", "c", "d"}) c->note_child_live(id);
  c->turns.with([](IdSet& s) { s.emplace("a"); });
  c->tasks.with([](auto& m) { m["b"]["t1"] = TaskMark{true, false}; });
  c->workflows.with([](auto& m) { m["c"].insert("w1"); });
  // A shell entry is what makes the loss emit gui:background for d; its status word plays no part
  // in that.
  c->set_shells("d", {"s1"});
  note_agent_status(*c, "a", "busy");
  note_agent_status(*c, "b", "busy");
  // Neither "attention" nor "limited" is "busy", so c and d must come out of the loss with their
  // words unchanged.
  note_agent_status(*c, "c", "attention");
  note_agent_status(*c, "d", "limited");
  c->pending_spawns.with([](auto& m) { m["e"] = kBypassUnreported; });
  logs.take();

  c->handle_link_loss();

  // The stable sort by agent turns (b,u1), (a,u2), (b,u3) into (a,u2), (b,u1), (b,u3): one event
  // per agent, with b's uploads still in the order they were announced.
  EXPECT_THAT(app->take_emitted_text(),
              ElementsAre(R"(gui:uploads-lost {"agentId":"a","uploadIds":["u2"]})",
                          R"(gui:uploads-lost {"agentId":"b","uploadIds":["u1","u3"]})",
                          R"(gui:background {"agentId":"d","running":false,"awaited":false})",
                          R"(gui:status {"agentId":"a","status":"done"})",
                          R"(gui:status {"agentId":"b","status":"done"})"));
  // The settled lines come before the background line although the events go out the other way
  // round: words are settled and logged first, and the interface is told afterwards.
  EXPECT_THAT(logs.events(),
              ElementsAre("INFO corrald.uploads_lost agent=a count=1 role=Primary reason=stream_gap",
                          "INFO corrald.uploads_lost agent=b count=2 role=Primary reason=stream_gap",
                          "INFO corrald.status_settled agent=a reason=stream_gap",
                          "INFO corrald.status_settled agent=b reason=stream_gap",
                          "gui.background agent=d running=false awaited=false"));
  // The snapshot saw the work before it was emptied.
  const auto snap = c->link_loss_snapshot.copy();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->activity.size(), 4u);
  // The planted work shows in the flags: a has a turn, b a task and c a workflow. Only a sets the
  // second flag, only c the third, and b and c share the fourth.
  EXPECT_EQ(snap->activity[0], (std::pair<std::string, ActivityFlags>{"a", {true, true, false, false}}));
  EXPECT_EQ(snap->activity[1], (std::pair<std::string, ActivityFlags>{"b", {true, false, false, true}}));
  EXPECT_EQ(snap->activity[2], (std::pair<std::string, ActivityFlags>{"c", {true, false, true, true}}));
  // What the handling leaves alone.
  EXPECT_EQ(c->live_child_ids(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(c->agent_status_word("c"), std::optional<std::string_view>("attention"));
  EXPECT_EQ(c->agent_status_word("d"), std::optional<std::string_view>("limited"));
  EXPECT_TRUE(c->pending_spawns.copy().contains("e"));
  EXPECT_TRUE(c->blockers_of().empty());

  // Uploads are reported lost once.
  logs.take();
  // The first pass took the owed list, emptied the shells and left no agent "busy", so a second
  // loss has nothing to tell.
  c->handle_link_loss();
  EXPECT_THAT(app->take_emitted_text(), IsEmpty());
  EXPECT_THAT(events_with(logs.events(), "uploads_lost"), IsEmpty());
}

// Frames as the engine sent them before the link broke, then the loss.
TEST(ClientLinkLoss, AfterScriptedFrames) {
  using corrald_client::test_support::envelope;
  using corrald_client::test_support::event_frame;
  testing_support::LogCapture logs;
  auto app = std::make_shared<RecordingApp>();
  auto c = CorraldClient::create(Endpoint::local(3044), ClientRole::Primary, app);
  app->set_primary(c);
  // Its note_status really sets the word on the client, so the frames below change agent_status
  // and do not merely get recorded.
  recorders::RecordingEffects fx;
  protocol::Spawned spawned;
  spawned.pid = 10;
  for (const char* id : {"a1", "a2"}) c->handle_frame(fx, envelope(id, spawned));
  c->handle_frame(fx, envelope("a1", protocol::TurnStarted{1}));
  // This frame and the next leave a2 busy and with a shell on record, without any TurnStarted. The
  // shell is the source of a2's gui:background event below.
  c->handle_frame(fx, event_frame("a2", R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"tu","name":"Bash","input":{"command":"sleep 9","run_in_background":true}}]}})"));
  c->handle_frame(fx, event_frame("a2", R"({"type":"system","subtype":"task_started","task_id":"b1","task_type":"local_bash"})"));
  c->owed_uploads->set({{"a2", "up2"}, {"a1", "up1"}});
  c->handle_frame(fx, envelope("a1", protocol::Uploaded{"/tmp/f", std::nullopt}));  // settles up1
  // Added after up1 was confirmed, so a1 still owes one upload. Had the Uploaded frame settled
  // nothing, the event would list up1 and up3.
  c->owed_uploads->with([](auto& v) { v.push_back({"a1", "up3"}); });
  EXPECT_EQ(c->agent_status_word("a1"), std::optional<std::string_view>("busy"));
  EXPECT_EQ(c->agent_status_word("a2"), std::optional<std::string_view>("busy"));
  app->take_emitted_text();
  logs.take();

  c->handle_link_loss();
  EXPECT_THAT(app->take_emitted_text(),
              ElementsAre(R"(gui:uploads-lost {"agentId":"a1","uploadIds":["up3"]})",
                          R"(gui:uploads-lost {"agentId":"a2","uploadIds":["up2"]})",
                          R"(gui:background {"agentId":"a2","running":false,"awaited":false})",
                          R"(gui:status {"agentId":"a1","status":"done"})",
                          R"(gui:status {"agentId":"a2","status":"done"})"));
  EXPECT_FALSE(c->turns.copy().contains("a1"));
  EXPECT_EQ(c->live_child_ids(), (std::vector<std::string>{"a1", "a2"}));
}

TEST(ClientLinkLoss, EmitFailuresAreLoggedAndTheRestGoesOn) {
  testing_support::LogCapture logs;
  auto app = std::make_shared<RecordingApp>();
  // From here on emit answers with an error and records nothing, so the log is the only place to
  // see what was tried.
  app->set_fail_emits(true);
  auto c = CorraldClient::create(Endpoint::local(3044), ClientRole::Legacy, app);
  c->owed_uploads->set({{"a", "u1"}, {"b", "u2"}});
  note_agent_status(*c, "a", "busy");
  c->handle_link_loss();
  EXPECT_EQ(events_with(logs.events(), "uploads_lost_emit_failed").size(), 2u);
  // The role stands in the uploads_lost lines, one for each agent, and not in the lines about
  // failed delivery.
  EXPECT_EQ(events_with(logs.events(), "role=Legacy").size(), 2u);
  // One line, as only a was busy. The space in the error text is escaped, which keeps err a single
  // field.
  EXPECT_THAT(events_with(logs.events(), "status_emit_failed"),
              ElementsAre("WARN corrald.status_emit_failed agent=a err=emit\\u{20}refused"));
  // The word is stored before the event is sent, so a refused event does not undo it.
  EXPECT_EQ(c->agent_status_word("a"), std::optional<std::string_view>("done"));
}

TEST(ClientLinkLoss, ResubscribeLogsTheCountAndSkipsWhenNone) {
  testing_support::LogCapture logs;
  auto c = CorraldClient::create(Endpoint::local(3044));
  c->resubscribe_all();
  EXPECT_THAT(logs.events(), IsEmpty());
  c->subscribed.with([](IdSet& s) {
    s.emplace("a");
    s.emplace("b");
    s.emplace("c");
  });
  c->resubscribe_all();  // without a link every send fails quietly
  // With no link the generation claim is bypassed, so all three agents are counted. The set itself
  // is only read, which keeps them subscribed for a later pass.
  EXPECT_THAT(logs.events(), ElementsAre("INFO corrald.resubscribe agents=3"));
  EXPECT_EQ(c->subscribed.copy().size(), 3u);
}

}  // namespace state_link_loss_test
