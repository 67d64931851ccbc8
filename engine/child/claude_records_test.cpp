/*
 * Feeds single JSON records to the Claude record handler and checks what comes out: published
 * events, stdin lines, log lines and the shared child state. Each test builds its own Child, and
 * feed hands back the parsed record, so comparing pointers shows whether a record was passed on as
 * it came or replaced by a new one. The tests count on logs, forwarded and stdin_lines returning
 * just what arrived since their last call; a bare logs call therefore discards earlier lines, and
 * the order of calls matters. Most state is set through the same slots the handler uses, so a test
 * can start in the middle of a turn or a bridge exchange.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/child/claude.hpp"
#include "engine/child/claude_test_support.hpp"

namespace {

using claude_testing::Child;
using ::testing::ElementsAre;

// Must run on the same clock as the handler's "now": tests store request times derived from it,
// and the handler compares their age with its own reading.
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// Picks the messages whose variant currently holds T, in publication order, and returns copies.
// Messages of another kind are skipped, so a count made on the result says nothing about them.
template <class T>
std::vector<T> of_kind(const std::vector<protocol::ServerMsg>& msgs) {
  std::vector<T> out;
  for (const auto& m : msgs) {
    if (const T* t = std::get_if<T>(&m)) out.push_back(*t);
  }
  return out;
}

// Covers the fall-through path. Non-objects leave right after the usage-limit step. The control
// response carries an id that is neither the initialize nor the remote-control one, is not a
// pending MCP request and is not awaited by the bridge, so no step consumes it.
TEST(ClaudeRecords, UnrecognisedRecordsAreForwardedAsTheSamePayload) {
  Child c;
  for (const char* text :
       {R"({"type":"assistant_v9","x":[1,2]})", R"([1,"not an object"])", R"("text")",
        R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed"}})",
        // the answer to an engine interrupt is the applications' to see
        R"({"type":"control_response","response":{"subtype":"success","request_id":"vantory-4242-0"}})"}) {
    const auto r = c.feed(text);
    const auto forwarded = c.forwarded();
    // Has to be an ASSERT, because the next line indexes the first element. It also relies on the
    // same Child giving back one new event per round.
    ASSERT_EQ(forwarded.size(), 1u) << text;
    EXPECT_EQ(forwarded[0].get(), r.get()) << text;  // shared, not copied
  }
  EXPECT_TRUE(c.stdin_lines().empty());
  // The output clock is stored before the record's shape is looked at, so arrays and bare strings
  // count as output too.
  EXPECT_GT(c.state.last_output_ms->load(), 0u);
}

TEST(ClaudeRecords, TheMessageBeingWrittenIsKeptWithItsFinishedBlocksUntilItsToolsResultComes) {
  Child c;
  // Calls apply_record directly so that raw text is surely passed: the short path for stream
  // events is taken only when raw is set, and the lambda below dereferences the raw text of each
  // kept event.
  const auto feed = [&](std::string_view text) {
    auto r = claude_testing::record(text);
    wire::claude::apply_record(c.ctx, r, std::make_shared<const std::string>(text));
    return r;
  };
  // Copies the texts out while the slot is held, so the comparison afterwards needs no access to
  // the shared list. std::get would throw if something other than an Event had been kept.
  const auto kept = [&] {
    return c.state.in_flight->with([](const child::InFlight& f) {
      std::vector<std::string> out;
      for (const child::EventPtr& e : f.deltas) out.push_back(*std::get<protocol::Event>(e->msg).raw);
      return out;
    });
  };
  const std::string start = R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m1"}}})";
  const std::string block =
      R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"Bash","input":{}}}})";
  const std::string assistant =
      R"({"type":"assistant","message":{"id":"m1","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"sleep 30"}}]}})";
  feed(start);
  feed(block);
  // An assistant record takes the delta route and is then flushed at once, which is why it lands
  // in the kept list after the two stream events instead of going out as a plain event.
  feed(assistant);
  // while the tool runs, the reply kept holds the command
  EXPECT_THAT(kept(), ElementsAre(start, block, assistant));
  const auto published = c.forwarded();
  ASSERT_EQ(published.size(), 3u) << "each record is published once";
  // A user record clears the kept reply before it is itself forwarded as an ordinary event, so the
  // tool result does not end up in the list.
  feed(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"done"}]}})");
  EXPECT_TRUE(kept().empty()) << "the tool's result ends the reply kept";
}

// The id s1 arrives three times but counts as one change. Then s2 replaces it, which gives two
// Session messages and two log lines for five records.
TEST(ClaudeRecords, SessionIdIsPublishedOncePerChange) {
  Child c;
  c.feed(R"({"type":"system","subtype":"init","session_id":"s1"})");
  c.feed(R"({"type":"assistant","session_id":"s1"})");
  c.feed(R"({"type":"result","session_id":"s1"})");
  // A session id that is not a string reads as absent, so the held s1 stays and nothing is
  // published.
  c.feed(R"({"type":"assistant","session_id":7})");
  c.feed(R"({"type":"assistant","session_id":"s2"})");
  const auto sessions = of_kind<protocol::Session>(c.published());
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].session_id, "s1");
  EXPECT_EQ(sessions[1].session_id, "s2");
  EXPECT_EQ(c.state.session_id->copy(), "s2");
  int logged = 0;
  for (const auto& l : c.logs()) logged += l.starts_with("INFO corrald.child_session ");
  EXPECT_EQ(logged, 2);
}

TEST(ClaudeRecords, OutsideTextsCannotForgeLogFields) {
  Child c;
  // The agent id goes through the same escaping as the session id, so a space in either one is
  // covered.
  c.ctx.agent_id = "a b";
  c.feed(R"({"type":"assistant","session_id":"s1 forged=1\n[vantory] x"})");
  for (const auto& l : c.logs()) {
    if (!l.starts_with("INFO corrald.child_session ")) continue;
    EXPECT_EQ(l, R"(INFO corrald.child_session agent=a\u{20}b session=s1\u{20}forged=1\n[vantory]\u{20}x)");
  }
}

// An init record alone does not prove that a turn began, unlike assistant or stream output. It
// opens one only while a recent turn request is pending.
TEST(ClaudeRecords, InitRecordOpensAnExpectedTurnWithinThirtySeconds) {
  struct Case {
    // Empty means that no turn request is stored at all, as opposed to one that is too old.
    std::optional<std::uint64_t> requested_ago_ms;
    bool opens;
  };
  // The two ages sit one second on either side of the limit, which leaves room for the time that
  // passes between taking wall_ms here and the handler reading its clock.
  const Case cases[] = {{std::nullopt, false}, {29'000, true}, {31'000, false}};
  for (const Case& k : cases) {
    Child c;
    if (k.requested_ago_ms) c.state.turn_request->set(child::TurnRequest{true, wall_ms() - *k.requested_ago_ms});
    const auto r = c.feed(R"({"type":"system","subtype":"init","session_id":"s","model":"m"})");
    // The init record is stored whether or not it opens a turn, and as the shared record itself.
    EXPECT_EQ(c.state.init_record->copy().get(), r.get());
    EXPECT_EQ(c.state.turn->copy().has_value(), k.opens);
    // The turn's start time and turn_live are set together under both locks, so they have to agree
    // in each case.
    EXPECT_EQ(c.state.stream_ctl->copy().turn_live, k.opens);
    bool logged = false;
    for (const auto& l : c.logs()) logged |= l == "INFO corrald.child_turn_self_started agent=agent-1";
    EXPECT_EQ(logged, k.opens);
    // Opening the turn uses up the request; otherwise a later init could open another turn from
    // the same request.
    if (k.opens) {
      EXPECT_FALSE(c.state.turn_request->copy().requested);
    }
  }
}

TEST(ClaudeRecords, AssistantOutputOpensATurnOnceAndResultClosesIt) {
  Child c;
  // No turn request is set here: stream output is enough by itself to open a turn.
  c.feed(R"({"type":"stream_event","event":{}})");
  const auto opened = c.state.turn->copy();
  ASSERT_TRUE(opened.has_value());
  c.feed(R"({"type":"assistant","message":{}})");
  EXPECT_EQ(c.state.turn->copy(), opened);  // an open turn keeps its start
  int self_started = 0;
  for (const auto& l : c.logs()) self_started += l.starts_with("INFO corrald.child_turn_self_started");
  EXPECT_EQ(self_started, 1);

  // Stored in mid-turn so that the result has a request to withdraw. Without this line the check
  // on requested below would pass even if end_turn left the slot alone.
  c.state.turn_request->set(child::TurnRequest{true, wall_ms()});
  const auto result = c.feed(R"({"type":"result","subtype":"success"})");
  EXPECT_FALSE(c.state.turn->copy().has_value());
  EXPECT_FALSE(c.state.stream_ctl->copy().turn_live);
  EXPECT_FALSE(c.state.turn_request->copy().requested);
  const auto forwarded = c.forwarded();
  ASSERT_FALSE(forwarded.empty());
  // The result is forwarded after the turn has been closed, and it is the last event, so a reader
  // that sees it finds the state already updated.
  EXPECT_EQ(forwarded.back().get(), result.get());
  // With no prompt pending the cleared count is 0, and the handler logs that line only for a count
  // above 0.
  for (const auto& l : c.logs()) EXPECT_EQ(l.find("child_requests_cleared"), std::string::npos) << l;
}

TEST(ClaudeRecords, ReplayedUserMessageIsAttributedToItsSender) {
  Child c;
  // The map goes from message uuid to sender. The lookup does not erase, so a message replayed
  // again would still find its sender.
  c.state.senders->set({{"u-1", "conn:3"}});
  const auto mine = c.feed(R"({"type":"user","isReplay":true,"uuid":"u-1","message":{"content":"hi"}})");
  auto last = c.state.last_user->copy();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->record.get(), mine.get());
  EXPECT_EQ(last->sender, "conn:3");
  EXPECT_EQ(c.state.senders->copy().count("u-1"), 1u);  // the entry stays

  // An unknown uuid still replaces the last user message. The sender is then empty and must not be
  // carried over from the message before.
  const auto other = c.feed(R"({"type":"user","isReplay":true,"uuid":"u-9","message":{"content":"x"}})");
  last = c.state.last_user->copy();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->record.get(), other.get());
  EXPECT_EQ(last->sender, std::nullopt);

  // not replays
  c.feed(R"({"type":"user","isReplay":"true","uuid":"u-1"})");
  // A replay needs isReplay as the boolean true: the text "true" and a missing member both leave
  // the last user message alone, even though u-1 has a known sender.
  c.feed(R"({"type":"user","uuid":"u-1"})");
  EXPECT_EQ(c.state.last_user->copy()->record.get(), other.get());

  // The end of a turn forgets the last user message, so the next turn starts without one.
  c.feed(R"({"type":"result"})");
  EXPECT_FALSE(c.state.last_user->copy().has_value());
  EXPECT_EQ(c.forwarded().size(), 5u);  // replays are forwarded too
}

// Builds a tool permission request. The pointer refers to one buffer per thread and is valid until
// the next call, so feed each prompt before building another. The ids are pasted in without
// escaping and must hold no quotes or backslashes.
const char* prompt(const char* request_id, const char* tool_use_id) {
  static thread_local std::string text;
  text = std::string(R"({"type":"control_request","request_id":")") + request_id +
         R"(","request":{"subtype":"can_use_tool","tool_name":"Bash","tool_use_id":")" + tool_use_id + R"("}})";
  return text.c_str();
}

// Keeps the order in which the prompts arrived, which the callers compare exactly.
std::vector<std::string> pending_ids(Child& c) {
  std::vector<std::string> ids;
  for (const auto& p : c.state.pending_requests->copy()) ids.push_back(p.request_id);
  return ids;
}

TEST(ClaudeRecords, PermissionPromptsStayPendingUntilAnsweredOrTheTurnEnds) {
  Child c;
  const auto first = c.feed(prompt("p1", "t1"));
  c.feed(prompt("p1", "t1"));  // repeated: kept once
  c.feed(prompt("p2", "t2"));
  c.feed(prompt("p3", "t3"));
  // Only some control requests wait for a permission answer; a hook callback is forwarded like the
  // rest but does not join the pending list.
  c.feed(R"({"type":"control_request","request_id":"p4","request":{"subtype":"hook_callback"}})");
  EXPECT_THAT(pending_ids(c), ElementsAre("p1", "p2", "p3"));
  EXPECT_EQ(c.state.pending_requests->copy()[0].record.get(), first.get());
  // Five records in, five events out: the repeated p1 and the hook callback are forwarded as well,
  // though neither adds a pending prompt.
  EXPECT_EQ(c.forwarded().size(), 5u);  // prompts reach the applications as events
  int pending_logs = 0;
  for (const auto& l : c.logs()) pending_logs += l.starts_with("DEBUG corrald.child_request_pending agent=agent-1 id=");
  EXPECT_EQ(pending_logs, 3);

  // Output that answers none of them leaves them pending.
  c.feed(R"({"type":"assistant","message":{}})");
  c.logs();  // the turn it opened
  c.feed(R"({"type":"user","message":{"content":"plain text"}})");
  // The numeric tool_use_id matches no prompt, and neither does the plain text block beside it.
  c.feed(
      R"({"type":"user","message":{"content":[{"type":"text","text":"x"},{"type":"tool_result","tool_use_id":9}]}})");
  c.feed(R"({"type":"control_cancel_request","request_id":"nope"})");
  EXPECT_THAT(pending_ids(c), ElementsAre("p1", "p2", "p3"));
  // A record that settles nothing is not logged, so no output here means a settled count of 0 for
  // each of the three records.
  EXPECT_TRUE(c.logs().empty());

  // A tool result answers the prompt of its tool; the others stay in order.
  c.feed(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2"}]}})");
  EXPECT_THAT(pending_ids(c), ElementsAre("p1", "p3"));
  EXPECT_THAT(c.logs(), ElementsAre("DEBUG corrald.child_requests_resolved agent=agent-1 count=1"));

  c.feed(prompt("p5", "t5"));
  // A cancel names the prompt by its request id, whereas a tool result names it by the tool use
  // id.
  c.feed(R"({"type":"control_cancel_request","request_id":"p1"})");
  EXPECT_THAT(pending_ids(c), ElementsAre("p3", "p5"));
  c.logs();

  c.feed(
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t3"},{"type":"tool_result","tool_use_id":"t5"}]}})");
  EXPECT_TRUE(pending_ids(c).empty());
  // Both results come in one record, so they are settled in one pass and give one line with
  // count=2, not two lines.
  EXPECT_THAT(c.logs(), ElementsAre("DEBUG corrald.child_requests_resolved agent=agent-1 count=2"));
}

// A finished turn can no longer be waiting for an answer, so all prompts go at once without being
// matched by tool or request id. The logged count is the size of the list before it was emptied.
TEST(ClaudeRecords, ResultClearsEveryPendingPrompt) {
  Child c;
  c.feed(prompt("p1", "t1"));
  c.feed(prompt("p2", "t2"));
  c.feed(prompt("p3", "t3"));
  c.logs();
  c.feed(R"({"type":"result","subtype":"success"})");
  EXPECT_TRUE(pending_ids(c).empty());
  EXPECT_THAT(c.logs(), ElementsAre("DEBUG corrald.child_requests_cleared agent=agent-1 count=3"));
}

// The family is the lower-case word right after "claude-", and the first entry of a family wins,
// so opus keeps 4-1 and not 4-5. A digit, an upper-case letter or nothing in that place drops the
// entry, as does another prefix or a missing resolvedModel. Ten entries thus leave three families.
TEST(ClaudeRecords, InitializeResponseGivesModelsAndIsNeverForwarded) {
  Child c;
  c.feed(R"({"type":"control_response","response":{"subtype":"success","request_id":"vantory-init-4242","response":{
      "models":[{"resolvedModel":"claude-opus-4-1"},{"resolvedModel":"claude-opus-4-5"},
                {"resolvedModel":"claude-sonnet"},{"resolvedModel":"claude-3-haiku"},{"resolvedModel":"claude-Opus-x"},
                {"resolvedModel":"claude-"},{"resolvedModel":"claude--x"},{"resolvedModel":"gpt-4"},{"value":"x"},
                {"resolvedModel":"claude-haiku-4"}],
      "remote_control_auto_enable":"true"}}})");
  const auto msgs = c.published();
  EXPECT_TRUE(of_kind<protocol::Event>(msgs).empty());
  const auto models = of_kind<protocol::Models>(msgs);
  ASSERT_EQ(models.size(), 1u);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : models[0].models) got.emplace_back(m.family, m.resolved);
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, std::string>{"opus", "claude-opus-4-1"},
                               std::pair<std::string, std::string>{"sonnet", "claude-sonnet"},
                               std::pair<std::string, std::string>{"haiku", "claude-haiku-4"}));
  EXPECT_EQ(c.state.models->copy().size(), 3u);
  EXPECT_THAT(c.logs(), ElementsAre("INFO corrald.child_models agent=agent-1 families=3",
                                    "INFO corrald.child_remote_control agent=agent-1 auto_enable=false"));
  EXPECT_TRUE(c.stdin_lines().empty());  // the text "true" does not switch remote control on
}

TEST(ClaudeRecords, InitializeResponseWithoutModelsLeavesThemAndMaySwitchRemoteControlOn) {
  Child c;
  // Filled beforehand to show that an answer with an empty model list neither overwrites the known
  // models nor publishes an empty list.
  c.state.models->set({protocol::ModelChoice{"opus", "claude-opus-4"}});
  // Models straight in "response" are read as well.
  c.feed(
      R"({"type":"control_response","response":{"subtype":"error","request_id":"vantory-init-4242","error":"x","models":[]}})");
  EXPECT_TRUE(c.published().empty());
  EXPECT_EQ(c.state.models->copy().size(), 1u);
  EXPECT_THAT(c.logs(), ElementsAre("INFO corrald.child_models agent=agent-1 families=0",
                                    "INFO corrald.child_remote_control agent=agent-1 auto_enable=false"));

  // With the flag as a real boolean, one request is queued under the remote-control id. The answer
  // to that id is what later sets or clears the bridge.
  c.feed(
      R"({"type":"control_response","response":{"subtype":"success","request_id":"vantory-init-4242","response":{"remote_control_auto_enable":true}}})");
  EXPECT_THAT(
      c.stdin_lines(),
      ElementsAre(
          R"({"type":"control_request","request_id":"vantory-rc-4242","request":{"subtype":"remote_control","enabled":true}})"));
  EXPECT_TRUE(c.published().empty());
}

TEST(ClaudeRecords, RemoteControlResponseSetsTheBridgeAndIsNotForwarded) {
  Child c;
  c.feed(
      R"({"type":"control_response","response":{"subtype":"success","request_id":"vantory-rc-4242","response":{"bridge_session_id":"b-1"}}})");
  EXPECT_TRUE(c.state.stream_ctl->copy().bridged);
  EXPECT_THAT(c.logs(), ElementsAre("INFO corrald.child_remote_control agent=agent-1 outcome=bridged bridge=b-1"));

  // Success without a bridge session id counts as refused and clears bridged again. There is no
  // error text to report, so err is a dash.
  c.feed(
      R"({"type":"control_response","response":{"subtype":"success","request_id":"vantory-rc-4242","response":{}}})");
  EXPECT_FALSE(c.state.stream_ctl->copy().bridged);
  EXPECT_THAT(c.logs(), ElementsAre("WARN corrald.child_remote_control agent=agent-1 outcome=refused err=-"));

  c.feed(
      R"({"type":"control_response","response":{"subtype":"error","request_id":"vantory-rc-4242","error":"not signed in"}})");
  EXPECT_THAT(
      c.logs(),
      ElementsAre(R"(WARN corrald.child_remote_control agent=agent-1 outcome=refused err=not\u{20}signed\u{20}in)"));
  EXPECT_TRUE(c.published().empty());
}

TEST(ClaudeRecords, BridgingStartsAPendingRemint) {
  Child c;
  // The ids share the child's own counter, so those taken here and those the handler takes form
  // one series: 0 for the rename, 1 for the off step, 2 for the on step.
  const child::RequestIds ids{Child::kPid, c.state.request_seq};
  // The actions are dropped rather than written, so the rename itself does not show up in
  // stdin_lines below; only its effect on the bridge state matters.
  c.state.stream_ctl->with([&](child::StreamCtl& ctl) {
    child::BridgeActions actions;
    child::bridge_rename(ctl, ids, "t", true, actions);  // deferred: not bridged
  });
  c.feed(
      R"({"type":"control_response","response":{"subtype":"success","request_id":"vantory-rc-4242","response":{"bridge_session_id":"b-1"}}})");
  EXPECT_THAT(
      c.stdin_lines(),
      ElementsAre(
          R"({"type":"control_request","request_id":"vantory-4242-1","request":{"subtype":"remote_control","enabled":false}})"));
  EXPECT_THAT(c.logs(), ElementsAre("INFO corrald.child_remote_control agent=agent-1 outcome=bridged bridge=b-1",
                                    "INFO corrald.child_remint agent=agent-1 pid=4242 step=off outcome=sent"));

  // The answer to the off step belongs to the bridge: the on step follows and
  // the applications never see the answer.
  c.feed(R"({"type":"control_response","response":{"subtype":"success","request_id":"vantory-4242-1"}})");
  EXPECT_THAT(
      c.stdin_lines(),
      ElementsAre(
          R"({"type":"control_request","request_id":"vantory-4242-2","request":{"subtype":"remote_control","enabled":true}})"));
  // The rename's own answer is the bridge's too.
  c.feed(R"({"type":"control_response","response":{"subtype":"success","request_id":"vantory-4242-0"}})");
  // This answer completes the exchange with the new bridge id b-2. All three answers were
  // consumed, so nothing has been forwarded up to here.
  c.feed(
      R"({"type":"control_response","response":{"subtype":"success","request_id":"vantory-4242-2","response":{"bridge_session_id":"b-2"}}})");
  EXPECT_TRUE(c.forwarded().empty());
  EXPECT_THAT(c.logs(),
              ElementsAre("INFO corrald.child_remint agent=agent-1 pid=4242 step=on outcome=sent",
                          "INFO corrald.child_rename agent=agent-1 pid=4242 outcome=ok",
                          "INFO corrald.child_remint agent=agent-1 pid=4242 step=on outcome=bridged bridge=b-2"));
  // A second answer to the same id is no longer the bridge's.
  c.feed(R"({"type":"control_response","response":{"subtype":"success","request_id":"vantory-4242-2"}})");
  ASSERT_EQ(c.forwarded().size(), 1u);
}

TEST(ClaudeRecords, ResultStartsARemintDeferredByTheTurn) {
  Child c;
  const child::RequestIds ids{Child::kPid, c.state.request_seq};
  // Assistant output sets turn_live through the handler, and that is what holds the remint back
  // when the rename is made below.
  c.feed(R"({"type":"assistant","message":{}})");  // a turn runs
  c.state.stream_ctl->with([&](child::StreamCtl& ctl) {
    ctl.bridged = true;
    child::BridgeActions actions;
    child::bridge_rename(ctl, ids, "t", true, actions);
  });
  c.logs();
  // Closing the turn releases the waiting remint: end_turn writes the off request, which takes id
  // 1 because the rename took 0.
  c.feed(R"({"type":"result"})");
  EXPECT_THAT(
      c.stdin_lines(),
      ElementsAre(
          R"({"type":"control_request","request_id":"vantory-4242-1","request":{"subtype":"remote_control","enabled":false}})"));
  EXPECT_THAT(c.logs(), ElementsAre("INFO corrald.child_remint agent=agent-1 pid=4242 step=off outcome=sent"));
}

TEST(ClaudeRecords, ClosedStdinLosesBridgeLinesButNotTheRecordHandling) {
  Child c;
  // Every push from here on fails. The handler must only log that and carry on with the record.
  child::close_queue(c.state.stdin_queue);
  const child::RequestIds ids{Child::kPid, c.state.request_seq};
  c.state.stream_ctl->with([&](child::StreamCtl& ctl) {
    ctl.bridged = true;
    ctl.turn_live = true;
    child::BridgeActions actions;
    child::bridge_rename(ctl, ids, "t", true, actions);
  });
  c.feed(
      R"({"type":"control_response","response":{"subtype":"success","request_id":"vantory-init-4242","response":{"remote_control_auto_enable":true}}})");
  c.feed(R"({"type":"result"})");
  EXPECT_THAT(c.logs(), ElementsAre("INFO corrald.child_models agent=agent-1 families=0",
                                    "INFO corrald.child_remote_control agent=agent-1 auto_enable=true",
                                    "DEBUG corrald.child_remote_control_unsent agent=agent-1",
                                    "INFO corrald.child_remint agent=agent-1 pid=4242 step=off outcome=sent",
                                    "DEBUG corrald.child_remint_unsent agent=agent-1 step=off"));
  // The turn is closed even though the off request could not be queued; the failed write does not
  // stop the rest of the turn's end.
  EXPECT_FALSE(c.state.turn->copy().has_value());
  EXPECT_EQ(c.forwarded().size(), 1u);  // the result
}

TEST(ClaudeRecords, McpAnswerIsForwardedOnlyAsItsSummary) {
  Child c;
  // The entry under the request id is what marks the answer as one to an MCP request; the record
  // itself does not say so.
  c.state.mcp_requests->set({{"app-1", child::McpRequest{}}});
  const char* answer =
      R"({"type":"control_response","response":{"subtype":"success","request_id":"app-1","response":{"mcpServers":[{"name":"s","status":"connected","config":{"type":"http","url":"https://u:p@h.example/x"}}]}}})";
  c.feed(answer);
  auto forwarded = c.forwarded();
  ASSERT_EQ(forwarded.size(), 1u);
  // The summary is a newly built record, so it is compared as text and not by pointer. The config
  // is reduced to transport and host, and the URL's user part and path are gone.
  EXPECT_EQ(
      boost::json::serialize(*forwarded[0]),
      R"({"type":"control_response","response":{"subtype":"success","request_id":"app-1","response":{"mcpServers":[{"name":"s","status":"connected","transport":"http","host":"https://h.example"}]}}})");
  EXPECT_TRUE(c.state.mcp_requests->copy().empty());

  // The first answer erased the entry, so the same text now takes the path of any other unclaimed
  // answer and goes out as the shared record.
  const auto second = c.feed(answer);
  forwarded = c.forwarded();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].get(), second.get());
}

TEST(ClaudeRecords, TasksOpenCloseAndExpectATurn) {
  Child c;
  c.feed(R"({"type":"system","subtype":"task_started","task_id":"t1","task_type":"local_agent"})");
  // A repeated start finds the id already in the set and logs nothing, which is why t1 appears
  // once below.
  c.feed(R"({"type":"system","subtype":"task_started","task_id":"t1","task_type":"local_agent"})");
  c.feed(R"({"type":"system","subtype":"task_started","task_id":"h1","ambient":true})");
  // The id may come as tool_use_id when task_id is missing, and skip_transcript hides a task only
  // when it is true.
  c.feed(R"({"type":"system","subtype":"task_started","tool_use_id":"t2","skip_transcript":false})");
  c.feed(R"({"type":"system","subtype":"task_started","task_id":"h2","skip_transcript":true})");
  EXPECT_EQ(c.state.tasks->copy(), (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(c.state.task_records->copy().by_id.size(), 2u);
  EXPECT_THAT(c.logs(), ElementsAre("INFO corrald.child_task_started agent=agent-1 task=t1",
                                    "INFO corrald.child_task_started agent=agent-1 task=t2"));

  // A notification for a task never started changes nothing.
  c.feed(R"({"type":"system","subtype":"task_notification","task_id":"zz"})");
  // A status of running is not an end, so t1 stays open and no turn is expected.
  c.feed(R"({"type":"system","subtype":"task_updated","task_id":"t1","patch":{"status":"running"}})");
  EXPECT_TRUE(c.logs().empty());
  EXPECT_FALSE(c.state.turn_request->copy().requested);

  c.feed(R"({"type":"system","subtype":"task_updated","task_id":"t1","patch":{"status":"completed"}})");
  EXPECT_EQ(c.state.tasks->copy(), (std::set<std::string>{"t2"}));
  EXPECT_EQ(c.state.task_records->copy().by_id.count("t1"), 0u);
  EXPECT_TRUE(c.state.turn_request->copy().requested);
  EXPECT_THAT(c.logs(), ElementsAre("INFO corrald.child_task_ended agent=agent-1 task=t1"));

  // Cleared so that the last check proves the notification itself asks for a turn, not the
  // completed update before it.
  c.state.turn_request->set({});
  c.feed(R"({"type":"system","subtype":"task_notification","tool_use_id":"t2"})");
  EXPECT_TRUE(c.state.tasks->copy().empty());
  EXPECT_TRUE(c.state.task_records->copy().by_id.empty());
  EXPECT_TRUE(c.state.turn_request->copy().requested);
}

TEST(ClaudeRecords, TaskListReplacesTheOpenSet) {
  Child c;
  c.feed(R"({"type":"system","subtype":"task_started","task_id":"a"})");
  c.feed(R"({"type":"system","subtype":"task_started","task_id":"b"})");
  c.logs();
  // The same set in another order: nothing.
  const auto same =
      c.feed(R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"b"},{"task_id":"a"}]})");
  EXPECT_TRUE(c.logs().empty());
  // The task records note the newest list even when the open set is unchanged, because that step
  // runs separately from the comparison of the sets.
  EXPECT_EQ(c.state.task_records->copy().latest_list.get(), same.get());
  // Only adds: logged, no turn expected.
  c.feed(
      R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"a"},{"task_id":"b"},{"task_id":"c"}]})");
  EXPECT_THAT(c.logs(), ElementsAre("INFO corrald.child_tasks agent=agent-1 open=3 source=list"));
  EXPECT_FALSE(c.state.turn_request->copy().requested);
  // Drops an open id: a turn is expected, and its record goes.
  c.feed(R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"b"},{"task_id":"c"}]})");
  EXPECT_THAT(c.logs(), ElementsAre("INFO corrald.child_tasks agent=agent-1 open=2 source=list"));
  // The open set was a, b, c and the list holds b, c. One open id is missing, and that, not the
  // smaller size, is what makes a turn expected.
  EXPECT_TRUE(c.state.turn_request->copy().requested);
  EXPECT_EQ(c.state.tasks->copy(), (std::set<std::string>{"b", "c"}));
  EXPECT_EQ(c.state.task_records->copy().by_id.count("a"), 0u);
  EXPECT_EQ(c.state.task_records->copy().by_id.count("b"), 1u);
}

TEST(ClaudeRecords, WorkflowRunsFromItsStartToItsFinishedUpdate) {
  Child c;
  const auto start =
      c.feed(R"({"type":"system","subtype":"task_started","task_id":"w1","task_type":"local_workflow"})");
  auto wf = c.state.workflow->copy();
  ASSERT_TRUE(wf.has_value());
  EXPECT_EQ(wf->task_id, "w1");
  EXPECT_EQ(wf->started.get(), start.get());
  EXPECT_EQ(wf->progress, nullptr);
  EXPECT_EQ(c.state.tasks->copy(), (std::set<std::string>{"w1"}));  // also an open task
  EXPECT_EQ(c.state.task_records->copy().by_id.size(), 0u);         // but no task record
  // The order of the two lines follows the order of the steps: the task tracker runs before the
  // workflow tracker.
  EXPECT_THAT(c.logs(), ElementsAre("INFO corrald.child_task_started agent=agent-1 task=w1",
                                    "INFO corrald.child_workflow_started agent=agent-1 task=w1"));

  c.feed(R"({"type":"system","subtype":"task_progress","task_id":"other","workflow_progress":[{}]})");
  // An empty workflow_progress list is not taken as progress, and the record before it names
  // another task, so the pointer stays null.
  c.feed(R"({"type":"system","subtype":"task_progress","task_id":"w1","workflow_progress":[]})");
  EXPECT_EQ(c.state.workflow->copy()->progress, nullptr);
  const auto progress =
      c.feed(R"({"type":"system","subtype":"task_progress","task_id":"w1","workflow_progress":[{"s":1}]})");
  EXPECT_EQ(c.state.workflow->copy()->progress.get(), progress.get());

  // A notification ends the task, not the workflow.
  c.feed(R"({"type":"system","subtype":"task_notification","task_id":"w1"})");
  EXPECT_TRUE(c.state.workflow->copy().has_value());
  c.logs();
  // The notification already asked for a turn when it removed the task. With that cleared and the
  // task gone from the open set, the request seen below can only come from the workflow's own end,
  // and no task-ended line is logged.
  c.state.turn_request->set({});
  c.feed(R"({"type":"system","subtype":"task_updated","task_id":"w1","patch":{"status":"failed"}})");
  EXPECT_FALSE(c.state.workflow->copy().has_value());
  EXPECT_TRUE(c.state.turn_request->copy().requested);
  EXPECT_THAT(c.logs(), ElementsAre("INFO corrald.child_workflow_ended agent=agent-1 task=w1"));

  // A hidden workflow start still starts the workflow (not the task).
  c.feed(R"({"type":"system","subtype":"task_started","task_id":"w2","task_type":"local_workflow","ambient":true})");
  EXPECT_EQ(c.state.workflow->copy()->task_id, "w2");
  EXPECT_TRUE(c.state.tasks->copy().empty());
}

TEST(ClaudeRecords, BackgroundShellsAreCountedWhenTheLiveCountChanges) {
  Child c;
  c.feed(R"({"type":"system","subtype":"task_started","task_id":"s1","task_type":"local_bash"})");
  c.feed(
      R"({"type":"system","subtype":"task_started","task_id":"s2","task_type":"local_bash","owned_by_subagent":true})");
  c.feed(R"({"type":"system","subtype":"task_started","task_id":"s3","task_type":"local_bash","ambient":true})");
  auto sets = c.state.task_sets->copy();
  // The ambient s3 is not counted. A sub-agent's shell is in both sets: live counts it, and
  // subagent marks whose it is.
  EXPECT_EQ(sets.live, (std::set<std::string>{"s1", "s2"}));
  EXPECT_EQ(sets.subagent, (std::set<std::string>{"s2"}));
  std::vector<std::string> counts;
  for (const auto& l : c.logs()) {
    if (l.starts_with("INFO corrald.child_background_shells")) counts.push_back(l);
  }
  EXPECT_THAT(counts, ElementsAre("INFO corrald.child_background_shells agent=agent-1 count=1",
                                  "INFO corrald.child_background_shells agent=agent-1 count=2"));

  // The sub-agent's shell is listed no more: it leaves both sets.
  c.feed(
      R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"s1","task_type":"local_bash"},{"task_id":"x","task_type":"local_agent"}]})");
  sets = c.state.task_sets->copy();
  // The listed x is an agent task, so it does not count as a live shell although it is in the same
  // list.
  EXPECT_EQ(sets.live, (std::set<std::string>{"s1"}));
  EXPECT_TRUE(sets.subagent.empty());
  // A list with the same shells logs no count.
  c.logs();
  c.feed(
      R"({"type":"system","subtype":"background_tasks_changed","tasks":[{"task_id":"s1","task_type":"local_bash"}]})");
  for (const auto& l : c.logs()) EXPECT_FALSE(l.starts_with("INFO corrald.child_background_shells")) << l;
  c.feed(R"({"type":"system","subtype":"task_notification","task_id":"s1"})");
  EXPECT_TRUE(c.state.task_sets->copy().live.empty());
}

TEST(ClaudeRecords, RateLimitRecordsReachTheAutoContinueAndTheApplications) {
  Child c;
  const auto r = c.feed(
      R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":4102444800,"rateLimitType":"five_hour"}})");
  const auto forwarded = c.forwarded();
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].get(), r.get());
  // The reset time arrives in seconds and is held in milliseconds: 4102444800 becomes
  // 4102444800000. The limit is observed before forwarding, and the record still reaches the
  // applications unchanged.
  EXPECT_EQ(c.state.auto_continue->copy().limit, std::optional<std::uint64_t>(4102444800000ull));
}

}  // namespace
