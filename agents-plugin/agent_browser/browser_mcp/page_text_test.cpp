// The page calls' pieces without a view: text pages, the pattern check,
// call texts and the decoding of log answers.
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "agents-plugin/agent_browser/browser_mcp/page_calls.hpp"

namespace browser_mcp::ops {
namespace page_text_test {
namespace {

// Returned by value, because the parsed document is a temporary that ends with this statement.
json::Object obj(std::string_view text) { return boost::json::parse(text).as_object(); }

// Counting from 100000 keeps the numbers at six digits, so each line is 12 bytes and newlines sit
// at offsets 12k + 11. The final resize may cut the last line short.
std::string lines_of(std::size_t bytes) {
  std::string s;
  for (int i = 0; s.size() < bytes; ++i) s += "line " + std::to_string(100000 + i) + "\n";
  s.resize(bytes);
  return s;
}

TEST(TextPage, CutsBeforeANewlineOrAtACharacterBoundary) {
  const std::string lines = lines_of(50000);  // lines of 12 bytes
  // The last newline in reach is at 12 * 1705 + 11 = 20471, which is also the page's size, as the
  // newline itself is left out.
  TextPage first = cut_text_page(lines, 0);
  EXPECT_TRUE(first.truncated);
  EXPECT_EQ(first.text.size(), 20471u) << "the last newline at or before byte 20480";
  EXPECT_NE(first.text.back(), '\n');
  EXPECT_EQ(first.next, 20472u) << "the following page starts after the newline";
  TextPage second = cut_text_page(lines, *first.next);
  // Offset 20472 is 12 * 1706, the start of the line numbered 100000 + 1706.
  EXPECT_TRUE(second.text.starts_with("line 101706\n"));

  std::string wide;  // 30,000 bytes of three-byte characters, no newline
  while (wide.size() < 30000) wide += "\xE2\x82\xAC";
  // 20480 is 3 * 6826 + 2, inside a character, so the cut backs up two bytes.
  TextPage cut = cut_text_page(wide, 0);
  EXPECT_EQ(cut.text.size(), 20478u) << "the last boundary at or before 20480";
  EXPECT_EQ(cut.next, 20478u);
  EXPECT_EQ(cut_text_page(wide, 1).text.size(), 20478u) << "a start inside a character moves to the next one";
  // Start 1 moves to 3, and next counts from the beginning of the whole text, not from the moved
  // start.
  EXPECT_EQ(cut_text_page(wide, 1).next, 3u + 20478u);

  // The newline is at index 20480, one past a full page. The page keeps all 20480 bytes and next
  // skips the newline to 20481.
  std::string edge(20480, 'x');
  edge += "\nrest";
  EXPECT_EQ(cut_text_page(edge, 0), (TextPage{std::string(20480, 'x'), true, 20481u}))
      << "a newline just after the first 20480 bytes";
  // Exactly one page of text is not truncated; the limit has to be exceeded.
  EXPECT_EQ(cut_text_page(std::string(20480, 'y'), 0), (TextPage{std::string(20480, 'y'), false, std::nullopt}));
  // A start past the end is clamped to 5, the text's size, and gives an empty last page.
  EXPECT_EQ(cut_text_page("short", 99), (TextPage{"", false, std::nullopt}));
  EXPECT_EQ(cut_text_page("short", 2), (TextPage{"ort", false, std::nullopt}));
}

TEST(FilterPattern, QuickCheckOfLengthGroupsAndClasses) {
  struct Case {
    std::string pattern;
    bool accepted;
  };
  // These are 400 bytes of UTF-8, so a check that counted bytes would refuse them; the next case
  // adds one unit to pass the limit.
  std::string emoji100;  // 100 characters above U+FFFF: 200 code units
  for (int i = 0; i < 100; ++i) emoji100 += "\xF0\x9F\x98\x80";
  // The accepted cases with brackets show what does not count: an escaped parenthesis opens
  // nothing, a parenthesis in a class is literal, and an escaped ']' does not close its class.
  const std::vector<Case> cases{
      {"", true},
      {std::string(200, 'a'), true},
      {std::string(201, 'a'), false},
      {emoji100, true},
      {emoji100 + "a", false},
      {"a(b", false},
      {"[ab", false},
      {"ab\\", false},
      {"a)", false},
      {"\\(", true},
      {"[(]", true},
      {"[\\]]", true},
      {"(a|(b))[)]", true},
      {"(?=x)", true},  // the page refuses it
  };
  for (const auto& c : cases) {
    auto got = check_filter_pattern(c.pattern);
    // The pattern is printed on failure, since the loop alone would not tell which row failed.
    EXPECT_EQ(got.has_value(), c.accepted) << c.pattern;
    if (!got) {
      EXPECT_EQ(got.error(), kInvalidPattern);
    }
  }
}

TEST(CallText, ReadsEachArgumentWithItsDefault) {
  const std::string a = "A";
  struct Case {
    std::string op;
    std::string args;
    std::string text;
  };
  // The rows cover missing, mistyped and out-of-range arguments. The same number,
  // 18446744073709551615, becomes -1 as a ref, which must fit int64, but is kept in full as
  // sinceSeq, which is read as unsigned. 3.0 parses as a double and still counts as the whole
  // number 3.
  const std::vector<Case> cases{
      {"read", "{}", "A.read(\"interactive\",null,0)"},
      {"read", R"({"mode":"full","selector":"p","cursor":20480})", "A.read(\"full\",\"p\",20480)"},
      {"read", R"({"mode":7,"cursor":-5})", "A.read(\"interactive\",null,0)"},
      {"find", R"({"query":"say \"hi\"\n"})", R"(A.find("say \"hi\"\n"))"},
      {"click", R"({"ref":3})", "A.click(3)"},
      {"click", R"({"ref":3.0})", "A.click(3)"},
      {"click", R"({"ref":3.5})", "A.click(-1)"},
      {"click", R"({"ref":"3"})", "A.click(-1)"},
      {"click", R"({"ref":-1})", "A.click(-1)"},
      {"click", R"({"ref":18446744073709551615})", "A.click(-1)"},
      {"click", R"({"ref":1e300})", "A.click(-1)"},
      {"click", "{}", "A.click(-1)"},
      {"type", R"({"ref":2,"text":"x","submit":true})", "A.type(2,\"x\",true)"},
      {"type", R"({"ref":2,"submit":"yes"})", "A.type(2,\"\",false)"},
      {"press", R"({"key":"a","modifiers":["ctrl","shift"]})", "A.press(\"a\",[\"ctrl\",\"shift\"])"},
      {"press", "{}", "A.press(\"\",null)"},
      {"scroll", "{}", "A.scroll(\"down\",800,null)"},
      {"scroll", R"({"direction":"up","amount":0,"ref":4})", "A.scroll(\"up\",0,4)"},
      {"fill", R"({"fields":[{"ref":1,"value":"v"}]})", "A.fill([{\"ref\":1,\"value\":\"v\"}])"},
      {"title", R"({"x":1})", "A.title()"},
      {"text_present", R"({"text":"</script>"})", "A.text_present(\"</script>\")"},
      {"selector_present", "{}", "A.selector_present(\"\")"},
      {"console", R"({"level":"warn","sinceSeq":18446744073709551615})",
       "A.console(\"warn\",null,18446744073709551615)"},
      {"network", R"({"status":"2xx","hostPattern":"^api\\.","sinceSeq":7})", R"(A.network("2xx","^api\\.",7))"},
  };
  for (const auto& c : cases) EXPECT_EQ(call_text(a, c.op, obj(c.args)), c.text) << c.op << " " << c.args;
  // Op names must match in full, so a prefix of "evaluate" is unknown and gives no text.
  EXPECT_EQ(call_text(a, "eval", {}), std::nullopt);
}

TEST(CallText, StringsAreJsonLiterals) {
  EXPECT_EQ(js_string("a\"b\\c\n\t\x01"), R"("a\"b\\c\n\t\u0001")");
  EXPECT_EQ(js_string_or_null(std::nullopt), "null");
  EXPECT_EQ(js_string_or_null(std::string("x")), "\"x\"");
}

TEST(LogAnswers, ArgumentsAndAnswersDecode) {
  // Comparing serialized text also fixes the key order and shows that an absent text is written as
  // null instead of being left out.
  EXPECT_EQ(boost::json::serialize(console_call_args(std::nullopt, std::string("a+"), 12)),
            R"({"level":null,"pattern":"a+","sinceSeq":12})");
  EXPECT_EQ(boost::json::serialize(network_call_args(std::string("failed"), std::nullopt, 0)),
            R"({"status":"failed","hostPattern":null,"sinceSeq":0})");
  // The number among the lines is dropped without losing its neighbours, and the absent truncated
  // flag stays false.
  EXPECT_EQ(log_answer(obj(R"({"lines":["a",3,"b"],"nextSeq":9,"gen":"g1"})")), (LogAnswer{{"a", "b"}, 9, "g1"}));
  // Each field has an unusable value here, so the answer equals a default one.
  EXPECT_EQ(log_answer(obj(R"({"lines":"a","nextSeq":-2,"gen":5})")), (LogAnswer{{}, 0, ""}));
  // 4.0 arrives as a double and is accepted through the whole-number path.
  EXPECT_EQ(log_answer(obj(R"({"nextSeq":4.0})")).next_seq, 4u);

  LogCursors cursors;
  EXPECT_EQ(cursors.get("a", "t", "console"), std::nullopt);
  cursors.put("a", "t", "console", "g", 5);
  cursors.put("a", "t", "network", "h", 2);
  // The second put on the same key must replace both generation and number, and leave the network
  // cursor alone.
  cursors.put("a", "t", "console", "g2", 7);
  EXPECT_EQ(cursors.get("a", "t", "console"), (std::pair<std::string, std::uint64_t>{"g2", 7}));
  EXPECT_EQ(cursors.get("a", "t", "network"), (std::pair<std::string, std::uint64_t>{"h", 2}));
  // Another tab of the same agent has no cursor until one is put for it.
  EXPECT_EQ(cursors.get("a", "t2", "console"), std::nullopt);
}

}  // namespace
}  // namespace page_text_test
}  // namespace browser_mcp::ops
