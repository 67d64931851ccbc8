// The live-child commands on a Codex child: what each turns the application's
// message into before the Codex routing gets it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/child/codex/routing.hpp"
#include "engine/child/codex/test_support.hpp"
#include "engine/child/ops/commands.hpp"

namespace child {
namespace {
namespace commands_codex_test {

using namespace codex_test;

using testing::ElementsAre;
using testing::IsEmpty;

TEST(CodexCommands, UserMessageContentBecomesInputItemsOrIsRefused) {
  struct Case {
    std::string_view content;
    std::optional<std::string_view> input;  // none: refused
  };
  const Case cases[] = {
      {R"("hi")", R"([{"type":"text","text":"hi"}])"},
      {R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}])",
       R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])"},
      {"5", std::nullopt},
      {"[]", std::nullopt},
      {R"([{"type":"image"}])", std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.content);
    Running c;
    auto sent = user_message(c.child, parse(k.content), "run-1", std::nullopt);
    EXPECT_EQ(c.child.last_sender->copy(), "run-1");
    if (!k.input) {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(display_text(sent.error()), "unsupported user message content for a codex child");
      EXPECT_THAT(c.stdin_lines(), IsEmpty());
      EXPECT_EQ(c.child.request_seq->load(), 0u);
      continue;
    }
    ASSERT_TRUE(sent.has_value());
    EXPECT_THAT(c.stdin_lines(), ElementsAre(R"({"id":"vantory-0","method":"turn/start","params":{"threadId":"thr-1",)"
                                       R"("input":)" + std::string(*k.input) + "}}"));
    EXPECT_TRUE(c.child.senders->copy().empty());  // the Claude Code bookkeeping is not touched
  }
}

TEST(CodexCommands, PermissionModeIsAJsonPosture) {
  struct Case {
    std::string_view mode;
    std::optional<std::string_view> error;   // the refusal, or
    std::string_view turn_tail;              // what the next turn/start carries after its input
  };
  const Case cases[] = {
      {"[]", "codex posture must be a JSON object", ""},
      {R"("never")", "codex posture must be a JSON object", ""},
      {R"({"approvalPolicy":"never"})", "codex posture needs approvalPolicy and sandboxPolicy", ""},
      {R"({"sandboxPolicy":"readOnly"})", "codex posture needs approvalPolicy and sandboxPolicy", ""},
      {R"({"approvalPolicy":"never","sandboxPolicy":{"type":"workspaceWrite"},"other":1})", std::nullopt,
       R"(,"approvalPolicy":"never","sandboxPolicy":{"type":"workspaceWrite"})"},
      {R"({"sandboxPolicy":null,"approvalPolicy":7,"approvalsReviewer":"user"})", std::nullopt,
       R"(,"approvalPolicy":7,"sandboxPolicy":null,"approvalsReviewer":"user")"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    Running c;
    auto routed = set_permission_mode(c.child, std::string(k.mode));
    if (k.error) {
      ASSERT_FALSE(routed.has_value());
      EXPECT_EQ(display_text(routed.error()), *k.error);
    } else {
      EXPECT_EQ(routed.value(), "pending");
    }
    ASSERT_TRUE(user_message(c.child, parse(R"("go")"), "run-1", std::nullopt));
    EXPECT_THAT(c.stdin_lines(), ElementsAre(R"({"id":"vantory-0","method":"turn/start","params":{"threadId":"thr-1",)"
                                       R"("input":[{"type":"text","text":"go"}])" + std::string(k.turn_tail) + "}}"));
  }

  // Not JSON at all: the reader's own text.
  Running c;
  auto bad = set_permission_mode(c.child, "never");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(is_child_busy(bad.error()));
  EXPECT_EQ(display_text(bad.error()), "expected `null`, found `e` at line 1");
  EXPECT_THAT(c.stdin_lines(), IsEmpty());
}

TEST(CodexCommands, InterruptModelEffortAndRenameGoThroughTheRouting) {
  Running c;
  LogCapture log;
  EXPECT_EQ(interrupt(c.child, true).value(), "idle");
  EXPECT_EQ(set_model(c.child, "gpt-5").value(), "pending");
  EXPECT_EQ(set_effort(c.child, "high").value(), "pending");
  ASSERT_TRUE(rename_session(c.child, "\xc3\xa9\xc3\xa9\xc3\xa9", /*remint=*/true));
  EXPECT_THAT(c.stdin_lines(),
              ElementsAre(R"({"id":"vantory-0","method":"thread/name/set","params":{"threadId":"thr-1","name":"ééé"}})"));
  EXPECT_THAT(log.events(), ElementsAre("INFO corrald.codex_interrupt_idle agent=agent-1",
                                        "INFO corrald.child_model agent=agent-1 pid=4242 model=gpt-5",
                                        "INFO corrald.child_effort agent=agent-1 pid=4242 level=high",
                                        "INFO corrald.child_rename agent=agent-1 title_len=3 wire=codex"));
  // One engine request id drawn: the rename's.
  EXPECT_EQ(c.child.request_seq->load(), 1u);
}

TEST(CodexCommands, WorkflowCancelIsRefusedWithoutTouchingTheChild) {
  Running c;
  auto refused = workflow_cancel(c.child, "run-1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(display_text(refused.error()), "workflow cancel is only for a muse child");
  EXPECT_THAT(c.stdin_lines(), IsEmpty());
  EXPECT_EQ(c.child.request_seq->load(), 0u);
}

TEST(CodexCommands, WhileStartingCommandsAreQueued) {
  Running c;
  c.thread->state.with([](CodexState& s) { s.phase = CodexPhase::Starting; });
  EXPECT_EQ(set_model(c.child, "m").value(), "queued");
  ASSERT_TRUE(user_message(c.child, parse(R"("hi")"), "run-1", std::nullopt));
  EXPECT_THAT(c.stdin_lines(), IsEmpty());
  EXPECT_EQ(c.thread->state.with([](const CodexState& s) { return s.queued_commands.size(); }), 2u);
}

}  // namespace commands_codex_test
}  // namespace
}  // namespace child
