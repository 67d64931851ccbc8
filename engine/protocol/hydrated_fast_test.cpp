/*
 * Holds the fast path for `hydrated` frames to the full reader's verdict: every frame in the main
 * table is read both ways, and the two readings must agree on content or on the failure. The type
 * of a record shows who read it, RawRecord for the fast path and json::Value for the full reader,
 * so a case can also state which of them must have served the frame. Small helpers build frames of
 * a wanted shape and depth. The later tests pin the edges of the tag window, then the treatment of
 * a repeated "__proto__" key in a single record, apart from any frame.
 */
#include "engine/protocol/hydrated_fast.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/protocol/hydrated_test_support.hpp"
#include "engine/protocol/raw_record.hpp"
#include "engine/protocol/read_server_msg.hpp"

namespace protocol {
namespace {

using hydrated_testing::engine_frame;
using hydrated_testing::expect_same_reading;
using hydrated_testing::raw_page;

// `depth` levels of objects and arrays around `inner`, the outermost an object.
std::string fast_nested(int depth, std::string_view inner = "1") {
  // Even levels are objects and odd ones arrays, and the closing loop runs backwards with the same
  // parity so that each bracket meets its partner: depth 3 gives {"a":[{"a":1}]}. Levels inside
  // `inner` come on top of `depth`, so fast_nested(123, "[]") is 124 deep.
  std::string s;
  for (int i = 0; i < depth; ++i) s += i % 2 == 0 ? "{\"a\":" : "[";
  s += inner;
  for (int i = depth - 1; i >= 0; --i) s += i % 2 == 0 ? "}" : "]";
  return s;
}

// A minimal hydrated envelope around `records` (the array's inner text).
std::string page_frame(std::string_view records, std::string_view rest = R"(,"skipped":0)") {
  // `rest` lands inside the message right after the records, so it must be empty or start with a
  // comma. A caller that passes its own has to repeat "skipped", without which the message is
  // refused.
  return fmt::format(R"({{"v":2,"agentId":"a","msg":{{"type":"hydrated","records":[{}]{}}}}})", records, rest);
}

enum class Read {
  raw,   // the fast path's Raw records
  full,  // the full reader's message (Parsed records for a hydrated one)
  fails  // refused by both
};

// With Read::raw, leaving `records` out still asserts something: the page must then hold no
// records at all. The other two outcomes do not look at it.
struct FastCase {
  std::string name;
  std::string frame;
  Read want;
  std::vector<std::string> records{};  // for Read::raw: the record texts kept
};

// Turns a message of any kind into text, so that two messages can be compared with EXPECT_EQ and a
// mismatch shows both.
std::string written(const ServerMsg& m) {
  std::string out;
  write_server_msg(m, out);
  return out;
}

TEST(HydratedFastPath, TakesAFrameOnlyAsTheFullReaderDoes) {
  const std::string page = engine_frame(
      "agent-1", raw_page({R"({"type":"user","message":{"content":"caf\u00e9 \"q\"\n\u00fc"}})",
                           R"({ "spaced" : [ 1 , 2 ] ,"n":-0.5e-3})", "[]", "\"text\"", "7", "\"\xe2\x82\xac\""}));
  const std::string id212(212, 'x');
  const std::string id213(213, 'x');
  const std::string late_tag_212 = engine_frame(id212, raw_page({"{\"a\":1}"}));
  const std::string late_tag_213 = engine_frame(id213, raw_page({"{\"a\":1}"}));
  // The tag is 17 bytes long and the window 256, so at offset 239 it ends exactly on the edge (239
  // + 17 = 256) and at 240 it is one byte over. These assertions guard the two id lengths: if the
  // frame's layout changed, the cases below would no longer sit on the edge.
  ASSERT_EQ(late_tag_212.find("\"type\":\"hydrated\""), 239u);
  ASSERT_EQ(late_tag_213.find("\"type\":\"hydrated\""), 240u);
  std::string spaced = page;
  // To a JSON reader the frame means the same as before, but the tag test compares raw bytes, so
  // one space is enough to send it to the full reader.
  spaced.replace(spaced.find("\"type\":\"hydrated\""), 17, "\"type\": \"hydrated\"");

  // Depth adds up from the container: a record sits below three levels, so 124 fit (3 + 124 = 127)
  // and 125 do not. An unknown member of the message sits below two, so 126 is one too many. A tag
  // nested in an event's payload passes the window test, but the message's own type then makes the
  // fast path decline. Only "__proto__" repeated within one object changes a record's text; other
  // repeated keys stay as sent.
  const std::vector<FastCase> cases = {
      {"as the engine writes it", page, Read::raw,
       {R"({"type":"user","message":{"content":"caf\u00e9 \"q\"\n\u00fc"}})", R"({ "spaced" : [ 1 , 2 ] ,"n":-0.5e-3})",
        "[]", "\"text\"", "7", "\"\xe2\x82\xac\""}},
      {"tag at offset 239 (agentId of 212 bytes)", late_tag_212, Read::raw, {"{\"a\":1}"}},
      {"tag at offset 240 (agentId of 213 bytes)", late_tag_213, Read::full},
      {"a space after the colon", spaced, Read::full},
      {"empty records", R"({"v":2,"msg":{"type":"hydrated","records":[],"skipped":0}})", Read::raw},
      {"null sessionId and corr", page_frame("1", R"(,"skipped":0,"sessionId":null,"corr":null)"), Read::raw, {"1"}},
      {"null elided", page_frame("", R"(,"skipped":0,"elided":null)"), Read::fails},
      {"the tag inside an event payload",
       R"({"v":2,"agentId":"a","msg":{"type":"event","payload":{"type":"hydrated","records":[1]}}})", Read::full},
      {"white space everywhere",
       " { \"v\" : 2 ,\n \"agentId\" : \"a\" , \"msg\" : {\"type\":\"hydrated\" , \"records\" : [ {\"a\" : 1} ,\t[ ] ] , "
       "\"skipped\" : 1 } } \r\n",
       Read::raw, {"{\"a\" : 1}", "[ ]"}},
      {"type after the records", R"({"v":2,"msg":{"records":[1],"skipped":0,"type":"hydrated"}})", Read::raw, {"1"}},
      {"the tag spelled with an escape", R"({"v":2,"msg":{"type":"hydr\u0061ted","records":[1],"skipped":0}})",
       Read::full},
      {"unknown members skipped", page_frame("1", R"(,"skipped":0,"x":[{"y":[[{}]]}])"), Read::raw, {"1"}},
      {"unknown envelope member", R"({"v":2,"z":{"q":[1,{"r":null}]},"msg":{"type":"hydrated","records":[1],"skipped":0}})",
       Read::raw, {"1"}},
      // Counts.
      {"skipped 3.0", page_frame("", R"(,"skipped":3.0)"), Read::fails},
      {"skipped -1", page_frame("", R"(,"skipped":-1)"), Read::fails},
      {"skipped at 2^64 - 1", page_frame("", R"(,"skipped":18446744073709551615)"), Read::raw},
      {"skipped at 2^64", page_frame("", R"(,"skipped":18446744073709551616)"), Read::fails},
      {"skipped missing", page_frame("", ""), Read::fails},
      {"windowStart 1e2", page_frame("", R"(,"skipped":0,"windowStart":1e2)"), Read::fails},
      // Repeated members.
      {"records twice", page_frame("1", R"(,"skipped":0,"records":[])"), Read::fails},
      {"type twice", page_frame("1", R"(,"skipped":0,"type":"hydrated")"), Read::fails},
      {"agentId twice", R"({"v":2,"agentId":"a","agentId":"a","msg":{"type":"hydrated","records":[],"skipped":0}})",
       Read::fails},
      {"v missing", R"({"agentId":"a","msg":{"type":"hydrated","records":[],"skipped":0}})", Read::fails},
      {"v 2^32", R"({"v":4294967296,"msg":{"type":"hydrated","records":[],"skipped":0}})", Read::fails},
      // Syntax around and inside records.
      {"trailing characters", page_frame("1") + " x", Read::fails},
      {"trailing comma in records", page_frame("1,"), Read::fails},
      {"control character in a record", page_frame("\"a\tb\""), Read::fails},
      {"invalid UTF-8 in a record", page_frame("\"a\xff\""), Read::fails},
      {"overlong UTF-8 in a record", page_frame("\"\xc0\xaf\""), Read::fails},
      {"an encoded surrogate in a record", page_frame("\"\xed\xa0\x80\""), Read::fails},
      {"a lone leading surrogate", page_frame(R"({"a":"\ud83d"})"), Read::fails},
      {"a lone trailing surrogate", page_frame(R"({"a":"\udc00x"})"), Read::fails},
      {"a leading surrogate before a plain escape", page_frame(R"({"a":"\ud83d\n"})"), Read::fails},
      {"a surrogate pair", page_frame(R"({"a":"\ud83d\ude00"})"), Read::raw, {R"({"a":"\ud83d\ude00"})"}},
      {"\\u in a value", page_frame(R"({"a":"\u00e9\u0041 \\u"})"), Read::raw, {R"({"a":"\u00e9\u0041 \\u"})"}},
      {"a bad escape", page_frame(R"({"a":"\x"})"), Read::fails},
      {"short \\u escape", page_frame(R"({"a":"\u00e"})"), Read::fails},
      {"numbers the reader takes", page_frame("1e-400,-0,123456789012345678901234567890,1.7976931348623157e308,0.5E+3"),
       Read::raw, {"1e-400", "-0", "123456789012345678901234567890", "1.7976931348623157e308", "0.5E+3"}},
      {"a number beyond binary64", page_frame("1.8e308"), Read::fails},
      {"1e400 deep inside a record", page_frame(R"({"a":[{"b":1e400}]})"), Read::fails},
      {"a leading zero", page_frame("01"), Read::fails},
      {"a bare point", page_frame("1."), Read::fails},
      {"a bare exponent", page_frame("1e"), Read::fails},
      {"misspelt literal", page_frame("tru"), Read::fails},
      {"an unclosed record", page_frame("{\"a\":[1}"), Read::fails},
      // Depth: envelope, msg and records take 3 of the 127 levels.
      {"a record 124 deep", page_frame(fast_nested(124)), Read::raw, {fast_nested(124)}},
      {"a record 124 deep ending empty", page_frame(fast_nested(123, "[]")), Read::raw, {fast_nested(123, "[]")}},
      {"a record 125 deep", page_frame(fast_nested(125)), Read::fails},
      {"a record 125 deep ending empty", page_frame(fast_nested(124, "{}")), Read::fails},
      {"an unknown member 126 deep", page_frame("", R"(,"skipped":0,"x":)" + fast_nested(126)), Read::fails},
      // Repeated keys in records.
      {"__proto__ repeated", page_frame(R"({"__proto__":1, "b":2, "__proto__":3})"), Read::raw,
       {R"({"__proto__":3,"b":2})"}},
      {"__proto__ repeated, escaped", page_frame(R"({"\u005f_proto__":1,"__prot\u006f__":{"x":"\u00e9"}})"), Read::raw,
       {"{\"__proto__\":{\"x\":\"\xc3\xa9\"}}"}},
      {"__proto__ once outside, once nested", page_frame(R"({"__proto__":{"__proto__":1}})"), Read::raw,
       {R"({"__proto__":{"__proto__":1}})"}},
      {"__proto__ in sibling objects", page_frame(R"({"a":{"__proto__":1},"b":{"__proto__":2}})"), Read::raw,
       {R"({"a":{"__proto__":1},"b":{"__proto__":2}})"}},
      {"__proto__ repeated in arrays", page_frame(R"([{"x":[{"__proto__":1,"__proto__":{"y":2}}]}])"), Read::raw,
       {R"([{"x":[{"__proto__":{"y":2}}]}])"}},
      {"__proto__ repeated with 1e400", page_frame(R"({"__proto__":1,"__proto__":2,"n":1e400})"), Read::fails},
      {"other keys repeated stay as sent", page_frame(R"({"a":1,"a":2})"), Read::raw, {R"({"a":1,"a":2})"}},
  };
  for (const FastCase& c : cases) {
    SCOPED_TRACE(c.name);
    // `got` comes from the entry point that may take the fast path, and `full` is the reference
    // that every verdict is measured against.
    const auto got = decode_server_envelope(c.frame);
    const auto full = decode_server_envelope_in_full(c.frame);
    switch (c.want) {
      case Read::fails:
        // Asks the fast path directly, whether or not the tag test would have let the frame
        // through. It may decline frames that the full reader takes, but it must not take one that
        // the full reader refuses.
        EXPECT_FALSE(decode_hydrated_fast(c.frame).has_value());
        ASSERT_FALSE(got.has_value());
        ASSERT_FALSE(full.has_value());
        // The full reader's failure is the one reported.
        EXPECT_EQ(got.error().description, full.error().description);
        break;
      case Read::full: {
        ASSERT_TRUE(got.has_value()) << got.error().description;
        ASSERT_TRUE(full.has_value());
        // The written form is compared because the message need not be a Hydrated one here: the
        // event case takes this branch too.
        EXPECT_EQ(written(got->msg), written(full->msg));
        // Records held as json::Value show that the full reader built them, since the fast path
        // produces only RawRecord. For any other message kind get_if gives null and the check is
        // passed over.
        if (const auto* h = std::get_if<Hydrated>(&got->msg)) {
          for (const auto& r : h->records) EXPECT_TRUE(std::holds_alternative<json::Value>(r));
        }
        break;
      }
      case Read::raw: {
        ASSERT_TRUE(got.has_value()) << got.error().description;
        ASSERT_TRUE(full.has_value()) << full.error().description;
        // The two readings hold their records in different types, so they are compared by content
        // through the shared helper.
        expect_same_reading(*got, *full);
        const auto& h = std::get<Hydrated>(got->msg);
        std::vector<std::string> texts;
        // std::get throws if a record is a json::Value, so a frame that quietly went to the full
        // reader fails here even when its content is right.
        for (const auto& r : h.records) texts.push_back(std::get<RawRecord>(r).text);
        // Comparing whole vectors checks the number and the order of the records along with their
        // text.
        EXPECT_EQ(texts, c.records);
        break;
      }
    }
  }
}

TEST(HydratedFastPath, EngineCountsAndOptionalMembersComeThrough) {
  // The expected values are the ones the frame helpers write around the record. The three counts
  // differ from one another, so a mix-up between two members would show.
  const auto full_page = decode_server_envelope(engine_frame("a", raw_page({"{}"})));
  ASSERT_TRUE(full_page.has_value());
  const auto& h = std::get<Hydrated>(full_page->msg);
  EXPECT_EQ(h.session_id, "s-1");
  EXPECT_EQ(h.corr, "c-9");
  EXPECT_EQ(h.skipped, 2u);
  EXPECT_EQ(h.elided, 5u);
  EXPECT_EQ(h.window_start, 77u);

  // Only the version, the type, the records and "skipped" are given, which is the least a page may
  // carry. The members left out must read as 0 or as none, and not as a failure.
  const auto bare = decode_server_envelope(R"({"v":7,"msg":{"type":"hydrated","records":[],"skipped":0}})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->v, 7u);
  EXPECT_EQ(bare->agent_id, std::nullopt);
  const auto& b = std::get<Hydrated>(bare->msg);
  EXPECT_TRUE(b.records.empty());
  EXPECT_EQ(b.elided, 0u);
  EXPECT_EQ(b.window_start, 0u);
  EXPECT_EQ(b.session_id, std::nullopt);
  EXPECT_EQ(b.corr, std::nullopt);
}

TEST(HydratedFastPath, TagWindow) {
  const std::string tag = "\"type\":\"hydrated\"";
  EXPECT_FALSE(shows_hydrated_tag(""));
  // Sixteen bytes are one short of the tag, so the answer comes from the length check before
  // anything is searched.
  EXPECT_FALSE(shows_hydrated_tag(tag.substr(0, 16)));
  EXPECT_TRUE(shows_hydrated_tag(tag));
  // The whole tag must lie within the first 256 bytes.
  EXPECT_TRUE(shows_hydrated_tag(std::string(239, ' ') + tag + std::string(1000, ' ')));
  // At offset 240 the window holds just the first 16 bytes of the tag. The next case drops the
  // trailing text, showing that the window's edge decides and not the end of the frame.
  EXPECT_FALSE(shows_hydrated_tag(std::string(240, ' ') + tag + std::string(1000, ' ')));
  EXPECT_FALSE(shows_hydrated_tag(std::string(240, ' ') + tag));
  // A space before the colon is legal JSON, yet it breaks the raw comparison.
  EXPECT_FALSE(shows_hydrated_tag("\"type\" :\"hydrated\""));
}

// ---- The raw record reader ---------------------------------------------------

TEST(RawRecordFromWire, RewritesOnlyARepeatedProtoKey) {
  const struct {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"neither pattern: kept with its white space", "{ \"a\" : [1, 2] ,\n\"a\":3 }", "{ \"a\" : [1, 2] ,\n\"a\":3 }"},
      {"one __proto__ per object", R"({"__proto__":{"x":1}, "b" : 2})", R"({"__proto__":{"x":1}, "b" : 2})"},
      {"__proto__, b, __proto__", R"({"__proto__":1,"b":2,"__proto__":3})", R"({"__proto__":3,"b":2})"},
      {"spelled with escapes", R"({"\u005f\u005fproto__":1,"__pr\u006fto__":2})", R"({"__proto__":2})"},
      {"\\u only inside a value", R"({"a":"\u00e9", "__proto__" : 1})", R"({"a":"\u00e9", "__proto__" : 1})"},
      {"outer and nested", R"({"__proto__":{"__proto__":1}})", R"({"__proto__":{"__proto__":1}})"},
      {"in an array element", R"([0,{"k":[{"__proto__":1,"__proto__":2}]}])", R"([0,{"k":[{"__proto__":2}]}])"},
      {"rewrite collapses every repeated key and white space",
       "{ \"a\" : 1 , \"__proto__\" : null , \"a\" : [ 2 ] , \"__proto__\" : \"\\u00e9\\n\" }",
       "{\"a\":[2],\"__proto__\":\"\xc3\xa9\\n\"}"},
      {"with a number beyond binary64", R"({"__proto__":1,"__proto__":2,"n":1e400})",
       R"({"__proto__":1,"__proto__":2,"n":1e400})"},
      {"a key that only looks like it", R"({"__proto__":1,"__proto_\u005f_":2,"\u005fproto__":3})",
       R"({"__proto__":1,"__proto_\u005f_":2,"\u005fproto__":3})"},
      {"numbers in their canonical form", R"({"__proto__":0,"__proto__":[1.50,-0,1E2,18446744073709551615]})",
       R"({"__proto__":[1.5,-0.0,100.0,18446744073709551615]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // from_wire has no failure to report: a record with a repeat and 1e400 comes back unchanged,
    // although the same record makes a whole frame fail in the table further up.
    EXPECT_EQ(RawRecord::from_wire(c.in).text, c.want);
  }
}

TEST(RawRecordFromWire, DuplicateScanIsFalseForWhatDoesNotRead) {
  // The answer covers the whole text, so a repeat already seen counts for nothing if something
  // later does not read, as with the trailing comma after the second key. The innermost object
  // adds one level to fast_nested's depth: 126 + 1 = 127 still reads, and 127 + 1 = 128 does not.
  const struct {
    const char* name;
    std::string in;
    bool want;
  } cases[] = {
      {"a duplicate", R"({"__proto__":1,"__proto__":2})", true},
      {"white space around", " \n{\"__proto__\":1,\"__proto__\":2}\t", true},
      {"no duplicate", R"({"__proto__":1,"b":{"__proto__":2}})", false},
      {"trailing characters", R"({"__proto__":1,"__proto__":2} x)", false},
      {"two values", R"({"__proto__":1,"__proto__":2}{})", false},
      {"a syntax error after the duplicate", R"({"__proto__":1,"__proto__":2,})", false},
      {"a lone surrogate", R"({"__proto__":1,"__proto__":"\ud800"})", false},
      {"invalid UTF-8", "{\"__proto__\":1,\"__proto__\":\"\xff\"}", false},
      {"127 levels", fast_nested(126, R"({"__proto__":1,"__proto__":2})"), true},
      {"128 levels", fast_nested(127, R"({"__proto__":1,"__proto__":2})"), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_duplicate_proto_key(c.in), c.want);
  }
  // The check the engine's record test uses, at its own depth limit.
  EXPECT_TRUE(check_json_text(fast_nested(124), 124).valid);
  // The empty array is a level of its own, so this text is 125 deep and fails the limit of 124
  // just as the next one does.
  EXPECT_FALSE(check_json_text(fast_nested(124, "[]"), 124).valid);
  EXPECT_FALSE(check_json_text(fast_nested(125), 124).valid);
}

}  // namespace
}  // namespace protocol
