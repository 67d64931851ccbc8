/*
 * Checks history search on small hand-made indexes: which sessions a set of directory prefixes
 * admits, how query words select and rank them, and what the result rows hold. A test fills a
 * FileMap, and QueryFixture writes it out as index.json and opens an index on it, so the data
 * passes through the encoder and the loader before search() reads it. Expected ids are ordered
 * lists, so a case fails on a wrong order as well as on a wrong member. Snippets and token
 * matching are tested directly on strings, without an index.
 */
#include "engine/history/queries.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/history/index_fixtures.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace history_query_tests {

using namespace index_fixtures;

using history::FileEntry;
using history::FileMap;

// `l` is the last-activity time. When it is left out, search falls back to `m`, so an entry given
// only 50 sorts as 50.
FileEntry entry(std::string s, std::optional<std::string> cwd, std::int64_t m, std::optional<std::int64_t> l = {},
                std::vector<std::string> prompts = {}) {
  FileEntry e;
  e.session_id = std::move(s);
  e.cwd = std::move(cwd);
  e.mtime_ms = m;
  e.last_at = l;
  e.prompts = std::move(prompts);
  return e;
}

// An index opened from an index.json holding `files`.
struct QueryFixture {
  // Declared before `index`, so the directory exists before the index is opened and is destroyed
  // only after the fixture has let go of the index.
  testing_support::TempDir dir;
  std::shared_ptr<history::HistoryIndex> index;
  explicit QueryFixture(const FileMap& files) {
    testing_support::spill(dir.path() / "index.json", history::encode_index(files));
    index = index_fixtures::open_index(dir.path(), dir.path() / "none");
  }
  std::vector<protocol::HistorySession> run(std::string_view q, std::vector<std::string> prefixes,
                                            std::uint32_t limit = 50) const {
    return history::search(*index, q, prefixes, limit).sessions;
  }
  std::vector<std::string> ids(std::string_view q, std::vector<std::string> prefixes, std::uint32_t limit = 50) const {
    std::vector<std::string> out;
    for (const auto& row : run(q, std::move(prefixes), limit)) out.push_back(row.session_id);
    return out;
  }
};

// From a to d the modification times rise (100 to 400) while the last-activity times fall (500 to
// 200), so sorting by the wrong field would reverse the expected rows.
FileMap table() {
  FileMap f;
  f["-srv-app/a.jsonl"] = entry("a", "/srv/app", 100, 500, {"deploy the app"});
  f["-srv-app-x/b.jsonl"] = entry("b", "/srv/app/x", 200, 400, {"write tests for the parser"});
  f["-srv-apps/c.jsonl"] = entry("c", "/srv/apps", 300, 300, {"apps prompt"});
  f["rel/d.jsonl"] = entry("d", "relative/dir", 400, 200);
  f["-srv-app/e.jsonl"] = entry("e", std::nullopt, 900);  // no cwd: never listed
  // A UNC path counts as absolute, so the root prefixes admit it. Its time is 50, which puts it
  // last.
  f["win/g.jsonl"] = entry("g", "\\\\host\\share", 50);
  auto& a = f["-srv-app/a.jsonl"];
  a.title_file = "TABFIX needed";
  a.custom_title = "ignored: the title file wins";
  a.ai_title = "Deploy";
  a.branch = "main";
  a.first_at = 10;
  f["-srv-app-x/b.jsonl"].custom_title = "Parser work";
  return f;
}

TEST(HistorySearch, FiltersByCwdPrefixes) {
  QueryFixture fx(table());
  struct Case {
    std::vector<std::string> prefixes;
    std::vector<std::string> ids;
  };
  // Prefixes match whole path components: "/srv/app" admits "/srv/app/x" but not "/srv/apps", and
  // "/srv/ap" admits nothing. An empty prefix admits nothing either, and a root prefix leaves out
  // d, whose path is relative.
  const Case cases[] = {
      {{}, {}},
      {{"/"}, {"a", "b", "c", "g"}},
      {{"//"}, {"a", "b", "c", "g"}},
      {{"\\"}, {"a", "b", "c", "g"}},
      {{"/srv/app/"}, {"a", "b"}},
      {{"/srv/app"}, {"a", "b"}},
      {{"/srv/ap"}, {}},
      {{"", "/srv/apps"}, {"c"}},
      {{"/srv/app/x", "/srv/apps"}, {"b", "c"}},
      {{"relative"}, {"d"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fx.ids("", c.prefixes), c.ids) << (c.prefixes.empty() ? "none" : c.prefixes.back());
  }
}

TEST(HistorySearch, MatchesWordsInTitlesThenPromptsAndOrdersTheClasses) {
  QueryFixture fx(table());
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  // Words match as substrings, in whatever order they are typed. "app" finds c through "apps
  // prompt" but not b, which has the word only in its cwd: directories are not searched.
  const Case cases[] = {
      {"Fix  \tTab", {"a"}},       // both words inside "TABFIX needed"
      {"parser", {"b"}},           // in b's title
      {"the", {"a", "b"}},         // a by its custom title (title class), b by a prompt
      {"app", {"a", "c"}},         // both by prompts, newest first
      {"deploy", {"a"}},           // ai title
      {"nothing-like-it", {}},
      {"tabfix\u3000needed", {"a"}},  // ideographic space splits words
  };
  for (const Case& c : cases) EXPECT_EQ(fx.ids(c.query, {"/"}), c.ids) << c.query;

  // The title class comes first whatever lastAt says.
  FileMap f;
  f["p/new.jsonl"] = entry("new", "/w", 0, 9'000, {"mention of widget here"});
  f["p/old.jsonl"] = entry("old", "/w", 0, 1'000);
  f["p/old.jsonl"].ai_title = "Widget";
  f["p/tie2.jsonl"] = entry("tie2", "/w", 0, 1'000);
  f["p/tie2.jsonl"].ai_title = "widget too";
  QueryFixture fx2(f);
  const auto rows = fx2.run("WIDGET", {"/"});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].session_id, "old");  // equal lastAt: the smaller id first
  EXPECT_EQ(rows[1].session_id, "tie2");
  EXPECT_EQ(rows[2].session_id, "new");
  EXPECT_EQ(rows[0].matched_in, "title");
  EXPECT_FALSE(rows[0].snippet);
  EXPECT_EQ(rows[2].matched_in, "prompt");
  // The match is at byte 11, less than 39 characters in, so the snippet starts at the beginning of
  // the prompt.
  EXPECT_EQ(rows[2].snippet, "mention of widget here");
}

TEST(HistorySearch, BuildsRowsFromTheEntry) {
  QueryFixture fx(table());
  auto rows = fx.run("", {"/srv/app"});
  ASSERT_EQ(rows.size(), 2u);
  const auto& a = rows[0];  // lastAt 500 before 400
  EXPECT_EQ(a.session_id, "a");
  EXPECT_EQ(a.cwd, "/srv/app");
  EXPECT_EQ(a.title, "TABFIX needed");
  EXPECT_EQ(a.ai_title, "Deploy");
  EXPECT_EQ(a.first_prompt, "deploy the app");
  EXPECT_EQ(a.branch, "main");
  EXPECT_EQ(a.first_at, 10);
  EXPECT_EQ(a.last_at, 500);
  // With an empty query no text was matched, so the row has neither a snippet nor a place of
  // match.
  EXPECT_FALSE(a.snippet);
  EXPECT_FALSE(a.matched_in);
  EXPECT_EQ(rows[1].title, "Parser work");
  EXPECT_EQ(rows[1].first_at, 400);  // no "f": firstAt is lastAt

  // Without "l" lastAt is "m"; non-ASCII letters compare exactly.
  FileMap f;
  f["p/x.jsonl"] = entry("x", "/w", 777, std::nullopt, {"café"});
  QueryFixture fx2(f);
  // Only ASCII letters are folded: "CAF" meets "caf", but É and é differ in their second UTF-8
  // byte and stay different.
  rows = fx2.run("CAFÉ", {"/"});
  EXPECT_TRUE(rows.empty());
  rows = fx2.run("CAFé", {"/"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].last_at, 777);
  EXPECT_EQ(rows[0].first_at, 777);
}

TEST(HistorySearch, KeepsTheNewestTranscriptOfASession) {
  // The newest transcript is chosen before the cwd is looked at. That is why t vanishes instead of
  // falling back to "/t-old".
  FileMap f;
  f["a/s.jsonl"] = entry("s", "/old", 100);
  f["b/s.jsonl"] = entry("s", "/new", 200);
  f["a/t.jsonl"] = entry("t", "/t-old", 300);
  f["b/t.jsonl"] = entry("t", std::nullopt, 400);  // the newer has no cwd: the session is not listed
  f["a/u.jsonl"] = entry("u", "/u-a", 500);
  f["b/u.jsonl"] = entry("u", "/u-b", 500);        // equal m: the larger key
  QueryFixture fx(f);
  const auto rows = fx.run("", {"/"});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].cwd, "/u-b");
  EXPECT_EQ(rows[1].cwd, "/new");
}

TEST(HistorySearch, ClampsTheLimit) {
  FileMap f;
  // Ids are zero-padded and the times equal the number, so newest first runs from "249" down. A
  // limit of 0 is raised to 1, and 1000 is cut to 200 rows, the last of them "050".
  for (unsigned i = 0; i < 250; ++i) f[fmt::format("p/{:03}.jsonl", i)] = entry(fmt::format("{:03}", i), "/w", i);
  QueryFixture fx(f);
  EXPECT_EQ(fx.ids("", {"/"}, 0), std::vector<std::string>{"249"});
  EXPECT_EQ(fx.ids("", {"/"}, 1).size(), 1u);
  EXPECT_EQ(fx.ids("", {"/"}, 1000).size(), 200u);
  EXPECT_EQ(fx.ids("", {"/"}, 1000).back(), "050");
  const auto result = history::search(*fx.index, "", std::vector<std::string>{"/"}, 5);
  EXPECT_TRUE(result.progress.building);  // opened, no pass yet
}

TEST(HistorySnippet, StartsThirtyNineCharactersBeforeTheMatch) {
  struct Case {
    std::string text;
    std::size_t pos;
    std::string expected;
  };
  const std::string hundred = std::string(61, 'a') + std::string(39, 'b');  // 100 characters
  // In the second case the match is at 100, so the snippet starts at 61 and holds 39 + 5 + 116 =
  // 160 characters. In the fourth, "é" takes two bytes: byte 52 is character 51, and counting
  // bytes instead of characters would shift the start.
  const Case cases[] = {
      {"0123456789match", 10, "0123456789match"},
      {hundred + "match" + std::string(200, 'c'), 100, std::string(39, 'b') + "match" + std::string(116, 'c')},
      {"tab\there\nnew\x7f", 0, "tab here new "},
      {"é" + std::string(50, 'x') + "hit", 52, std::string(39, 'x') + "hit"},
      {std::string(38, 'x') + "hit", 38, std::string(38, 'x') + "hit"},
      {"\xc2\x85nel", 0, " nel"},  // U+0085 is a control character too
  };
  for (const Case& c : cases) EXPECT_EQ(history::snippet(c.text, c.pos), c.expected) << c.text;
  EXPECT_EQ(history::snippet(std::string(300, 'x'), 0).size(), 160u);
}

TEST(HistorySearch, FindsTokensWithoutAsciiCase) {
  // Offset 6 leaves one byte for a three-byte token, which must fail without reading past the end.
  // An empty token matches even at the end of the text.
  EXPECT_TRUE(history::find_ascii_ci("xxABCyy", "abc", 2));
  EXPECT_FALSE(history::find_ascii_ci("xxABCyy", "abc", 3));
  EXPECT_FALSE(history::find_ascii_ci("xxABCyy", "abc", 6));
  EXPECT_FALSE(history::find_ascii_ci("ab", "abc", 0));
  EXPECT_TRUE(history::find_ascii_ci("x", "", 1));
}

}  // namespace history_query_tests
