/*
 * Pins down how path prefixes are swapped in plain text, JSON, JSON lines and whole files, largely
 * through tables of input and expected output. Each test builds a rule list by pushing pairs,
 * passes it with the input to one rewriting function and compares the exact bytes that come back.
 * The later tests rest on the earlier ones: rules are normalised first, then matched in text, and
 * the JSON and file tests apply that matching to string values or whole contents. No state passes
 * between tests.
 */
#include "engine/path_rewrite/path_rewrite.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace path_rewrite {
namespace {

// Builds a list of at most one rule; a pair that push drops leaves the list empty, which the first
// test relies on.
Rules one(std::string_view from, std::string_view to) { return Rules{}.push(from, to); }

TEST(Rules, PushStripsTrailingSeparatorsAndSkipsNoOps) {
  // Both sides lose their trailing separators, and a backslash counts as one just as a slash does.
  EXPECT_EQ(one("/home/a/proj/", "/work/x\\").rules(), (std::vector<Rule>{{"/home/a/proj", "/work/x"}}));
  EXPECT_EQ(one("/", "/x").rules(), (std::vector<Rule>{{"/", "/x"}}));  // only separators: kept as it is
  // An empty prefix is dropped.
  EXPECT_TRUE(one("", "/x").empty());
  // The two sides are compared after stripping: "/a/" becomes "/a", equals its target, and the
  // rule is dropped.
  EXPECT_TRUE(one("/a/", "/a").empty());
  const Rules base = one("/a", "/x");
  const Rules more = base.push("/a/b", "/y");
  EXPECT_EQ(base.rules().size(), 1u);  // a copy grows, the original stays
  EXPECT_EQ(more.rules().size(), 2u);
}

TEST(RewriteText, ReplacesWholePathsOnly) {
  const Rules rules = one("/home/a/proj", "/work/x");
  struct Case {
    const char* text;
    // No value means nothing was replaced, so a caller can tell an untouched text from a rewritten
    // one without comparing strings.
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"/home/a/proj/src/main.rs", "/work/x/src/main.rs"},
      {"cd /home/a/proj", "cd /work/x"},
      {"/home/a/proj", "/work/x"},
      {"(/home/a/proj) and '/home/a/proj/b'", "(/work/x) and '/work/x/b'"},
      {"/home/a/proj\\win", "/work/x\\win"},  // a backslash is a separator too
      {"/home/a/project", std::nullopt},
      {"/home/a/proj2", std::nullopt},
      {"/home/a/proj.git", std::nullopt},
      {"x/home/a/proj", std::nullopt},
      {"~/home/a/proj", std::nullopt},
      {"é/home/a/proj", std::nullopt},   // a letter before it
      {"/home/a/projé", std::nullopt},   // or after it
      {"/home/a/proj²", std::nullopt},   // a number
      {"“/home/a/proj”", "“/work/x”"},    // punctuation is no part of a name
      {"/home/a/project /home/a/proj", "/home/a/project /work/x"},  // a skipped occurrence, then the real one
      {"nothing here", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_text(rules, c.text), c.want) << c.text;
  EXPECT_EQ(rewrite_text(Rules{}, "/home/a/proj"), std::nullopt);
}

TEST(RewriteText, ChoosesTheEarliestThenTheLongestThenTheFirstRule) {
  const Rules nested = Rules{}.push("/a", "/x").push("/a/b", "/y");
  // Both rules match at offset 0, and the longer "/a/b" wins although it was pushed second.
  EXPECT_EQ(rewrite_text(nested, "/a/b/c"), "/y/c");
  // Each position is decided afresh: "/a/c" can only match "/a", while at "/a/b" both rules match
  // and the longer wins.
  EXPECT_EQ(rewrite_text(nested, "/a/c /a/b"), "/x/c /y");
  // The trailing slash makes no difference to a rule.
  EXPECT_EQ(rewrite_text(Rules{}.push("/a/", "/x").push("/a/b/", "/y"), "/a/b/c"), "/y/c");
  // With equal prefixes length cannot decide, so the order of pushing does.
  EXPECT_EQ(rewrite_text(Rules{}.push("/a", "/first").push("/a", "/second"), "/a"), "/first");
  // Replaced text is not searched again.
  EXPECT_EQ(rewrite_text(Rules{}.push("/a", "/b").push("/b", "/c"), "/a /b"), "/b /c");
}

TEST(RewriteJson, RewritesStringValuesNotKeys) {
  const Rules rules = one("/home/a/proj", "/work/x");
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"value and key", R"({"cwd":"/home/a/proj","/home/a/proj":{"n": 1}})",
       R"({"cwd":"/work/x","/home/a/proj":{"n": 1}})"},
      {"key before white space", "{\"/home/a/proj\" \n\t: \"/home/a/proj/f\"}\n",
       "{\"/home/a/proj\" \n\t: \"/work/x/f\"}\n"},
      {"array values", R"([ "/home/a/proj/a" , 1.5e3, "cd /home/a/proj" ])",
       R"([ "/work/x/a" , 1.5e3, "cd /work/x" ])"},
      {"escaped slashes found and written plain", R"({"p":"\/home\/a\/proj\/src"})", R"({"p":"/work/x/src"})"},
      {"escapes of an unmatched value kept", R"({"p":"\/home\/a\/project","q":"\u00e9"})",
       R"({"p":"\/home\/a\/project","q":"\u00e9"})"},
      {"re-escaped minimally", R"({"t":"\u0041 /home/a/proj\n\"q\" \u00e9 \u001f"})",
       "{\"t\":\"A /work/x\\n\\\"q\\\" \xC3\xA9 \\u001f\"}"},
      {"a bare string document", R"("/home/a/proj")", R"("/work/x")"},
      {"not JSON", R"({"cwd":"/home/a/proj")", R"({"cwd":"/home/a/proj")"},
      {"two documents", R"("/home/a/proj" "/home/a/proj")", R"("/home/a/proj" "/home/a/proj")"},
      {"trailing garbage", R"({"a":"/home/a/proj"}x)", R"({"a":"/home/a/proj"}x)"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_json(rules, c.in), c.want) << c.name;

  // Guards against a low nesting limit: a value 500 arrays deep must still be found.
  const std::string deep = std::string(500, '[') + "\"/home/a/proj\"" + std::string(500, ']');
  EXPECT_EQ(rewrite_json(rules, deep), std::string(500, '[') + "\"/work/x\"" + std::string(500, ']'));
  EXPECT_EQ(rewrite_json(Rules{}, R"({"cwd":"/home/a/proj"})"), R"({"cwd":"/home/a/proj"})");
}

TEST(RewriteJsonl, RewritesEachLineAndKeepsBadOnes) {
  const Rules rules = one("/home/a/proj", "/work/x");
  // Each line stands alone, so the cut-off second line does not stop the later ones. Line ends
  // survive as they were: the CR before the fourth line feed, the blank line, and the missing line
  // feed at the end.
  const std::string in =
      "{\"cwd\":\"/home/a/proj\"}\n"
      "{\"cwd\":\"/home/a/proj\"\n"  // cut off: copied as it is
      "\n"
      "{\"cwd\":\"/home/a/proj/b\"}\r\n"
      "[\"/home/a/proj\"]";
  const std::string want =
      "{\"cwd\":\"/work/x\"}\n"
      "{\"cwd\":\"/home/a/proj\"\n"
      "\n"
      "{\"cwd\":\"/work/x/b\"}\r\n"
      "[\"/work/x\"]";
  EXPECT_EQ(rewrite_jsonl(rules, in), want);
  EXPECT_EQ(rewrite_jsonl(rules, ""), "");
}

TEST(RewriteFile, ChoosesByExtensionThenContent) {
  const Rules rules = one("/home/a/proj", "/work/x");
  const std::string lines = "{\"a\":\"/home/a/proj\"}\n{\"b\":\"/home/a/proj\"}\n";
  // The length is given because the first byte is NUL, which would otherwise end the string at
  // once. The 16 bytes are NUL, 0xFF, a space, the 12 of the path and the literal's own
  // terminator.
  const std::string binary = std::string("\x00\xFF /home/a/proj", 16);
  struct Case {
    const char* path;
    std::string in;
    std::string want;
  };
  // The blob must come back unchanged although it contains the rule's path.
  const Case cases[] = {
      {"s/session.jsonl", lines, "{\"a\":\"/work/x\"}\n{\"b\":\"/work/x\"}\n"},
      // Not JSON lines by name: as a whole it is no JSON document, so it is text.
      {"s/notes.JSONL", lines, "{\"a\":\"/work/x\"}\n{\"b\":\"/work/x\"}\n"},
      {"s/.jsonl", "{\"a\":\"/home/a/proj\"}", "{\"a\":\"/work/x\"}"},
      {"s/.jsonl", "{\"/home/a/proj\":1}", "{\"/home/a/proj\":1}"},  // JSON: keys stay
      {"s/notes.txt", "see /home/a/proj/README", "see /work/x/README"},
      {"s/notes.txt", "nothing", "nothing"},
      {"s/blob.bin", binary, binary},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_file(rules, c.path, c.in), c.want) << c.path << ": " << c.in;
}

}  // namespace
}  // namespace path_rewrite
