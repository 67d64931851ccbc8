// Agent activity from provider records (Claude Code, Codex, Muse), the turn
// state, the facts other parts read, and the event classifiers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client_test_support.hpp"
#include "agents-plugin/engine_link/corrald_client/state/event_classify.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace state_activity_test {

using namespace corrald_client;
using corrald_client::test_support::events_with;
using corrald_client::test_support::parse_json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Feeds records as the frame handler does: each word is recorded as the
// agent's status word. "-" stands for no word.
std::vector<std::string> act_feed(CorraldClient& c, const std::vector<std::string>& records) {
  std::vector<std::string> words;
  for (const std::string& r : records) {
    // The client keeps its marks between records, so each word depends on what was fed before it,
    // also across separate calls with the same client.
    const EventActivity a = c.apply_event_activity("a1", parse_json(r));
    if (a.word) {
      note_agent_status(c, "a1", *a.word);
      words.emplace_back(*a.word);
    } else {
      words.emplace_back("-");
    }
  }
  return words;
}

// One table row. The words list needs one entry per record, since act_feed adds a word or "-" for
// each record and the two lists are compared whole.
struct WordCase {
  const char* name;
  std::vector<std::string> records;
  std::vector<std::string> words;
};

// Record shapes as the fake providers and the engine's wire tests write them.
const std::string kAssistantText =
    R"({"type":"assistant","message":{"id":"m1","type":"message","role":"assistant","content":[{"type":"text","text":"hi"}]},"session_id":"s","parent_tool_use_id":null})";
// This ends a plain turn with "done", but gives "busy" while a task mark still holds the agent.
const std::string kResult = R"({"type":"result","subtype":"success","is_error":false,"result":"ok","session_id":"s"})";
const std::string kStreamEvent =
    R"({"type":"stream_event","event":{"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}},"session_id":"s"})";
// Its request_id r1 is the one the cancel record names, and its tool_use_id toolu_1 is the one
// kToolResult answers, so changing either id here breaks a pair in the prompt rows.
const std::string kControlRequest =
    R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"},"tool_use_id":"toolu_1"}})";
const std::string kToolResult =
    R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_1","type":"tool_result","content":"file.txt","is_error":false}]},"session_id":"s"})";
// The limit is told by the error member beside the message; the rest has the shape of ordinary
// assistant text, which on its own gives "busy".
const std::string kRateLimited =
    R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":"You've hit your limit"}]},"error":"rate_limit"})";

// The rows copy the strings above during dynamic initialization, which follows the order of
// definition within one file, so those strings must stay above the table. In the task mark row, t1
// never gets an end record: the first result gives "busy" because of the mark and the second gives
// "done", so a mark cannot hold the agent busy for good.
const std::vector<WordCase> kWordCases = {
    {"claude turn", {kAssistantText, kStreamEvent, kResult}, {"busy", "busy", "done"}},
    {"claude result keeps busy while a task mark lives",
     {R"({"type":"system","subtype":"task_started","task_id":"t1","task_type":"local_agent"})", kResult, kResult},
     {"busy", "busy", "done"}},
    {"claude permission prompt",
     {kAssistantText, kControlRequest, kAssistantText, kToolResult, kResult},
     {"busy", "attention", "attention", "busy", "done"}},
    {"claude prompt cancelled",
     {kControlRequest, R"({"type":"control_cancel_request","request_id":"r1"})", kAssistantText},
     {"attention", "-", "busy"}},
    {"claude usage limit, cleared by the next stream event",
     {kRateLimited, kRateLimited, kStreamEvent}, {"limited", "limited", "busy"}},
    {"auto-continue armed, then sent",
     {R"({"type":"vantory_auto_continue","state":"armed","resetsAt":1})",
      R"({"type":"vantory_auto_continue","state":"done"})"},
     {"limited", "done"}},
    {"auto-continue that already sent keeps the limit",
     {R"({"type":"vantory_auto_continue","state":"armed"})", R"({"type":"vantory_auto_continue","state":"x","sent":true})"},
     {"limited", "-"}},
    {"codex turn",
     {R"({"method":"turn/started","params":{"threadId":"th","turn":{"id":"turn-1","status":"inProgress"}}})",
      R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"i1","text":"ok"}}})",
      R"({"method":"turn/completed","params":{"threadId":"th","turn":{"id":"turn-1","status":"completed"}}})"},
     {"busy", "-", "done"}},
    {"muse workflow run: first inProgress returns busy at once, a repeat does not",
     {R"({"method":"item/started","params":{"item":{"kind":"workflow","workflowRunId":"r1","status":"inProgress"}}})",
      R"({"method":"item/updated","params":{"item":{"kind":"workflow","workflowRunId":"r1","status":"inProgress"}}})",
      R"({"method":"item/completed","params":{"item":{"kind":"workflow","workflowRunId":"r1","status":"completed"}}})"},
     {"busy", "-", "done"}},
    {"claude workflow task",
     {R"({"type":"system","subtype":"task_started","task_id":"w1","task_type":"local_workflow"})",
      R"({"type":"system","subtype":"task_updated","task_id":"w1","patch":{"status":"running"}})",
      R"({"type":"system","subtype":"task_notification","task_id":"w1","status":"completed"})"},
     {"busy", "busy", "done"}},
    {"a non-object record", {R"([{"method":"turn/started"}])"}, {"-"}},
};

TEST(ClientActivity, WordsFromRecordedProviderRecords) {
  for (const WordCase& k : kWordCases) {
    SCOPED_TRACE(k.name);
    testing_support::LogCapture logs;
    // A new client per row keeps the marks one row leaves behind, such as an open prompt or a
    // usage limit, from changing the words of the next.
    auto c = CorraldClient::create(Endpoint::local(3044));
    EXPECT_EQ(act_feed(*c, k.records), k.words);
  }
}

// The steps share one client and the agent a1, so each begins with what the step before it left.
TEST(ClientActivity, RegistriesFollowTheRecords) {
  testing_support::LogCapture logs;
  auto c = CorraldClient::create(Endpoint::local(3044));

  // A usage limit logs once however often it is reported.
  act_feed(*c, {kRateLimited, kRateLimited});
  EXPECT_EQ(events_with(logs.events(), "usage_limited").size(), 1u);
  act_feed(*c, {kStreamEvent});
  // Returning "busy" is not enough: the agent must also leave the set, because note_turn_state
  // answers "limited" for an agent that is still in it.
  EXPECT_FALSE(c->usage_limited.with([](const IdSet& s) { return s.contains("a1"); }));

  // Hidden and shell tasks make no task mark; a shell is a background shell.
  act_feed(*c, {R"({"type":"system","subtype":"task_started","task_id":"h1","ambient":true})",
                R"({"type":"system","subtype":"task_started","task_id":"b1","task_type":"local_bash"})"});
  // h1 is left out for its ambient flag and b1 for its task type. If either made a task mark, the
  // next result would give "busy" in place of "done".
  EXPECT_FALSE(c->task_running("a1"));
  EXPECT_TRUE(c->shell_running("a1"));
  EXPECT_EQ(c->blockers_of().size(), 0u);  // not a live child here

  // A record that is not an object changes nothing but the output time.
  const auto before = c->agent_activity("a1");
  act_feed(*c, {R"([1,2])"});
  EXPECT_EQ(c->agent_activity("a1").shell, before.shell);
  // An engaged 0 means output arrived just now, so the array itself counted as output. The exact
  // match relies on less than one unit of time passing between the feed and this read.
  EXPECT_EQ(c->agent_activity("a1").since_output, std::optional<std::uint64_t>(0));
}

// Follows one background shell from the tool use that asks for it, through its start, to its end.
// The tool use and the task are separate records, tied together by the id tu1, so the client has
// to remember the first until the second arrives.
TEST(ClientActivity, ShellsTheTurnWaitsFor) {
  testing_support::LogCapture logs;
  auto c = CorraldClient::create(Endpoint::local(3044));
  // A background Bash that reads another task's output, then the shell it started.
  const EventActivity first = c->apply_event_activity(
      "a1", parse_json(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"tu1","name":"Bash",
        "input":{"command":"tail -f /tmp/x/tasks/b0.output /tmp/tasks/b0.output /tmp/tasks/zz.log","run_in_background":true}}]}})"));
  // Asking for a shell does not yet run one, so the background state is reported only when the
  // task starts.
  EXPECT_FALSE(first.background);
  const EventActivity started = c->apply_event_activity(
      "a1", parse_json(R"({"type":"system","subtype":"task_started","task_id":"b1","tool_use_id":"tu1","task_type":"local_bash"})"));
  ASSERT_TRUE(started.background);
  EXPECT_EQ(*started.background, (BackgroundState{true, true}));
  c->awaited_shells.with([](const IdMap<AwaitedShells>& m) {
    ASSERT_TRUE(m.contains("a1"));
    // b0 comes from the two paths that end in tasks/b0.output, and the set holds it once.
    // tasks/zz.log adds nothing, as it is not an .output file. b1 is the started shell itself,
    // awaited because its command reads b0.
    EXPECT_EQ(m.at("a1").awaited, (std::set<std::string>{"b0", "b1"}));
    // The remembered tool use is used up once task b1 has claimed it through tu1.
    EXPECT_TRUE(m.at("a1").recent.empty());
  });
  // The shell ends: no longer running, nothing awaited.
  const EventActivity ended =
      c->apply_event_activity("a1", parse_json(R"({"type":"system","subtype":"task_notification","task_id":"b1"})"));
  // The end record carries neither a task type nor a tool use id, so the shell has to be found by
  // its task id b1 alone.
  ASSERT_TRUE(ended.background);
  EXPECT_EQ(*ended.background, (BackgroundState{false, false}));

  // The queue of recent tool uses keeps the newest 32.
  for (int i = 0; i < 33; ++i) {
    // A second agent starts with an empty queue, so the count is not disturbed by a1. In the
    // format string the doubled braces come out as single ones, and only the pair after m takes
    // the number.
    c->apply_event_activity("a2", parse_json(fmt::format(
                                      R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use","id":"m{}","name":"Monitor","input":{{}}}}]}}}})",
                                      i)));
  }
  c->awaited_shells.with([](const IdMap<AwaitedShells>& m) {
    ASSERT_EQ(m.at("a2").recent.size(), 32u);
    // The loop adds m0 to m32, which is 33 uses. The last one pushes out m0, so 32 remain and the
    // oldest, at the front, is m1.
    EXPECT_EQ(m.at("a2").recent.front().id, "m1");
  });
}

// The second argument of note_turn_state is true when a turn starts and false when it ends. The
// checks build on each other, as the answer depends on the status word, the open requests and the
// limit set at that moment.
TEST(ClientActivity, TurnStateAndFacts) {
  testing_support::LogCapture logs;
  auto c = CorraldClient::create(Endpoint::local(3044));
  c->note_child_live("a1");
  EXPECT_EQ(c->note_turn_state("a1", true), std::optional<std::string_view>("busy"));
  note_agent_status(*c, "a1", "busy");
  EXPECT_TRUE(c->agent_activity("a1").busy);
  EXPECT_EQ(c->note_turn_state("a1", false), std::optional<std::string_view>("done"));
  // An agent waiting for the user keeps its word when the turn ends.
  note_agent_status(*c, "a1", "attention");
  // No word means the caller leaves the status alone; "done" here would replace the prompt the
  // user still has to answer.
  EXPECT_EQ(c->note_turn_state("a1", false), std::nullopt);
  c->control_requests.with([](auto& m) { m["a1"].push_back(PendingControl{"r1", std::nullopt}); });
  // An open request outranks a running turn, so starting a turn gives "attention" and not "busy".
  EXPECT_EQ(c->note_turn_state("a1", true), std::optional<std::string_view>("attention"));
  c->clear_control_requests("a1");
  c->usage_limited.with([](IdSet& s) { s.emplace("a1"); });
  // With the requests cleared, the usage limit decides. It gives "limited" at both the start and
  // the end of a turn, so a turn boundary does not lift it.
  EXPECT_EQ(c->note_turn_state("a1", true), std::optional<std::string_view>("limited"));
  EXPECT_EQ(c->note_turn_state("a1", false), std::optional<std::string_view>("limited"));
  c->clear_usage_limit("a1");
  // ElementsAre with one entry also checks that the clearing was logged exactly once.
  EXPECT_THAT(events_with(logs.events(), "usage_limit_cleared"), ElementsAre("INFO corrald.usage_limit_cleared agent=a1"));

  // Facts follow the legacy engine that holds the child.
  auto legacy = CorraldClient::create(Endpoint::local(3045), ClientRole::Legacy);
  legacy->note_child_live("a9");
  // a9 is marked live and in a turn on the legacy client alone, so the true answers from c below
  // can come only through c->legacy.
  legacy->turns.with([](IdSet& s) { s.emplace("a9"); });
  c->legacy.set({legacy});
  EXPECT_TRUE(c->agent_activity("a9").live);
  EXPECT_TRUE(c->agent_activity("a9").busy);
  EXPECT_FALSE(c->agent_activity("a8").live);
  // Neither client holds a8. No value here means no output is known, which differs from 0, output
  // just now.
  EXPECT_EQ(c->agent_activity("a8").since_output, std::nullopt);
}

TEST(ClientActivity, EventClassifiers) {
  // A task_id of the wrong type gives no id at all, even though a usable tool_use_id stands beside
  // it.
  EXPECT_EQ(event_task_id(parse_json(R"({"task_id":7,"tool_use_id":"t1"})")), std::nullopt);
  EXPECT_EQ(event_task_id(parse_json(R"({"tool_use_id":"t1"})")), std::optional<std::string_view>("t1"));
  EXPECT_EQ(event_task_id(parse_json(R"("t1")")), std::nullopt);
  // Only the JSON boolean true sets the flag; the string "true" does not.
  EXPECT_FALSE(event_is_ambient(parse_json(R"({"ambient":"true"})")));
  EXPECT_TRUE(event_is_ambient(parse_json(R"({"skip_transcript":true})")));
  EXPECT_FALSE(event_is_ambient(parse_json(R"([true])")));
  EXPECT_TRUE(event_is_local_bash(parse_json(R"({"task_type":"local_bash"})")));
  EXPECT_FALSE(event_is_local_bash(parse_json(R"({"task_type":"local_bash2"})")));
  EXPECT_TRUE(event_is_tool_result(parse_json(kToolResult)));
  // An array item must be an object with the right type member, so a bare string does not match.
  // In the next check the content is a single object, which is not searched either.
  EXPECT_FALSE(event_is_tool_result(parse_json(R"({"message":{"content":["tool_result"]}})")));
  EXPECT_FALSE(event_is_tool_result(parse_json(R"({"message":{"content":{"type":"tool_result"}}})")));
  const json::Value content = parse_json(
      R"([{"type":"tool_result","tool_use_id":"a"},{"type":"text"},{"type":"tool_result","tool_use_id":3},{"type":"tool_result","tool_use_id":"b"}])");
  // The result holds views into content, which is why the parsed value is kept in a variable. The
  // text item is skipped for its type and the third item for its numeric id, leaving a and b in
  // their order.
  EXPECT_THAT(tool_result_ids(content.as_array()), ElementsAre("a", "b"));
  EXPECT_THAT(tool_result_ids(json::Array{}), IsEmpty());
}

}  // namespace state_activity_test
