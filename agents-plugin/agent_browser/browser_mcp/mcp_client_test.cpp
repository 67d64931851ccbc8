// The browser MCP server on 127.0.0.1:3028 (a network namespace of the
// test's own) as a provider program meets it: an MCP client in Python that
// shares no code with the server reads the registration file the launch
// writes, takes the token from its environment and calls the tools.
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser_mcp/app_server.hpp"
#include "agents-plugin/agent_browser/browser_mcp/stub_ops.hpp"
#include "agents-plugin/agents/creation/launch_plan/browser_mcp_config.hpp"
#include "agents-plugin/providers/harnesses/harness/browser_mcp.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "json/writer.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "testing/netns.hpp"
#include "testing/own_tmpdir.hpp"

namespace mcp_client_test {

namespace {

namespace bm = browser_mcp;

// The whole body is a lambda run by in_own_netns, so a failed ASSERT leaves only the lambda and
// the skip check after it still runs. The listener, the registration and the client's process all
// live inside that call.
TEST(McpClient, APythonClientReadsTheRegistrationAndCallsTheTools) {
  const auto refused = testing_support::in_own_netns([] {
    const testing_support::OwnTmpdir tmpdir;  // the registration file's folder goes there
    testing_support::LogCapture log;
    auto ops = std::make_shared<bm::testing_ops::StubOps>();
    bm::AppBrowserMcp server(bm::testing_ops::stub_parts(ops));
    ASSERT_TRUE(server.ensure_listener("a1"));

    // The launch: a token, the registration file, the spawn's report.
    auto token = gui::new_browser_mcp_token();
    // ASSERT rather than EXPECT, because the token is dereferenced further down.
    ASSERT_TRUE(token);
    // The document is given the name of the environment variable, not the token. The client can
    // only authenticate by filling in the template from its environment.
    const std::string document = harness::browser_mcp_document(
        {"http://127.0.0.1:3028/mcp/a1", "vantory-browser", std::string(bm::kTokenVariable)});
    auto file = gui::write_browser_mcp_config("a1", document);
    ASSERT_TRUE(file);
    // The token is noted and then adopted before the client starts, since the client's calls
    // already carry it.
    server.note_spawn_token("a1", *token);
    server.adopt_spawn_token("a1", false, std::nullopt);
    std::stringstream written;
    written << std::ifstream(*file).rdbuf();
    EXPECT_EQ(written.str().find(*token), std::string::npos) << "the token is never in the file";

    auto cmd = spawn_gate::command("python3");
    const std::string script = VANTORY_MCP_CLIENT_DIR + "/mcp_client.py";
    cmd.args({script, file->string(), "vantory-browser", "https://example.com/page"});
    // Uses the same variable name that the document was built with; a mismatch would leave the
    // client without its token.
    cmd.env(bm::kTokenVariable, *token);
    // A client that hangs fails the test after 60 seconds instead of blocking it.
    subprocess::CaptureBudget budget;
    budget.timeout = std::chrono::seconds(60);
    auto run = subprocess::capture_until(cmd, std::nullopt, budget);
    ASSERT_TRUE(run) << run.error().describe();
    ASSERT_TRUE(run->status.success()) << run->status.describe() << run->stderr_bytes;
    const json::Value seen = boost::json::parse(run->stdout_bytes);
    // The template must come back unexpanded, which shows that the file holds the placeholder.
    EXPECT_EQ(json::compact(seen.at("authorizationTemplate")), R"("Bearer ${VANTORY_BROWSER_MCP_TOKEN}")");
    EXPECT_EQ(json::compact(seen.at("initialize")), R"([200,"2025-06-18","vantory-browser"])");
    EXPECT_EQ(json::compact(seen.at("initialized")), "[202,null]");
    EXPECT_EQ(json::compact(seen.at("tools")),
              R"(["browser_tabs","browser_navigate","browser_read","browser_find","browser_click","browser_type",)"
              R"("browser_press_key","browser_scroll","browser_wait_for","browser_form_fill","browser_evaluate",)"
              R"("browser_screenshot","browser_console","browser_network","browser_release"])");
    EXPECT_EQ(json::compact(seen.at("navigate")),
              R"([200,false,"Navigated. tab=t1 host=example.com title=\"Example\" status=loaded"])");
    EXPECT_EQ(json::compact(seen.at("wrongToken")), R"([401,{"error":"unauthorized"}])");
    // Comparing the whole list catches an extra or altered navigation as well as a missing one.
    EXPECT_EQ(ops->navigated(), std::vector<std::string>{"https://example.com/page"});
    // Exactly one line is expected, so the calls with the right token must not log under this
    // name.
    EXPECT_EQ(log.matching("browser.mcp.auth"),
              std::vector<std::string>{"[vantory] INFO browser.mcp.auth outcome=refused reason=badToken"});
    server.agent_closed("a1");
  });
  // A value here is the reason the body could not run in its own namespace, and the test is then
  // skipped, not failed.
  if (refused) GTEST_SKIP() << *refused;
}

}  // namespace

}  // namespace mcp_client_test
