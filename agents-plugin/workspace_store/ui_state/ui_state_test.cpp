#include "agents-plugin/workspace_store/ui_state/ui_state.hpp"

#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "kit/utf8.hpp"

namespace ui_state {
namespace {

// The record a text reads as, written back; or "! " and the failure.
std::string read_back(std::string_view text) {
  auto state = read_text(text);
  return state ? state->to_json() : "! " + state.error();
}

struct Case {
  std::string_view text;
  std::string_view want;
};

TEST(UiState, DefaultRecordText) {
  EXPECT_EQ(UiState{}.to_json(), R"({"schemaVersion":1,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{}})");
}

TEST(UiState, ReadsTextsByTheFileRules) {
  const Case cases[] = {
      // Every member is optional; a file without a version reads as version 0.
      {"{}", R"({"schemaVersion":0,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{}})"},
      {" \r\n\t{}\n", R"({"schemaVersion":0,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{}})"},
      {R"({"activeAgentId":null,"schemaVersion":1})",
       R"({"schemaVersion":1,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{}})"},
      // Members in any order; drafts keep their order in a list.
      {R"({"savedDrafts":{"a":["2","1"]},"composerDrafts":{"b":"x","a":"y"},"activeAgentId":"a","schemaVersion":1})",
       R"({"schemaVersion":1,"activeAgentId":"a","composerDrafts":{"a":"y","b":"x"},"savedDrafts":{"a":["2","1"]}})"},
      // Unknown keys are kept with their values, after savedDrafts, in file order.
      {R"({"zeta":[1,-2,2.5,true,null],"schemaVersion":1,"panel":{"w":3}})",
       R"({"schemaVersion":1,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{},"zeta":[1,-2,2.5,true,null],"panel":{"w":3}})"},
      // A hand-set readOnly in a readable file is kept, so the record is never written back.
      {R"({"schemaVersion":1,"readOnly":true})",
       R"({"schemaVersion":1,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{},"readOnly":true})"},
      {R"({"readOnly":false})", R"({"schemaVersion":0,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{}})"},
      {R"({"schemaVersion":4294967295})",
       R"({"schemaVersion":4294967295,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{},"readOnly":true})"},

      // A newer file is not read beyond its version, whatever the rest holds.
      {R"({"schemaVersion":2,"composerDrafts":{"a":"x"}})",
       R"({"schemaVersion":2,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{},"readOnly":true})"},
      {R"({"composerDrafts":5,"x":{"k":1,"k":2},"schemaVersion":7})",
       R"({"schemaVersion":7,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{},"readOnly":true})"},
      {"[3,{}]", R"({"schemaVersion":3,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{},"readOnly":true})"},
      // ...but it must still be one well-formed value, and its version given once.
      {R"({"schemaVersion":2} x)", "! trailing characters at line 1 column 21"},
      {R"({"schemaVersion":2,"schemaVersion":2})", "! duplicate field `schemaVersion` at line 1 column 34"},
      {R"({"schemaVersion":2,"a":[1,]})", "! unexpected `]` at line 1 column 27"},

      // Wrong kinds and ranges.
      {R"({"schemaVersion":"1"})", R"(! invalid type: string "1", expected u32)"},
      {R"({"schemaVersion":null})", "! invalid type: null, expected u32"},
      {R"({"schemaVersion":1.0})", "! invalid type: floating point `1.0`, expected u32"},
      {R"({"schemaVersion":1e0})", "! invalid type: floating point `1.0`, expected u32"},
      {R"({"schemaVersion":-1})", "! invalid value: integer `-1`, expected u32"},
      {R"({"schemaVersion":4294967296})", "! invalid value: integer `4294967296`, expected u32"},
      {R"({"activeAgentId":5})", "! invalid type: integer `5`, expected a string"},
      {R"({"composerDrafts":null})", "! invalid type: null, expected a map"},
      {R"({"composerDrafts":{"a":null}})", "! invalid type: null, expected a string"},
      {R"({"savedDrafts":{"a":"x"}})", R"(! invalid type: string "x", expected a sequence)"},
      {R"({"savedDrafts":{"a":["x",1]}})", "! invalid type: integer `1`, expected a string"},
      {R"({"savedDrafts":[]})", "! invalid type: sequence, expected a map"},
      {R"({"readOnly":null})", "! invalid type: null, expected a boolean"},
      {R"({"readOnly":"yes"})", R"(! invalid type: string "yes", expected a boolean)"},
      // Members are read in document order: the first bad one is reported.
      {R"({"readOnly":1,"schemaVersion":"x"})", "! invalid type: integer `1`, expected a boolean"},
      {"[1]", "! invalid type: sequence, expected struct UiState"},
      {R"("text")", R"(! invalid type: string "text", expected struct UiState)"},
      {"null", "! invalid type: null, expected struct UiState"},

      // A key given twice in any object (the column points into the repeated key).
      {R"({"savedDrafts":{},"savedDrafts":{}})", "! duplicate field `savedDrafts` at line 1 column 31"},
      {R"({"composerDrafts":{"a":"x","a":"y"}})", "! duplicate field `a` at line 1 column 30"},
      {R"({"panel":[{"w":1,"w":1}]})", "! duplicate field `w` at line 1 column 20"},
      {R"({"panel":1,"panel":1})", "! duplicate field `panel` at line 1 column 18"},
      // Keys with escapes are compared by their text.
      {R"({"a":1,"\u0061":2})", "! duplicate field `a` at line 1 column 15"},

      // Syntax, with the place where reading stopped.
      {"", "! unexpected end of input at line 1 column 1"},
      {"{", "! unexpected end of input at line 1 column 2"},
      {"{\n  \"schemaVersion\": 1,\n}", "! unexpected `}` at line 3 column 1"},
      {"{\n  \"a\": tru }", "! unexpected `t` at line 2 column 8"},
      {R"({"schemaVersion":1}{})", "! trailing characters at line 1 column 20"},
      {"{}\n\n x", "! trailing characters at line 3 column 2"},
      {R"({"a":"\ud800"})", "! lone leading surrogate in hex escape at line 1 column 13"},
      {R"({"a":"\\ud800)" "\x01\"}", "! unexpected byte 0x01 at line 1 column 14"},
      {R"({"a":"\udc00"})", "! lone trailing surrogate in hex escape at line 1 column 13"},
      {"{\"a\":\"tab\there\"}", "! unexpected byte 0x09 at line 1 column 10"},
      {"{// note\n}", "! unexpected `/` at line 1 column 2"},
      // Text handed over without the file's UTF-8 check is still refused.
      {"{\"a\":\"\xff\"}", "! unexpected byte 0xff at line 1 column 7"},
      {"{\"a\":\"\xc0\xaf\"}", "! unexpected byte 0xc0 at line 1 column 7"},
      {"{\"a\":\"\xed\xa0\x80\"}", "! unexpected byte 0xed at line 1 column 7"},
      {"{\"a\":\"\xf4\x90\x80\x80\"}", "! unexpected byte 0xf4 at line 1 column 7"},
      {"{\"a\":\"\xe2\x82\"}", "! unexpected byte 0xe2 at line 1 column 7"},
      {"{'a':1}", "! unexpected `'` at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_back(c.text), c.want) << c.text;
}

TEST(UiState, FloatingPointNumbersReadAsTheirNearestDouble) {
  // Kept values come back from the file exactly as they were written, however
  // often the record is saved and read again; a zero with a large exponent is
  // a zero, and a number beyond binary64 is refused (it would come back null).
  const Case cases[] = {
      {R"({"k":1.3927926388013963e-143})",
       R"({"schemaVersion":0,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{},"k":1.3927926388013963e-143})"},
      {R"({"k":[5.409760742964738e124,-2.128409656321987e-239]})",
       R"({"schemaVersion":0,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{},)"
       R"("k":[5.409760742964738e124,-2.128409656321987e-239]})"},
      {R"({"k":0e400,"m":-0.0e999999990})",
       R"({"schemaVersion":0,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{},"k":0.0,"m":-0.0})"},
      {R"({"k":1e-400})", R"({"schemaVersion":0,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{},"k":0.0})"},
      {R"({"k":18446744073709551616})",
       R"({"schemaVersion":0,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{},"k":1.8446744073709552e19})"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_back(c.text), c.want) << c.text;
  for (const std::string_view text : {R"({"k":1e400})", R"({"k":[-1.8e308]})", R"({"schemaVersion":1e999})"}) {
    EXPECT_TRUE(read_back(text).starts_with("! number out of range of a 64-bit floating-point number at line 1"))
        << text << "\n  got: " << read_back(text);
  }
  // A newer file's numbers are not judged.
  EXPECT_EQ(read_back(R"({"schemaVersion":2,"k":1e400})"),
            R"({"schemaVersion":2,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{},"readOnly":true})");
}

TEST(UiState, NestingStopsAt128Levels) {
  auto nested = [](int levels) {
    return R"({"deep":)" + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}";
  };
  auto kept = read_text(nested(127));
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->to_json(), R"({"schemaVersion":0,"activeAgentId":null,"composerDrafts":{},"savedDrafts":{},"deep":)" +
                                 std::string(126, '[') + std::string(126, ']') + "}");
  auto refused = read_text(nested(128));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("recursion limit exceeded at line 1 column ")) << refused.error();
}

TEST(UiState, ProbeReadsOnlyTheTopLevelVersion) {
  const Case cases[] = {
      {"{}", "0"},
      {"[]", "0"},
      {R"({"x":{"schemaVersion":9},"schemaVersion":4})", "4"},
      {R"({"x":{"schemaVersion":9}})", "0"},
      {R"([{"schemaVersion":9}])", "! invalid type: map, expected u32"},
      {R"({"schemaVersion":[2]})", "! invalid type: sequence, expected u32"},
      {R"({"schemaVersion":"2"})", R"(! invalid type: string "2", expected u32)"},
      {R"({"schemaVersion":2,"schemaVersion":2})", "! duplicate field `schemaVersion` at line 1 column 34"},
      {"7", "! invalid type: integer `7`, expected struct SchemaProbe"},
  };
  for (const auto& c : cases) {
    auto p = probe(c.text);
    EXPECT_EQ(p ? std::to_string(p->schema_version) : "! " + p.error(), c.want) << c.text;
  }
}

// Long texts with escapes reach the reader in several pieces.
TEST(UiState, LongEscapedTextsReadWhole) {
  std::string raw, escaped;
  for (int i = 0; i < 3000; ++i) {
    raw += "a\n";
    escaped += "a\\n";
  }
  const std::string q = "\"" + escaped + "\"";

  // Keys that differ only in their first piece are two keys.
  auto kept = read_text("{" + q + ":" + q + "," + R"("composerDrafts":{"b)" + escaped + R"(":"1","c)" + escaped +
                        R"(":)" + q + "}}");
  ASSERT_TRUE(kept) << kept.error().substr(0, 80);
  EXPECT_EQ(kept->extra.at(raw).as_string(), raw);
  EXPECT_EQ(kept->composer_drafts.at("b" + raw), "1");
  EXPECT_EQ(kept->composer_drafts.at("c" + raw), raw);

  auto twice = read_text(R"({"composerDrafts":{)" + q + R"(:"x",)" + q + R"(:"y"}})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().starts_with("duplicate field `a\n")) << twice.error().substr(0, 40);

  // The probe keeps only the version, wherever the long texts stand.
  auto p = probe("{" + q + ":" + q + R"(,"schemaVersion":3,"z":[)" + q + "]}");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->schema_version, 3u);
  auto first = probe("[" + q + ",2]");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().size(), std::string_view(R"(invalid type: string "", expected u32)").size() + escaped.size());
}

TEST(UiState, FileBytesThatAreNotUtf8AreAnErrorOfTheLoad) {
  const std::string_view texts[] = {
      "{\"activeAgentId\":\"a\xff\"}",
      // Checked before the probe: a newer file with bad bytes is no read-only record.
      "{\"schemaVersion\":2,\"x\":\"\xc3\"}",
      // Overlong forms and encoded surrogates count as invalid.
      "{\"a\":\"\xc0\xaf\"}",
      "{\"a\":\"\xed\xa0\x80\"}",
      // Outside a string too.
      "{}\xfe",
  };
  for (const std::string_view text : texts) {
    auto state = read_file_bytes(text, "/data/apps/agents/ui-state.json");
    ASSERT_FALSE(state) << text;
    EXPECT_EQ(state.error().kind, ReadError::Kind::not_utf8);
    EXPECT_EQ(state.error().message, "ui-state file is unreadable: /data/apps/agents/ui-state.json is not valid UTF-8");
  }
  // A path that is no valid UTF-8 is named with U+FFFD.
  auto state = read_file_bytes("\xff", "/data/\xe9t\xe9/ui-state.json");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message, "ui-state file is unreadable: /data/\uFFFDt\uFFFD/ui-state.json is not valid UTF-8");
}

TEST(UiState, FileBytesByTheOtherRules) {
  auto newer = read_file_bytes(R"({"schemaVersion":2,"composerDrafts":{"a":"x"}})", "ui-state.json");
  ASSERT_TRUE(newer);
  EXPECT_EQ(*newer, UiState::newer(2));
  EXPECT_TRUE(newer->newer_schema());

  auto bad = read_file_bytes(R"({"schemaVersion":"1"})", "ui-state.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ReadError::Kind::unparseable);
  EXPECT_EQ(bad.error().message, R"(invalid type: string "1", expected u32)");

  auto fine = read_file_bytes("{\"composerDrafts\":{\"\u00e9\":\"caf\u00e9 \U0001F600\"}}", "ui-state.json");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->composer_drafts.at("\u00e9"), "caf\u00e9 \U0001F600");
  EXPECT_FALSE(fine->newer_schema());
}

TEST(UiState, RecordsRoundTripThroughTheirText) {
  UiState s;
  s.active_agent_id = "agent \"7\"";
  s.composer_drafts = {{"a", "line one\nline two\ttab \\ \x01 \u00e9\U0001F600"}, {"", ""}};
  s.saved_drafts = {{"a", {"z", "y", ""}}, {"b", {}}};
  s.extra.emplace("panel", json::Object{{"w", 3}, {"h", -4}, {"r", 0.5}, {"big", 18446744073709551615ull}});
  s.extra.emplace("list", json::Array{nullptr, true, "s"});
  const std::string text = s.to_json();
  EXPECT_EQ(text,
            R"({"schemaVersion":1,"activeAgentId":"agent \"7\"",)"
            R"("composerDrafts":{"":"","a":"line one\nline two\ttab \\ \u0001 )"
            "\u00e9\U0001F600"
            R"("},"savedDrafts":{"a":["z","y",""],"b":[]},)"
            R"("panel":{"w":3,"h":-4,"r":0.5,"big":18446744073709551615},"list":[null,true,"s"]})");
  auto back = read_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  // Integer kinds survive: a signed value stays signed, a large one unsigned.
  EXPECT_TRUE(back->extra.at("panel").at("h").is_int64());
  EXPECT_TRUE(back->extra.at("panel").at("big").is_uint64());
}

TEST(UiState, WritesNoInvalidUtf8AndNothingThatFailsToReadBack) {
  UiState s;
  s.active_agent_id = "id\xff";
  // A repaired key never takes the place of a valid one that reads the same.
  s.composer_drafts = {{"k\x80", "lost"}, {"k\xef\xbf\xbd", "kept"}, {"only\xc3", "draft \xc3("}};
  s.saved_drafts = {{"s", {"ok", "\xed\xa0\x80"}}};
  s.extra.emplace("note\xfe", json::Array{"\xf4\x90\x80\x80", json::Object{{"x\xff", 1}, {"x\xfe", 2}}});
  // Kept keys never shadow the record's own members.
  s.extra.emplace("schemaVersion", 9);
  s.extra.emplace("readOnly", true);
  s.extra.emplace("ratio", std::numeric_limits<double>::infinity());

  const std::string text = s.to_json();
  EXPECT_TRUE(kit::valid_utf8(text));
  EXPECT_EQ(text,
            "{\"schemaVersion\":1,\"activeAgentId\":\"id\uFFFD\","
            "\"composerDrafts\":{\"k\uFFFD\":\"kept\",\"only\uFFFD\":\"draft \uFFFD(\"},"
            "\"savedDrafts\":{\"s\":[\"ok\",\"\uFFFD\uFFFD\uFFFD\"]},"
            "\"ratio\":null,\"note\uFFFD\":[\"\uFFFD\uFFFD\uFFFD\uFFFD\",{\"x\uFFFD\":1}]}");
  auto back = read_text(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->read_only);
}

}  // namespace
}  // namespace ui_state
