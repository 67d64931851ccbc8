/*
 * Runs relayed calls over stub browser operations and compares each reply with the body the
 * loopback HTTP path gives for the same request, so the two roads cannot drift apart. Loopback
 * holds what both roads share: the operations, the token table and the tool runner. The refusal
 * test checks that neither the answer function nor the operations are reached. The last test goes
 * through AppBrowserMcp with a client that is not connected, and follows the failed send's WARN
 * line to the engine log or to standard error.
 */
#include "agents-plugin/agent_browser/browser_mcp/relay_call.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser_mcp/app_server.hpp"
#include "agents-plugin/agent_browser/browser_mcp/server.hpp"
#include "agents-plugin/agent_browser/browser_mcp/stub_ops.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "json/writer.hpp"

namespace relay_call_test {

namespace {

namespace bm = browser_mcp;
namespace cc = corrald_client;

json::Value parse(std::string_view text) { return boost::json::parse(text); }

// The loopback server's request path and the relay over the same stub ops:
// the agent a1 has the token "tok".
struct Loopback {
  // A noted token is only pending, and the listener looks tokens up among the adopted ones.
  // Without the adopt step for a fresh child (reused = false), served() would get a refusal
  // instead of an answer.
  Loopback() {
    tokens->note_spawn_token("a1", "tok");
    tokens->adopt_spawn_token("a1", false, std::nullopt);
    endpoint.tokens = tokens;
    endpoint.ops = [ops = ops] { return ops; };
    // Each lookup makes a new mutex, so calls here never wait for each other.
    endpoint.run = [](const bm::tools::ToolCall& call) {
      return bm::tools::call_tool([](std::string_view) { return std::make_shared<std::mutex>(); }, call);
    };
  }
  // The body the listener answers the POST with.
  std::string served(const std::string& body) const {
    const bm::server::HttpResponse r = bm::answer_mcp_request(
        endpoint, bm::server::HttpRequest{"POST", "/mcp/a1",
                                          {{"authorization", "Bearer tok"}, {"accept", "application/json"}}, body});
    return r.body;
  }
  // The returned function points back at this Loopback and counts its runs in `answered`, so the
  // Loopback must outlive it.
  bm::RelayAnswerFn answer() {
    return [this](std::string_view agent, const json::Value& request) {
      ++answered;
      return bm::relay_answer(ops.get(), endpoint.run, agent, request);
    };
  }
  std::shared_ptr<bm::testing_ops::StubOps> ops = std::make_shared<bm::testing_ops::StubOps>();
  std::shared_ptr<bm::TokenTables> tokens = std::make_shared<bm::TokenTables>();
  bm::McpEndpoint endpoint;
  int answered = 0;
};

// Runs one relayed call and gives the messages its sink was handed.
std::vector<protocol::ClientMsg> relay(Loopback& lb, bool served, std::string_view request, std::string call_id) {
  std::vector<protocol::ClientMsg> sent;
  // The result is read as soon as relay_call returns, so the sink must have run by then; it writes
  // to a local vector through a reference.
  bm::relay_call(bm::RelayedCall{lb.answer(), served, "a1", std::move(call_id), parse(request),
                                 [&](protocol::ClientMsg m) { sent.push_back(std::move(m)); }});
  return sent;
}

// Joins the call id and the compact response, so one string comparison checks both. Another
// message kind gives a text that matches no expected value, and the test fails with a readable
// message.
std::string result_text(const protocol::ClientMsg& msg) {
  const auto* r = std::get_if<protocol::BrowserResult>(&msg);
  return r ? r->call_id + " " + json::compact(r->response) : "not a browserResult";
}

TEST(RelayCall, AnAgentOfTheSendingEngineGetsTheLoopbackAnswerByteForByte) {
  Loopback lb;
  const std::string requests[] = {
      R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})",
      R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":"browser_tabs","arguments":{}}})",
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"browser_navigate","arguments":{"url":"https://example.com/"}}})",
      R"({"jsonrpc":"2.0","id":4,"method":"ping"})",
  };
  // One Loopback serves all requests, so the operations keep count across the relayed and the
  // direct run of each.
  for (const std::string& request : requests) {
    const auto sent = relay(lb, true, request, "c1");
    ASSERT_EQ(sent.size(), 1u) << request;
    EXPECT_EQ(result_text(sent[0]), "c1 " + lb.served(request)) << request;
  }
  EXPECT_EQ(lb.ops->navigated().size(), 2u);  // once relayed, once through the listener
}

TEST(RelayCall, AnAgentTheSendingEngineDoesNotServeIsRefusedWithoutTouchingAView) {
  Loopback lb;
  testing_support::LogCapture log;
  struct Case {
    std::string request, want;
  };
  // The refusal echoes the request's id. The notification has none and the array cannot carry one,
  // so both get a null id, and still one reply each.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"browser_navigate","arguments":{"url":"https://example.com/"}}})",
       R"(c9 {"jsonrpc":"2.0","id":3,"error":{"code":-32000,"message":"agent not served by this engine"}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       R"(c9 {"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"agent not served by this engine"}})"},
      {R"([1,2])", R"(c9 {"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"agent not served by this engine"}})"},
  };
  for (const Case& c : cases) {
    const auto sent = relay(lb, false, c.request, "c9");
    ASSERT_EQ(sent.size(), 1u) << c.request;
    EXPECT_EQ(result_text(sent[0]), c.want) << c.request;
  }
  // Zero runs of the answer function shows that the refusal comes before the handler, not out of
  // it.
  EXPECT_EQ(lb.answered, 0);
  EXPECT_TRUE(lb.ops->navigated().empty());
  // All three refusals are logged, but only the first request names a tool, so just one line
  // carries browser_navigate.
  EXPECT_EQ(log.matching("browser.relay.call").size(), 3u);
  EXPECT_EQ(log.matching("agent=a1 tool=browser_navigate outcome=refused reason=notServed").size(), 1u);
}

// A sink that refuses every line, as a read-only log file does.
struct RefusingSink final : enginelog::LineSink {
  bool write_line(std::string_view) override { return false; }
};

// Standard error's bytes while `body` runs.
template <class F>
std::string stderr_of(F body) {
  // Text already buffered goes to the real standard error first; otherwise it would land in the
  // capture. The swap is made on the descriptor, so output that bypasses stdio is caught too.
  std::fflush(stderr);
  FILE* tmp = std::tmpfile();
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(tmp), STDERR_FILENO);
  body();
  // What the body left in the buffer must reach the temporary file before the old descriptor is
  // put back.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string out;
  // The duplicated descriptor shares its file position with `tmp`, which now stands after the
  // captured bytes, so reading has to start over from the beginning.
  std::rewind(tmp);
  for (int ch = std::fgetc(tmp); ch != EOF; ch = std::fgetc(tmp)) out.push_back(static_cast<char>(ch));
  std::fclose(tmp);
  return out;
}

TEST(RelayBrowserResult, AResultWhoseLinkIsDownIsOneWarnLineInTheEngineLogOrOnStandardError) {
  // The server's own relay road: its answer goes to a client whose link is down.
  bm::AppBrowserMcp::Parts parts;
  parts.ops = [ops = std::make_shared<bm::testing_ops::StubOps>()] { return ops; };
  parts.locks = [](std::string_view) { return std::make_shared<std::mutex>(); };
  bm::AppBrowserMcp server(std::move(parts));
  // Nothing in this test connects the client, so each send fails with the "corrald not connected"
  // error expected below.
  const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::remote("h1", "/nowhere.sock"));
  // relay_call takes its job by value, so each call gets a newly built one.
  const auto job = [&] {
    return cc::RelayJob{client, "r1", "c1", parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")};
  };
  const std::string want = " WARN corrald.browser_result_failed agent=r1 err=corrald\\u{20}not\\u{20}connected";
  {
    testing_support::LogCapture log;
    server.relay_call(job(), true);
    const auto lines = log.matching("browser_result_failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[vantory] 20")) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(want)) << lines[0];
  }
  // The sink installed before is kept and put back after the two captures, so later tests log as
  // they did.
  const auto previous = enginelog::install(nullptr);
  // This call is refused (served = false) while the next is answered; both results meet the same
  // failed send and must leave the same line.
  const std::string without_log = stderr_of([&] { server.relay_call(job(), false); });
  enginelog::install(std::make_shared<RefusingSink>());
  const std::string read_only = stderr_of([&] { server.relay_call(job(), true); });
  enginelog::install(previous);
  for (const std::string& err : {without_log, read_only}) {
    EXPECT_NE(err.find(want + "\n"), std::string::npos) << err;
    // The first and the last occurrence are at the same position, so the line was written exactly
    // once.
    EXPECT_EQ(err.find("browser_result_failed"), err.rfind("browser_result_failed")) << err;
  }
}

}  // namespace

}  // namespace relay_call_test
