// The browser MCP server's request admission on its real listener
// (127.0.0.1:3028 in a network namespace of the test's own), met by a client
// that shares no code with it (admission_client.py: Python's http.client and
// raw sockets), with the full 15 s request limit and 10 s receive waits.
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>
#include <thread>
#include <string>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser_mcp/app_server.hpp"
#include "agents-plugin/agent_browser/browser_mcp/stub_ops.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "json/writer.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "testing/netns.hpp"

namespace browser_mcp_admission_test {

namespace {

namespace bm = browser_mcp;

std::set<std::string> open_descriptors() {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    out.insert(entry.path().filename().string() + " " + std::filesystem::read_symlink(entry.path(), link_ec).string());
  }
  return out;
}

TEST(McpAdmission, EveryRefusalHasItsStatusCodeAndLineOnTheRealListenerAndEverySocketCloses) {
  const auto refused = testing_support::in_own_netns([] {
    const std::string token = "tok-0123456789abcdef0123456789abcdef";
    testing_support::LogCapture log;
    const std::set<std::string> before = open_descriptors();
    {
      auto ops = std::make_shared<bm::testing_ops::StubOps>();
      bm::AppBrowserMcp server(bm::testing_ops::stub_parts(ops));
      ASSERT_TRUE(server.ensure_listener("a1"));
      server.note_spawn_token("a1", token);
      server.adopt_spawn_token("a1", false, std::nullopt);

      auto cmd = spawn_gate::command("python3");
      cmd.args({VANTORY_ADMISSION_CLIENT_DIR + "/admission_client.py", "3028", "a1", token});
      subprocess::CaptureBudget budget;
      budget.timeout = std::chrono::seconds(90);
      auto run = subprocess::capture_until(cmd, std::nullopt, budget);
      ASSERT_TRUE(run) << run.error().describe();
      ASSERT_TRUE(run->status.success()) << run->status.describe() << run->stderr_bytes;
      const json::Value seen = boost::json::parse(run->stdout_bytes);
      const auto answer = [&](const char* name) { return json::compact(seen.at(name)); };
      const auto refusal = [](int status, const char* code) {
        return fmt::format(R"([{},"{{\"error\":\"{}\"}}",null,true])", status, code);
      };
      EXPECT_EQ(answer("GET"), R"([405,"{\"error\":\"methodNotAllowed\"}","POST",true])");
      for (const char* name : {"empty agent", "a path below the agent"})
        EXPECT_EQ(answer(name), refusal(404, "unknownAgent")) << name;
      for (const char* name : {"no token", "wrong token", "BEARER", "a tokenless agent"})
        EXPECT_EQ(answer(name), refusal(401, "unauthorized")) << name;
      for (const char* name : {"https origin", "another host", "port 8a", "a bare colon"})
        EXPECT_EQ(answer(name), refusal(403, "badOrigin")) << name;
      EXPECT_EQ(answer("loopback origin"), R"([200,"{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}",null,true])");
      EXPECT_EQ(answer("no application/json"), refusal(406, "notAcceptable"));
      EXPECT_EQ(answer("another version"), refusal(400, "badVersion"));
      EXPECT_EQ(seen.at("another version initializing").at(0).as_int64(), 200);
      EXPECT_EQ(answer("1048577 bytes"), refusal(413, "tooLarge"));
      EXPECT_EQ(answer("a notification"), R"([202,"",null,true])");
      const json::Value listed = boost::json::parse(seen.at("tools/list").at(1).as_string());
      EXPECT_EQ(seen.at("tools/list").at(0).as_int64(), 200);
      EXPECT_EQ(listed.at("result").at("tools").as_array().size(), 15u);
      // the silent client's wait of 10 s ran out with the deadline ahead; the dribbling one met the deadline
      EXPECT_EQ(answer("half then silence"), R"([400,"{\"error\":\"badRequest\"}",null,true])");
      EXPECT_EQ(answer("half then a byte every 2 s"), R"([408,"{\"error\":\"requestTimeout\"}",null,true])");

      EXPECT_EQ(log.matching("INFO browser.mcp.auth outcome=refused reason=method").size(), 1u);
      EXPECT_EQ(log.matching("INFO browser.mcp.auth outcome=refused reason=badToken").size(), 4u);
      EXPECT_EQ(log.matching("INFO browser.mcp.auth outcome=refused reason=badOrigin").size(), 4u);
      EXPECT_EQ(log.matching("INFO browser.mcp.request outcome=timedOut").size(), 1u);
      EXPECT_TRUE(log.matching(token).empty()) << "no line carries the token";
      EXPECT_TRUE(log.matching(std::string(token.size(), 'x')).empty()) << "nor the wrong one";
      server.agent_closed("a1");
    }
    // the workers close each connection before they take the next; give the last one its moment
    std::set<std::string> after;
    for (int i = 0; i < 100; ++i) {
      after = open_descriptors();
      if (after == before) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::set<std::string> left;
    std::ranges::set_difference(after, before, std::inserter(left, left.begin()));
    EXPECT_TRUE(left.empty()) << *left.begin();
  });
  if (refused) GTEST_SKIP() << *refused;
}

}  // namespace

}  // namespace browser_mcp_admission_test
