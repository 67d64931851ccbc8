// The live-child commands on a Codex child: what each turns the application's
// message into before the Codex routing gets it.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/child/child_test_support.hpp"
#include "engine/child/codex/driver.hpp"
#include "engine/child/codex/routing.hpp"
#include "engine/child/commands.hpp"
#include "testing/log_capture.hpp"

namespace child {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing_support::LogCapture;

json::Value parse(std::string_view text) { return boost::json::parse(text); }

class NoSignals : public SignalFilter {
 public:
  bool may_signal(std::uint32_t, int) override { return false; }
};

// A running Codex child's handle without a process (pid 4242, agent "agent-1", thread "thr-1").
struct CodexHandle {
  CodexHandle() : h(child_test::make_handle()) {
    thread = make_codex_thread(protocol::CodexWireSpawn{}, std::nullopt, h, h.agent_id, h.pid, false,
                               std::make_shared<NoSignals>());
    h.driver = Codex{thread};
    h.session_id->set("thr-1");
    thread->state.with([](CodexState& s) { s.phase = CodexPhase::Started; });
    thread->phase_watch.set(CodexPhase::Started);
  }
  std::vector<std::string> lines() { return child_test::drain_stdin(h); }

  ChildHandle h;
  CodexThreadPtr thread;
};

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
    CodexHandle c;
    auto sent = user_message(c.h, parse(k.content), "run-1", std::nullopt);
    EXPECT_EQ(c.h.last_sender->copy(), "run-1");
    if (!k.input) {
      ASSERT_FALSE(sent.has_value());
      EXPECT_EQ(display_text(sent.error()), "unsupported user message content for a codex child");
      EXPECT_THAT(c.lines(), IsEmpty());
      EXPECT_EQ(c.h.request_seq->load(), 0u);
      continue;
    }
    ASSERT_TRUE(sent.has_value());
    EXPECT_THAT(c.lines(), ElementsAre(R"({"id":"vantory-0","method":"turn/start","params":{"threadId":"thr-1",)"
                                       R"("input":)" + std::string(*k.input) + "}}"));
    EXPECT_TRUE(c.h.senders->copy().empty());  // the Claude Code bookkeeping is not touched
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
    CodexHandle c;
    auto routed = set_permission_mode(c.h, std::string(k.mode));
    if (k.error) {
      ASSERT_FALSE(routed.has_value());
      EXPECT_EQ(display_text(routed.error()), *k.error);
    } else {
      EXPECT_EQ(routed.value(), "pending");
    }
    ASSERT_TRUE(user_message(c.h, parse(R"("go")"), "run-1", std::nullopt));
    EXPECT_THAT(c.lines(), ElementsAre(R"({"id":"vantory-0","method":"turn/start","params":{"threadId":"thr-1",)"
                                       R"("input":[{"type":"text","text":"go"}])" + std::string(k.turn_tail) + "}}"));
  }

  // Not JSON at all: the reader's own text.
  CodexHandle c;
  auto bad = set_permission_mode(c.h, "never");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(is_child_busy(bad.error()));
  EXPECT_EQ(display_text(bad.error()), "expected `null`, found `e` at line 1");
  EXPECT_THAT(c.lines(), IsEmpty());
}

TEST(CodexCommands, InterruptModelEffortAndRenameGoThroughTheRouting) {
  CodexHandle c;
  LogCapture log;
  EXPECT_EQ(interrupt(c.h, true).value(), "idle");
  EXPECT_EQ(set_model(c.h, "gpt-5").value(), "pending");
  EXPECT_EQ(set_effort(c.h, "high").value(), "pending");
  ASSERT_TRUE(rename_session(c.h, "\xc3\xa9\xc3\xa9\xc3\xa9", /*remint=*/true));
  EXPECT_THAT(c.lines(),
              ElementsAre(R"({"id":"vantory-0","method":"thread/name/set","params":{"threadId":"thr-1","name":"ééé"}})"));
  EXPECT_THAT(log.events(), ElementsAre("INFO corrald.codex_interrupt_idle agent=agent-1",
                                        "INFO corrald.child_model agent=agent-1 pid=4242 model=gpt-5",
                                        "INFO corrald.child_effort agent=agent-1 pid=4242 level=high",
                                        "INFO corrald.child_rename agent=agent-1 title_len=3 wire=codex"));
  // One engine request id drawn: the rename's.
  EXPECT_EQ(c.h.request_seq->load(), 1u);
}

TEST(CodexCommands, WorkflowCancelIsRefusedWithoutTouchingTheChild) {
  CodexHandle c;
  auto refused = workflow_cancel(c.h, "run-1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(display_text(refused.error()), "workflow cancel is only for a muse child");
  EXPECT_THAT(c.lines(), IsEmpty());
  EXPECT_EQ(c.h.request_seq->load(), 0u);
}

TEST(CodexCommands, WhileStartingCommandsAreQueued) {
  CodexHandle c;
  c.thread->state.with([](CodexState& s) { s.phase = CodexPhase::Starting; });
  EXPECT_EQ(set_model(c.h, "m").value(), "queued");
  ASSERT_TRUE(user_message(c.h, parse(R"("hi")"), "run-1", std::nullopt));
  EXPECT_THAT(c.lines(), IsEmpty());
  EXPECT_EQ(c.thread->state.with([](const CodexState& s) { return s.queued_commands.size(); }), 2u);
}

}  // namespace
}  // namespace child
