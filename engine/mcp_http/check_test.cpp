/*
 * Exercises the request checks from the outside in: first the parsers of the head, the path and
 * the origin, then the token comparison and the answer of each refusal, and last check_request as
 * a whole. The whole-request tests start from one request that passes, change a single thing or a
 * few, and compare the outcome with the expected refusal or acceptance. A case that breaks two
 * checks at once pins their order, because the earlier check must name the refusal. A small token
 * table stands in for the engine: two agents have a token and any other id has none.
 */
#include "engine/mcp_http/check.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace mcp_http {
namespace {

// Names are trimmed as well as lower-cased: "  Content-TYPE \t" is found as "content-type".
TEST(ParseHead, ReadsMethodTargetAndHeaders) {
  const auto head = parse_head(
      "POST /mcp/a1?x=1 HTTP/1.1\r\n"
      "Host: 127.0.0.1:4000\r\n"
      "  Content-TYPE \t:  application/json  \r\n"
      "Origin: http://localhost:5173\r\n"
      "X-Empty:\r\n"
      "no colon here\r\n"
      "Accept: text/plain\r\n"
      "ACCEPT: application/json\r\n"
      "\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "/mcp/a1?x=1");
  // The whole map is compared, so a stray entry fails the test too. That is how the line without a
  // colon is shown to add nothing, while "X-Empty:" still adds a name with an empty value.
  const std::map<std::string, std::string> want{
      {"host", "127.0.0.1:4000"},
      {"content-type", "application/json"},
      {"origin", "http://localhost:5173"},  // only the first ":" separates
      {"x-empty", ""},
      {"accept", "application/json"},  // the later one of a name wins
  };
  EXPECT_EQ(head->headers, want);
  EXPECT_EQ(head->header("origin"), "http://localhost:5173");
  // A missing header is none, not an empty text. check_request depends on the difference: an
  // absent origin passes and an empty one is refused.
  EXPECT_EQ(head->header("missing"), std::nullopt);
}

TEST(ParseHead, RequestLinesAndLineBreaks) {
  struct Case {
    std::string text;
    // None means that parse_head must refuse the text.
    std::optional<std::pair<std::string, std::string>> line;  // method, target
  };
  // The first case has neither a version nor a line break, so a head may end right after its
  // target. "GET\r\nHost: x /y" shows that the target is looked for in the first line alone,
  // although a space follows later.
  const std::vector<Case> cases = {
      {"GET /x", {{"GET", "/x"}}},
      {"get /x HTTP/1.1\r\n\r\n", {{"get", "/x"}}},  // the method is kept as sent
      {"GET", std::nullopt},
      {"", std::nullopt},
      {"GET\r\nHost: x /y\r\n", std::nullopt},  // a space in a later line is no target
      {"\r\nGET /x", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto head = parse_head(c.text);
    // Leaves the round early, because there is no head to read a method or target from.
    if (!c.line) {
      EXPECT_FALSE(head) << c.text;
      continue;
    }
    // Must be the fatal form: the next lines dereference the head, which is undefined when it is
    // empty.
    ASSERT_TRUE(head) << c.text;
    EXPECT_EQ(head->method, c.line->first) << c.text;
    EXPECT_EQ(head->target, c.line->second) << c.text;
  }
}

TEST(ParseHead, OnlyCrLfSeparatesHeaders) {
  // A bare line feed cannot smuggle a second header past the parser.
  const auto head = parse_head("POST /mcp/a1\r\nX-A: 1\nAuthorization: Bearer forged\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("authorization"), std::nullopt);
  // The value runs on to the next CR LF, so the line feed and the text after it stay inside "x-a".
  EXPECT_EQ(head->header("x-a"), "1\nAuthorization: Bearer forged");
}

TEST(McpPathAgent, Targets) {
  // The query is cut off before the id is checked for "/": "/mcp/a1?x=/y" names "a1", while
  // "/mcp/a/b" and the trailing slash of "/mcp/a1/" name no agent. The prefix is matched from the
  // first byte and by case, which rules out "//mcp/a1" and "/MCP/a1".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/mcp/a1", "a1"},
      {"/mcp/a1?x=1", "a1"},
      {"/mcp/a1?x=/y", "a1"},
      {"/mcp", std::nullopt},
      {"/mcp/", std::nullopt},
      {"/mcp/?x=1", std::nullopt},
      {"/mcp/a/b", std::nullopt},
      {"/mcp/a1/", std::nullopt},
      {"/MCP/a1", std::nullopt},
      {"mcp/a1", std::nullopt},
      {"//mcp/a1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(mcp_path_agent(target), want) << target;
}

TEST(OriginIsLoopback, Origins) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://localhost", true},
      {"http://127.0.0.1", true},
      {"http://localhost:5173", true},
      {"  http://127.0.0.1:80 ", true},
      {"http://localhost:", false},
      {"http://localhost:80x", false},
      {"http://localhost:-1", false},
      {"http://localhost/", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"https://localhost", false},
      {"HTTP://localhost", false},
      {"http://[::1]:80", false},
      {"null", false},
      {"", false},
  };
  for (const auto& [origin, want] : cases) EXPECT_EQ(origin_is_loopback(origin), want) << origin;
}

TEST(EqualConstantTime, Equality) {
  EXPECT_TRUE(equal_constant_time("", ""));
  EXPECT_TRUE(equal_constant_time("abc", "abc"));
  EXPECT_FALSE(equal_constant_time("abc", "abd"));
  // Differences at the first and at the last byte are both tried, so a comparison that skips
  // either end is caught.
  EXPECT_FALSE(equal_constant_time("abc", "xbc"));
  EXPECT_FALSE(equal_constant_time("abc", "ab"));
  // The lengths are given because a view made from a plain literal ends at the first zero byte.
  // Both would then be "a" and compare equal.
  EXPECT_FALSE(equal_constant_time(std::string_view("a\0c", 3), std::string_view("a\0d", 3)));
}

TEST(Refusal, AnswersOfEachKind) {
  struct Case {
    Refusal kind;
    int status;
    std::string_view body;
  };
  // One row for each value of Refusal; a new kind needs its row here, as nothing else in this test
  // notices that it is absent.
  const Case cases[] = {
      {Refusal::method_not_allowed, 405, R"({"error":"methodNotAllowed"})"},
      {Refusal::too_large, 413, R"({"error":"tooLarge"})"},
      {Refusal::unknown_agent, 404, R"({"error":"unknownAgent"})"},
      {Refusal::unauthorized, 401, R"({"error":"unauthorized"})"},
      {Refusal::bad_origin, 403, R"({"error":"badOrigin"})"},
      {Refusal::not_acceptable, 406, R"({"error":"notAcceptable"})"},
      {Refusal::bad_version, 400, R"({"error":"badVersion"})"},
      {Refusal::bad_request, 400, R"({"error":"badRequest"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_status(c.kind), c.status) << c.body;
    EXPECT_EQ(refusal_body(c.kind), c.body);
    // Builds the body again from the code, so the two functions cannot drift apart: "tooLarge"
    // between the two raw pieces gives {"error":"tooLarge"}.
    EXPECT_EQ(std::string(R"({"error":")") + std::string(refusal_code(c.kind)) + R"("})", c.body);
    // Only the refusal of the method names an allowed one; for the other kinds the value is empty.
    EXPECT_EQ(refusal_allow(c.kind), c.kind == Refusal::method_not_allowed ? "POST" : "");
  }
}

// Ends in "f", on which a case below relies when it puts "g" in place of the last byte to get a
// wrong token of the right length.
constexpr std::string_view kToken = "tok-a1-0123456789abcdef";
constexpr std::string_view kToolsList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
constexpr std::string_view kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";

// A request that passes every check; each case changes it.
Request good_request() {
  // Agent, token and path belong together: "a1" in the target is the agent for which lookup gives
  // kToken. Changing one of them alone turns many accepted cases below into refusals.
  Request r;
  r.head.method = "POST";
  r.head.target = "/mcp/a1";
  r.head.headers = {
      {"authorization", "Bearer " + std::string(kToken)},
      {"accept", "application/json, text/event-stream"},
      {"mcp-protocol-version", "2025-06-18"},
      {"origin", "http://localhost:5173"},
  };
  // The request holds only a view. It stays valid after the return because kToolsList refers to a
  // string literal.
  r.body = kToolsList;
  // The length is a field of its own and does not follow the body, so an edit that replaces the
  // body has to set both.
  r.body_length = r.body.size();
  return r;
}

// "a2" has a token of its own so that a case can present a valid token to the wrong agent. Any
// other id, such as "zz", gets none, which is how an unknown agent looks to the check.
std::optional<std::string> lookup(std::string_view agent) {
  if (agent == "a1") return std::string(kToken);
  if (agent == "a2") return std::string("tok-a2-fedcba9876543210");
  return std::nullopt;
}

// Without this test a check that refuses everything would satisfy the refusal cases. It also shows
// that the body comes back parsed, not as text.
TEST(CheckRequest, AcceptsAGoodRequest) {
  const auto r = good_request();
  const auto got = check_request(r, lookup);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->agent, "a1");
  EXPECT_EQ(got->body.at("method").as_string(), "tools/list");
}

TEST(CheckRequest, RefusalTable) {
  using Edit = std::function<void(Request&)>;
  // The helpers return edits that run later, in the loop below, so they capture their arguments by
  // copy. This one adds the header or replaces its value, and the name must be in lower case, as
  // parse_head would have stored it.
  auto header = [](std::string name, std::string value) {
    return Edit([=](Request& r) { r.head.headers[name] = value; });
  };
  // Removes the header altogether, which is not the same as setting it to an empty text.
  auto drop = [](std::string name) { return Edit([=](Request& r) { r.head.headers.erase(name); }); };
  auto target = [](std::string t) { return Edit([=](Request& r) { r.head.target = t; }); };
  // Captures the view, not the text, so the bytes must outlive the table. The callers pass
  // literals, namespace constants or the static kHuge.
  auto body = [](std::string_view b) {
    return Edit([=](Request& r) {
      r.body = b;
      r.body_length = b.size();
    });
  };
  // Applies the edits in the order given. It serves the cases that break two checks at once.
  auto all = [](std::vector<Edit> edits) {
    return Edit([=](Request& r) {
      for (const auto& e : edits) e(r);
    });
  };
  const std::string bearer = "Bearer " + std::string(kToken);
  // One byte over the limit, the smallest body that is refused for its size.
  static const std::string kHuge(kMaxBody + 1, ' ');

  struct Case {
    std::string name;
    Edit edit;
    std::optional<Refusal> want;  // none: accepted
  };
  // Rows follow the order of the checks, and a row named "x before y" fails both and expects x. At
  // the size limit only body_length changes, so the length decides, not the bytes at hand. An
  // unsupported version is forgiven only when the body is an object whose "method" is the string
  // "initialize". That is why broken JSON with such a version is refused for the version, but with
  // a supported one or none for the body.
  const std::vector<Case> cases = {
      {"get", [](Request& r) { r.head.method = "GET"; }, Refusal::method_not_allowed},
      {"lower-case post", [](Request& r) { r.head.method = "post"; }, Refusal::method_not_allowed},
      {"method before size", all({[](Request& r) { r.head.method = "GET"; }, body(kHuge)}),
       Refusal::method_not_allowed},
      {"body at the limit", [](Request& r) { r.body_length = kMaxBody; }, std::nullopt},
      {"body over the limit", [](Request& r) { r.body_length = kMaxBody + 1; }, Refusal::too_large},
      {"size before path", all({target("/mcp"), body(kHuge)}), Refusal::too_large},

      {"no agent in path", target("/mcp"), Refusal::unknown_agent},
      {"empty agent", target("/mcp/"), Refusal::unknown_agent},
      {"nested path", target("/mcp/a/b"), Refusal::unknown_agent},
      {"query ignored", target("/mcp/a1?x=1"), std::nullopt},

      // The token decides before the agent's existence is revealed.
      {"unknown agent, wrong token", all({target("/mcp/zz"), header("authorization", "Bearer wrong")}),
       Refusal::unauthorized},
      {"unknown agent, no token", all({target("/mcp/zz"), drop("authorization")}), Refusal::unauthorized},
      {"unknown agent, another agent's token", target("/mcp/zz"), Refusal::unauthorized},
      {"known agent, another agent's token", target("/mcp/a2"), Refusal::unauthorized},
      {"known agent, wrong token", header("authorization", "Bearer wrong"), Refusal::unauthorized},
      {"known agent, no token", drop("authorization"), Refusal::unauthorized},
      {"token missing its last byte", header("authorization", bearer.substr(0, bearer.size() - 1)),
       Refusal::unauthorized},
      {"token with a byte more", header("authorization", bearer + "x"), Refusal::unauthorized},
      {"token with the last byte changed", header("authorization", bearer.substr(0, bearer.size() - 1) + "g"),
       Refusal::unauthorized},
      {"upper-case scheme", header("authorization", "BEARER " + std::string(kToken)), Refusal::unauthorized},
      {"other scheme", header("authorization", "Basic " + std::string(kToken)), Refusal::unauthorized},
      {"scheme only", header("authorization", "Bearer"), Refusal::unauthorized},
      {"scheme and spaces", header("authorization", "Bearer    "), Refusal::unauthorized},
      {"no space after scheme", header("authorization", "Bearer\t" + std::string(kToken)), Refusal::unauthorized},
      {"lower-case scheme", header("authorization", "bearer " + std::string(kToken)), std::nullopt},
      {"spaces around the token", header("authorization", "Bearer  " + std::string(kToken) + " "), std::nullopt},
      {"token before origin", all({header("authorization", "Bearer wrong"), header("origin", "https://evil")}),
       Refusal::unauthorized},

      {"loopback origin", header("origin", "http://127.0.0.1"), std::nullopt},
      {"no origin", drop("origin"), std::nullopt},
      {"port without digits", header("origin", "http://localhost:"), Refusal::bad_origin},
      {"https origin", header("origin", "https://localhost"), Refusal::bad_origin},
      {"ipv6 origin", header("origin", "http://[::1]:80"), Refusal::bad_origin},
      {"empty origin", header("origin", ""), Refusal::bad_origin},
      {"origin before accept", all({header("origin", "https://evil"), drop("accept")}), Refusal::bad_origin},

      {"json only", header("accept", "application/json"), std::nullopt},
      {"no accept", drop("accept"), Refusal::not_acceptable},
      {"accept without json", header("accept", "text/event-stream"), Refusal::not_acceptable},
      {"accept in other case", header("accept", "Application/JSON"), Refusal::not_acceptable},
      {"accept before version", all({drop("accept"), header("mcp-protocol-version", "1999-01-01")}),
       Refusal::not_acceptable},

      {"older supported version", header("mcp-protocol-version", "2025-03-26"), std::nullopt},
      {"no version", drop("mcp-protocol-version"), std::nullopt},
      {"unsupported version", header("mcp-protocol-version", "2024-11-05"), Refusal::bad_version},
      {"unsupported version on initialize", all({header("mcp-protocol-version", "2024-11-05"), body(kInitialize)}),
       std::nullopt},
      {"unsupported version, method not a string",
       all({header("mcp-protocol-version", "2024-11-05"), body(R"({"method":["initialize"]})")}),
       Refusal::bad_version},

      {"array body", body(R"([{"method":"tools/list"}])"), Refusal::bad_request},
      {"string body", body(R"("initialize")"), Refusal::bad_request},
      {"empty body", body(""), Refusal::bad_request},
      {"not json, supported version", body("{nope"), Refusal::bad_request},
      {"not json, no version", all({drop("mcp-protocol-version"), body("{nope")}), Refusal::bad_request},
      {"not json, unsupported version", all({header("mcp-protocol-version", "2024-11-05"), body("{nope")}),
       Refusal::bad_version},
      {"trailing text after the object", body(R"({"method":"x"} {})"), Refusal::bad_request},
  };
  for (const auto& c : cases) {
    // A fresh request for each row, so that no edit carries over into the next one.
    auto r = good_request();
    c.edit(r);
    const auto got = check_request(r, lookup);
    if (c.want) {
      // Fatal, because error() on the next line may be read only when the request was refused.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name << ": " << refusal_code(got.error());
    } else {
      // The message is built only when the expectation fails, so error() is not touched for an
      // accepted request.
      EXPECT_TRUE(got) << c.name << ": " << refusal_code(got.error());
    }
  }
}

TEST(CheckRequest, UnknownAgentLooksLikeWrongToken) {
  // With a wrong token, the answer for an agent that exists and one that does
  // not must be identical down to status and body.
  auto ask = [](std::string target) {
    // Everything but the path is the same for both agents, so a difference in the answer could
    // come only from whether the agent is known.
    auto r = good_request();
    r.head.target = std::move(target);
    r.head.headers["authorization"] = "Bearer guess";
    const auto got = check_request(r, lookup);
    // Not fatal, since the fatal form returns without a value and cannot stand in a lambda that
    // returns one.
    EXPECT_FALSE(got);
    return std::pair(refusal_status(got.error()), std::string(refusal_body(got.error())));
  };
  EXPECT_EQ(ask("/mcp/a1"), ask("/mcp/does-not-exist"));
  // Equality alone would also hold if both were answered with 404; this fixes the shared status.
  EXPECT_EQ(ask("/mcp/a1").first, 401);
}

// An empty std::function throws when it is called, so the check has to notice it first and treat
// it as "no token known".
TEST(CheckRequest, NoLookupRefusesEveryAgent) {
  const auto got = check_request(good_request(), TokenLookup{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), Refusal::unauthorized);
}

}  // namespace
}  // namespace mcp_http
