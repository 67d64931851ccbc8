/*
 * Feeds JSON texts to decode_client_envelope and compares each outcome as one line of text. The
 * decode helper flattens a success or a failure into a string, and check walks a table of payloads
 * with the strings wanted, so three of the tests are mostly their tables: object form, positional
 * form and message tag. The other two go past that pattern, one probing the nesting limit with
 * generated payloads and one reading the line number that a failure carries. The tests share no
 * state and can run in any order.
 */
#include "engine/protocol/envelope.hpp"

#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace protocol {
namespace {

// "v=<v> agent=<id or -> <tag>" or "! <description>".
std::string decode(std::string_view payload) {
  auto e = decode_client_envelope(payload);
  // A success text starts with "v=", so the "! " prefix alone tells the two outcomes apart, and
  // check relies on that.
  if (!e) return "! " + e.error().description;
  // An absent and a null agentId both print as "-", while an empty one prints as nothing: "v=2
  // agent= release".
  return fmt::format("v={} agent={} {}", e->v, e->agent_id.value_or("-"), tag_of(e->msg));
}

// Both members are views, so the text behind them must outlive the check call; the tables use
// string literals, which do.
struct Case {
  std::string_view payload;
  std::string_view want;  // exact, or after "! " a part of the failure's description
};

void check(std::span<const Case> cases) {
  for (const auto& c : cases) {
    const std::string got = decode(c.payload);
    // A wanted failure is matched by part: "! expected u32" drops its first two characters and
    // then accepts "invalid type: floating point `2.0`, expected u32". A bare "! " would accept
    // any failure, as the empty string is found everywhere.
    if (c.want.starts_with("! ")) {
      EXPECT_TRUE(got.starts_with("! ") && got.find(c.want.substr(2)) != std::string::npos)
          << c.payload << "\n  got: " << got << "\n want: " << c.want;
    } else {
      // EXPECT rather than ASSERT lets the loop go on, so one run reports every wrong case of a
      // table.
      EXPECT_EQ(got, c.want) << c.payload;
    }
  }
}

TEST(Envelope, ObjectForm) {
  const Case cases[] = {
      {R"({"v":2,"msg":{"type":"ping"}})", "v=2 agent=- ping"},
      {R"({"msg":{"type":"ping"},"agentId":null,"v":2})", "v=2 agent=- ping"},
      {" \r\n\t{ \"v\" : 2 , \"msg\" : { \"type\" : \"ping\" } } \n\t ", "v=2 agent=- ping"},
      {R"({"v":2,"agentId":"a1","msg":{"type":"subscribe","extra":[1,{"x":null}]}})", "v=2 agent=a1 subscribe"},
      {R"({"v":2,"agentId":"","msg":{"type":"release"}})", "v=2 agent= release"},
      {R"({"v":2,"agentId":"a\u00e9\ud83d\ude00","msg":{"type":"ping"}})", "v=2 agent=a\u00e9\U0001F600 ping"},
      {R"({"\u0076":7,"msg":{"type":"ping"}})", "v=7 agent=- ping"},
      {R"({"v":2,"other":{"a":[1,[2,{"b":"\n"}]],"v":1},"msg":{"type":"ping"},"more":null})", "v=2 agent=- ping"},
      {R"({"V":1,"v":2,"Msg":5,"msg":{"type":"ping"}})", "v=2 agent=- ping"},
      // The engine does not judge the version.
      {R"({"v":99,"msg":{"type":"ping"}})", "v=99 agent=- ping"},
      {R"({"v":0,"msg":{"type":"ping"}})", "v=0 agent=- ping"},
      {R"({"v":4294967295,"msg":{"type":"ping"}})", "v=4294967295 agent=- ping"},
      {R"({"v":-1,"msg":{"type":"ping"}})", "! invalid value: integer `-1`, expected u32"},
      {R"({"v":2.0,"msg":{"type":"ping"}})", "! invalid type: floating point `2.0`, expected u32"},
      {R"({"v":2e0,"msg":{"type":"ping"}})", "! expected u32"},
      {R"({"v":"2","msg":{"type":"ping"}})", R"(! invalid type: string "2", expected u32)"},
      {R"({"v":4294967296,"msg":{"type":"ping"}})", "! invalid value: integer `4294967296`, expected u32"},
      {R"({"v":null,"msg":{"type":"ping"}})", "! expected u32"},
      {R"({"msg":{"type":"ping"}})", "! missing field `v`"},
      {R"({"v":2})", "! missing field `msg`"},
      {"{}", "! missing field `v`"},
      {R"({"v":2,"v":2,"msg":{"type":"ping"}})", "! duplicate field `v`"},
      {R"({"v":2,"agentId":null,"agentId":"a","msg":{"type":"ping"}})", "! duplicate field `agentId`"},
      {R"({"v":2,"msg":{"type":"ping"},"msg":{"type":"ping"}})", "! duplicate field `msg`"},
      {R"({"v":2,"agentId":5,"msg":{"type":"ping"}})", "! invalid type: integer `5`, expected a string"},
      {R"({"v":2,"agentId":["a"],"msg":{"type":"ping"}})", "! expected a string"},
      // Skipped members must still be well-formed.
      {R"({"v":2,"x":[1,],"msg":{"type":"ping"}})", "! trailing comma"},
      {R"({"v":2,"msg":{"type":"ping"},})", "! trailing comma"},
      {R"({"v":2 "msg":{"type":"ping"}})", "! expected `,` or `}`"},
      {R"({v:2})", "! expected a string"},
      // Only white space may follow.
      {R"({"v":2,"msg":{"type":"ping"}} x)", "! trailing characters"},
      {R"({"v":2,"msg":{"type":"ping"}}{})", "! trailing characters"},
      {"", "! end of input"},
      {"null", "! invalid type: null, expected struct Envelope"},
      {"\"x\"", "! expected struct Envelope"},
      {R"({"v":2,"msg":{"type":"ping"})", "! expected `,` or `}`"},
  };
  check(cases);
}

TEST(Envelope, PositionalForm) {
  // The order is version, agent id, message, and null must hold the place of an absent id. The
  // length in a failure is the number of elements found, so "[2]" reports 1. A fourth element is
  // refused, whereas the object form skips members it does not know.
  const Case cases[] = {
      {R"([2,"a1",{"type":"ping"}])", "v=2 agent=a1 ping"},
      {R"([ 2 , null , ["ping"] ])", "v=2 agent=- ping"},
      {R"([2,null,{"type":"hello","protocolVersion":2}])", "v=2 agent=- hello"},
      {"[]", "! invalid length 0, expected struct Envelope with 3 elements"},
      {"[2]", "! invalid length 1, expected struct Envelope with 3 elements"},
      {R"([2,"a1"])", "! invalid length 2, expected struct Envelope with 3 elements"},
      {R"([2,"a1",{"type":"ping"},4])", "! struct Envelope"},
      {R"([2,"a1",{"type":"ping"}] ,)", "! trailing characters"},
      {R"([-2,"a1",{"type":"ping"}])", "! expected u32"},
      {R"([2,7,{"type":"ping"}])", "! expected a string"},
  };
  check(cases);
}

TEST(Envelope, MessageTag) {
  // The message has its own object and positional forms, whichever form the envelope takes. In the
  // positional form the reported length leaves out the tag: ["ping",1] is "invalid length 1".
  const Case cases[] = {
      {R"({"v":2,"msg":{"type":"Ping"}})", "! unknown variant `Ping`, expected one of `hello`, `spawn`, `userMessage`"},
      {R"({"v":2,"msg":{"type":25}})", "! invalid type: integer `25`, expected variant identifier"},
      {R"({"v":2,"msg":{"type":null}})", "! expected variant identifier"},
      {R"({"v":2,"msg":{"kind":"ping"}})", "! missing field `type`"},
      {R"({"v":2,"msg":{}})", "! missing field `type`"},
      {R"({"v":2,"msg":{"type":"ping","type":"ping"}})", "! duplicate field `type`"},
      {R"({"v":2,"msg":null})", "! invalid type: null, expected internally tagged enum ClientMsg"},
      {R"({"v":2,"msg":"ping"})", "! expected internally tagged enum ClientMsg"},
      {R"({"v":2,"msg":[]})", "! missing field `type`"},
      {R"({"v":2,"msg":[25]})", "! expected variant identifier"},
      // The tag may stand anywhere among the members.
      {R"({"v":2,"msg":{"cancelQueued":true,"type":"interrupt"}})", "v=2 agent=- interrupt"},
      // Unit kinds ignore other members; positionally they are the tag alone.
      {R"({"v":2,"msg":{"type":"ping","seq":1}})", "v=2 agent=- ping"},
      {R"({"v":2,"msg":["ping",1]})", "! invalid length 1, expected unit variant ClientMsg::Ping"},
      {R"({"v":2,"msg":["storeSubscribe",null]})", "! expected unit variant ClientMsg::StoreSubscribe"},
      {R"({"v":2,"msg":["unsubscribe"]})", "v=2 agent=- unsubscribe"},
  };
  check(cases);
  // Every unit kind by its tag.
  for (std::string_view tag : {"subscribe", "unsubscribe", "release", "releaseIfIdle", "shutdownWhenIdle", "retireNow",
                               "ping", "storeSubscribe"}) {
    // Doubled braces are fmt's escape for a single one, so for "ping" the message reads
    // {"type":"ping","x":{}}, with an extra member that a unit kind has to ignore.
    EXPECT_EQ(decode(fmt::format(R"({{"v":2,"agentId":"a","msg":{{"type":"{}","x":{{}}}}}})", tag)),
              fmt::format("v=2 agent=a {}", tag));
  }
  // The unknown-tag failure lists all 31 tags in order.
  auto bad = decode_client_envelope(R"({"v":2,"msg":{"type":"nope"}})");
  // ASSERT ends the test here on an unexpected success, because error() below may be read only on
  // a failure.
  ASSERT_FALSE(bad);
  std::string listed = "unknown variant `nope`, expected one of ";
  // The list is built from kClientMsgTags itself and compared whole, so a tag missing from the
  // description or out of order fails the test.
  for (std::size_t i = 0; i < kClientMsgTags.size(); ++i) listed += fmt::format("{}`{}`", i ? ", " : "", kClientMsgTags[i]);
  EXPECT_EQ(bad.error().description, listed);
}

// The innermost empty array counts as a level: nest(2) is "[[]]".
std::string nest(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(Envelope, NestingLimitCoversTheMessageButNotSkippedMembers) {
  // Envelope (1) and message (2) leave 125 levels for the payload.
  const std::string head = R"({"v":2,"msg":{"type":"userMessage","content":)";
  // 2 + 125 = 127 levels is the deepest payload taken, and 126 makes 128. The "}}" closes the
  // message and the envelope that `head` leaves open.
  EXPECT_EQ(decode(head + nest(125) + "}}"), "v=2 agent=- userMessage");
  EXPECT_TRUE(decode(head + nest(126) + "}}").starts_with("! nesting deeper than 127"));
  // Arrays count like objects, so the positional form reaches the limit at the same 125.
  EXPECT_EQ(decode(R"([2,null,["userMessage",)" + nest(125) + "]]"), "v=2 agent=- userMessage");
  EXPECT_TRUE(decode(R"([2,null,["userMessage",)" + nest(126) + "]]").starts_with("! nesting"));

  // A million levels: skipped as an unknown member, refused as the payload,
  // and neither exhausts the stack.
  std::string deep;
  // Each round opens an array and an object, so 500000 rounds make a million levels; the second
  // loop closes them in reverse order.
  for (int i = 0; i < 500000; ++i) deep += R"([{"k":)";
  deep += "0";
  for (int i = 0; i < 500000; ++i) deep += "}]";
  EXPECT_EQ(decode(R"({"v":2,"skip":)" + deep + R"(,"msg":{"type":"ping"}})"), "v=2 agent=- ping");
  EXPECT_TRUE(decode(head + deep + "}}").starts_with("! nesting"));
  // Dropping the last byte leaves the outermost array unclosed. The frame must fail even though
  // the message was already read, so a skipped member is checked to its very end.
  EXPECT_TRUE(decode(R"({"v":2,"msg":{"type":"ping"},"skip":)" + deep.substr(0, deep.size() - 1) + "}").starts_with("! "));
}

TEST(Envelope, FailureLines) {
  struct Lined {
    std::string_view payload;
    std::size_t line;
  };
  const Lined cases[] = {
      {"{\"v\":2,\n\"msg\":{\"type\":\"ping\"}}\n\nx", 4},                  // trailing text
      {"{\n  \"v\": 2,\n  \"msg\": {\n    \"type\": \"nope\"\n  }\n}", 5},  // stops after the message
      {"{\n  \"v\": 2,\n  \"msg\": {\n    \"type\": \"ping\",\n  }\n}", 5},  // trailing comma
      {"{\n  \"v\": 2.5,\n  \"msg\": {\"type\": \"ping\"}\n}", 2},
      {"{\n  \"v\": 2\n}", 3},  // missing msg, noticed at the closing brace
      {"{\"v\":2,\"x\":\"a\\qb\",\n\"msg\":{\"type\":\"ping\"}}", 1},
      {"[2,\nnull,\n{\"type\":\"ping\"},\n3]", 3},
  };
  for (const auto& c : cases) {
    auto e = decode_client_envelope(c.payload);
    ASSERT_FALSE(e) << c.payload;
    EXPECT_EQ(e.error().line, c.line) << c.payload << ": " << e.error().description;
  }
}

}  // namespace
}  // namespace protocol
