/*
 * Drives the Codex command routing through a test harness. Commands enter through codex_command or
 * codex_user_message and app-server output through feed; the tests then read back the lines
 * written to the child's stdin, the payloads published to the application and the log events. Both
 * stdin_lines() and payloads() hand over what has gathered since their last call, so a bare call
 * discards earlier output before the step under test. Request ids count up from vantory-0 for each
 * child, so an expected id also tells how many requests came before it.
 */
#include "engine/child/codex/routing.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/child/codex/test_support.hpp"

namespace child {
namespace {
namespace routing_test {

using namespace codex_test;

using testing::ElementsAre;
using testing::IsEmpty;

// The harness with the commands the routing tests send, through codex_command.
struct CodexChild : Harness {
  using Harness::Harness;

  // Gives the running turn the id that later steers and interrupts have to name. Tests that
  // compare payloads drain them after this call.
  void turn_started(std::string_view turn_id) {
    // Doubled braces come out of fmt as single ones, so "turn-7" gives
    // {"method":"turn/started","params":{"turn":{"id":"turn-7"}}}.
    feed(fmt::format(R"({{"method":"turn/started","params":{{"turn":{{"id":"{}"}}}}}})", turn_id));
  }
  CommandResult<std::string> send(CodexCommand command) { return codex_command(*thread, std::move(command)); }
  // The text is pasted into the JSON unescaped, so it must hold no quote or backslash. Without a
  // message id, a later refusal has no id to name.
  CommandResult<std::string> message(std::string_view text, std::optional<std::string> message_id = std::nullopt) {
    return send(codex_cmd::UserMessage{parse(fmt::format(R"([{{"type":"text","text":"{}"}}])", text)),
                                       std::move(message_id)});
  }
};

// The input array that message("hi") builds, as it appears in a written line.
constexpr std::string_view kHi = R"([{"type":"text","text":"hi"}])";

// Follows one message through its whole fall-back: steer, refusal, new turn/start. The three
// refusals put the phrase in different case and at different places, so the match must ignore case
// and look inside the text.
TEST(CodexRouting, SteerCarriesTheExpectedTurnAndNoActiveTurnFallsBackToAStartInAnyCase) {
  for (const std::string_view message : {"no active turn", "No Active Turn to steer", "turn/steer: NO ACTIVE TURN"}) {
    SCOPED_TRACE(message);
    // A fresh child per spelling makes the ids begin at vantory-0 again.
    CodexChild c;
    c.run();
    c.turn_started("turn-7");
    c.payloads();
    // A model change during the turn waits for the next turn/start; the steer does not take it.
    EXPECT_EQ(c.send(codex_cmd::SetModel{"gpt-x"}).value(), "pending");
    // The pending model change took no request id, so the steer still gets the first one.
    EXPECT_EQ(c.message("hi").value(), "vantory-0");
    EXPECT_THAT(c.stdin_lines(), ElementsAre(R"({"id":"vantory-0","method":"turn/steer","params":{"threadId":"thr-1",)"
                                       R"("expectedTurnId":"turn-7","input":)" + std::string(kHi) + "}}"));
    // A steer is recorded with the same tag as a turn/start, so both replies are handled alike.
    // Its input is also kept, which steers() counts, because the fall-back has to send it again.
    EXPECT_EQ(c.requests().at("vantory-0").tag, PendingKind::Tag::Turn);
    EXPECT_EQ(c.steers(), 1u);

    LogCapture log;
    // The refusal alone sets off the fall-back; no further command is sent.
    c.feed(fmt::format(R"({{"id":"vantory-0","error":{{"code":-32600,"message":"{}"}}}})", message));
    // The same input as a new turn, which the steer fall-back builds: it takes the model.
    EXPECT_THAT(c.stdin_lines(), ElementsAre(R"({"id":"vantory-1","method":"turn/start","params":{"threadId":"thr-1",)"
                                       R"("input":)" + std::string(kHi) + R"(,"model":"gpt-x"}})"));
    EXPECT_THAT(log.events(), ElementsAre("INFO corrald.codex_steer_fallback agent=agent-1"));
    EXPECT_THAT(c.payloads(), IsEmpty());  // the steer's refusal is the engine's business
    // The kept input is gone once it has been used, and the new start stands in the request table
    // under its own id.
    EXPECT_EQ(c.steers(), 0u);
    EXPECT_EQ(c.requests().at("vantory-1").tag, PendingKind::Tag::Turn);

    // The model went with that start.
    EXPECT_EQ(c.message("again").value(), "vantory-2");
    const auto next = c.stdin_lines();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].find("model"), std::string::npos) << next[0];
  }
}

// Where a message went: a steer into the running turn, a turn/start
// otherwise; a steer that found the turn over opened a new one, and its
// sender, told it went into the turn, is told so by the message's id.
TEST(CodexRouting, AMessageSaysWhereItWentAndASteerThatFoundNoTurnSaysItStartedOne) {
  CodexChild c;
  c.run();
  // Uses codex_user_message because that entry point returns the route. An error becomes its
  // display text, so a failed send shows up plainly in the comparison.
  const auto routed = [&](std::string_view text, std::optional<std::string> id) {
    auto sent = codex_user_message(*c.thread, codex_cmd::UserMessage{
                                                  parse(fmt::format(R"([{{"type":"text","text":"{}"}}])", text)),
                                                  std::move(id)});
    return sent ? std::string(send_route_word(*sent)) : display_text(sent.error());
  };
  // This start takes vantory-0, which makes the steer below vantory-1, the id that is refused
  // further down.
  EXPECT_EQ(routed("first", "m1"), "newTurn");
  // A written turn/start is not enough for the next message to be a steer; the turn's id arrives
  // with this notification.
  c.turn_started("turn-1");
  EXPECT_EQ(routed("second", "m2"), "turn");
  c.stdin_lines();
  c.payloads();
  // the turn ended as the steer went: Codex finds none to steer
  c.feed(R"({"method":"turn/completed","params":{"turn":{"id":"turn-1","status":"completed"}}})");
  // The sender of "second" has already been told "turn". This late refusal makes that answer
  // untrue, hence the correction that names m2.
  c.feed(R"({"id":"vantory-1","error":{"code":-32600,"message":"no active turn to steer"}})");
  const auto lines = c.stdin_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("method":"turn/start")"), std::string::npos) << lines[0];
  // Contains, not ElementsAre, since the two lines fed above may publish other payloads beside the
  // correction.
  EXPECT_THAT(c.payloads(),
              testing::Contains(R"({"jsonrpc":"2.0","method":"vantory/sendRoute","params":{"messageId":"m2",)"
                                R"("sendRoute":"newTurn"}})"));
  // a message the engine then sends with no turn running starts one
  EXPECT_EQ(routed("third", "m3"), "newTurn");
}

// A steer Codex refuses (an error with an integer code) never reached the
// turn: its sender is told by the message's id, in Codex's words.
TEST(CodexRouting, ARefusedSteerIsToldByItsMessageIdOnlyWithAnIntegerCode) {
  // One reply to the steer and what the application is told of it; an empty list means nothing is
  // said.
  struct Case {
    std::string_view reply_tail;  // after {"id":"vantory-0",
    std::optional<std::string> message_id;
    std::vector<std::string> published;
  };
  // The first three rows have an integer code and are told: with the id, without one, and with a
  // stock text where Codex gave no message. A code that is a string, a fraction or absent
  // publishes nothing, and neither does a success.
  const Case cases[] = {
      {R"("error":{"code":-32000,"message":"turn mismatch"}})", "m1", {"error steerRefused: turn mismatch [m1]"}},
      {R"("error":{"code":-32000,"message":"turn mismatch"}})", std::nullopt, {"error steerRefused: turn mismatch"}},
      {R"("error":{"code":-32603}})", "m1", {"error steerRefused: Codex refused the message [m1]"}},
      {R"("error":{"code":"-32000","message":"turn mismatch"}})", "m1", {}},
      {R"("error":{"code":1.5,"message":"turn mismatch"}})", "m1", {}},
      {R"("error":{"message":"turn mismatch"}})", "m1", {}},
      {R"("result":{}})", "m1", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reply_tail);
    CodexChild c;
    c.run();
    c.turn_started("turn-1");
    c.payloads();
    // This steer gets vantory-0, the id that the reply below is built with.
    ASSERT_TRUE(c.message("hi", k.message_id).has_value());
    c.stdin_lines();
    const std::string reply = R"({"id":"vantory-0",)" + std::string(k.reply_tail);
    c.feed(reply);
    EXPECT_EQ(c.payloads(), k.published);
    // A steer refused for another reason is not sent again as a new turn. Its kept input is
    // dropped in each case, the replies that publish nothing included.
    EXPECT_THAT(c.stdin_lines(), IsEmpty());
    EXPECT_EQ(c.steers(), 0u);
  }
}

// Offline, Codex retries for ever and never ends its turn. A wait for the
// network is said and waited out for the grace time (a short outage ends no
// turn); a turn that still only waits after it is stopped, once, and the
// conversation told why in Codex's words. Counted retries are passing notes.
TEST(CodexRouting, ATurnThatOnlyWaitsForTheNetworkIsStoppedOnceAfterItsGrace) {
  // Builds the notification Codex sends while it retries. The message decides whether it is a
  // network wait or a counted retry; additionalDetails is the reason quoted later in the
  // providerOffline text.
  const auto retry = [](std::string_view message) {
    return fmt::format(R"({{"method":"error","params":{{"error":{{"message":"{}","additionalDetails":"Connection )"
                       R"(failed: error sending request"}},"willRetry":true,"threadId":"thr-1","turnId":"turn-3"}}}})",
                       message);
  };
  // The id is the first one, so none of the notices before the interrupt may have used up a
  // request id.
  const std::string interrupt =
      R"({"id":"vantory-0","method":"turn/interrupt","params":{"threadId":"thr-1","turnId":"turn-3"}})";
  {
    SCOPED_TRACE("within the grace: every notice is passed on, nothing is stopped");
    CodexChild c;
    // An hour cannot pass during the test, so all three notices fall within the grace.
    c.thread->offline_grace = std::chrono::hours(1);
    c.run();
    c.turn_started("turn-3");
    c.payloads();
    LogCapture log;
    for (int i = 0; i < 3; ++i) c.feed(retry("Reconnecting... waiting for network"));
    EXPECT_THAT(c.stdin_lines(), IsEmpty());
    EXPECT_EQ(c.payloads().size(), 3u);
    // Three notices are published but the wait is logged once, when it begins.
    EXPECT_EQ(log.matching("INFO corrald.codex_network_wait agent=agent-1").size(), 1u);
    EXPECT_THAT(log.matching("corrald.codex_turn_offline"), IsEmpty());
  }
  CodexChild c;
  // With no grace at all, the second notice of a wait is already late, so the test needs no sleep.
  c.thread->offline_grace = std::chrono::milliseconds(0);
  c.run();
  c.feed(retry("Reconnecting... waiting for network"));  // no turn: nothing to stop
  EXPECT_THAT(c.stdin_lines(), IsEmpty());
  c.turn_started("turn-3");
  c.payloads();
  // A counted retry is passed on but begins no wait: the network notice after it still counts as
  // the first.
  c.feed(retry("Reconnecting... 2/5"));
  EXPECT_THAT(c.stdin_lines(), IsEmpty());
  EXPECT_EQ(c.payloads(), std::vector<std::string>{retry("Reconnecting... 2/5")});
  LogCapture log;
  // The first notice of a wait only says it, whatever the grace.
  c.feed(retry("Reconnecting... Waiting for network"));
  EXPECT_THAT(c.stdin_lines(), IsEmpty());
  EXPECT_EQ(c.payloads(), std::vector<std::string>{retry("Reconnecting... Waiting for network")});
  // The second notice of the same wait, now in small letters where the first had a capital W, so
  // case does not matter. The notice is passed on, then the turn is interrupted and the
  // conversation told.
  c.feed(retry("Reconnecting... waiting for network"));
  EXPECT_THAT(c.stdin_lines(), ElementsAre(interrupt));
  EXPECT_EQ(c.payloads(),
            (std::vector<std::string>{retry("Reconnecting... waiting for network"),
                                      "error providerOffline: Codex cannot reach its service (Connection failed: error "
                                      "sending request); the turn was stopped."}));
  EXPECT_EQ(log.matching("WARN corrald.codex_turn_offline agent=agent-1").size(), 1u);
  // The turn has not reported its end yet, so a further notice finds it still running. The notice
  // is published but no second interrupt goes out.
  c.feed(retry("Reconnecting... waiting for network"));
  EXPECT_THAT(c.stdin_lines(), IsEmpty());
  EXPECT_EQ(c.payloads().size(), 1u);
}

// The grace times one unbroken wait: any notification of the turn but
// Codex's retries shows it at work again and ends the wait, so the next
// notice begins anew.
TEST(CodexRouting, AnyOtherNotificationEndsTheWaitForTheNetwork) {
  // This notice names neither thread nor turn and still counts for the running turn.
  const std::string notice =
      R"({"method":"error","params":{"error":{"message":"Reconnecting... waiting for network"},"willRetry":true}})";
  // One notification with visible output and one with mere bookkeeping; both show the turn at
  // work.
  const std::string others[] = {
      R"({"method":"item/agentMessage/delta","params":{"threadId":"thr-1","turnId":"turn-3","delta":"x"}})",
      R"({"method":"thread/tokenUsage/updated","params":{"threadId":"thr-1","turnId":"turn-3"}})",
  };
  for (const std::string& other : others) {
    SCOPED_TRACE(other);
    CodexChild c;
    c.thread->offline_grace = std::chrono::milliseconds(0);
    c.run();
    c.turn_started("turn-3");
    c.payloads();
    c.feed(notice);
    c.feed(other);
    // Had the other notification not ended the wait, this would be its second notice and, with a
    // grace of zero, would stop the turn. Here it is the first notice of a new wait.
    c.feed(notice);
    EXPECT_THAT(c.stdin_lines(), IsEmpty());
    // the wait that follows is timed on its own: its second notice stops it
    c.feed(notice);
    EXPECT_EQ(c.stdin_lines().size(), 1u);
  }
}

// The notification marks a turn as active but leaves no id. A steer needs one for expectedTurnId
// and an interrupt for turnId, so the message becomes a turn/start and the interrupt does nothing.
TEST(CodexRouting, ATurnWithoutAnIdIsStartedNotSteeredAndCannotBeInterrupted) {
  CodexChild c;
  c.run();
  c.feed(R"({"method":"turn/started","params":{}})");
  ASSERT_TRUE(c.thread->state.with([](const CodexState& s) { return s.turn_active; }));
  EXPECT_EQ(c.message("hi").value(), "vantory-0");
  const auto lines = c.stdin_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("method":"turn/start")"), std::string::npos) << lines[0];
  EXPECT_EQ(c.steers(), 0u);

  LogCapture log;
  // "idle" is a success value, not an error: there was nothing to interrupt.
  EXPECT_EQ(c.send(codex_cmd::Interrupt{}).value(), "idle");
  EXPECT_THAT(c.stdin_lines(), IsEmpty());
  EXPECT_THAT(log.events(), ElementsAre("INFO corrald.codex_interrupt_idle agent=agent-1"));
  // The one id taken belongs to the message; an idle interrupt uses none.
  EXPECT_EQ(c.child.request_seq->load(), 1u);
}

// Settings are held in the thread's state until a turn/start takes them all at once and clears
// them.
TEST(CodexRouting, SettingsRideOnOneTurnStartOnly) {
  CodexChild c;
  c.run();
  LogCapture log;
  EXPECT_EQ(c.send(codex_cmd::SetModel{"m1"}).value(), "pending");
  EXPECT_EQ(c.send(codex_cmd::SetModel{"m2"}).value(), "pending");  // the last change wins
  EXPECT_EQ(c.send(codex_cmd::SetEffort{"high"}).value(), "pending");
  // The three parts are JSON values and are written as given, whether an object such as
  // {"granular":{"x":1}} or a plain string.
  EXPECT_EQ(c.send(codex_cmd::SetPermissionMode{parse(R"({"granular":{"x":1}})"), parse(R"({"type":"readOnly"})"),
                                                parse(R"("user")")})
                .value(),
            "pending");
  EXPECT_THAT(c.stdin_lines(), IsEmpty());
  // A setting is logged when it is accepted, not when it is sent, so m1 appears here although it
  // never reaches the app-server.
  EXPECT_THAT(log.events(), ElementsAre("INFO corrald.child_model agent=agent-1 pid=4242 model=m1",
                                        "INFO corrald.child_model agent=agent-1 pid=4242 model=m2",
                                        "INFO corrald.child_effort agent=agent-1 pid=4242 level=high",
                                        "INFO corrald.child_permission_mode agent=agent-1 pid=4242 wire=codex"));

  EXPECT_EQ(c.message("a").value(), "vantory-0");
  // No turn/started came in between, so this is a second turn/start. It carries no settings, since
  // the first one took them.
  EXPECT_EQ(c.message("b").value(), "vantory-1");
  EXPECT_THAT(c.stdin_lines(),
              ElementsAre(R"({"id":"vantory-0","method":"turn/start","params":{"threadId":"thr-1",)"
                          R"("input":[{"type":"text","text":"a"}],"model":"m2","effort":"high",)"
                          R"("approvalPolicy":{"granular":{"x":1}},"sandboxPolicy":{"type":"readOnly"},)"
                          R"("approvalsReviewer":"user"}})",
                          R"({"id":"vantory-1","method":"turn/start","params":{"threadId":"thr-1",)"
                          R"("input":[{"type":"text","text":"b"}]}})"));

  // A permission change without a reviewer clears the one set before.
  ASSERT_TRUE(c.send(codex_cmd::SetPermissionMode{parse(R"("never")"), parse(R"("x")"), parse(R"("user")")}));
  ASSERT_TRUE(c.send(codex_cmd::SetPermissionMode{parse(R"("onRequest")"), parse(R"("y")"), std::nullopt}));
  ASSERT_TRUE(c.message("c"));
  EXPECT_THAT(c.stdin_lines(), ElementsAre(R"({"id":"vantory-2","method":"turn/start","params":{"threadId":"thr-1",)"
                                     R"("input":[{"type":"text","text":"c"}],"approvalPolicy":"onRequest",)"
                                     R"("sandboxPolicy":"y"}})"));
}

// Unlike settings, these two are written at once. Each is recorded under its method name, and the
// flag in the record is true for the interrupt and false for the rename.
TEST(CodexRouting, InterruptAndRenameAreRecordedCommands) {
  CodexChild c;
  c.run();
  c.turn_started("turn-3");
  LogCapture log;
  EXPECT_EQ(c.send(codex_cmd::Interrupt{}).value(), "vantory-0");
  // The quotes in the name must come out escaped, or the written line would not be valid JSON.
  EXPECT_EQ(c.send(codex_cmd::Rename{"new \"name\""}).value(), "vantory-1");
  EXPECT_THAT(c.stdin_lines(),
              ElementsAre(R"({"id":"vantory-0","method":"turn/interrupt","params":{"threadId":"thr-1","turnId":"turn-3"}})",
                          R"({"id":"vantory-1","method":"thread/name/set","params":{"threadId":"thr-1","name":"new \"name\""}})"));
  const auto requests = c.requests();
  EXPECT_EQ(requests.at("vantory-0"), (PendingKind{PendingKind::Tag::Command, "turn/interrupt", true}));
  EXPECT_EQ(requests.at("vantory-1"), (PendingKind{PendingKind::Tag::Command, "thread/name/set", false}));
  EXPECT_THAT(log.events(), ElementsAre("INFO corrald.child_interrupt agent=agent-1 pid=4242 wire=codex"));
}

TEST(CodexRouting, PhasesQueueUpToTheLineBudgetRefuseAfterFailureAndNeedAThreadId) {
  {
    // run() is not called, so the thread is still starting and commands are queued.
    CodexChild c;  // the default budget: 1 024 lines
    for (int i = 0; i < 1'024; ++i) ASSERT_EQ(c.message("q").value(), "queued") << i;
    // Command 1 025 is refused. On a started thread a model change would just be "pending", but
    // while starting it takes a place in the queue like any other command.
    auto busy = c.send(codex_cmd::SetModel{"m"});
    ASSERT_FALSE(busy.has_value());
    EXPECT_TRUE(is_child_busy(busy.error()));
    EXPECT_EQ(c.thread->state.with([](const CodexState& s) { return s.queued_commands.size(); }), 1'024u);
    EXPECT_THAT(c.stdin_lines(), IsEmpty());
    // A queued command gets its request id when it is sent, so none has been used.
    EXPECT_EQ(c.child.request_seq->load(), 0u);
  }
  {
    CodexChild c;
    c.thread->state.with([](CodexState& s) { s.phase = CodexPhase::Failed; });
    // On a started thread without a turn these two would yield "idle" and "pending" and write
    // nothing. The failed phase must refuse even them.
    for (CodexCommand command : {CodexCommand{codex_cmd::Interrupt{}}, CodexCommand{codex_cmd::SetEffort{"low"}}}) {
      auto refused = c.send(std::move(command));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(display_text(refused.error()), "codex thread never started");
    }
  }
  {
    CodexChild c;
    // Starts the thread with an empty id, which leaves nothing to put into threadId.
    c.run("");
    auto no_id = c.message("hi");
    ASSERT_FALSE(no_id.has_value());
    EXPECT_EQ(display_text(no_id.error()), "codex thread has no id");
    EXPECT_THAT(c.stdin_lines(), IsEmpty());
    // The refusal comes before a request id is taken.
    EXPECT_EQ(c.child.request_seq->load(), 0u);
  }
}

// The child counts as busy from the moment turn/start is written, before the app-server has
// answered. A refusal therefore has to close that turn again, or the child would stay busy with
// nothing running.
TEST(CodexRouting, AFailedTurnStartEndsTheRequestedTurnUnlessOneIsRunning) {
  CodexChild c;
  c.run();
  ASSERT_TRUE(c.message("hi"));
  c.stdin_lines();
  ASSERT_TRUE(c.child.turn->copy().has_value());  // the write opened the turn
  ASSERT_TRUE(is_busy(c.child));
  const std::string refusal = R"({"id":"vantory-0","error":{"code":-32602,"message":"bad model"}})";
  c.feed(refusal);
  EXPECT_FALSE(c.child.turn->copy().has_value());
  EXPECT_FALSE(is_busy(c.child));
  // The refusal is also passed on to the application whole.
  EXPECT_THAT(c.payloads(), ElementsAre(boost::json::serialize(parse(refusal))));

  // A turn that did start (turn/started came first) keeps counting.
  ASSERT_TRUE(c.message("again"));
  // The turn is now known to run, so the refusal that follows must be reported without ending it.
  c.turn_started("turn-9");
  c.payloads();
  c.feed(R"({"id":"vantory-1","error":{"code":-32602,"message":"bad model"}})");
  EXPECT_TRUE(c.child.turn->copy().has_value());
  EXPECT_EQ(c.payloads().size(), 1u);

  // A successful turn/start reply says nothing.
  ASSERT_EQ(c.message("third").value(), "vantory-2");
  c.feed(R"({"id":"vantory-2","result":{"turn":{"id":"turn-10"}}})");
  EXPECT_THAT(c.payloads(), IsEmpty());
}

// Building a turn/start takes the pending settings and records the request before the line is
// pushed. When the push fails, both steps must be undone, or the user's changes would be lost and
// an entry left waiting for a reply that cannot come.
TEST(CodexRouting, AnUnwrittenTurnStartGivesItsSettingsBackAndForgetsItsId) {
  CodexChild c({.line_budget = 1});
  c.run();
  // Fills the single place in the queue, so the next write fails as busy.
  ASSERT_TRUE(push_stdin_line(c.child.stdin_queue, "filler"));
  // Settings write nothing, so they are accepted even with the queue full.
  ASSERT_TRUE(c.send(codex_cmd::SetModel{"m"}));
  ASSERT_TRUE(c.send(codex_cmd::SetPermissionMode{parse(R"("never")"), parse(R"("s")"), std::nullopt}));
  auto busy = c.message("hi");
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(is_child_busy(busy.error()));
  EXPECT_THAT(c.requests(), IsEmpty());
  EXPECT_FALSE(c.child.turn->copy().has_value());

  // Taking the filler out makes room again.
  c.stdin_lines();
  // The failed attempt used up vantory-0; a number is not handed out twice.
  EXPECT_EQ(c.message("hi").value(), "vantory-1");
  EXPECT_THAT(c.stdin_lines(), ElementsAre(R"({"id":"vantory-1","method":"turn/start","params":{"threadId":"thr-1",)"
                                     R"("input":)" + std::string(kHi) +
                                     R"(,"model":"m","approvalPolicy":"never","sandboxPolicy":"s"}})"));

  // A refused steer forgets its id and its input too.
  c.turn_started("turn-1");
  // The drain above emptied the queue, so it has to be filled again for the steer to fail.
  ASSERT_TRUE(push_stdin_line(c.child.stdin_queue, "filler"));
  EXPECT_FALSE(c.message("steer").has_value());
  EXPECT_THAT(c.requests(), ElementsAre(testing::Key("vantory-1")));  // the earlier start only
  EXPECT_EQ(c.steers(), 0u);
}

// The steer's sender had its answer long ago, so a fall-back that cannot be written has no caller
// to return an error to. It is published as an event instead.
TEST(CodexRouting, AnUnwritableSteerFallBackIsReportedAndKeepsTheSettings) {
  struct Case {
    // True closes the queue, false leaves it open but full; the two give different error codes.
    bool close;
    std::string_view published;
  };
  const Case cases[] = {
      {false, "error childBusy: claude child is not reading its input; message not delivered"},
      {true, "error noChild: child stdin is closed"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.published);
    CodexChild c({.line_budget = 1});
    c.run();
    c.turn_started("turn-1");
    c.payloads();
    ASSERT_TRUE(c.message("hi"));
    c.stdin_lines();
    // Set after the steer was written, so it is waiting when the fall-back builds its turn/start
    // and must be put back when that line is refused.
    ASSERT_TRUE(c.send(codex_cmd::SetEffort{"low"}));
    if (k.close) {
      close_queue(c.child.stdin_queue);
    } else {
      // This push disregards the budget but still takes up the single place, so the fall-back
      // finds the queue full.
      ASSERT_TRUE(push_stdin_line_unbudgeted(c.child.stdin_queue, "filler") == PushOutcome::Sent);
    }
    LogCapture log;
    c.feed(R"({"id":"vantory-0","error":{"code":-32600,"message":"no active turn"}})");
    EXPECT_THAT(c.payloads(), ElementsAre(k.published));
    const auto events = log.events();
    ASSERT_EQ(events.size(), 1u);
    // Compares the beginning alone, because the code at the end differs between the two cases.
    EXPECT_EQ(events[0].rfind("WARN corrald.codex_steer_retry_unsent agent=agent-1 code=", 0), 0u) << events[0];
    EXPECT_THAT(c.requests(), IsEmpty());
    EXPECT_EQ(c.thread->state.with([](const CodexState& s) { return s.next_effort; }), "low");
  }
}

}  // namespace routing_test
}  // namespace
}  // namespace child
