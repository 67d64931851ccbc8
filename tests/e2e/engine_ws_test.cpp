// The real corrald, started as a process and spoken to over real sockets: its
// command line, HTTP routes, bearer check, WebSocket session rules, out-queue
// stall teardown, signals and unix socket handling.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"
#include "testing/files.hpp"

namespace e2e_engine_ws_test {

namespace {

using testing_support::slurp;
using testing_support::spill;

namespace fs = std::filesystem;
namespace bj = boost::json;
using e2e::Engine;
using e2e::EngineConfig;
using e2e::Millis;
using e2e::WsClient;
using Clock = std::chrono::steady_clock;

// Tests compare these replies as whole strings, so key order and the absence of spaces are part of
// what they pin down, not just the JSON values.
constexpr std::string_view kPong = R"({"v":2,"msg":{"type":"pong"}})";
constexpr std::string_view kBadEnvelope =
    R"({"v":2,"msg":{"type":"error","code":"badEnvelope","message":"unparsable envelope"}})";
// Sent for a message that decodes properly but arrives before hello. A message that does not
// decode gets kBadEnvelope instead, even before hello.
constexpr std::string_view kHelloFirst =
    R"({"v":2,"msg":{"type":"error","code":"badRequest","message":"hello must be the first message"}})";
// The trailing newline matters: the check is ends_with on the whole of stderr, so the usage line
// has to be the last thing printed.
constexpr std::string_view kUsage = "usage: vantory-engine (--port <u16> | --socket <path>) [--launcher <path>]\n";

// Order counts here: strings_of keeps the order of the reply and the vectors are compared element
// by element. WelcomeCarriesTheEngineIdentity appends one more name at the end for an engine that
// has an engine directory.
const std::vector<std::string> kBaseFeatures = {
    "retireNow",  "releaseIfIdle",       "releaseConfirmsExit", "childrenByPath", "setEffort",  "mcp",
    "museMsp",    "museWorkflowControl", "codexAppServer",      "codexConfig",    "autoResume", "browserRelay"};

// A macro rather than a function because ASSERT_TRUE returns from the test that uses it. It
// declares two names: var_started owns the engine for the rest of the scope, and var is a
// reference into it, hence the double dereference. It expands to several statements, so it cannot
// be the unbraced body of an if or a loop, and it needs an enclosing function that returns void.
#define START_ENGINE(var, ...)                             \
  auto var##_started = Engine::start(__VA_ARGS__);         \
  ASSERT_TRUE(var##_started) << var##_started.error();     \
  Engine& var = **var##_started

// Opens the WebSocket with the engine's own token but sends no hello; tests do that themselves
// when they need a session. The client lives in var_connected, so it stays connected to the end of
// the scope unless something closes it earlier. The engine argument is evaluated twice.
#define CONNECT(var, engine)                                                  \
  auto var##_connected = WsClient::connect((engine).endpoint(), (engine).token()); \
  ASSERT_TRUE(var##_connected) << var##_connected.error();                    \
  WsClient& var = *var##_connected

// Uses the error_code overload, so bad text gives a recorded failure and a null value instead of
// an exception. ADD_FAILURE is used because the ASSERT macros cannot appear in a function that
// returns a value; the caller therefore carries on with the null.
bj::value parse_json(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec) ADD_FAILURE() << "not JSON (" << ec.message() << "): " << text;
  return v;
}

// Boost.JSON objects keep insertion order, so the list shows the keys in the order in which the
// engine wrote them. That is what lets the tests check key order. A value that is not an object
// gives an empty list, which then fails the caller's comparison with a readable message.
std::vector<std::string> keys_of(const bj::value& v) {
  std::vector<std::string> keys;
  if (!v.is_object()) return keys;
  for (const auto& kv : v.as_object()) keys.emplace_back(kv.key());
  return keys;
}

// Elements that are not strings are skipped, so ["a",1,"b"] comes out as a, b. A value that is not
// an array gives an empty list.
std::vector<std::string> strings_of(const bj::value& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& s : v.as_array())
    if (s.is_string()) out.emplace_back(s.as_string());
  return out;
}

// The message object of an engine envelope, checking the envelope shape.
bj::object msg_of(std::string_view text) {
  bj::value v = parse_json(text);
  // The tests run left to right: as_object may be called only once is_object has held, and
  // at("msg") only once the key is known to exist.
  if (!v.is_object() || !v.as_object().contains("msg") || !v.at("msg").is_object()) {
    ADD_FAILURE() << "not an envelope: " << text;
    return {};
  }
  EXPECT_EQ(v.at("v"), 2) << text;
  return v.at("msg").as_object();
}

// A timeout or a closed connection is recorded as a failure here, and the empty string returned
// then fails the caller's comparison as well. The caller thus needs no check of its own.
std::string next_text(WsClient& ws, Millis timeout = e2e::kWait) {
  auto t = ws.read_text(timeout);
  if (!t) {
    ADD_FAILURE() << "no message: " << t.error();
    return {};
  }
  return *t;
}

// The first of `lines` that does not appear in `text` after the ones before
// it; empty when all appear in that order.
std::string missing_in_order(std::string_view text, const std::vector<std::string>& lines) {
  // The search resumes just past the previous match, so a line listed twice must occur twice. For
  // the text "ab" and the lines b, a: b is found at 0-based position 1, the search goes on from 2,
  // and a is returned as missing.
  std::size_t at = 0;
  for (const auto& l : lines) {
    auto pos = text.find(l, at);
    if (pos == std::string_view::npos) return l;
    at = pos + l.size();
  }
  return {};
}

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The needle must not be empty,
// since the search position would then stop advancing.
std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

// ---- command line and start-up ------------------------------------------------

TEST(CommandLine, BadArgumentsExitTwoWithTheUsageLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // start of the bad_args err= value
  };
  // 65536 is one more than a u16 can hold. "--port" with nothing after it lacks a value, while
  // "--port=" has an empty one and so gets as far as the number check. "-1" is likewise read as
  // the port's value, not as another option. The u16 texts stop at the colon because further
  // detail may follow it.
  const std::vector<Case> cases = {
      {{}, "one of --port or --socket is required"},
      {{"--launcher", "/x"}, "one of --port or --socket is required"},
      {{"--port", "1", "--socket", "/tmp/x.sock"}, "--port and --socket are mutually exclusive"},
      {{"--socket"}, "--socket needs a value"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "65536"}, "--port must be a u16: "},
      {{"--port="}, "--port must be a u16: "},
      {{"--port", "-1"}, "--port must be a u16: "},
      {{"--port", "+"}, "--port must be a u16: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("args [{}]", fmt::join(c.args, " ")));
    EngineConfig cfg;
    // With Listen::none the arguments of the case decide the endpoint by themselves. The first
    // case, which expects a complaint about a missing endpoint, depends on that.
    cfg.listen = EngineConfig::Listen::none;
    cfg.args = c.args;
    // launch rather than start, here and in the other tests where the process is meant to exit: it
    // succeeds even though the engine goes on to refuse its arguments, and the verdict comes from
    // wait_exit.
    auto e = Engine::launch(cfg);
    ASSERT_TRUE(e) << e.error();
    auto st = (*e)->wait_exit();
    ASSERT_TRUE(st) << "still running";
    // Read after the exit, so that the error line and the usage text that follows it have both
    // been written.
    const std::string err = (*e)->stderr_text();
    EXPECT_TRUE(st->ok(2)) << st->describe() << "\n" << err;
    EXPECT_NE(err.find("ERROR corrald.bad_args err=" + c.err), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with(kUsage)) << err;
  }
}

TEST(CommandLine, MissingTokenExitsTwoWithoutUsageLine) {
  e2e::ScratchDir files;
  // Contains whitespace and nothing else, so trimming leaves an empty token. The engine must
  // report that as an error of the file.
  spill(files.path() / "blank", "  \n\t\n");
  struct Case {
    std::string name;
    // nullopt stands for no token variable, whereas a string of blanks sets one. Both must lead to
    // the same message.
    std::optional<std::string> token;
    std::vector<std::pair<std::string, std::string>> env;
    std::string err;
  };
  const std::string none = "no corrald token: set VANTORY_CORRALD_TOKEN_FILE or VANTORY_CORRALD_TOKEN";
  // The three file cases also supply a usable token in the variable. They still fail, which shows
  // that once the file variable is set, even to an empty path, the engine does not fall back to
  // the other one.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, {}, none},
      {"blank variable", " \t ", {}, none},
      {"empty file path wins over the variable", "tok", {{"VANTORY_CORRALD_TOKEN_FILE", ""}}, "read corrald token file"},
      {"missing file", "tok", {{"VANTORY_CORRALD_TOKEN_FILE", (files.path() / "nope").string()}},
       "read corrald token file"},
      {"whitespace-only file", "tok", {{"VANTORY_CORRALD_TOKEN_FILE", (files.path() / "blank").string()}},
       "corrald token file is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineConfig cfg;
    cfg.token = c.token;
    cfg.env = c.env;
    auto e = Engine::launch(cfg);
    ASSERT_TRUE(e) << e.error();
    auto st = (*e)->wait_exit();
    ASSERT_TRUE(st) << "still running";
    const std::string err = (*e)->stderr_text();
    EXPECT_TRUE(st->ok(2)) << st->describe() << "\n" << err;
    EXPECT_NE(err.find("ERROR corrald.no_token err=" + c.err), std::string::npos) << err;
    // Exit code 2 is shared with bad arguments; the absent usage text is what tells the two
    // failures apart.
    EXPECT_EQ(err.find("usage:"), std::string::npos) << err;
  }
}

TEST(Startup, ListenLineNamesTheEndpointButNeverTheToken) {
  EngineConfig cfg;
  cfg.args = {"--launcher", "/opt/app/bin/launcher"};
  START_ENGINE(e, cfg);
  // Waits for the line before taking the copy of stderr that the regex and the token check below
  // work on.
  ASSERT_TRUE(e.wait_for_log("corrald.listen "));
  const std::string err = e.stderr_text();
  // The build id is recomputed from the binary on disk, so the expected value follows each rebuild
  // without an edit here.
  const auto build = e2e::fnv1a64_file_hex(e2e::corrald_path());
  ASSERT_TRUE(build);
  // Two layers of escaping meet in this pattern: fmt turns the doubled braces into single ones, so
  // \d{{4}} reaches the regex as \d{4}, and the backslashes before dots and brackets are for the
  // regex. The final \n pins the end of the line, so an additional field after the last one would
  // fail the match.
  const std::regex line(fmt::format(
      R"(\[vantory\] \d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO corrald\.listen port={} role=- protocol=2 version=0\.1\.0 )"
      R"(build={} token=present pid={} launcher=/opt/app/bin/launcher max_claude_procs=24 min_mem_free_pct=12\n)",
      e.endpoint().port, *build, e.process().pid()));
  EXPECT_TRUE(std::regex_search(err, line)) << err;
  EXPECT_EQ(err.find(e2e::kToken), std::string::npos) << "token leaked into the log:\n" << err;
}

TEST(Startup, TokenFileIsTrimmedAndWinsOverTheVariable) {
  e2e::ScratchDir files;
  // Blanks on both sides and a newline: the engine has to reduce this to file-Token-42 for the
  // first connection below to succeed.
  spill(files.path() / "token", "  file-Token-42 \n");
  EngineConfig cfg;
  cfg.token = "env-token";
  cfg.env = {{"VANTORY_CORRALD_TOKEN_FILE", (files.path() / "token").string()}};
  START_ENGINE(e, cfg);
  auto good = WsClient::connect(e.endpoint(), "file-Token-42");
  ASSERT_TRUE(good) << good.error();
  EXPECT_TRUE(good->hello());
  // The variable's token is refused outright, so it is not kept as a second valid one. The next
  // line drops the last character of the file's token, to show that a prefix is not enough.
  EXPECT_FALSE(WsClient::connect(e.endpoint(), "env-token"));
  EXPECT_FALSE(WsClient::connect(e.endpoint(), "file-Token-4"));
}

// ---- HTTP routes ------------------------------------------------------------------

TEST(Http, HealthBodyHasItsKeysInOrder) {
  START_ENGINE(e, EngineConfig{});
  auto r = e2e::http_get(e.endpoint(), "/health");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  // Fixing the number of headers first makes the indexing below valid and also rejects additional
  // headers. The three are compared by position, so their order is checked too.
  ASSERT_EQ(r->headers.size(), 3u) << r->raw;
  EXPECT_EQ(r->headers[0], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(r->headers[1], (std::pair<std::string, std::string>{"Content-Length", std::to_string(r->body.size())}));
  EXPECT_EQ(r->headers[2], (std::pair<std::string, std::string>{"Connection", "close"}));

  bj::value body = parse_json(r->body);
  // The optional keys flavor, role, engineId and generation must be absent here, not null; other
  // tests cover where they appear.
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"status", "protocolVersion", "daemonVersion", "buildId",
                                                     "buildNumber", "uptimeSeconds", "commit", "transport"}))
      << r->body;
  EXPECT_EQ(body.at("status"), "ok");
  EXPECT_EQ(body.at("protocolVersion"), 2);
  EXPECT_EQ(body.at("daemonVersion"), "0.1.0");
  EXPECT_EQ(body.at("buildId"), bj::value(*e2e::fnv1a64_file_hex(e2e::corrald_path())));
  EXPECT_TRUE(body.at("buildNumber").is_number());
  EXPECT_TRUE(body.at("uptimeSeconds").is_number());
  // regex_match has to cover the whole string, so the commit is exactly eight lower-case hex
  // digits.
  EXPECT_TRUE(std::regex_match(std::string(body.at("commit").as_string()), std::regex("[0-9a-f]{8}"))) << r->body;
  EXPECT_EQ(body.at("transport"), "loopback");
  // Compact: no spaces or line breaks outside strings.
  EXPECT_EQ(r->body.find_first_of(" \n"), std::string::npos) << r->body;
}

TEST(Http, HealthShowsRoleAndFlavourWhenSet) {
  EngineConfig cfg;
  // The role is given with blanks around it and must be reported as "dev". Both keys belong
  // between commit and transport, as the key list below shows.
  cfg.env = {{"VANTORY_CORRALD_ROLE", "  dev "}, {"VANTORY_CORRALD_FLAVOR", "nightly"}};
  START_ENGINE(e, cfg);
  auto r = e2e::http_get(e.endpoint(), "/health");
  ASSERT_TRUE(r) << r.error();
  bj::value body = parse_json(r->body);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"status", "protocolVersion", "daemonVersion", "buildId",
                                                     "buildNumber", "uptimeSeconds", "commit", "flavor", "role",
                                                     "transport"}))
      << r->body;
  EXPECT_EQ(body.at("flavor"), "nightly");
  EXPECT_EQ(body.at("role"), "dev");
}

TEST(Http, ReadyBodyHasItsKeysInOrderAndListsClients) {
  START_ENGINE(e, EngineConfig{});
  CONNECT(ws, e);
  // The text is spliced into the hello object after its own fields, hence the leading comma.
  // Waiting for the welcome before asking for /ready means that the engine has handled the hello
  // and can list its label and capabilities.
  auto welcome = ws.hello(R"(,"clientLabel":"e2e window","clientRunId":"run-0123456789","capabilities":["a","b"])");
  ASSERT_TRUE(welcome) << welcome.error();

  auto r = e2e::http_get(e.endpoint(), "/ready");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->reason, "OK");
  bj::value body = parse_json(r->body);
  EXPECT_EQ(keys_of(body),
            (std::vector<std::string>{"status", "protocolVersion", "daemonVersion", "buildId", "buildNumber",
                                      "liveAgents", "busyAgents", "connections", "uptimeSeconds", "children",
                                      "machineClaudeProcs", "probeAgeMs", "memFreePct", "limits", "launcher",
                                      "features", "commit", "transport", "clients"}))
      << r->body;
  EXPECT_EQ(body.at("status"), "ready");
  EXPECT_EQ(body.at("liveAgents"), 0);
  EXPECT_EQ(body.at("busyAgents"), 0);
  // The WebSocket client counts as a connection, but the HTTP request that fetches this page does
  // not.
  EXPECT_EQ(body.at("connections"), 1);
  EXPECT_EQ(body.at("children"), bj::array());
  EXPECT_EQ(body.at("limits"), parse_json(R"({"maxMachineProcs":24,"minMemFreePct":12})"));
  EXPECT_EQ(body.at("launcher"), parse_json(R"({"binaryPresent":true,"flavor":null})"));
  EXPECT_EQ(strings_of(body.at("features")), kBaseFeatures);
  EXPECT_EQ(body.at("transport"), "loopback");

  // An ASSERT, because the next line indexes element 0 of the array.
  ASSERT_TRUE(body.at("clients").is_array() && body.at("clients").as_array().size() == 1) << r->body;
  const bj::value& client = body.at("clients").as_array()[0];
  EXPECT_EQ(keys_of(client), (std::vector<std::string>{"label", "capabilities", "runId8", "connectedAt"})) << r->body;
  EXPECT_EQ(client.at("label"), "e2e window");
  EXPECT_EQ(client.at("capabilities"), parse_json(R"(["a","b"])"));
  // The first eight characters of the run id: run-0123456789 becomes run-0123.
  EXPECT_EQ(client.at("runId8"), "run-0123");
  // Boost.JSON has separate signed and unsigned integer kinds, and either will do here. A
  // floating-point time or a string would fail.
  EXPECT_TRUE(client.at("connectedAt").is_int64() || client.at("connectedAt").is_uint64());
}

TEST(Http, RoutesByPathAndUpgradeHeader) {
  START_ENGINE(e, EngineConfig{});
  const std::string not_found = R"({"status":"notFound"})";
  struct Case {
    std::string request;
    int status;
    std::string body_start;  // the body starts with this
  };
  // Together the cases show that the query string and the method do not affect routing, and that
  // paths are matched whole and by case. An upgrade request for /health gets 404 although it
  // carries the right token, so the upgrade header takes it away from the plain route. In the last
  // case the header line begins with a space and does not count as an upgrade header.
  const std::vector<Case> cases = {
      {"GET /health?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", 200, R"({"status":"ok",)"},
      {"POST /ready HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", 200, R"({"status":"ready",)"},
      {"GET /ws HTTP/1.1\r\nHost: a\r\n\r\n", 404, not_found},
      {"GET /HEALTH HTTP/1.1\r\nHost: a\r\n\r\n", 404, not_found},
      {"GET /mcpx HTTP/1.1\r\nHost: a\r\n\r\n", 404, not_found},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 404, not_found},
      {e2e::upgrade_request("/health", "Bearer " + e.token()), 404, not_found},
      {"GET /ws HTTP/1.1\r\nHost: a\r\n upgrade: websocket\r\n\r\n", 404, not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto ex = e2e::raw_exchange(e.endpoint(), c.request);
    ASSERT_TRUE(ex) << ex.error();
    // The engine ends the connection after its reply, which is also how raw_exchange learns that
    // the reply is complete.
    EXPECT_TRUE(ex->closed);
    auto r = e2e::parse_http_reply(ex->bytes);
    ASSERT_TRUE(r) << ex->bytes;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->reason, c.status == 404 ? "Not Found" : "OK");
    EXPECT_TRUE(r->body.starts_with(c.body_start)) << r->body;
    if (c.status == 404) {
      // 21 is the byte length of {"status":"notFound"}: 8 for the quoted key, 10 for the quoted
      // value, and 3 for the braces and the colon.
      EXPECT_EQ(r->header("Content-Length"), "21");
    }
  }
}

TEST(Http, RequestHeadOverTheLimitIsRefused) {
  EngineConfig cfg;
  // The reason for dropping a connection is logged at DEBUG level, and the wait_for_log further
  // down needs to see it.
  cfg.env = {{"VANTORY_CORRALD_DEBUG", "1"}};
  START_ENGINE(e, cfg);

  // Exactly 8192 bytes, the terminator being the last four: accepted.
  std::string head = "GET /health HTTP/1.1\r\nX-Pad: ";
  // The request line with its line break takes 22 bytes and "X-Pad: " another 7, so the padding is
  // 8192 - 29 - 4 = 8159 bytes and the terminator ends on byte 8192.
  head += std::string(8192 - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 8192u);
  auto ok = e2e::raw_exchange(e.endpoint(), head);
  ASSERT_TRUE(ok) << ok.error();
  auto r = e2e::parse_http_reply(ok->bytes);
  ASSERT_TRUE(r) << ok->bytes;
  EXPECT_EQ(r->status, 200);

  // No terminator within the first 8192 bytes: closed without a reply, long
  // before the 10 s head deadline would have ended it.
  std::string big = "GET /health HTTP/1.1\r\nX-Pad: ";
  // The terminator starts only after 29 + 9000 = 9029 bytes, so a reader that stops at 8192 cannot
  // have seen it.
  big += std::string(9000, 'b') + "\r\n\r\n";
  const auto t0 = Clock::now();
  // The timeout must stay below the 10 s head deadline. Otherwise a close caused by that deadline
  // would pass for the size limit at work.
  auto refused = e2e::raw_exchange(e.endpoint(), big, Millis{8000});
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_TRUE(refused->closed) << "still open after 8 s";
  EXPECT_LT(Clock::now() - t0, Millis{8000});
  EXPECT_EQ(refused->bytes, "");
  EXPECT_TRUE(e.wait_for_log("DEBUG corrald.conn_end err=request head exceeds 8192 bytes")) << e.stderr_text();

  // A fresh request shows that dropping the oversized one ended that connection and not the
  // engine.
  auto after = e2e::http_get(e.endpoint(), "/health");
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->status, 200);
}

// ---- bearer check -------------------------------------------------------------------

TEST(Bearer, OnlyTheExactTokenUpgrades) {
  START_ENGINE(e, EngineConfig{});
  const std::string tok(e2e::kToken);
  std::string upper = tok;
  // The cast to unsigned char is required by toupper, whose behaviour is undefined for negative
  // values other than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string last_changed = tok;
  // Picks a replacement that is sure to differ from the last character: an x becomes y, anything
  // else becomes x. The length stays the same, so a check of the length alone could not reject
  // this token.
  last_changed.back() = last_changed.back() == 'x' ? 'y' : 'x';

  struct Case {
    std::string name;
    std::string target;
    std::optional<std::string> authorization;
    bool upgrades;
  };
  // Ten cases are refused and three upgrade. "Bearer" and "bearer" are accepted but "BEARER" is
  // not, so the scheme is matched against particular spellings rather than without regard to case.
  // Whitespace around the token is dropped; the token itself must match byte for byte.
  const std::vector<Case> cases = {
      {"no header", "/ws", std::nullopt, false},
      {"token in the query only", "/ws?token=" + tok, std::nullopt, false},
      {"wrong token of the same length", "/ws", "Bearer " + last_changed, false},
      {"one byte short", "/ws", "Bearer " + tok.substr(0, tok.size() - 1), false},
      {"one byte long", "/ws", "Bearer " + tok + "x", false},
      {"token in other case", "/ws", "Bearer " + upper, false},
      {"scheme in upper case", "/ws", "BEARER " + tok, false},
      {"other scheme", "/ws", "Basic " + tok, false},
      {"empty token", "/ws", "Bearer ", false},
      {"scheme without space", "/ws", "Bearer" + tok, false},
      {"exact", "/ws", "Bearer " + tok, true},
      {"lower-case scheme", "/ws", "bearer " + tok, true},
      {"surrounding whitespace", "/ws", "Bearer  " + tok + " ", true},
  };
  int refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The predicate ends the exchange once a complete 101 head has arrived. An upgraded connection
    // stays open, so without it the successful cases would wait out the timeout. A refusal does
    // not match it and ends when the engine closes.
    auto ex = e2e::raw_exchange(e.endpoint(), e2e::upgrade_request(c.target, c.authorization), e2e::kWait,
                                [](std::string_view got) { return got.starts_with("HTTP/1.1 101") && got.find("\r\n\r\n") != std::string_view::npos; });
    ASSERT_TRUE(ex) << ex.error();
    if (c.upgrades) {
      auto r = e2e::parse_http_reply(ex->bytes);
      ASSERT_TRUE(r) << ex->bytes;
      EXPECT_EQ(r->status, 101);
      EXPECT_EQ(r->reason, "Switching Protocols");
      // The accept value is a hash of the key in the request, so this constant holds only as long
      // as upgrade_request keeps sending the same key.
      EXPECT_EQ(r->header("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    } else {
      ++refused;
      // The whole reply is compared: a 401 carries no headers, and the end of its body is marked
      // by the close.
      EXPECT_EQ(ex->bytes, "HTTP/1.1 401 Unauthorized\r\n\r\nunauthorized");
      EXPECT_TRUE(ex->closed);
    }
  }
  // First waits until as many lines as there were refusals have been logged, then counts them
  // exactly. The second step is what shows that the successful upgrades added none.
  ASSERT_TRUE(e.wait_for_log("WARN corrald.auth_rejected reason=bad_or_missing_bearer", e2e::kWait, refused));
  const std::string err = e.stderr_text();
  EXPECT_EQ(count_of(err, "corrald.auth_rejected reason=bad_or_missing_bearer\n"), static_cast<std::size_t>(refused));
  EXPECT_EQ(err.find(tok), std::string::npos) << "token leaked into the log:\n" << err;
}

TEST(Bearer, InvalidUpgradeGetsNoReplyAndNoAuthLine) {
  START_ENGINE(e, EngineConfig{});
  // Right token, no Sec-WebSocket-Key: not a WebSocket request at all.
  const std::string req = fmt::format(
      "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
      "Authorization: Bearer {}\r\n\r\n",
      e.token());
  auto ex = e2e::raw_exchange(e.endpoint(), req);
  ASSERT_TRUE(ex) << ex.error();
  EXPECT_TRUE(ex->closed);
  EXPECT_EQ(ex->bytes, "");
  // An absent log line cannot be waited for. This round trip makes the engine handle a later
  // request before the log is searched, and shows that it still runs.
  auto health = e2e::http_get(e.endpoint(), "/health");
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(e.stderr_text().find("auth_rejected"), std::string::npos) << e.stderr_text();
}

// ---- WebSocket session ----------------------------------------------------------------

TEST(Session, HelloComesFirstAndBadEnvelopesKeepTheConnectionOpen) {
  START_ENGINE(e, EngineConfig{});
  CONNECT(ws, e);
  // Decoding comes before the hello-first rule.
  ASSERT_TRUE(ws.send_text("not json"));
  EXPECT_EQ(next_text(ws), kBadEnvelope);
  // An empty text frame is a message like any other and gets its own error reply.
  ASSERT_TRUE(ws.send_text(""));
  EXPECT_EQ(next_text(ws), kBadEnvelope);
  ASSERT_TRUE(ws.send_envelope(R"({"type":"ping"})"));
  EXPECT_EQ(next_text(ws), kHelloFirst);
  // This message decodes, so it is held back by the hello rule alone. The same message sent after
  // hello, in RequestsWithoutAChildOrStoreGetTheirOwnAnswers, gets a different error.
  ASSERT_TRUE(ws.send_envelope(R"({"type":"storeSnapshot","requestId":"r1"})"));
  EXPECT_EQ(next_text(ws), kHelloFirst);

  // The four errors above must not have used up the session: hello still works on the same
  // connection.
  auto welcome = ws.hello();
  ASSERT_TRUE(welcome) << welcome.error();
  EXPECT_EQ(msg_of(*welcome).at("type"), "welcome");

  const std::vector<std::string> bad = {
      R"({"v":2,"msg":{"type":"Ping"}})",                  // unknown message type
      R"({"v":2})",                                         // no msg
      R"({"v":2,"msg":{"type":"ping"},"msg":{"type":"ping"}})",  // repeated field
      "[2,null",                                            // cut short
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b);
    ASSERT_TRUE(ws.send_text(b));
    EXPECT_EQ(next_text(ws), kBadEnvelope);
  }
  // An unknown top-level field is ignored; the positional form works too.
  ASSERT_TRUE(ws.send_text(R"({"v":2,"extra":[1,2],"msg":{"type":"ping"}})"));
  EXPECT_EQ(next_text(ws), kPong);
  ASSERT_TRUE(ws.send_text(R"([2,null,{"type":"ping"}])"));
  EXPECT_EQ(next_text(ws), kPong);

  const std::string err = e.stderr_text();
  // The byte counts identify the two messages sent first: "not json" has 8 bytes and the empty
  // frame 0. The log gives the size and position, so the text itself need not appear.
  EXPECT_NE(err.find("WARN corrald.bad_envelope bytes=8 err_line=1\n"), std::string::npos) << err;
  EXPECT_NE(err.find("WARN corrald.bad_envelope bytes=0 err_line=1\n"), std::string::npos) << err;
}

TEST(Session, WelcomeCarriesTheBuildValues) {
  START_ENGINE(e, EngineConfig{});
  CONNECT(ws, e);
  // The label contains escaped quotes and the run id has more than eight characters; the log check
  // at the end of this test relies on both.
  auto text = ws.hello(R"(,"clientVersion":"e2e-1.0","clientLabel":"win \"1\"","clientRunId":"abcdefghijk","capabilities":["x","browserRelay"])");
  ASSERT_TRUE(text) << text.error();
  bj::value env = parse_json(*text);
  EXPECT_EQ(keys_of(env), (std::vector<std::string>{"v", "msg"})) << *text;
  bj::object w = msg_of(*text);
  // engineId and generation are missing here because the engine was started without an engine
  // directory.
  EXPECT_EQ(keys_of(w), (std::vector<std::string>{"type", "protocolVersion", "daemonVersion", "buildId", "commit",
                                                  "features", "buildNumber"}))
      << *text;
  const std::string build = *e2e::fnv1a64_file_hex(e2e::corrald_path());
  EXPECT_EQ(w.at("type"), "welcome");
  EXPECT_EQ(w.at("protocolVersion"), 2);
  EXPECT_EQ(w.at("daemonVersion"), "0.1.0");
  EXPECT_EQ(w.at("buildId"), bj::value(build));
  EXPECT_EQ(strings_of(w.at("features")), kBaseFeatures);

  // The same build values as /health.
  auto health = e2e::http_get(e.endpoint(), "/health");
  ASSERT_TRUE(health) << health.error();
  bj::value h = parse_json(health->body);
  EXPECT_EQ(w.at("commit"), h.at("commit"));
  EXPECT_EQ(w.at("buildNumber"), h.at("buildNumber"));
  EXPECT_TRUE(w.at("buildNumber").is_number());

  // The build-stamp sub-command reports the same identity.
  EngineConfig stamp_cfg;
  stamp_cfg.listen = EngineConfig::Listen::none;
  stamp_cfg.args = {"build-stamp"};
  auto stamp = Engine::launch(stamp_cfg);
  ASSERT_TRUE(stamp) << stamp.error();
  auto stamp_st = (*stamp)->wait_exit();
  ASSERT_TRUE(stamp_st && stamp_st->ok(0)) << (*stamp)->stderr_text();
  // The doubled braces give literal ones in fmt. The line break sits in an ordinary literal
  // because a raw string would keep \n as two characters. Serializing the number taken from the
  // welcome makes the sub-command agree with the running engine.
  EXPECT_EQ((*stamp)->stdout_text(),
            fmt::format(R"({{"buildNumber":{},"buildId":"{}"}})"
                        "\n",
                        bj::serialize(w.at("buildNumber")), build));

  // A later hello is answered with the same welcome.
  auto again = ws.hello();
  ASSERT_TRUE(again) << again.error();
  // Comparing the full text shows that leaving out the client fields the second time does not
  // change the reply.
  EXPECT_EQ(*again, *text);

  ASSERT_TRUE(ws.send_envelope(R"({"type":"ping"})"));
  EXPECT_EQ(next_text(ws), kPong);

  const std::string err = e.stderr_text();
  EXPECT_NE(err.find(fmt::format("INFO corrald.handshake client_protocol=2 daemon_protocol=2 client_version=e2e-1.0 "
                                 "build={} match=true\n",
                                 build)),
            std::string::npos)
      << err;
  // The quotes in the label are escaped again in the log, the capabilities are joined with commas
  // in the order sent, and the run id abcdefghijk is cut to its first eight characters.
  EXPECT_NE(err.find(R"(INFO corrald.client_hello conn=1 label="win \"1\"" capabilities=x,browserRelay run=abcdefgh)"),
            std::string::npos)
      << err;
}

TEST(Session, WelcomeCarriesTheEngineIdentity) {
  e2e::ScratchDir root;
  // The scratch directory holds neither of these two levels, so the engine has to create them
  // before it can write engine.json.
  const fs::path engine_dir = root.path() / "engines" / "channels";
  EngineConfig cfg;
  cfg.args = {"--engine-dir", engine_dir.string()};
  START_ENGINE(e, cfg);
  // Read after START_ENGINE, as the file comes from the engine's start. The id is then compared
  // with what the engine announces, since the test cannot know it beforehand.
  bj::value identity = parse_json(slurp(engine_dir / "engine.json"));
  ASSERT_TRUE(identity.is_object()) << "no engine.json";

  CONNECT(ws, e);
  auto text = ws.hello();
  ASSERT_TRUE(text) << text.error();
  bj::object w = msg_of(*text);
  EXPECT_EQ(keys_of(w), (std::vector<std::string>{"type", "protocolVersion", "daemonVersion", "buildId", "commit",
                                                  "features", "buildNumber", "engineId", "generation"}))
      << *text;
  EXPECT_EQ(w.at("engineId"), identity.at("engineId"));
  // The generation is a JSON string, so a bare number 2 would fail this comparison.
  EXPECT_EQ(w.at("generation"), "2");
  std::vector<std::string> features = kBaseFeatures;
  features.push_back("engineStore");
  EXPECT_EQ(strings_of(w.at("features")), features);

  auto health = e2e::http_get(e.endpoint(), "/health");
  ASSERT_TRUE(health) << health.error();
  bj::value h = parse_json(health->body);
  EXPECT_EQ(keys_of(h), (std::vector<std::string>{"status", "protocolVersion", "daemonVersion", "buildId",
                                                  "buildNumber", "uptimeSeconds", "commit", "transport", "engineId",
                                                  "generation"}))
      << health->body;
  EXPECT_EQ(h.at("engineId"), identity.at("engineId"));
}

TEST(Session, RequestsWithoutAChildOrStoreGetTheirOwnAnswers) {
  START_ENGINE(e, EngineConfig{});
  CONNECT(ws, e);
  ASSERT_TRUE(ws.hello());
  struct Case {
    std::string msg;
    std::optional<std::string> agent;
    std::string want;  // the reply's msg object, compact
  };
  // The storeSnapshot case shows that badEnvelope does not always mean a decoding error: the
  // Session test for hello sends the same message and it decodes, yet with no store it is answered
  // this way.
  const std::vector<Case> cases = {
      {R"({"type":"subscribe"})", "a1", R"({"type":"turnIdle","noChild":true})"},
      {R"({"type":"storeSnapshot","requestId":"r1"})", std::nullopt,
       R"({"type":"error","code":"badEnvelope","message":"unparsable envelope"})"},
      {R"({"type":"release"})", "a1", R"({"type":"released","hadChild":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    ASSERT_TRUE(ws.send_envelope(c.msg, c.agent));
    // serialize writes compact JSON in the object's own key order, so the order of the reply's
    // fields is compared as well.
    EXPECT_EQ(bj::serialize(msg_of(next_text(ws))), c.want);
  }
  // A hydrate of a session with no transcript: an empty page naming the
  // session, with a correlation id of its own.
  ASSERT_TRUE(ws.send_envelope(R"({"type":"hydrate","sessionId":"s1","cwd":"/tmp"})", "a1"));
  // The reply is checked field by field because the value of corr is not known in advance, which
  // rules out comparing the whole text.
  const bj::object page = msg_of(next_text(ws));
  EXPECT_EQ(page.at("type"), "hydrated") << bj::serialize(page);
  EXPECT_EQ(page.at("sessionId"), "s1") << bj::serialize(page);
  EXPECT_TRUE(page.at("records").as_array().empty()) << bj::serialize(page);
  EXPECT_TRUE(page.contains("corr")) << bj::serialize(page);
  // The next message has to be the pong, so this also shows that the requests above left no
  // additional replies queued.
  ASSERT_TRUE(ws.send_envelope(R"({"type":"ping"})"));
  EXPECT_EQ(next_text(ws), kPong);
}

// ---- out-queue stall ------------------------------------------------------------------

TEST(Stall, ClientThatStopsReadingIsTornDownWhileOthersKeepWorking) {
  // On a unix socket the bytes in flight are bounded by the engine's fixed
  // send buffer; on loopback TCP the kernel grows it to megabytes first.
  EngineConfig cfg;
  cfg.listen = EngineConfig::Listen::socket;
  // Lowers the stall time to 300 ms, so that the teardown comes well within the 60 s limit of the
  // loop below.
  cfg.env = {{"VANTORY_CORRALD_STALL_MS", "300"}};
  START_ENGINE(e, cfg);

  WsClient::Options small;
  small.authorization = "Bearer " + e.token();
  // A small receive buffer leaves less room for unread replies, so the engine's sends back up
  // sooner.
  small.receive_buffer = 4096;
  auto stalled = WsClient::connect(e.endpoint(), small);
  ASSERT_TRUE(stalled) << stalled.error();
  ASSERT_TRUE(stalled->hello());
  CONNECT(other, e);
  ASSERT_TRUE(other.hello());

  // Repeated hellos written by hand and never a reply read: the socket
  // buffers, then the engine's out-queue fill up, until a send waits out the
  // stall time. A welcome is some ten times larger than a pong.
  const int fd = stalled->native_handle();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string burst;
  // A WebSocket server has to reject unmasked client frames, so frames written straight to the
  // socket need the mask that a client library would add.
  const std::string frame = e2e::masked_text_frame(R"({"v":2,"msg":{"type":"hello","protocolVersion":2}})");
  for (int i = 0; i < 256; ++i) burst += frame;
  const auto deadline = Clock::now() + Millis{60000};
  const std::string teardown = "WARN corrald.conn_teardown reason=outQueueStalled";
  std::size_t off = 0;
  bool torn_down = false;
  bool send_failed = false;
  auto next_check = Clock::now();
  while (Clock::now() < deadline) {
    // The log is searched at most once every 20 ms; in between, the loop is free to keep sending.
    if (Clock::now() >= next_check) {
      if (e.stderr_text().find(teardown) != std::string::npos) {
        torn_down = true;
        break;
      }
      next_check = Clock::now() + Millis{20};
    }
    // MSG_NOSIGNAL turns a write to a closed socket into an error. Without it SIGPIPE would by
    // default kill the test process at the very moment the engine does what is expected.
    ssize_t n = ::send(fd, burst.data() + off, burst.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      // A send may stop in the middle of a frame. Resuming at this offset, and at 0 once it
      // reaches the end of the burst, keeps the stream a sequence of whole frames, because the
      // burst itself ends on a frame boundary.
      off = (off + static_cast<std::size_t>(n)) % burst.size();
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Waits for room, but for no more than 20 ms, so that the teardown line is noticed even if
      // the socket never becomes writable again.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 20);
    } else if (n < 0 && errno != EINTR) {
      send_failed = true;  // the engine closed on us: the log line follows
      torn_down = e.wait_for_log(teardown);
      break;
    }
  }
  ASSERT_TRUE(torn_down) << (send_failed ? "closed without the teardown line" : "no teardown within 60 s") << "\n"
                         << e.stderr_text();
  EXPECT_TRUE(e.wait_for_log("WARN corrald.out_queue_stalled agent=- stall_s=")) << e.stderr_text();
  // connections=1 is the other client: the teardown removed the stalled one and nothing else.
  EXPECT_TRUE(e.wait_for_log("INFO corrald.conn_close connections=1 live_agents=0")) << e.stderr_text();

  // The stalled socket is closed by the engine: reading drains what was
  // delivered and then ends.
  char buf[65536];
  bool closed = false;
  const auto drain_deadline = Clock::now() + e2e::kWait;
  while (Clock::now() < drain_deadline) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Both an orderly end and a hard error such as a reset count as closed. EAGAIN and EWOULDBLOCK
    // mean that the socket is still open with nothing to read at present, and EINTR calls for
    // another try.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      closed = true;
      break;
    }
    if (n < 0) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }
  EXPECT_TRUE(closed) << "the stalled connection is still open";

  // The client that was connected all along still gets its answer, and the lines after this show
  // that new clients are accepted too.
  ASSERT_TRUE(other.send_envelope(R"({"type":"ping"})"));
  EXPECT_EQ(next_text(other), kPong);
  CONNECT(fresh, e);
  ASSERT_TRUE(fresh.hello());
}

// ---- signals ------------------------------------------------------------------------

TEST(Signals, FirstSignalRetiresAndExitsWithReasonSignal) {
  // Each signal gets an engine of its own, because the first one already ends the process. The
  // engine and client of one round go out of scope before the next begins.
  for (auto [sig, name] : {std::pair{SIGTERM, "TERM"}, std::pair{SIGINT, "INT"}}) {
    SCOPED_TRACE(name);
    START_ENGINE(e, EngineConfig{});
    CONNECT(ws, e);  // an open client does not hold the exit back
    ASSERT_TRUE(ws.hello());
    ASSERT_TRUE(e.process().signal(sig));
    auto st = e.wait_exit();
    ASSERT_TRUE(st) << "still running after the signal\n" << e.stderr_text();
    const std::string err = e.stderr_text();
    EXPECT_TRUE(st->ok(0)) << st->describe() << "\n" << err;
    // The retire task runs beside the signal handler, which logs its line
    // once the retire has started: the two may interleave.
    EXPECT_NE(err.find(fmt::format("INFO corrald.signal sig={} action=retire\n", name)), std::string::npos) << err;
    // missing_in_order accepts other lines in between but not a change of order. The fields that
    // vary, took_ms and uptime_s, are left open by ending the text before their values.
    const std::string missing =
        missing_in_order(err, {"INFO corrald.retire_now live_agents=0 busy_agents=0 interrupted=0\n",
                               "INFO corrald.retire_now_done released=0 took_ms=", "INFO corrald.retire_exit uptime_s=",
                               "INFO corrald.accept_loop_stop\n", "INFO corrald.exit_deliberate reason=signal code=0\n",
                               "INFO corrald.exit\n"});
    EXPECT_EQ(missing, "") << err;
    EXPECT_EQ(err.find("exit_unexpected"), std::string::npos) << err;
  }
}

TEST(Signals, TwoSignalsAtOnceStartOneRetireAndExitCleanly) {
  START_ENGINE(e, EngineConfig{});
  // Both signals become pending while the engine is stopped and arrive
  // together when it resumes.
  ASSERT_TRUE(e.process().stop());
  ASSERT_TRUE(e.process().signal(SIGINT));
  ASSERT_TRUE(e.process().signal(SIGTERM));
  // The other two signals stay pending while the process is stopped; SIGCONT is what lets them be
  // delivered.
  ASSERT_TRUE(e.process().signal(SIGCONT));
  auto st = e.wait_exit();
  ASSERT_TRUE(st) << "still running after two signals\n" << e.stderr_text();
  const std::string err = e.stderr_text();
  EXPECT_TRUE(st->ok(0)) << st->describe() << "\n" << err;
  EXPECT_EQ(count_of(err, "action=retire\n"), 1u) << err;
  EXPECT_EQ(count_of(err, "action=joined"), 0u) << err;
  EXPECT_EQ(count_of(err, "INFO corrald.retire_now live_agents="), 1u) << err;
  // Allows for both outcomes of the second signal: it may log action=exit or leave no line. With
  // one retire line the total is therefore 1 or 2, and a signal line with another action would
  // break the equality.
  EXPECT_EQ(count_of(err, "corrald.signal sig="), count_of(err, "action=retire\n") + count_of(err, "action=exit\n"))
      << err;
  EXPECT_NE(err.find("INFO corrald.exit_deliberate reason=signal code=0\n"), std::string::npos) << err;
}

// ---- unix socket ----------------------------------------------------------------------

// Leaves a socket file at `path` that nobody serves.
void make_stale_socket(const fs::path& path) {
  // bind creates the socket file and close does not remove it, so the file outlives its listener
  // and later connections to it are refused. An ASSERT that fails in here returns from this helper
  // only, not from the test that called it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds. As the struct was zeroed, the path stays
  // terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::close(fd);
  ASSERT_TRUE(fs::is_socket(path));
}

TEST(UnixSocket, StaleSocketIsReplacedAndServed) {
  e2e::ScratchDir dir;
  const fs::path path = dir.path() / "e.sock";
  make_stale_socket(path);
  EngineConfig cfg;
  cfg.listen = EngineConfig::Listen::socket;
  cfg.socket_path = path;
  START_ENGINE(e, cfg);

  struct stat st {};
  // lstat does not follow links, so a symbolic link put at the path would not pass for a socket.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask strips the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto health = e2e::http_get(e.endpoint(), "/health");
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(parse_json(health->body).at("transport"), "unix");

  CONNECT(ws, e);
  ASSERT_TRUE(ws.hello());
  ASSERT_TRUE(ws.send_envelope(R"({"type":"ping"})"));
  EXPECT_EQ(next_text(ws), kPong);
  EXPECT_TRUE(e.wait_for_log(fmt::format("INFO corrald.listen socket={} ", path.string()))) << e.stderr_text();
  EXPECT_TRUE(e.wait_for_log("INFO corrald.conn_open connections=1 transport=unix\n")) << e.stderr_text();
}

TEST(UnixSocket, MissingParentsAreCreatedPrivate) {
  e2e::ScratchDir dir;
  const fs::path path = dir.path() / "a" / "b" / "e.sock";
  EngineConfig cfg;
  cfg.listen = EngineConfig::Listen::socket;
  cfg.socket_path = path;
  START_ENGINE(e, cfg);
  EXPECT_TRUE(fs::is_socket(e.endpoint().socket));
  // owner_all is mode 0700. Both new levels are checked, since creating nested directories in one
  // go could leave the outer one with wider permissions.
  EXPECT_EQ(fs::status(dir.path() / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir.path() / "a" / "b").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(UnixSocket, LiveSocketIsRefused) {
  e2e::ScratchDir dir;
  const fs::path path = dir.path() / "e.sock";
  EngineConfig cfg;
  cfg.listen = EngineConfig::Listen::socket;
  cfg.socket_path = path;
  START_ENGINE(first, cfg);

  // The same configuration, and so the same socket path, while the first engine is still serving
  // it.
  auto second = Engine::launch(cfg);
  ASSERT_TRUE(second) << second.error();
  auto st = (*second)->wait_exit();
  ASSERT_TRUE(st) << "second engine still running";
  const std::string err = (*second)->stderr_text();
  // Failing to take the endpoint exits with 1; bad arguments and a missing token exit with 2.
  EXPECT_TRUE(st->ok(1)) << st->describe() << "\n" << err;
  EXPECT_NE(err.find("Error: unix socket is already served by a live daemon"), std::string::npos) << err;

  // The first engine must still be reachable through the path, so the refused one neither removed
  // nor replaced the socket file.
  auto health = e2e::http_get(first.endpoint(), "/health");
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->status, 200);
}

TEST(UnixSocket, RegularFileAtThePathIsLeftUntouched) {
  e2e::ScratchDir dir;
  const fs::path path = dir.path() / "e.sock";
  spill(path, "precious\n");
  EngineConfig cfg;
  cfg.listen = EngineConfig::Listen::socket;
  cfg.socket_path = path;
  auto e = Engine::launch(cfg);
  ASSERT_TRUE(e) << e.error();
  auto st = (*e)->wait_exit();
  ASSERT_TRUE(st) << "engine still running";
  const std::string err = (*e)->stderr_text();
  EXPECT_TRUE(st->ok(1)) << st->describe() << "\n" << err;
  EXPECT_NE(err.find("Error: refusing to replace a non-socket unix endpoint"), std::string::npos) << err;
  // The exit code and message alone would not show that the file survived, so its content is read
  // back.
  EXPECT_EQ(slurp(path), "precious\n");
}

TEST(Listener, PortInUseExitsOneNamingTheAddress) {
  START_ENGINE(first, EngineConfig{});
  EngineConfig cfg;
  cfg.listen = EngineConfig::Listen::none;
  // Takes the port the first engine is listening on, which is therefore certain to be in use.
  // Listen::none leaves this as the endpoint given to the second engine.
  cfg.args = {"--port", std::to_string(first.endpoint().port)};
  auto second = Engine::launch(cfg);
  ASSERT_TRUE(second) << second.error();
  auto st = (*second)->wait_exit();
  ASSERT_TRUE(st) << "second engine still running";
  const std::string err = (*second)->stderr_text();
  EXPECT_TRUE(st->ok(1)) << st->describe() << "\n" << err;
  EXPECT_NE(err.find(fmt::format("Error: bind 127.0.0.1:{}", first.endpoint().port)), std::string::npos) << err;
}

}  // namespace

}  // namespace e2e_engine_ws_test

// The macros above are this file's own (the batch that holds it holds other test files).
#undef START_ENGINE
#undef CONNECT
