/*
 * Checks the browser MCP server from the inside out: JSON-RPC answers, relayed calls, bearer
 * tokens, HTTP checks on a ready-made request, and last a whole connection over a socket pair.
 * Expected values are complete strings, so a change in key order, wording, status or header order
 * fails a case. Tool calls mostly end in a recorder that answers "done"; one case runs the real
 * handler over the stub browser. Log captures are opened after the setup whose lines must not
 * count, and where a capture serves several steps, its lines are taken out after each one.
 */
#include "agents-plugin/agent_browser/browser_mcp/server.hpp"

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser_mcp/stub_ops.hpp"
#include "engine/enginelog/log_capture.hpp"
#include <boost/json/parse.hpp>

#include "json/writer.hpp"

namespace browser_mcp_server_test {

namespace {

namespace bm = browser_mcp;
namespace bs = browser_mcp::server;
namespace bt = browser_mcp::tools;

// Malformed text throws here and fails the test, so request strings must be valid JSON; the broken
// body "{" goes through the HTTP path instead, where the server does the parsing.
json::Value parse(std::string_view text) { return boost::json::parse(text); }

// Joins status and body into one comparable string. The space is written even without a body, so a
// 202 reads "202 " with a trailing blank, and a 202 that wrongly carried a body would show up.
std::string text_of(const bs::RpcAnswer& answer) {
  return std::to_string(answer.status) + " " + (answer.body ? json::compact(json::Value(*answer.body)) : "");
}

// Records the tool calls it is given and answers one text item.
struct Recorder {
  std::vector<std::string> calls;  // "agent name arguments id"
  // The returned function holds a pointer to this recorder, so the recorder must stay at its
  // address for as long as the runner is in use.
  bs::ToolRunner runner() {
    return [this](const bt::ToolCall& call) {
      // Arguments and id are written as JSON, which keeps their types apart: the id 7 is recorded
      // as 7, the id "q" with its quotes.
      calls.push_back(call.agent_id + " " + call.name + " " + json::compact(json::Value(call.arguments)) + " " +
                      json::compact(call.id));
      return bt::ToolResult{{bt::TextContent{"done"}}, false};
    };
  }
};

// One recorder serves all rows, so its list at the end also shows which requests got as far as a
// tool. A missing or null id wins over everything else: even the unknown method "no/such" gets 202
// rather than an error. Any other id comes back unchanged, an object such as {"k":[1]} included.
TEST(HandleRpc, EveryMethodAndNotificationAnswersItsBytes) {
  bm::testing_ops::StubOps ops;
  Recorder rec;
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       R"(200 {"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{}},"serverInfo":{"name":"vantory-browser","version":"0.1.0"}}})"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"(200 {"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"vantory-browser","version":"0.1.0"}}})"},
      {R"({"jsonrpc":"2.0","id":"s","method":"initialize"})",
       R"(200 {"jsonrpc":"2.0","id":"s","result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"vantory-browser","version":"0.1.0"}}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "202 "},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "202 "},
      {R"({"method":"no/such"})", "202 "},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "202 "},
      {R"("ping")", "202 "},
      {R"({"jsonrpc":"2.0","id":"x","method":"notifications/initialized"})", R"(200 {"jsonrpc":"2.0","id":"x","result":{}})"},
      {R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"ping"})", R"(200 {"jsonrpc":"2.0","id":{"k":[1]},"result":{}})"},
      {R"({"id":7})", R"(200 {"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"id":7,"method":3})", R"(200 {"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"id":7,"method":""})", R"(200 {"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"invalid request"}})"},
      {R"({"id":7,"method":"resources/list"})", R"(200 {"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"method not found"}})"},
      {R"({"id":7,"method":"tools/call","params":{"name":"browser_nope"}})",
       R"(200 {"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"unknown tool"}})"},
      {R"({"id":7,"method":"tools/call","params":{"name":"Browser_tabs"}})",
       R"(200 {"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"unknown tool"}})"},
      {R"({"id":7,"method":"tools/call","params":{"name":3}})",
       R"(200 {"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"unknown tool"}})"},
      {R"({"id":7,"method":"tools/call"})", R"(200 {"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"unknown tool"}})"},
      {R"({"id":7,"method":"tools/call","params":{"name":"browser_tabs","arguments":[1]}})",
       R"(200 {"jsonrpc":"2.0","id":7,"result":{"content":[{"type":"text","text":"done"}],"isError":false}})"},
      {R"({"id":"q","method":"tools/call","params":{"name":"browser_navigate","arguments":{"url":"https://a.test"}}})",
       R"(200 {"jsonrpc":"2.0","id":"q","result":{"content":[{"type":"text","text":"done"}],"isError":false}})"},
  };
  for (const auto& [request, want] : cases)
    EXPECT_EQ(text_of(bs::handle_rpc(&ops, rec.runner(), "a1", parse(request))), want) << request;
  // Of the tools/call rows only two reach the runner. Unknown, wrongly cased, non-string and
  // absent names are refused with -32602 before it, and the arguments [1], not being an object,
  // arrive as {}.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"a1 browser_tabs {} 7",
                                                 R"(a1 browser_navigate {"url":"https://a.test"} "q")"}));

  // tools/list is the browser tools' own list: fifteen names.
  const bs::RpcAnswer listed = bs::handle_rpc(&ops, rec.runner(), "a1", parse(R"({"id":2,"method":"tools/list"})"));
  // Stops the test here when there is no body, since the next line dereferences it.
  ASSERT_TRUE(listed.body);
  EXPECT_EQ(listed.body->at("result").at("tools").as_array().size(), 15u);
}

// Covers both ways a tool can fail to deliver: its own refusal and missing browser operations.
// Either one is a result with isError true, so the client sees a normal JSON-RPC answer with
// status 200.
TEST(HandleRpc, ToolResultsAsContentItems) {
  // Image first, then text: the items must come out in the order the tool gave them, and the image
  // data is passed on as the string it is.
  const bt::ToolResult shot{{bt::ImageContent{"iVBOR", "image/png"}, bt::TextContent{"10x5 png"}}, false};
  EXPECT_EQ(json::compact(json::Value(bs::tool_result_json(shot))),
            R"({"content":[{"type":"image","data":"iVBOR","mimeType":"image/png"},{"type":"text","text":"10x5 png"}],"isError":false})");
  const bt::ToolResult refused{{bt::TextContent{"Unknown tab"}}, true};
  EXPECT_EQ(json::compact(json::Value(bs::tool_result_json(refused))),
            R"({"content":[{"type":"text","text":"Unknown tab"}],"isError":true})");

  // The real tool handler over the stub: the whole road of one call.
  bm::testing_ops::StubOps ops;
  // Guards only the map of locks. It is released when the lookup returns, so it is not held while
  // a tool runs.
  std::mutex lock_table;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;
  const bt::CallLocks call_locks = [&](std::string_view agent) {
    std::lock_guard l(lock_table);
    // The first lookup of an agent inserts a null pointer, which the next line fills. Later calls
    // find the same mutex, and that sameness is what makes calls of one agent exclude each other.
    auto& m = locks[std::string(agent)];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
  };
  // Passes on nothing but the locks and the call, so the operations given to handle_rpc can reach
  // call_tool only inside the call. That is why the nullptr further down ends as "Browser
  // unavailable".
  const bs::ToolRunner run = [&](const bt::ToolCall& call) { return bt::call_tool(call_locks, call); };
  EXPECT_EQ(text_of(bs::handle_rpc(&ops, run, "a1",
                                   parse(R"({"id":1,"method":"tools/call","params":{"name":"browser_tabs"}})"))),
            R"(200 {"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"[t1] example.com \"Example\" active"}],"isError":false}})");
  // Without browser operations a call is a failed result, not a protocol error.
  EXPECT_EQ(text_of(bs::handle_rpc(nullptr, run, "a1",
                                   parse(R"({"id":1,"method":"tools/call","params":{"name":"browser_tabs"}})"))),
            R"(200 {"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"Browser unavailable"}],"isError":true}})");
}

// A relayed call must always be answered with an object, so the cases that handle_rpc ends with a
// bare 202 get a body here. An array becomes an error with a null id, a notification an empty
// result with a null id.
TEST(RelayAnswer, NotificationsNonObjectsFailuresAndTheLogLine) {
  testing_support::LogCapture log;
  bm::testing_ops::StubOps ops;
  Recorder rec;
  const auto answer = [&](std::string_view request, const bs::ToolRunner& run) {
    return json::compact(json::Value(bm::relay_answer(&ops, run, "r1", parse(request))));
  };
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", rec.runner()), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  EXPECT_EQ(answer(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", rec.runner()),
            R"({"jsonrpc":"2.0","id":null,"result":{}})");
  EXPECT_EQ(answer(R"([{"jsonrpc":"2.0","id":3,"method":"ping"}])", rec.runner()),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request"}})");
  // The return type has to be spelled out: a body that only throws would be deduced as void, which
  // does not convert to a ToolRunner.
  const bs::ToolRunner throws = [](const bt::ToolCall&) -> bt::ToolResult { throw std::runtime_error("boom"); };
  // The exception stays inside relay_answer, the request's id 4 is kept, and the text "boom" does
  // not appear in the answer.
  EXPECT_EQ(answer(R"({"id":4,"method":"tools/call","params":{"name":"browser_tabs"}})", throws),
            R"({"jsonrpc":"2.0","id":4,"error":{"code":-32603,"message":"internal error"}})");
  // This failure is a valid tool result, not a protocol error; the log line must still say
  // outcome=error for it.
  const bs::ToolRunner fails = [](const bt::ToolCall&) { return bt::ToolResult{{bt::TextContent{"Unknown tab"}}, true}; };
  (void)answer(R"({"id":5,"method":"tools/call","params":{"name":"browser_read"}})", fails);
  (void)answer(R"({"id":6,"method":"tools/call","params":{"name":"browser_read"}})", rec.runner());
  (void)answer(R"({"id":6,"method":"tools/call","params":{"name":"evil tool"}})", rec.runner());
  std::vector<std::string> lines;
  // Cuts the line before the duration, which differs from run to run. What is left can be compared
  // exactly.
  for (std::string line : log.matching("browser.relay.call")) lines.push_back(line.substr(0, line.find(" took_ms=")));
  // Seven calls give seven lines in call order. The name "evil tool" is logged as "-", so text
  // chosen by the caller does not get into the log line.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[vantory] INFO browser.relay.call agent=r1 tool=- outcome=ok",
                       "[vantory] INFO browser.relay.call agent=r1 tool=- outcome=ok",
                       "[vantory] INFO browser.relay.call agent=r1 tool=- outcome=error",
                       "[vantory] INFO browser.relay.call agent=r1 tool=browser_tabs outcome=error",
                       "[vantory] INFO browser.relay.call agent=r1 tool=browser_read outcome=error",
                       "[vantory] INFO browser.relay.call agent=r1 tool=browser_read outcome=ok",
                       "[vantory] INFO browser.relay.call agent=r1 tool=- outcome=error",
                   }));
}

// Each row plays one launch and the engine's report that follows it, then looks at the accepted
// token and the log.
TEST(TokenTables, PendingTokenlessAndAcceptedTokens) {
  struct Case {
    std::string_view name;
    std::optional<std::string> earlier;  // accepted before this launch
    // False means note_spawn_token is not called at all. That differs from a launch without a
    // token: with "OLD" accepted and a fresh child, the former keeps "OLD", the latter retires it.
    bool launched = true;                // a launch was noted at all
    std::optional<std::string> minted;   // the launch's token
    bool reused = false;
    // The token the engine reports from a reused child. It wins over the minted one: with "T"
    // pending and "T0" echoed, "T0" is accepted.
    std::optional<std::string> echoed;
    std::optional<std::string> accepted;  // afterwards
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"fresh after a launch with T", std::nullopt, true, "T", false, std::nullopt, "T", {}},
      {"fresh replaces an older token", "OLD", true, "T", false, std::nullopt, "T", {}},
      {"reused with an echo", std::nullopt, true, "T", true, "T0", "T0",
       {"[vantory] INFO browser.mcp.token_adopted agent=a1"}},
      {"reused without an echo, no token yet", std::nullopt, true, "T", true, std::nullopt, std::nullopt,
       {"[vantory] WARN browser.mcp.token_missing agent=a1 reason=reusedWithoutEcho"}},
      {"reused without an echo keeps the older token", "OLD", true, "T", true, std::nullopt, "OLD", {}},
      {"fresh after a tokenless launch retires the old token", "OLD", true, std::nullopt, false, std::nullopt,
       std::nullopt, {"[vantory] INFO browser.mcp.token_retired agent=a1 reason=freshChildWithoutAppToken"}},
      {"fresh with nothing pending and not tokenless", "OLD", false, std::nullopt, false, std::nullopt, "OLD", {}},
      {"reused with an echo and no launch of this run", std::nullopt, false, std::nullopt, true, "E", "E",
       {"[vantory] INFO browser.mcp.token_adopted agent=a1"}},
  };
  for (const Case& c : cases) {
    bm::TokenTables tables;
    // The older token is settled by a full launch and report, as there is no direct way to set an
    // accepted token.
    if (c.earlier) {
      tables.note_spawn_token("a1", *c.earlier);
      tables.adopt_spawn_token("a1", false, std::nullopt);
    }
    // Opened after the older token is in place, so the lines compared below come from this row's
    // launch and report alone.
    testing_support::LogCapture log;
    if (c.launched) tables.note_spawn_token("a1", c.minted);
    EXPECT_EQ(tables.token_for("a1"), c.earlier) << c.name << ": a pending token is not accepted yet";
    // A reused child also uses up the pending token. In the row without an echo and without an
    // older token, "T" would otherwise be accepted by the second, fresh report below.
    tables.adopt_spawn_token("a1", c.reused, c.echoed);
    EXPECT_EQ(tables.token_for("a1"), c.accepted) << c.name;
    EXPECT_EQ(log.lines(), c.lines) << c.name;
    // The pending token was used up: a second report changes nothing.
    tables.adopt_spawn_token("a1", false, std::nullopt);
    EXPECT_EQ(tables.token_for("a1"), c.accepted) << c.name;
    EXPECT_EQ(tables.token_for("a2"), std::nullopt);
    tables.forget("a1");
    EXPECT_EQ(tables.token_for("a1"), std::nullopt);
  }
}

// The request path over the stub: the agent a1 has the token "tok".
struct Endpoint {
  // Leaves a1 with a settled token and p1 with a pending one only, so requests for p1 show that a
  // minted token does not count before the engine's report.
  Endpoint() {
    tokens->note_spawn_token("a1", "tok");
    tokens->adopt_spawn_token("a1", false, std::nullopt);
    tokens->note_spawn_token("p1", "pending");
    endpoint.tokens = tokens;
    // The capture keeps one stub alive and hands the same one to every request.
    endpoint.ops = [ops = std::make_shared<bm::testing_ops::StubOps>()] { return ops; };
    // The runner points at this object's own recorder, so an Endpoint must not be copied or moved
    // once built.
    endpoint.run = rec.runner();
  }
  // Skips socket and reader and hands over a parsed request, so header names must be given in
  // lower case, as the checks look them up.
  std::string answer(std::string method, std::string target, std::map<std::string, std::string> headers,
                     std::string body) {
    return bs::response_bytes(bm::answer_mcp_request(endpoint, bs::HttpRequest{method, target, headers, body}));
  }
  std::shared_ptr<bm::TokenTables> tokens = std::make_shared<bm::TokenTables>();
  Recorder rec;
  bm::McpEndpoint endpoint;
};

// Spells out the response bytes with the length taken from the body: the ping answer has 36 bytes,
// the empty 202 body gives 0. An extra header must bring its own line end, because it stands
// directly before the blank line.
std::string reply(std::string_view status_line, std::string_view body, std::string_view extra = "") {
  return std::string(status_line) + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + std::string(extra) + "\r\n" + std::string(body);
}

TEST(AnswerMcpRequest, ChecksInOrderWithTheirStatusesAndLogLines) {
  Endpoint e;
  testing_support::LogCapture log;
  const std::map<std::string, std::string> good{{"authorization", "Bearer tok"}, {"accept", "application/json"}};
  // Copies the good headers and applies the changes. An empty value removes the header instead of
  // sending it empty, which is how the "no token" and "no accept" rows are made.
  const auto with = [&](std::map<std::string, std::string> changes) {
    auto h = good;
    for (auto& [k, v] : changes) {
      if (v.empty()) h.erase(k); else h[k] = v;
    }
    return h;
  };
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string pong = reply("HTTP/1.1 200 OK", R"({"jsonrpc":"2.0","id":1,"result":{}})");
  struct Case {
    std::string name, method, target;
    std::map<std::string, std::string> headers;
    // `logged` is the reason expected in the refusal line; empty means that no auth line may
    // appear.
    std::string body, want, logged;
  };
  // The large body is one byte past 1 MiB (1,048,576) and consists of blanks, so 413 rather than
  // 400 shows that size is judged before JSON. The scheme is accepted as "Bearer" and "bearer" but
  // not as "BEARER". An old protocol version header is refused for ping yet passes for initialize,
  // which answers with the version to use.
  const Case cases[] = {
      {"GET", "GET", "/mcp/a1", good, ping,
       reply("HTTP/1.1 405 Method Not Allowed", R"({"error":"methodNotAllowed"})", "Allow: POST\r\n"), "method"},
      {"body over 1 MiB", "POST", "/mcp/a1", good, std::string(1'048'577, ' '),
       reply("HTTP/1.1 413 Content Too Large", R"({"error":"tooLarge"})"), ""},
      {"no agent", "POST", "/mcp/", good, ping, reply("HTTP/1.1 404 Not Found", R"({"error":"unknownAgent"})"), ""},
      {"a path below the agent", "POST", "/mcp/a1/x", good, ping,
       reply("HTTP/1.1 404 Not Found", R"({"error":"unknownAgent"})"), ""},
      {"a query", "POST", "/mcp/a1?x=1", good, ping, pong, ""},
      {"lower-case scheme", "POST", "/mcp/a1", with({{"authorization", "bearer tok"}}), ping, pong, ""},
      {"capital scheme", "POST", "/mcp/a1", with({{"authorization", "BEARER tok"}}), ping,
       reply("HTTP/1.1 401 Unauthorized", R"({"error":"unauthorized"})"), "badToken"},
      {"wrong token", "POST", "/mcp/a1", with({{"authorization", "Bearer other"}}), ping,
       reply("HTTP/1.1 401 Unauthorized", R"({"error":"unauthorized"})"), "badToken"},
      {"no token", "POST", "/mcp/a1", with({{"authorization", ""}}), ping,
       reply("HTTP/1.1 401 Unauthorized", R"({"error":"unauthorized"})"), "badToken"},
      {"a pending token is not accepted", "POST", "/mcp/p1", with({{"authorization", "Bearer pending"}}), ping,
       reply("HTTP/1.1 401 Unauthorized", R"({"error":"unauthorized"})"), "badToken"},
      {"loopback origin with a port", "POST", "/mcp/a1", with({{"origin", "http://localhost:5173"}}), ping, pong, ""},
      {"foreign origin", "POST", "/mcp/a1", with({{"origin", "http://evil.test"}}), ping,
       reply("HTTP/1.1 403 Forbidden", R"({"error":"badOrigin"})"), "badOrigin"},
      {"no accept", "POST", "/mcp/a1", with({{"accept", ""}}), ping,
       reply("HTTP/1.1 406 Not Acceptable", R"({"error":"notAcceptable"})"), ""},
      {"event stream only", "POST", "/mcp/a1", with({{"accept", "text/event-stream"}}), ping,
       reply("HTTP/1.1 406 Not Acceptable", R"({"error":"notAcceptable"})"), ""},
      {"unknown version", "POST", "/mcp/a1", with({{"mcp-protocol-version", "2024-11-05"}}), ping,
       reply("HTTP/1.1 400 Bad Request", R"({"error":"badVersion"})"), ""},
      {"any version for initialize", "POST", "/mcp/a1", with({{"mcp-protocol-version", "2024-11-05"}}),
       R"({"id":1,"method":"initialize"})",
       reply("HTTP/1.1 200 OK", R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"vantory-browser","version":"0.1.0"}}})"),
       ""},
      {"not JSON", "POST", "/mcp/a1", good, "{", reply("HTTP/1.1 400 Bad Request", R"({"error":"badRequest"})"), ""},
      {"a notification", "POST", "/mcp/a1", good, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       reply("HTTP/1.1 202 Accepted", ""), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(e.answer(c.method, c.target, c.headers, c.body), c.want) << c.name;
    std::vector<std::string> lines;
    // Taking the lines empties the capture, so a row cannot see the refusals of an earlier one.
    for (std::string& line : log.take()) {
      if (line.find("browser.mcp.auth") != std::string::npos) lines.push_back(std::move(line));
    }
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      // Compares the whole list, so a second line for the same refusal would fail too.
      EXPECT_EQ(lines, (std::vector<std::string>{"[vantory] INFO browser.mcp.auth outcome=refused reason=" + c.logged}))
          << c.name;
    }
  }
}

// The request path's waits scaled down: a client that stops half-way is
// answered 408 at the deadline (one "timedOut" line), a silent one 400 after
// the longest single wait (no line).
TEST(ServeConnection, AStalledClientIs408WithALineAndASilentOne400Without) {
  Endpoint e;
  // With a byte every 40 ms, about 25 of them arrive before this deadline.
  e.endpoint.budget = std::chrono::milliseconds(1000);
  // a dribbled byte comes every 40 ms: a single wait of 400 ms still ends only
  // when the dribbling thread is held up that long on a loaded machine
  e.endpoint.receive_cap = std::chrono::milliseconds(400);
  // Plays one client: sends `sent`, serves the other end on this thread until serve_connection
  // returns, then gives back what was answered. Empty text makes a client that stays connected and
  // silent, since the dribbling loop then ends at once.
  const auto serve = [&](std::string_view sent) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    bs::Socket client(fds[1]);
    (void)::send(client.fd(), sent.data(), sent.size(), MSG_NOSIGNAL);
    std::atomic<bool> served{false};
    std::thread dribble([&] {
      // more bytes inside each wait until the answer, so only the deadline ends the read
      while (!sent.empty() && !served.load()) {
        // The server may have closed its end during this pause. MSG_NOSIGNAL turns the send that
        // follows into a plain error instead of a SIGPIPE that would end the test process.
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        (void)::send(client.fd(), "X", 1, MSG_NOSIGNAL);
      }
    });
    bm::serve_connection(e.endpoint, bs::Socket(fds[0]));
    // Must come before the join: the dribbling loop ends only on this flag, so joining first would
    // wait forever.
    served = true;
    dribble.join();
    std::string out(4096, '\0');
    // The server is done by now, so its answer is already waiting; not blocking means a missing
    // answer gives an empty string and a failed comparison, not a hang.
    const ssize_t n = ::recv(client.fd(), out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
  };
  testing_support::LogCapture log;
  // The request line is complete but the blank line after the headers never comes, so the read can
  // only end at the deadline.
  EXPECT_EQ(serve("POST /mcp/a1 HTTP/1.1\r\n"), reply("HTTP/1.1 408 Request Timeout", R"({"error":"requestTimeout"})"));
  EXPECT_EQ(log.take(), (std::vector<std::string>{"[vantory] INFO browser.mcp.request outcome=timedOut"}));
  // Nothing arrives at all, so the 400 ms limit of a single wait strikes before the 1000 ms budget
  // and the answer is 400, not 408.
  EXPECT_EQ(serve(""), reply("HTTP/1.1 400 Bad Request", R"({"error":"badRequest"})"));
  EXPECT_TRUE(log.take().empty());
  // A whole request over the socket gets its JSON-RPC answer.
  EXPECT_EQ(serve("POST /mcp/a1 HTTP/1.1\r\nAuthorization: Bearer tok\r\nAccept: application/json\r\n"
                  "Content-Length: 40\r\n\r\n{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}"),
            reply("HTTP/1.1 200 OK", R"({"jsonrpc":"2.0","id":1,"result":{}})"));
}

}  // namespace

}  // namespace browser_mcp_server_test
