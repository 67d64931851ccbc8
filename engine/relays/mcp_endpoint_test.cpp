/*
 * Tests the endpoint's text readers directly and then the whole request path over real TCP
 * connections to a test server. The fixture registers fake children and mints tokens for them;
 * each request passes the connection code, the checks and the JSON-RPC handling, and the tests
 * compare status line, headers, body and log lines. The last two tests follow a tools/call into
 * the relay, one with no window attached and one with a window whose out-queue the test reads
 * itself. Where an effect follows at some later moment, the tests poll with a time limit instead
 * of sleeping for a fixed time.
 */
#include "engine/relays/mcp_endpoint.hpp"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <regex>
#include <thread>
#include <variant>

#include <boost/json/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/child/child_test_support.hpp"
#include "engine/relays/browser_relay.hpp"
#include "engine/relays/browser_tools.hpp"
#include "engine/relays/call_lock.hpp"
#include "engine/relays/relay_state.hpp"
#include "engine/server/conn/connection.hpp"
#include "engine/server/conn/out_queue.hpp"
#include "engine/relays/relay_shared.hpp"
#include "engine/server/test_server.hpp"
#include "json/writer.hpp"
#include "names/names.hpp"

namespace {

using server::testing::TestServer;

TEST(McpEndpoint, DeclaredLength) {
  // "007" shows that leading zeros are decimal, not octal. The two long numbers are the largest
  // 64-bit value and the one after it. The last entry is a full-width digit, which is not ASCII
  // and so gives no length.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"0", 0},          {"42", 42},        {"+42", 42},       {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  // does not fit 64 bits
      {"", std::nullopt}, {"+", std::nullopt}, {"-", std::nullopt}, {"-1", std::nullopt},
      {"++1", std::nullopt}, {"1 2", std::nullopt}, {"0x10", std::nullopt}, {"１", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(mcp_endpoint::declared_length(text), want) << text;
}

TEST(McpEndpoint, AgentSegmentIsPercentDecoded) {
  // Hex digits are accepted in either case. In "a%%41" the second "%" stands where a hex digit
  // must be, so the segment is refused as a whole and not partly decoded.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"a7", "a7"},
      {"agent-1._~", "agent-1._~"},
      {"a%2Fb", "a/b"},
      {"a%2fb", "a/b"},
      {"%3F%23%25%20", "?#% "},
      {"caf%C3%A9", "caf\xC3\xA9"},
      {"a%", std::nullopt},
      {"a%2", std::nullopt},
      {"a%zz", std::nullopt},
      {"a%%41", std::nullopt},
  };
  for (const auto& [segment, want] : cases) EXPECT_EQ(mcp_endpoint::decode_agent_segment(segment), want) << segment;
}

// ---- Over real HTTP -------------------------------------------------------------------

constexpr std::string_view kAgentToken = "0123456789abcdef0123456789abcdef";

struct Reply {
  std::string status_line;
  std::string head;  // everything before the empty line
  std::string body;
};

// Splits at the first empty line, so a later "\r\n\r\n" stays in the body. Without an empty line
// the entire text counts as head and the body is empty, which lets a truncated answer show up in
// the failure output.
Reply split(const std::string& raw) {
  Reply out;
  const auto end = raw.find("\r\n\r\n");
  out.head = raw.substr(0, end);
  out.status_line = raw.substr(0, raw.find("\r\n"));
  // The four skipped characters are the "\r\n\r\n" itself.
  if (end != std::string::npos) out.body = raw.substr(end + 4);
  return out;
}

// Sets one environment knob for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The server runs in the same process and may read the environment at the same time, and
    // setenv may not run beside a reader; hence the shared lock here and in the destructor.
    std::lock_guard lock(vantory_names::env::environment_lock());
    ::setenv(name, value, 1);
  }
  ~ScopedEnv() {
    std::lock_guard lock(vantory_names::env::environment_lock());
    ::unsetenv(name_);
  }

 private:
  // Holds only the pointer, so the name must outlive the object; the tests pass string literals.
  const char* name_;
};

// Starts a server for each test and fills it with agents that differ in how their token relates to
// a live child. "a7" and "a/b" have a child whose pid is the one the token was minted for, "stale"
// has a child with another pid, and "nochild" has a token but no child. Only the first two can
// pass the token check.
class McpHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The minted tokens name config files under /nonexistent that no test creates, so the remover
    // is replaced by one that does nothing.
    relay().set_file_remover([](std::filesystem::path) {});
    add_agent("a7", 4242, 4242);
    add_agent("a/b", 4243, 4243);      // reached as /mcp/a%2Fb
    add_agent("stale", 4244, 4245);    // its token was minted for a child that is gone
    relay().mint_token("nochild", std::string(kAgentToken), 4246, "/nonexistent/nochild.json");
  }
  // The fake children are taken out of the shared state while the server still exists: server_ is
  // a member and is destroyed only after TearDown.
  void TearDown() override {
    server_.shared().agents.with([](auto& agents) { agents.clear(); });
  }

  browser_relay::BrowserRelay& relay() { return browser_relay::relay_of(server_.shared()); }

  // mcp_token_lookup hands the pid of the live child to the relay, which compares it with the pid
  // given at minting. Equal pids make the token usable; different ones, as 4244 and 4245 for
  // "stale", lead to 401.
  void add_agent(const std::string& id, std::uint32_t live_pid, std::uint32_t minted_pid) {
    auto child = std::make_shared<child::ChildHandle>(child_test::make_handle());
    child->agent_id = id;
    child->pid = live_pid;
    server_.shared().agents.with([&](auto& agents) { agents[id] = child; });
    // All agents share one token value, so the refusals for "stale" and "nochild" come from the
    // pid or the absent child and not from a wrong token.
    relay().mint_token(id, std::string(kAgentToken), minted_pid, "/nonexistent/" + std::to_string(minted_pid));
  }

  // headers goes in unchanged before Content-Length, so each header line in it must bring its own
  // "\r\n". The length is taken from the body and is therefore correct; tests that need a false
  // length write the request by hand.
  static std::string post(std::string_view target, std::string_view body, std::string_view headers) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}Content-Length: {}\r\n\r\n{}", target, headers,
                       body.size(), body);
  }
  static std::string good_headers() {
    return fmt::format("Authorization: Bearer {}\r\nAccept: application/json, text/event-stream\r\n", kAgentToken);
  }
  // Despite its name, http_get is given the complete request text, so this also sends POSTs and
  // malformed request lines.
  Reply send(const std::string& request) { return split(server::testing::http_get(server_.port(), request)); }

  // Port 0 lets the system pick a free port, so parallel test runs do not collide; server_.port()
  // gives the real one.
  TestServer server_{listener::Port{0}};
};

TEST_F(McpHttp, Refusals) {
  // The cases put these header lines together one by one, so that a case can leave out or spoil a
  // single one.
  const std::string auth = fmt::format("Authorization: Bearer {}\r\n", kAgentToken);
  const std::string accept = "Accept: application/json\r\n";
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  struct Case {
    std::string name;
    std::string request;
    std::string status_line;
    std::string body;
    std::string header;    // a line the head must hold, when not empty
    std::string log_line;  // the browser_mcp_auth line, when the refusal writes one
  };
  // Many cases break more than one rule and so fix the order of the checks. A GET without a token
  // gets 405, not 401; "/mcp/" without a token gets 404; a body that is not JSON under an old
  // version gets badVersion, not badRequest. The two size cases differ: 1,049,601 is one above the
  // declared limit and is refused unread, while 1,048,577 stays under that limit, is read in full
  // and is refused by its actual size.
  const Case cases[] = {
      {"get", "GET /mcp/a7 HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", R"({"error":"methodNotAllowed"})",
       "\r\nAllow: POST", "reason=method"},
      {"lower-case post", "post /mcp/a7 HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed",
       R"({"error":"methodNotAllowed"})", "\r\nAllow: POST", "reason=method"},
      {"empty method", " /mcp/a7 HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", R"({"error":"badRequest"})", "", ""},
      {"bare /mcp", post("/mcp", ping, auth + accept), "HTTP/1.1 404 Not Found", R"({"error":"unknownAgent"})", "",
       ""},
      {"/mcp/", post("/mcp/", ping, accept), "HTTP/1.1 404 Not Found", R"({"error":"unknownAgent"})", "", ""},
      {"deeper path", post("/mcp/a7/x", ping, auth + accept), "HTTP/1.1 404 Not Found",
       R"({"error":"unknownAgent"})", "", ""},
      {"bad escape", post("/mcp/a%2", ping, auth + accept), "HTTP/1.1 404 Not Found", R"({"error":"unknownAgent"})",
       "", ""},
      {"no token entry", post("/mcp/nobody", ping, auth + accept), "HTTP/1.1 401 Unauthorized",
       R"({"error":"unauthorized"})", "", "reason=badToken"},
      {"stale token", post("/mcp/stale", ping, auth + accept), "HTTP/1.1 401 Unauthorized",
       R"({"error":"unauthorized"})", "", "reason=badToken"},
      {"no live child", post("/mcp/nochild", ping, auth + accept), "HTTP/1.1 401 Unauthorized",
       R"({"error":"unauthorized"})", "", "reason=badToken"},
      {"no authorization", post("/mcp/a7", ping, accept), "HTTP/1.1 401 Unauthorized", R"({"error":"unauthorized"})",
       "", "reason=badToken"},
      {"token prefix", post("/mcp/a7", ping, "Authorization: Bearer 0123456789abcdef\r\n" + accept),
       "HTTP/1.1 401 Unauthorized", R"({"error":"unauthorized"})", "", "reason=badToken"},
      {"token one longer", post("/mcp/a7", ping, fmt::format("Authorization: Bearer {}0\r\n", kAgentToken) + accept),
       "HTTP/1.1 401 Unauthorized", R"({"error":"unauthorized"})", "", "reason=badToken"},
      {"scheme in capitals", post("/mcp/a7", ping, fmt::format("Authorization: BEARER {}\r\n", kAgentToken) + accept),
       "HTTP/1.1 401 Unauthorized", R"({"error":"unauthorized"})", "", "reason=badToken"},
      {"origin https", post("/mcp/a7", ping, auth + accept + "Origin: https://localhost:5173\r\n"),
       "HTTP/1.1 403 Forbidden", R"({"error":"badOrigin"})", "", "reason=badOrigin"},
      {"origin empty port", post("/mcp/a7", ping, auth + accept + "Origin: http://localhost:\r\n"),
       "HTTP/1.1 403 Forbidden", R"({"error":"badOrigin"})", "", "reason=badOrigin"},
      {"no accept", post("/mcp/a7", ping, auth), "HTTP/1.1 406 Not Acceptable", R"({"error":"notAcceptable"})", "",
       ""},
      {"event stream only", post("/mcp/a7", ping, auth + "Accept: text/event-stream\r\n"),
       "HTTP/1.1 406 Not Acceptable", R"({"error":"notAcceptable"})", "", ""},
      {"old version", post("/mcp/a7", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                           auth + accept + "MCP-Protocol-Version: 2024-11-05\r\n"),
       "HTTP/1.1 400 Bad Request", R"({"error":"badVersion"})", "", ""},
      {"not json, old version", post("/mcp/a7", "{nope", auth + accept + "MCP-Protocol-Version: 2024-11-05\r\n"),
       "HTTP/1.1 400 Bad Request", R"({"error":"badVersion"})", "", ""},
      {"not json", post("/mcp/a7", "{nope", auth + accept), "HTTP/1.1 400 Bad Request", R"({"error":"badRequest"})",
       "", ""},
      {"batch", post("/mcp/a7", "[" + ping + "]", auth + accept), "HTTP/1.1 400 Bad Request",
       R"({"error":"badRequest"})", "", ""},
      {"declared over the limit", "POST /mcp/a7 HTTP/1.1\r\nContent-Length: 1049601\r\n\r\n",
       "HTTP/1.1 413 Content Too Large", R"({"error":"tooLarge"})", "", ""},
      {"body over the limit", post("/mcp/a7", std::string(1'048'577, ' '), auth + accept),
       "HTTP/1.1 413 Content Too Large", R"({"error":"tooLarge"})", "", ""},
  };
  for (const Case& c : cases) {
    // The log is shared by all cases of the test, so each case compares against the count taken
    // just before its request.
    const std::size_t auth_lines = server_.log().count("browser_mcp_auth");
    const Reply reply = send(c.request);
    EXPECT_EQ(reply.status_line, c.status_line) << c.name;
    EXPECT_EQ(reply.body, c.body) << c.name;
    // Searching both lines as one text also fixes their order, and the length must match the
    // expected body exactly.
    EXPECT_NE(reply.head.find(fmt::format("\r\nContent-Length: {}\r\nConnection: close", c.body.size())),
              std::string::npos)
        << c.name << ": " << reply.head;
    if (!c.header.empty()) {
      EXPECT_NE(reply.head.find(c.header), std::string::npos) << c.name;
    }
    // Refusals by path, Accept, version, format or size write no browser_mcp_auth line; only a
    // wrong method, token or origin does.
    if (c.log_line.empty()) {
      EXPECT_EQ(server_.log().count("browser_mcp_auth"), auth_lines) << c.name;
    } else {
      EXPECT_EQ(server_.log().count("browser_mcp_auth"), auth_lines + 1) << c.name;
      EXPECT_NE(server_.log().lines().back().find("INFO corrald.browser_mcp_auth outcome=refused " + c.log_line),
                std::string::npos)
          << c.name << ": " << server_.log().lines().back();
    }
  }
}

// The declared length alone decides: the answer comes while the body is still
// unsent, far inside the request deadline.
TEST_F(McpHttp, OversizedLengthIsRefusedBeforeAnyBodyByte) {
  // With a deadline of 60 seconds, an answer within the 5 seconds checked below cannot come from
  // the timeout.
  const ScopedEnv deadline("VANTORY_CORRALD_MCP_REQUEST_DEADLINE_MS", "60000");
  boost::asio::io_context io;
  auto socket = server::testing::connect_tcp(io, server_.port());
  // The length is one above kMaxDeclaredLength (1,049,600), and not a single body byte follows the
  // head.
  const std::string head = "POST /mcp/a7 HTTP/1.1\r\n" + good_headers() + "Content-Length: 1049601\r\n\r\n";
  const auto started = std::chrono::steady_clock::now();
  boost::asio::write(socket, boost::asio::buffer(head));
  std::string raw;
  char buf[512];
  // Reads until the refusal body has arrived. A closed connection also ends the loop, so a wrong
  // answer fails the checks below instead of hanging.
  while (raw.find(R"({"error":"tooLarge"})") == std::string::npos) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    raw.append(buf, n);
    if (ec) break;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(split(raw).status_line, "HTTP/1.1 413 Content Too Large") << raw;
}

TEST_F(McpHttp, BodyThatStopsComingTimesOut) {
  // Short enough for a quick test; the request below arrives at once up to the point where it
  // stops.
  const ScopedEnv deadline("VANTORY_CORRALD_MCP_REQUEST_DEADLINE_MS", "300");
  boost::asio::io_context io;
  auto socket = server::testing::connect_tcp(io, server_.port());
  // Announces 40 bytes and sends only the 10 of {"jsonrpc", so the server goes on waiting for 30
  // more. The socket must stay open: a client that closed its side would end the body early, and
  // read_body treats that as complete, not as timed out.
  const std::string partial = "POST /mcp/a7 HTTP/1.1\r\n" + good_headers() + "Content-Length: 40\r\n\r\n{\"jsonrpc\"";
  boost::asio::write(socket, boost::asio::buffer(partial));
  std::string raw;
  char buf[512];
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(boost::asio::buffer(buf), ec);
    raw.append(buf, n);
    // The bytes are added before the error is looked at, so data that arrives together with the
    // end of the stream is kept.
    if (ec || raw.find(R"({"error":"requestTimeout"})") != std::string::npos) break;
  }
  const Reply reply = split(raw);
  EXPECT_EQ(reply.status_line, "HTTP/1.1 408 Request Timeout") << raw;
  EXPECT_EQ(reply.body, R"({"error":"requestTimeout"})");
  EXPECT_TRUE(server_.log().wait_for("INFO corrald.browser_mcp_request outcome=timedOut"));
}

TEST_F(McpHttp, HeadersAreReadAsTheCliSendsThem) {
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string accept = "Accept: application/json\r\n";
  const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  struct Case {
    std::string name;
    std::string target;
    std::string headers;
  };
  // Each case changes one thing about a valid ping and must still get the same answer. With two
  // Authorization lines the second one counts, so a wrong first token does no harm. "/mcp/a%2Fb"
  // reaches the agent registered as "a/b".
  const Case cases[] = {
      {"lower-case scheme", "/mcp/a7", fmt::format("authorization: bearer {}\r\n", kAgentToken) + accept},
      {"space around name and value", "/mcp/a7",
       fmt::format(" Authorization \t:  Bearer  {} \t\r\n", kAgentToken) + accept},
      {"the last of a header wins", "/mcp/a7",
       "Authorization: Bearer wrong\r\n" + fmt::format("Authorization: Bearer {}\r\n", kAgentToken) + accept},
      {"query ignored", "/mcp/a7?session=1", good_headers()},
      {"loopback origin", "/mcp/a7", good_headers() + "Origin: http://localhost:5173\r\n"},
      {"loopback address origin", "/mcp/a7", good_headers() + "Origin: http://127.0.0.1\r\n"},
      {"encoded agent id", "/mcp/a%2Fb", good_headers()},
      {"known version", "/mcp/a7", good_headers() + "MCP-Protocol-Version: 2025-03-26\r\n"},
  };
  for (const Case& c : cases) {
    const Reply reply = send(post(c.target, ping, c.headers));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK") << c.name;
    EXPECT_EQ(reply.body, ok) << c.name;
  }
}

TEST_F(McpHttp, JsonRpcMessages) {
  // The three closing braces end serverInfo, the result and the whole message, so each expected
  // initialize answer needs only its start up to the protocol version.
  const std::string init_result_tail = R"(,"capabilities":{"tools":{}},"serverInfo":{"name":"vantory-browser","version":"0.1.0"}}})";
  struct Case {
    std::string body;
    std::string extra_headers;
    std::string status_line;
    std::string answer;
  };
  // The id comes back unchanged for any JSON type except null, even false or an array. An old
  // MCP-Protocol-Version header does not stop initialize, while the Refusals test shows it
  // stopping tools/list. Params given as an array hold no protocolVersion, so the newest version
  // is offered. Methods are case-sensitive: "Ping" is unknown (-32601), while an absent, empty or
  // numeric method is an invalid request (-32600).
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", "",
       "HTTP/1.1 200 OK", R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26")" + init_result_tail},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       "MCP-Protocol-Version: 2024-11-05\r\n", "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-06-18")" + init_result_tail},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize"})", "", "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":3,"result":{"protocolVersion":"2025-06-18")" + init_result_tail},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":["2025-03-26"]})", "", "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":4,"result":{"protocolVersion":"2025-06-18")" + init_result_tail},
      {R"({"id":"x","method":"ping"})", "", "HTTP/1.1 200 OK", R"({"jsonrpc":"2.0","id":"x","result":{}})"},
      {R"({"id":7,"method":"ping"})", "", "HTTP/1.1 200 OK", R"({"jsonrpc":"2.0","id":7,"result":{}})"},
      {R"({"id":[1,{"k":true}],"method":"ping"})", "", "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":[1,{"k":true}],"result":{}})"},
      {R"({"id":false,"method":"notifications/initialized"})", "", "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":false,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":1})", "", "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":""})", "", "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", "", "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"Ping"})", "", "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"method not found"}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/list","params":{"cursor":"c"}})", "", "HTTP/1.1 200 OK",
       R"({"jsonrpc":"2.0","id":9,"result":)" + json::compact(browser_tools::tools_list_json()) + "}"},
      // Notifications: 202, no body, whatever the method.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "", "HTTP/1.1 202 Accepted", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"tools/list"})", "", "HTTP/1.1 202 Accepted", ""},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"browser_tabs"}})", "", "HTTP/1.1 202 Accepted",
       ""},
      {R"({"jsonrpc":"2.0"})", "", "HTTP/1.1 202 Accepted", ""},
  };
  for (const Case& c : cases) {
    const Reply reply = send(post("/mcp/a7", c.body, good_headers() + c.extra_headers));
    EXPECT_EQ(reply.status_line, c.status_line) << c.body;
    EXPECT_EQ(reply.body, c.answer) << c.body;
    // Checked for the 202 answers as well: they keep the JSON content type and declare a length of
    // 0.
    EXPECT_NE(reply.head.find(fmt::format("\r\nContent-Type: application/json\r\nContent-Length: {}\r\n",
                                          c.answer.size())),
              std::string::npos)
        << reply.head;
  }
  // The id-less tools/call reached no window: nothing was relayed or registered.
  EXPECT_EQ(server_.log().count("corrald.browser_relay "), 0u);
  // A pending entry would mean that a call without an id had been registered to wait for an
  // answer.
  EXPECT_EQ(relay().pending_count(), 0u);
}

// A tools/call with an id goes to the relay, under the decoded agent id; with
// no window attached it is answered at once.
TEST_F(McpHttp, ToolCallIsRelayed) {
  const std::string call = R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":"browser_tabs"}})";
  // The agent "a/b" can only be found if the segment is decoded before the token lookup.
  const Reply reply = send(post("/mcp/a%2Fb", call, good_headers()));
  EXPECT_EQ(reply.status_line, "HTTP/1.1 200 OK");
  // The relay's failure is a JSON-RPC error inside an HTTP 200 and carries the id of the call, so
  // the client can match it to its request.
  EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":11,"error":{"code":-32000,"message":"no browser attached"}})");
  const auto line = server_.log().wait_for("corrald.browser_relay agent=");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("tool=browser_tabs outcome=noDriver driver=- took_ms="), std::string::npos) << *line;
  // The permit is given back once the answer is written.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The client can have the complete answer shortly before the server releases the permit, so the
  // count is polled for up to 5 seconds instead of being read once.
  while (relay().permits_in_use() != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(relay().permits_in_use(), 0u);
}

// A call whose MCP client hung up while it waited behind another call of its
// agent is never sent to the window; the first call's client, still
// connected, gets its answer.
TEST_F(McpHttp, ACallWhoseClientHungUpInTheQueueNeverReachesTheWindow) {
  server::Shared& shared = server_.shared();
  const server::ChildPtr child = server::lookup_agent(shared, "a7");
  ASSERT_TRUE(child);
  // The token lookup passes on the child's pid only while this flag is set.
  child->alive->store(true);
  // The window created below gets the same run id and the browserRelay capability; with this setup
  // the test expects the call to arrive there.
  child->last_sender->set(std::optional<std::string>("run-A"));
  // The application's window: a subscribed connection whose out-queue the test reads.
  auto [tx, window_rx] = server::make_out_queue();
  const server::ConnHandle window = server::Connection::create(std::move(tx));
  window->set_run_id("run-A");
  // Held in a named variable, so the registration object lives until the end of the test and not
  // just to the end of this line.
  const server::ClientRegistration registration = server::register_client(shared.shared_from_this(), window);
  shared.clients.with([&](auto& clients) { clients[window->id()].capabilities = {"browserRelay"}; });
  // Waits up to 5 seconds for a frame that carries a call id and returns that id, or nothing when
  // the time is up. Other frames are taken off the queue and dropped. The init-capture gives the
  // structured binding a name of its own, since capturing such a binding directly is allowed only
  // from C++20 on.
  const auto next_call_id = [&rx = window_rx]() -> std::optional<std::string> {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
      server::TryRecvFrame got = rx.try_recv();
      if (auto* frame = std::get_if<server::OutFrame>(&got)) {
        // The delimiter "re" is needed because the pattern itself contains )" and a plain raw
        // string would end there.
        static const std::regex call_id(R"re("callId":"(bc-[^"]+)")re");
        std::smatch m;
        if (std::regex_search(frame->payload, m, call_id)) return m[1].str();
        // Goes on without a pause, since more frames may already be waiting; the short sleep is
        // only for an empty queue.
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  };
  // The doubled braces are fmt's escape for literal ones. The JSON-RPC id tells the two calls
  // apart: 1 for the client that stays and 2 for the one that leaves.
  const auto tool_call = [](int id) {
    return post("/mcp/a7",
                fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"browser_click"}}}})", id),
                good_headers());
  };

  boost::asio::io_context io;
  auto first = server::testing::connect_tcp(io, server_.port());
  boost::asio::write(first, boost::asio::buffer(tool_call(1)));
  // Once its frame has reached the window, the first call is under way, so the second one sent
  // below has to queue behind it.
  const std::optional<std::string> first_id = next_call_id();
  ASSERT_TRUE(first_id);
  {
    // The inner scope sets the moment of the hang-up: gone is closed at the closing brace, after
    // the wait for its call to join the queue.
    auto gone = server::testing::connect_tcp(io, server_.port());
    boost::asio::write(gone, boost::asio::buffer(tool_call(2)));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Closing before the call is in the queue would test a different path, so the test first waits
    // until exactly one call is waiting on the lock of "a7".
    while (relay().call_lock("a7")->waiting() != 1 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(relay().call_lock("a7")->waiting(), 1u);
  }  // the client gives up and closes its connection

  // Answers the first call in the window's place. That ends its turn, and the second call then
  // comes up with its client already gone.
  browser_relay::deliver_result(shared, window->id(), *first_id,
                                boost::json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})"));
  std::string raw;
  char buf[512];
  // The server closes the connection after its answer, so reading until an error yields the
  // complete reply.
  for (;;) {
    boost::system::error_code ec;
    const std::size_t n = first.read_some(boost::asio::buffer(buf), ec);
    raw.append(buf, n);
    if (ec) break;
  }
  EXPECT_EQ(split(raw).body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  // This wait must come before the queue check: an empty queue proves something only after the
  // second call has been dealt with.
  EXPECT_TRUE(server_.log().wait_for("agent=a7 tool=browser_click outcome=callerGone driver=- "));
  EXPECT_TRUE(std::holds_alternative<runtime::Empty>(window_rx.try_recv())) << "the window got the abandoned call";
  // Neither the answered call nor the abandoned one may leave a pending entry behind.
  EXPECT_EQ(relay().pending_count(), 0u);
}

}  // namespace
