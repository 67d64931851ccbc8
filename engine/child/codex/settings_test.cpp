/*
 * Checks the application's requests to a Codex child and the thread-start deadline. Requests go in
 * through codex_config and mcp, the entry points for any kind of child, and the tests compare the
 * stdin lines, the request table, the log and the published answers. Replies are fed in as
 * app-server lines and must come back as control_response events under the application's id. The
 * deadline test runs a real io_context and so takes a little over a second.
 */
#include "engine/child/codex/settings.hpp"

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/child/child_test_support.hpp"
#include "engine/child/codex/test_support.hpp"
#include "engine/child/ops/commands.hpp"

namespace child {
namespace {
namespace settings_test {

using namespace codex_test;

using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::IsEmpty;

// The first list goes out before run(), so unlike a routed command it does not wait in a queue for
// the thread to start.
TEST(CodexSettings, ListAndSetCarryTheApplicationsIdAndTheAnswerComesBackUnderIt) {
  Harness c;
  LogCapture log;
  // Before the thread has started the list names no thread.
  ASSERT_TRUE(codex_config(c.child, "cfg-1", protocol::codex_config::List{}));
  c.run("thr-1");
  ASSERT_TRUE(codex_config(c.child, "cfg-2", protocol::codex_config::List{}));
  ASSERT_TRUE(codex_config(c.child, "cfg-3", protocol::codex_config::Set{"features.web_search", true}));
  EXPECT_THAT(c.stdin_lines(),
              ElementsAre(R"({"id":"cfg-1","method":"experimentalFeature/list","params":{}})",
                          R"({"id":"cfg-2","method":"experimentalFeature/list","params":{"threadId":"thr-1"}})",
                          R"({"id":"cfg-3","method":"config/value/write","params":{"keyPath":"features.web_search",)"
                          R"("value":true,"mergeStrategy":"replace"}})"));
  EXPECT_THAT(log.events(), ElementsAre("INFO corrald.child_codex_config agent=agent-1 pid=4242 op=list",
                                        "INFO corrald.child_codex_config agent=agent-1 pid=4242 op=list",
                                        "INFO corrald.child_codex_config agent=agent-1 pid=4242 op=set"));
  EXPECT_EQ(c.app_requests(), (std::map<std::string, AppRequestKind>{{"cfg-1", AppRequestKind::codex_config_list},
                                                                    {"cfg-2", AppRequestKind::codex_config_list},
                                                                    {"cfg-3", AppRequestKind::codex_config_set}}));
  EXPECT_EQ(c.child.request_seq->load(), 0u);  // the application's ids, not the engine's

  // The reply itself names no method. The kind stored under cfg-3 supplies the subtype of the
  // answer, and the entry is removed once it is used.
  c.feed(R"({"id":"cfg-3","result":{"status":"ok"}})");
  EXPECT_THAT(c.payloads(), ElementsAre(R"({"type":"control_response","response":{"subtype":"codex_config_set",)"
                                        R"("request_id":"cfg-3","response":{"status":"ok"}}})"));
  EXPECT_EQ(c.app_requests().count("cfg-3"), 0u);
}

TEST(CodexSettings, McpStatusIsAskedUnderTheApplicationsIdAndAnsweredAsServers) {
  Harness c;
  c.run("thr-1");
  LogCapture log;
  ASSERT_TRUE(mcp(c.child, "mcp-1", protocol::mcp::Status{}));
  EXPECT_THAT(c.stdin_lines(),
              ElementsAre(R"({"id":"mcp-1","method":"mcpServerStatus/list","params":{}})"));
  EXPECT_THAT(log.events(), ElementsAre("INFO corrald.child_mcp agent=agent-1 pid=4242 op=status wire=codex"));
  EXPECT_EQ(c.app_requests().at("mcp-1"), AppRequestKind::mcp_status);

  // Server a is "ready" with two tools, which becomes "connected" and toolCount 2. Server b has no
  // runtime status, so its missing login decides: "needs-auth", and without tools there is no
  // count.
  c.feed(R"({"id":"mcp-1","result":{"data":[{"name":"a","runtimeStatus":"ready","tools":{"t1":{},"t2":{}}},)"
         R"({"name":"b","authStatus":"notLoggedIn"}]}})");
  EXPECT_THAT(c.payloads(),
              ElementsAre(R"({"type":"control_response","response":{"subtype":"mcp_status","request_id":"mcp-1",)"
                          R"("response":{"mcpServers":[{"name":"a","status":"connected","toolCount":2},)"
                          R"({"name":"b","status":"needs-auth"}]}}})"));
}

TEST(CodexSettings, OtherMcpOperationsAreAnsweredWithAFailureAndWriteNothing) {
  // The operations other than Status, which is the one a Codex thread supports.
  const protocol::McpOp ops[] = {
      protocol::mcp::Authenticate{"srv"},   protocol::mcp::SubmitCallback{"srv", "http://127.0.0.1/cb"},
      protocol::mcp::Reconnect{"srv"},      protocol::mcp::Toggle{"srv", false},
      protocol::mcp::ClearAuth{"srv"},
  };
  for (const protocol::McpOp& op : ops) {
    SCOPED_TRACE(protocol::kMcpOpKinds[op.index()]);
    Harness c;
    c.run("thr-1");
    LogCapture log;
    // The call succeeds although the operation is refused; the refusal travels in the event.
    ASSERT_TRUE(mcp(c.child, "mcp-9", op));
    EXPECT_THAT(c.payloads(), ElementsAre(R"({"type":"control_response","response":{"subtype":"error",)"
                                          R"("request_id":"mcp-9","error":"this action is not available on a Codex thread"}})"));
    EXPECT_THAT(c.stdin_lines(), IsEmpty());
    EXPECT_THAT(c.app_requests(), IsEmpty());
    EXPECT_THAT(log.events(), IsEmpty());
  }
}

// List and status share one queueing step, so both are tried against a closed queue and a full
// one.
TEST(CodexSettings, AnUnqueuedRequestLeavesNoTableEntry) {
  struct Case {
    bool close;
    std::string_view text;
  };
  const Case cases[] = {{true, "child stdin is closed"},
                        {false, "claude child is not reading its input; message not delivered"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    Harness c({.line_budget = 1});
    c.run("thr-1");
    if (k.close) {
      close_queue(c.child.stdin_queue);
    } else {
      // Takes the single place in the queue, so both requests below are refused as busy.
      ASSERT_TRUE(push_stdin_line(c.child.stdin_queue, "filler"));
    }
    LogCapture log;
    auto listed = codex_config(c.child, "cfg-1", protocol::codex_config::List{});
    auto status = mcp(c.child, "mcp-1", protocol::mcp::Status{});
    ASSERT_FALSE(listed.has_value());
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(display_text(listed.error()), k.text);
    EXPECT_EQ(display_text(status.error()), k.text);
    EXPECT_THAT(c.app_requests(), IsEmpty());
    // The log line comes after the push, so a refused request leaves none.
    EXPECT_THAT(log.events(), IsEmpty());
  }
}

TEST(CodexSettings, OnlyACodexChildTakesCodexSettings) {
  // A Muse child gets the same answer as a Claude Code child.
  auto muse = child_test::make_handle(Muse{});
  // Subscribed before the call, because the answer is emitted while the call runs.
  auto rx = subscribe(muse);
  ASSERT_TRUE(codex_config(muse, "cfg-1", protocol::codex_config::Set{"k", false}));
  EXPECT_THAT(child_test::drain_stdin(muse), IsEmpty());
  auto got = rx.try_recv();
  auto* msg = std::get_if<0>(&got);
  ASSERT_NE(msg, nullptr);
  const auto* event = std::get_if<protocol::Event>(&(*msg)->msg);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(boost::json::serialize(*event->payload),
            R"({"type":"control_response","response":{"subtype":"error","request_id":"cfg-1",)"
            R"("error":"the Codex settings dialog needs a Codex thread"}})");
  // Exactly one event was sent; a second would be found here.
  EXPECT_FALSE(std::holds_alternative<EventPtr>(rx.try_recv()));
}

// Two children share one io_context and one deadline; the difference is that one of them gets its
// thread in time.
TEST(CodexStartDeadline, FailsAStillStartingChildOnceAndLeavesAStartedOneAlone) {
  Harness stalled;
  Harness started;
  boost::asio::io_context io;
  LogCapture log;
  // Not a whole number of seconds, so that the rounding in the text shows.
  codex_start_deadline(io, stalled.thread, 1'100ms);
  codex_start_deadline(io, started.thread, 1'100ms);
  // Both timers are already set up, but the io_context is not running yet, so this phase change
  // comes before either task looks at the phase.
  started.run("thr-1");
  const auto begun = std::chrono::steady_clock::now();
  // The 20 s are an upper limit for a hanging test. stopped() is true when the work ran out, not
  // when the limit was reached.
  io.run_for(20s);  // returns as soon as both deadline tasks have ended
  EXPECT_TRUE(io.stopped());
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 1'100ms);

  // Whole seconds of the deadline in the text.
  EXPECT_THAT(stalled.payloads(),
              ElementsAre("error codexHandshakeFailed: codex app-server did not start a thread within 1 s"));
  EXPECT_EQ(stalled.thread->phase_watch.get(), CodexPhase::Failed);
  EXPECT_TRUE(is_gone(stalled.child.gone));
  // Failing the hand-shake also kills the process: the filter recorded a single request, SIGKILL
  // for the harness's pid.
  EXPECT_THAT(stalled.filter->asked(), ElementsAre(std::pair<std::uint32_t, int>{4242, SIGKILL}));
  EXPECT_THAT(log.matching("codex_handshake_failed"), testing::SizeIs(1));

  // For the started child the task ends without a trace: no event, no phase change and no signal.
  EXPECT_THAT(started.payloads(), IsEmpty());
  EXPECT_EQ(started.thread->phase_watch.get(), CodexPhase::Started);
  EXPECT_FALSE(is_gone(started.child.gone));
  EXPECT_THAT(started.filter->asked(), IsEmpty());
}

}  // namespace settings_test
}  // namespace
}  // namespace child
