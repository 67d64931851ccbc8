// The Muse command routing on a session without a process: the line each
// command writes and what it files, refusals that leave nothing behind, the
// house rules, and the reload of an unloaded session.
#include "engine/child/muse/routing.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/child/muse/dispatch.hpp"
#include "engine/child/muse/driver.hpp"
#include "engine/child/muse/test_support.hpp"

namespace child {
namespace {
namespace routing_test {

using namespace muse_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Tag = PendingKind::Tag;

// Builds an input array with one text part, the simplest form a user message takes.
json::Array text_parts(std::string_view text) { return json::Array{json::Object{{"type", "text"}, {"text", text}}}; }

// Runs each row on a fresh, started session and compares the whole pending entry as well as the
// line. The three interrupt rows cover no turn, a turn reported as started and a turn only
// requested, because `shown` depends on either sign of a turn.
TEST(MuseRouting, EachCommandWritesOneRequestAndFilesIt) {
  struct Case {
    std::string name;
    MuseCommand command;
    // Left null by rows that need no set-up. The user message row uses it to clear the pending
    // rules reason, which would otherwise change the expected input.
    std::function<void(Harness&)> before;
    std::string method;
    // Values are compared as text, so a parameter that is an object or array is given as its JSON,
    // such as {"modelId":"m2"}.
    std::vector<std::pair<std::string, std::string>> params;  // besides sessionId and commandId
    PendingKind pending;
  };
  const std::vector<Case> cases = {
      {"interrupt without a turn is not shown",
       muse_cmd::Interrupt{},
       nullptr,
       "turn/interrupt",
       {},
       PendingKind{.tag = Tag::Command, .method = "turn/interrupt", .shown = false}},
      {"interrupt of a started turn",
       muse_cmd::Interrupt{},
       [](Harness& h) { h.session->state.with([](MuseState& s) { s.turn_active = true; }); },
       "turn/interrupt",
       {},
       PendingKind{.tag = Tag::Command, .method = "turn/interrupt", .shown = true}},
      {"interrupt of a requested turn",
       muse_cmd::Interrupt{},
       [](Harness& h) { h.child.turn->set(std::uint64_t{1}); },
       "turn/interrupt",
       {},
       PendingKind{.tag = Tag::Command, .method = "turn/interrupt", .shown = true}},
      {"set model",
       muse_cmd::SetModel{"m2"},
       nullptr,
       "session/setModel",
       {{"model", R"({"modelId":"m2"})"}},
       PendingKind{.tag = Tag::Command, .method = "session/setModel", .shown = true}},
      {"set effort",
       muse_cmd::SetEffort{"high"},
       nullptr,
       "session/setReasoningEffort",
       {{"reasoningEffort", "high"}},
       PendingKind{.tag = Tag::Command, .method = "session/setReasoningEffort", .shown = true}},
      {"set approval mode",
       muse_cmd::SetApprovalMode{"auto"},
       nullptr,
       "session/setApprovalMode",
       {{"mode", "auto"}},
       PendingKind{.tag = Tag::Command, .method = "session/setApprovalMode", .shown = true}},
      {"rename is not shown",
       muse_cmd::Rename{"new name"},
       nullptr,
       "session/rename",
       {{"name", "new name"}},
       PendingKind{.tag = Tag::Command, .method = "session/rename", .shown = false}},
      {"workflow cancel",
       muse_cmd::WorkflowCancel{"run-1"},
       nullptr,
       "workflow/cancel",
       {{"workflowRunId", "run-1"}},
       PendingKind{.tag = Tag::WorkflowCancel}},
      {"user message",
       muse_cmd::UserMessage{text_parts("hi"), "hi"},
       [](Harness& h) { h.session->state.with([](MuseState& s) { s.rules_reason.reset(); }); },
       "turn/start",
       {{"ifBusy", "steer"},
        {"reasoningEffort", "medium"},
        {"displayText", "hi"},
        {"input", R"([{"type":"text","text":"hi"}])"}},
       PendingKind{.tag = Tag::Turn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    LogCapture log;
    const std::string sid = start_session(h);
    ASSERT_FALSE(sid.empty());
    // Cleared after the start so that a true value further down can only come from the command
    // under test.
    h.session->state.with([](MuseState& s) { s.activity = false; });
    if (c.before) c.before(h);

    auto sent = muse_command(*h.session, c.command);
    ASSERT_TRUE(sent.has_value());
    // Numbering starts at 0, so the four start-up requests hold vantory-0 to vantory-3.
    EXPECT_EQ(*sent, "vantory-4");  // after initialize, session/start, model/list, usage/read
    const std::vector<json::Value> lines = h.stdin_json();
    // Exactly one line is expected because start_session leaves none of the start-up lines unread.
    ASSERT_THAT(lines, SizeIs(1));
    const json::Value& line = lines[0];
    EXPECT_EQ(member_text(line, {"jsonrpc"}), "2.0");
    EXPECT_EQ(member_text(line, {"id"}), *sent);
    EXPECT_EQ(member_text(line, {"method"}), c.method);
    EXPECT_EQ(member_text(line, {"params", "sessionId"}), sid);
    // 36 characters is the text length of a UUID: 32 hex digits and 4 hyphens.
    EXPECT_THAT(member_text(line, {"params", "commandId"}), SizeIs(36));
    for (const auto& [key, value] : c.params) EXPECT_EQ(member_text(line, {"params", key}), value) << key;
    EXPECT_EQ(h.requests().at(*sent), c.pending);
    // Sending alone announces nothing to the application, whatever the command.
    EXPECT_THAT(h.events(), IsEmpty());

    const bool user_message = std::holds_alternative<muse_cmd::UserMessage>(c.command);
    // Compared with user_message instead of true, so the check also shows that the other commands
    // leave activity unset.
    EXPECT_EQ(h.session->state.with([](const MuseState& s) { return s.activity; }), user_message);
    if (user_message) {
      EXPECT_TRUE(h.child.turn->copy().has_value());
    }
    if (std::holds_alternative<muse_cmd::WorkflowCancel>(c.command)) {
      // The key is the request id and not the run id, so the reply to the cancel can be matched to
      // its run.
      EXPECT_EQ(h.session->state.with([](const MuseState& s) { return s.cancels; }),
                (std::map<std::string, std::string>{{*sent, "run-1"}}));
      EXPECT_THAT(log.matching("INFO corrald.muse_workflow_cancel agent=agent-1 run=run-1 command="), SizeIs(1));
    }
    if (std::holds_alternative<muse_cmd::SetEffort>(c.command)) {
      // The level starts at "medium", as the refusal test below shows, so "high" proves that the
      // accepted change was kept for later turns.
      EXPECT_EQ(h.session->state.with([](const MuseState& s) { return s.effort; }), "high");
    }
  }
}

// Tries both ways a push can fail and checks that state changed ahead of the write, such as the
// pending entry, the cancel entry and the activity flag, is put back.
TEST(MuseRouting, RefusedCommandLeavesNothingBehind) {
  struct Case {
    std::string name;
    MuseCommand command;
    bool close;  // else the budget is full
  };
  const std::vector<Case> cases = {
      {"set model, budget", muse_cmd::SetModel{"m2"}, false},
      {"set model, closed", muse_cmd::SetModel{"m2"}, true},
      {"set effort, budget", muse_cmd::SetEffort{"high"}, false},
      {"workflow cancel, closed", muse_cmd::WorkflowCancel{"run-1"}, true},
      {"workflow cancel, budget", muse_cmd::WorkflowCancel{"run-1"}, false},
      {"user message, budget", muse_cmd::UserMessage{text_parts("hi"), "hi"}, false},
      {"user message, closed", muse_cmd::UserMessage{text_parts("hi"), "hi"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A line budget of 1 lets the single unread line pushed below fill the queue.
    Harness h(HarnessOptions{.config = test_config(1)});
    ASSERT_FALSE(start_session(h).empty());
    h.session->state.with([](MuseState& s) { s.activity = false; });
    // Taken after the start and compared as a whole afterwards, so an entry left over, lost or
    // altered would be noticed.
    const auto requests_before = h.requests();
    if (c.close) {
      h.close_stdin();
    } else {
      ASSERT_EQ(h.child.stdin_queue.push_lines(std::vector<std::string>{"unread"}, false), PushOutcome::Sent);
    }

    auto sent = muse_command(*h.session, c.command);
    ASSERT_FALSE(sent.has_value());
    // The two failures must stay distinct: a full queue is reported as busy, a closed one with the
    // stdin text.
    EXPECT_EQ(outcome(sent), c.close ? "error: " + std::string(kStdinClosedText) : "childBusy");
    EXPECT_EQ(h.requests(), requests_before);
    h.session->state.with([](const MuseState& s) {
      EXPECT_THAT(s.cancels, IsEmpty());
      // "medium" is the starting level; the refused change to "high" must not reach the turns that
      // follow.
      EXPECT_EQ(s.effort, "medium");
      EXPECT_FALSE(s.activity);
      EXPECT_EQ(s.rules_reason, "spawn");  // the rules wait for a message that gets through
    });
    // If a refused message left the slot filled, the next one would be taken for steering a turn
    // that doesn't exist.
    EXPECT_EQ(h.child.turn->copy(), std::nullopt);
    EXPECT_THAT(h.events(), IsEmpty());
  }
}

TEST(MuseRouting, HouseRulesGoBeforeTheFirstMessageOnly) {
  Harness h;
  LogCapture log;
  ASSERT_FALSE(start_session(h).empty());
  // The image comes first on purpose: it shows that the rules are joined to the text part and not
  // simply to the first part.
  json::Array parts{json::Object{{"type", "image"}}, json::Object{{"type", "text"}, {"text", "q"}}};
  ASSERT_TRUE(muse_command(*h.session, muse_cmd::UserMessage{parts, "q"}).has_value());
  ASSERT_TRUE(muse_command(*h.session, muse_cmd::UserMessage{parts, "q"}).has_value());
  const std::vector<json::Value> lines = h.stdin_json();
  ASSERT_THAT(lines, SizeIs(2));
  // The rules "be kind", a blank line and the user's "q" make up one text part; the number and
  // order of the parts don't change.
  EXPECT_EQ(member_text(lines[0], {"params", "input"}), R"([{"type":"image"},{"type":"text","text":"be kind\n\nq"}])");
  // What is displayed stays the user's own text, although the input now carries the rules.
  EXPECT_EQ(member_text(lines[0], {"params", "displayText"}), "q");
  // The first message used up the reason, so the second goes out as written.
  EXPECT_EQ(member_text(lines[1], {"params", "input"}), R"([{"type":"image"},{"type":"text","text":"q"}])");
  EXPECT_THAT(log.matching("INFO corrald.muse_rules_injected agent=agent-1 reason=spawn"), SizeIs(1));

  // Without house rules nothing is ever put in front.
  protocol::MuseMsp plain = test_spawn();
  plain.house_rules.clear();
  Harness bare(HarnessOptions{.spawn = plain});
  // With empty rules no reason is set at the start, so there is nothing for a message to use up.
  EXPECT_EQ(bare.session->state.with([](const MuseState& s) { return s.rules_reason; }), std::nullopt);
  ASSERT_FALSE(start_session(bare).empty());
  ASSERT_TRUE(muse_command(*bare.session, muse_cmd::UserMessage{text_parts("hi"), "hi"}).has_value());
  EXPECT_EQ(member_text(bare.stdin_json().at(0), {"params", "input"}), R"([{"type":"text","text":"hi"}])");
}

TEST(MuseRouting, SessionWithoutAnIdRefusesCommands) {
  Harness h;
  ASSERT_FALSE(start_session(h).empty());
  // Emptied on a session that already runs, to reach the id check in send_routed; the phase and
  // unloaded tests pass first.
  h.child.session_id->set(std::nullopt);
  EXPECT_EQ(outcome(muse_command(*h.session, muse_cmd::Rename{"r"})), "error: muse session has no id");
  // The refusal comes before any line is built, so the child sees nothing.
  EXPECT_THAT(h.stdin_lines(), IsEmpty());
}

// An unloaded session: an interrupt is dropped; any other command reloads the
// session and waits for it.
struct Unloaded : ::testing::Test {
  void SetUp() override {
    sid = start_session(h);
    ASSERT_FALSE(sid.empty());
    // Sets the flag directly under the driver lock; no message from the child is involved.
    h.session->state.with([](MuseState& s) { s.unloaded = true; });
  }
  // A message that reloads the session; returns the session/resume line.
  json::Value reload_with_message() {
    // "queued" is the answer for the message itself. The one line found below is the resume, not a
    // turn/start.
    EXPECT_EQ(muse_command(*h.session, muse_cmd::UserMessage{text_parts("hi"), "hi"}), "queued");
    std::vector<json::Value> lines = h.stdin_json();
    EXPECT_THAT(lines, SizeIs(1));
    // An empty value stands in when no line was written, since a fatal assertion can't be used in
    // a function that returns a value. The size check above has already recorded the failure.
    return lines.empty() ? json::Value() : lines[0];
  }
  Harness h;
  std::string sid;
};

TEST_F(Unloaded, InterruptWritesNothing) {
  LogCapture log;
  EXPECT_EQ(muse_command(*h.session, muse_cmd::Interrupt{}), "unloaded");
  EXPECT_THAT(h.stdin_lines(), IsEmpty());
  EXPECT_THAT(log.matching("INFO corrald.muse_interrupt_skipped agent=agent-1 reason=unloaded"), SizeIs(1));
  // The flag stays set, so the next command of another kind still triggers the reload.
  EXPECT_TRUE(h.session->state.with([](const MuseState& s) { return s.unloaded; }));
}

TEST_F(Unloaded, MessageResumesTheSessionAndGoesOutOnceItRuns) {
  LogCapture log;
  // Holding the old record keeps it alive, so the pointer comparison further down can't be fooled
  // by a new record at the same address.
  const std::shared_ptr<const json::Value> first_record = h.child.init_record->copy();
  const json::Value resume = reload_with_message();
  EXPECT_EQ(member_text(resume, {"method"}), "session/resume");
  EXPECT_EQ(member_text(resume, {"params", "sessionId"}), sid);
  EXPECT_EQ(member_text(resume, {"params", "excludeItems"}), "true");
  // The tag marks the reply as the end of a resume; the held message has no pending entry until it
  // is sent.
  EXPECT_EQ(h.requests().at(member_text(resume, {"id"})).tag, Tag::ThreadResume);
  EXPECT_EQ(h.phase(), MusePhase::Starting);
  // The watch must follow the state back to Starting, so that whoever waits on it doesn't take the
  // old phase for a running session.
  EXPECT_EQ(h.session->phase_watch.get(), MusePhase::Starting);
  EXPECT_THAT(log.matching("INFO corrald.muse_session_reload agent=agent-1 session=" + sid), SizeIs(1));
  // A second command waits behind the reload without another resume.
  EXPECT_EQ(muse_command(*h.session, muse_cmd::SetEffort{"low"}), "queued");
  EXPECT_THAT(h.stdin_lines(), IsEmpty());

  // Answers the resume with its own request id and the same session id, which ends the reload.
  feed(h, R"({"jsonrpc":"2.0","id":")" + member_text(resume, {"id"}) + R"(","result":{"session":{"sessionId":")" + sid +
              R"("}}})");
  // The order is part of the contract: the approval mode is applied before anything held goes out,
  // the held commands follow in the order they were given, and the two queries come last.
  EXPECT_THAT(h.stdin_methods(), ElementsAre("session/setApprovalMode", "turn/start", "session/setReasoningEffort",
                                             "model/list", "usage/read"));
  EXPECT_EQ(h.phase(), MusePhase::Resumed);
  EXPECT_THAT(h.events(), IsEmpty());  // a reload is not announced again
  EXPECT_NE(h.child.init_record->copy(), first_record);
  // Once cleared, the session is no longer treated as reloading.
  EXPECT_FALSE(h.session->state.with([](const MuseState& s) { return s.reload; }));
}

// When the child no longer knows the session, the reload falls back to starting a new one. The
// held message must survive that second hand-shake.
TEST_F(Unloaded, ReloadOfAMissingSessionAnnouncesTheFreshOne) {
  const json::Value resume = reload_with_message();
  feed(h, R"({"jsonrpc":"2.0","id":")" + member_text(resume, {"id"}) +
              R"(","error":{"code":-32020,"message":"no such session"}})");
  const std::vector<json::Value> start = h.stdin_json();
  ASSERT_THAT(start, SizeIs(1));
  EXPECT_EQ(member_text(start[0], {"method"}), "session/start");
  const std::string fresh = member_text(start[0], {"params", "sessionId"});
  EXPECT_NE(fresh, sid);
  // Still Starting after the failed resume, so the message stays queued until session/start is
  // answered.
  EXPECT_EQ(h.phase(), MusePhase::Starting);

  // The reply names no session, so the id sent in the request is the one adopted.
  feed(h, R"({"jsonrpc":"2.0","id":")" + member_text(start[0], {"id"}) + R"(","result":{}})");
  EXPECT_EQ(h.session_id(), fresh);
  EXPECT_EQ(h.phase(), MusePhase::Started);
  const std::vector<std::string> events = h.events();
  // Unlike a plain reload, this one is announced: the application has to learn the new id before
  // it hears that the session started.
  ASSERT_THAT(events, SizeIs(2));
  EXPECT_EQ(events[0], R"({"type":"session","sessionId":")" + fresh + R"("})");
  EXPECT_EQ(events[1], R"({"type":"event","payload":{"jsonrpc":"2.0","method":"vantory/sessionStarted","params":{}}})");
  const std::vector<json::Value> after = h.stdin_json();
  ASSERT_THAT(after, SizeIs(3));
  // The held message is the first line here, whereas after a resume session/setApprovalMode goes
  // ahead of it.
  EXPECT_EQ(member_text(after[0], {"method"}), "turn/start");
  EXPECT_EQ(member_text(after[0], {"params", "sessionId"}), fresh);
}

// A resume reply without a session id isn't a failure: the id already in the slot stays valid,
// nothing is announced and the child isn't marked gone.
TEST_F(Unloaded, ReloadReplyWithoutAnIdKeepsTheReloadedSession) {
  const json::Value resume = reload_with_message();
  feed(h, R"({"jsonrpc":"2.0","id":")" + member_text(resume, {"id"}) + R"(","result":{}})");
  EXPECT_EQ(h.phase(), MusePhase::Resumed);
  EXPECT_EQ(h.session_id(), sid);
  EXPECT_THAT(h.events(), IsEmpty());
  EXPECT_FALSE(is_gone(h.child.gone));
  const std::vector<json::Value> after = h.stdin_json();
  // The same lines as after an ordinary resume, less the effort change that the other test had
  // queued; turn/start is therefore second, at index 1.
  ASSERT_THAT(after, SizeIs(4));
  EXPECT_EQ(member_text(after[1], {"method"}), "turn/start");
  EXPECT_EQ(member_text(after[1], {"params", "sessionId"}), sid);
}

}  // namespace routing_test
}  // namespace
}  // namespace child
