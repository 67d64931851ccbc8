// The live-child commands on a Muse child: what each turns the application's
// message into before the Muse routing gets it, and what a Muse child refuses.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/child/muse/routing.hpp"
#include "engine/child/muse/test_support.hpp"
#include "engine/child/ops/commands.hpp"

namespace child {
namespace {
namespace commands_muse_test {

using testing::ElementsAre;
using testing::IsEmpty;
using namespace muse_test;

// A Muse child's handle without a process (pid 4242, agent "agent-1", effort
// "medium", no house rules); its session runs as "s-1", or is still starting.
struct MuseHandle : Harness {
  // The phase goes both into the session state and into phase_watch, so code that reads either one
  // sees a started session with the id "s-1". With running false, neither the id nor a phase is
  // set, and the harness's own starting state stays.
  explicit MuseHandle(bool running = true) : Harness(handle_options()) {
    if (running) {
      child.session_id->set("s-1");
      session->state.with([](MuseState& s) { s.phase = MusePhase::Started; });
      session->phase_watch.set(MusePhase::Started);
    }
  }
  // Each line queued since the last call, without its "commandId" (fresh per request).
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const std::string& line : stdin_lines()) {
      json::Value v = parse(line);
      // Rebuilt rather than erased from: erasing moves the last member into the gap.
      json::Object kept;
      for (const auto& member : v.at("params").as_object()) {
        if (member.key() != "commandId") kept.emplace(member.key(), member.value());
      }
      // Assigning to a key that exists keeps params at its place in the object, so the text still
      // has the member order that request() writes: jsonrpc, id, method, params.
      v.as_object()["params"] = std::move(kept);
      out.push_back(text(v));
    }
    return out;
  }

 private:
  // Static because it runs as the argument of the base constructor, before this object has any
  // state of its own. The effort "medium" set here is what the turn/start lines below carry as
  // reasoningEffort.
  static HarnessOptions handle_options() {
    HarnessOptions o;
    o.spawn = protocol::MuseMsp{};
    o.spawn.reasoning_effort = "medium";
    o.config = ChildConfig{};
    o.bypass_launch = false;
    return o;
  }
};

// The parts are joined without escaping and compared as text. So params must already be compact
// JSON, with its members in the order the command writes them.
std::string request(std::string_view id, std::string_view method, std::string_view params) {
  return std::string(R"({"jsonrpc":"2.0","id":")") + std::string(id) + R"(","method":")" + std::string(method) +
         R"(","params":)" + std::string(params) + "}";
}

using muse_test::outcome;
// The using declaration above brings the harness's overloads in next to this one, and the result
// type of each command picks among them. A busy child gets a fixed word, so a test need not depend
// on the text of that error.
std::string outcome(const CommandResult<void>& r) {
  if (r) return "ok";
  return is_child_busy(r.error()) ? "childBusy" : "error: " + display_text(r.error());
}
// A user message's route word.
std::string outcome(const CommandResult<SendRoute>& r) {
  // Two words are expected below: "newTurn" for a message that opens a turn, and "turn" for one
  // that joins the turn in progress.
  if (r) return std::string(send_route_word(*r));
  return is_child_busy(r.error()) ? "childBusy" : "error: " + display_text(r.error());
}

TEST(MuseCommands, EachCommandBecomesItsMuseRequest) {
  // result is the command's outcome as a word, and line is the whole stdin line less its
  // commandId. The two are checked apart because rename gives back no request id: its result is
  // "ok" although its line is numbered vantory-0.
  struct Case {
    const char* name;
    std::function<std::string(const ChildHandle&)> run;
    std::string result;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"interrupt", [](const ChildHandle& h) { return outcome(interrupt(h, true)); }, "vantory-0",
       request("vantory-0", "turn/interrupt", R"({"sessionId":"s-1"})")},
      {"set model", [](const ChildHandle& h) { return outcome(set_model(h, "muse-fast")); }, "vantory-0",
       request("vantory-0", "session/setModel", R"({"sessionId":"s-1","model":{"modelId":"muse-fast"}})")},
      {"set effort", [](const ChildHandle& h) { return outcome(set_effort(h, "high")); }, "vantory-0",
       request("vantory-0", "session/setReasoningEffort", R"({"sessionId":"s-1","reasoningEffort":"high"})")},
      // The permission mode is Muse's approval mode, as text (no posture JSON).
      {"set permission mode", [](const ChildHandle& h) { return outcome(set_permission_mode(h, "{\"auto\":1}")); },
       "vantory-0", request("vantory-0", "session/setApprovalMode", R"({"sessionId":"s-1","mode":"{\"auto\":1}"})")},
      {"rename", [](const ChildHandle& h) { return outcome(rename_session(h, "T", true)); }, "ok",
       request("vantory-0", "session/rename", R"({"sessionId":"s-1","name":"T"})")},
      {"workflow cancel", [](const ChildHandle& h) { return outcome(workflow_cancel(h, "run-1")); }, "vantory-0",
       request("vantory-0", "workflow/cancel", R"({"sessionId":"s-1","workflowRunId":"run-1"})")},
      {"user message",
       [](const ChildHandle& h) {
         // Both parts reach input unchanged, while displayText is taken from the text part alone,
         // so it is "a" and the image adds nothing to it.
         return outcome(user_message(h, parse(R"([{"type":"text","text":"a"},{"type":"image"}])"), "r", std::nullopt));
       },
       "newTurn",
       request("vantory-0", "turn/start",
               R"({"sessionId":"s-1","ifBusy":"steer","reasoningEffort":"medium","displayText":"a",)"
               R"("input":[{"type":"text","text":"a"},{"type":"image"}]})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh handle for each case starts the request numbers again, which is why each expected
    // line has the id vantory-0.
    MuseHandle m;
    EXPECT_EQ(c.run(m.child), c.result);
    EXPECT_THAT(m.lines(), ElementsAre(c.line));
    EXPECT_TRUE(m.child.senders->copy().empty());  // the Claude Code bookkeeping is not touched
  }
}

TEST(MuseCommands, RenameLogsTheTitleLengthAndTheIgnoredRemint) {
  MuseHandle m;
  LogCapture log;
  // The title is three two-byte characters, six bytes in all, so title_len=3 shows that characters
  // are counted. The remint argument is true here only to appear in the log as ignored.
  ASSERT_TRUE(rename_session(m.child, "\xc3\xa9\xc3\xa9\xc3\xa9", true).has_value());
  EXPECT_THAT(log.events(), ElementsAre("INFO corrald.muse_rename agent=agent-1 title_len=3 remint_ignored=true"));
}

TEST(MuseCommands, UserMessageWithoutAMuseFormIsRefusedAndWritesNothing) {
  // These are a number, a null, an object without parts, and an object whose parts is no array.
  for (const char* content : {"5", "null", R"({"displayText":"x"})", R"({"parts":"x"})"}) {
    SCOPED_TRACE(content);
    MuseHandle m;
    const auto sent = user_message(m.child, parse(content), "r", std::nullopt);
    EXPECT_EQ(outcome(sent), "error: unsupported user message content for a muse child");
    // The sender is noted even though the message is refused. No request number is used up, so the
    // counter still reads 0 afterwards.
    EXPECT_EQ(m.child.last_sender->copy(), "r");
    EXPECT_THAT(m.lines(), IsEmpty());
    EXPECT_EQ(m.child.request_seq->load(), 0u);
  }
  // An object content takes its own parts and display text.
  MuseHandle m;
  // The object's own displayText wins over the text of its parts: the line shows "shown", not "p".
  ASSERT_TRUE(
      user_message(m.child, parse(R"({"parts":[{"type":"text","text":"p"}],"displayText":"shown"})"), "r", std::nullopt)
          .has_value());
  EXPECT_THAT(m.lines(), ElementsAre(request("vantory-0", "turn/start",
                                             R"({"sessionId":"s-1","ifBusy":"steer","reasoningEffort":"medium",)"
                                             R"("displayText":"shown","input":[{"type":"text","text":"p"}]})")));
}

TEST(MuseCommands, WhileTheSessionStartsCommandsAreQueuedNotWritten) {
  MuseHandle m(/*running=*/false);
  // A command held back has no request id to return yet, so its outcome is the word "queued". A
  // user message returns its route instead, and that is "newTurn" here just as when the line is
  // written at once.
  EXPECT_EQ(outcome(set_effort(m.child, "low")), "queued");
  EXPECT_EQ(outcome(user_message(m.child, json::Value("hi"), "r", std::nullopt)), "newTurn");
  EXPECT_EQ(outcome(workflow_cancel(m.child, "run-1")), "queued");
  EXPECT_THAT(m.lines(), IsEmpty());
  // All three commands wait in the one queue, the user message among them.
  EXPECT_EQ(m.session->state.with([](const MuseState& s) { return s.queued_commands.size(); }), 3u);
}

// A turn start steers a busy session: the message goes into the turn in
// progress, whether the session said it started or the engine only wrote it.
TEST(MuseCommands, AUserMessageSaysWhetherItWentIntoTheTurnInProgress) {
  MuseHandle m;
  // Writing the first message already marks the child's turn, with no word from the session. That
  // mark alone makes the second message a "turn".
  EXPECT_EQ(outcome(user_message(m.child, json::Value("first"), "r", std::nullopt)), "newTurn");
  EXPECT_EQ(outcome(user_message(m.child, json::Value("second"), "r", std::nullopt)), "turn");
  // Clearing the mark stands in for the end of the turn, so the third message opens a new one.
  m.child.turn->set(std::nullopt);
  EXPECT_EQ(outcome(user_message(m.child, json::Value("third"), "r", std::nullopt)), "newTurn");
  m.child.turn->set(std::nullopt);
  // Here the mark is empty and only the session's own turn_active is set, which shows that either
  // of the two is enough.
  m.session->state.with([](MuseState& s) { s.turn_active = true; });
  EXPECT_EQ(outcome(user_message(m.child, json::Value("fourth"), "r", std::nullopt)), "turn");
}

TEST(MuseCommands, FailedSessionRefusesEveryCommand) {
  MuseHandle m(/*running=*/false);
  // Only the phase in the state is changed. From then on commands are refused outright, where a
  // session still starting would queue them.
  m.session->state.with([](MuseState& s) { s.phase = MusePhase::Failed; });
  const std::string refused = "error: muse session never started";
  EXPECT_EQ(outcome(interrupt(m.child, false)), refused);
  EXPECT_EQ(outcome(set_model(m.child, "m")), refused);
  EXPECT_EQ(outcome(rename_session(m.child, "t", false)), refused);
  EXPECT_EQ(outcome(user_message(m.child, json::Value("hi"), "r", std::nullopt)), refused);
  EXPECT_THAT(m.lines(), IsEmpty());
}

TEST(MuseCommands, McpIsRefusedForAMuseChildOnly) {
  MuseHandle m;
  EXPECT_EQ(outcome(mcp(m.child, "app-1", protocol::mcp::Status{})), "error: mcp is not available on a muse thread");
  EXPECT_THAT(m.lines(), IsEmpty());
  // The refusal comes before any bookkeeping, so no request is left waiting for an answer that
  // cannot come.
  EXPECT_TRUE(m.child.mcp_requests->copy().empty());

  // An empty reason means that mcp is available, as it is for the other two drivers.
  EXPECT_EQ(mcp_unavailable_reason(Driver{Muse{}}), "mcp is not available on a muse thread");
  EXPECT_EQ(mcp_unavailable_reason(Driver{Codex{}}), std::nullopt);
  EXPECT_EQ(mcp_unavailable_reason(Driver{StreamJson{}}), std::nullopt);
}

}  // namespace commands_muse_test
}  // namespace
}  // namespace child
