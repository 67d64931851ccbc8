// `gui_mcp` end to end: the page's call handed to the dispatcher, the
// plug-in's MCP service over the local engine client linked to the real
// corrald (in a network namespace of the test's own, on the local slot port),
// and fake_claude, which records every line the engine writes to it. Every
// kind of operation reaches the provider as the engine's control request
// with the request id as given; refusals send nothing.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agents/state/session_services/engine_test_support.hpp"
#include "agents-plugin/agents/sessions/session_mcp/mcp_service.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervise_e2e_support.hpp"
#include "agents-plugin/page_commands/dispatch/gui/session_test_support.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/netns.hpp"
#include "tests/e2e/harness.hpp"

namespace mcp_e2e_test {

namespace fs = std::filesystem;
namespace cc = corrald_client;
using namespace std::chrono_literals;
using testing_support::LogCapture;

// An engine on the local slot port, the state's local client linked to it and
// the plug-in's MCP service in place. Agent "a1" is of this computer, "r1" of
// a host that has no engine client yet.
struct McpLinked : session_test::Rig {
  std::unique_ptr<e2e::Engine> engine;
  std::unique_ptr<cc::Supervision> supervision;
  e2e::Leftovers leftovers;
  cc::ClientPtr client = state->local_client();
  fs::path record;

  ~McpLinked() {
    for (const auto& [agent, pid] : client->child_pids.copy()) leftovers.add(pid);
    if (supervision) supervision->stop();
  }
  bool start() {
    state->services.mcp = std::make_shared<gui::EngineMcp>();
    engine = session_test::launch_slot_engine();
    if (!engine) return false;
    record = engine->dir() / "a1.record";
    put_workspace(session_test::test_workspace(
        {session_test::test_agent("a1"), session_test::test_agent("r1", workspace::AgentKind::claude, "h1")}));
    supervision = session_test::supervise_local(*state, *engine);
    if (!testing_support::eventually([&] { return client->is_ready(); }, e2e::kWait)) return false;
    auto request = sv_test::fake_claude_spawn(*engine, VANTORY_FAKE_CLAUDE, {{"FAKE_CLAUDE_RECORD", record.string()}});
    if (!cc::send_spawn_frame(client, "a1", request, cc::kBypassFalse)) return false;
    return testing_support::eventually([&] { return client->child_live_here("a1"); }, e2e::kWait);
  }
  // The line fake_claude read with this request id, or "" once the wait ends.
  std::string recorded(std::string_view request_id) const {
    const std::string needle = "\"request_id\":\"" + std::string(request_id) + "\"";
    std::string line;
    testing_support::eventually(
        [&] {
          std::error_code ec;
          if (!fs::exists(record, ec)) return false;
          const std::string text = testing_support::slurp(record);
          const auto at = text.find(needle);
          if (at == std::string::npos) return false;
          const auto begin = text.rfind('\n', at);
          const auto end = text.find('\n', at);
          line = text.substr(begin == std::string::npos ? 0 : begin + 1,
                             end == std::string::npos ? std::string::npos : end - (begin + 1));
          return true;
        },
        e2e::kWait);
    return line;
  }
};

TEST(McpE2e, EveryKindReachesTheProviderAsGiven) {
  SESSION_IN_NETNS({
    McpLinked l;
    ASSERT_TRUE(l.start()) << (l.engine ? l.engine->stderr_text() : "");
    struct Case {
      const char* kind;
      const char* op;       // as the page sends it
      const char* request;  // what the provider reads for it
    };
    const Case cases[] = {
        {"status", R"({"kind":"status"})", R"("request":{"subtype":"mcp_status"})"},
        {"authenticate", R"({"kind":"authenticate","serverName":"tracker"})",
         R"("request":{"subtype":"mcp_authenticate","serverName":"tracker"})"},
        {"submitCallback", R"({"kind":"submitCallback","serverName":"tracker","callbackUrl":"http://127.0.0.1:9/cb?code=1"})",
         R"("request":{"subtype":"mcp_oauth_callback_url","serverName":"tracker","callbackUrl":"http://127.0.0.1:9/cb?code=1"})"},
        {"reconnect", R"({"kind":"reconnect","serverName":"tracker"})",
         R"("request":{"subtype":"mcp_reconnect","serverName":"tracker"})"},
        {"toggle", R"({"kind":"toggle","serverName":"tracker","enabled":false})",
         R"("request":{"subtype":"mcp_toggle","serverName":"tracker","enabled":false})"},
        {"clearAuth", R"({"kind":"clearAuth","serverName":"tracker"})",
         R"("request":{"subtype":"mcp_clear_auth","serverName":"tracker"})"},
        // The positional form names its kind by its place; the log still says "toggle".
        {"toggle", R"(["toggle","docs",true])", R"("request":{"subtype":"mcp_toggle","serverName":"docs","enabled":true})"},
    };
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.op);
      const std::string id = "req-" + std::to_string(++n);
      LogCapture log;
      EXPECT_EQ(l.call("gui_mcp", R"({"agentId":"a1","requestId":")" + id + R"(","op":)" + c.op + "}"), "ok null");
      EXPECT_EQ(log.matching(std::string("INFO gui.mcp agent=a1 op=") + c.kind).size(), 1u);
      EXPECT_TRUE(log.matching("outcome=").empty());
      const std::string line = l.recorded(id);
      EXPECT_NE(line.find(c.request), std::string::npos) << line;
    }
  });
}

TEST(McpE2e, RefusalsSendNothing) {
  SESSION_IN_NETNS({
    McpLinked l;
    ASSERT_TRUE(l.start()) << (l.engine ? l.engine->stderr_text() : "");
    const std::string status_op = R"("op":{"kind":"status"})";

    // A malformed operation is refused by the command layer; the body never runs.
    {
      LogCapture log;
      EXPECT_EQ(l.call("gui_mcp", R"({"agentId":"a1","requestId":"bad-1","op":{"kind":"toggle","serverName":"s"}})"),
                "err invalid args `op` for command `gui_mcp`: missing field `enabled`");
      EXPECT_EQ(l.call("gui_mcp", R"({"agentId":"a1","requestId":"bad-2","op":{"kind":"Status"}})").rfind(
                    "err invalid args `op` for command `gui_mcp`: ", 0),
                0u);
      EXPECT_EQ(l.call("gui_mcp", R"({"agentId":"a1","op":{"kind":"status"}})").rfind("err invalid args `requestId`", 0),
                0u);
      EXPECT_TRUE(log.matching("gui.mcp").empty());
    }

    // A remote agent whose host has no engine client yet: nothing logged.
    {
      LogCapture log;
      EXPECT_EQ(l.call("gui_mcp", R"({"agentId":"r1","requestId":"remote-1",)" + status_op + "}"),
                "err corrald not connected");
      EXPECT_TRUE(log.matching("gui.mcp").empty());
    }

    // An engine that announced no features, or the feature only in capitals.
    const std::vector<std::string> announced = l.client->features_now();
    ASSERT_NE(std::ranges::find(announced, "mcp"), announced.end());
    int n = 0;
    for (const std::vector<std::string>& features : {std::vector<std::string>{}, std::vector<std::string>{"MCP"}}) {
      l.client->features.set(features);
      LogCapture log;
      const std::string id = "unsupported-" + std::to_string(++n);
      EXPECT_EQ(l.call("gui_mcp", R"({"agentId":"a1","requestId":")" + id + R"(",)" + status_op + "}"),
                "err mcpUnsupported");
      EXPECT_EQ(log.matching("INFO gui.mcp agent=a1 op=status outcome=unsupported").size(), 1u);
      EXPECT_EQ(log.matching("gui.mcp").size(), 1u);
    }
    l.client->features.set(announced);

    // The next accepted request is the first the provider sees.
    EXPECT_EQ(l.call("gui_mcp", R"({"agentId":"a1","requestId":"after",)" + status_op + "}"), "ok null");
    ASSERT_NE(l.recorded("after"), "");
    const std::string text = testing_support::slurp(l.record);
    for (const char* id : {"bad-1", "bad-2", "remote-1", "unsupported-1", "unsupported-2"})
      EXPECT_EQ(text.find(std::string("\"request_id\":\"") + id + "\""), std::string::npos) << id;
  });
}

// Without an engine link the send's own error is the answer, after the log line.
TEST(McpE2e, AnUnlinkedClientAnswersTheSendError) {
  session_test::Rig rig;
  rig.state->services.mcp = std::make_shared<gui::EngineMcp>();
  rig.put_workspace(session_test::test_workspace({session_test::test_agent("a1")}));
  rig.state->local_client()->features.set({"mcp"});
  LogCapture log;
  EXPECT_EQ(rig.call("gui_mcp", R"({"agentId":"a1","requestId":"r","op":["status"]})"), "err corrald not connected");
  EXPECT_EQ(log.matching("INFO gui.mcp agent=a1 op=status").size(), 1u);
}

// A remote agent's check looks at its host's client, not the local one.
TEST(McpE2e, ARemoteAgentIsCheckedOnItsHostsClient) {
  session_test::Rig rig;
  rig.state->services.mcp = std::make_shared<gui::EngineMcp>();
  rig.put_workspace(session_test::test_workspace(
      {session_test::test_agent("a1"), session_test::test_agent("r1", workspace::AgentKind::claude, "h1")}));
  rig.state->local_client()->features.set({"mcp"});
  const cc::ClientPtr host = cc::CorraldClient::create(cc::Endpoint::local(1));
  host->features.set({"history"});
  {
    std::lock_guard lock(rig.state->host_clients_mutex);
    rig.state->host_clients.emplace("h1", host);
  }
  LogCapture log;
  EXPECT_EQ(rig.call("gui_mcp", R"({"agentId":"r1","requestId":"r","op":{"kind":"status"}})"), "err mcpUnsupported");
  EXPECT_EQ(log.matching("INFO gui.mcp agent=r1 op=status outcome=unsupported").size(), 1u);
  host->features.set({"mcp"});
  EXPECT_EQ(rig.call("gui_mcp", R"({"agentId":"r1","requestId":"r","op":{"kind":"status"}})"),
            "err corrald not connected");
  EXPECT_EQ(log.matching("INFO gui.mcp agent=r1 op=status").size(), 2u);
}

}  // namespace mcp_e2e_test
