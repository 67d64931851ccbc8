/*
 * Checks the key list and the cache document in both directions. Two tables feed JSON text to the
 * readers and compare the outcome, with failures matched by a part of their text. The other tests
 * start from records: write_cache turns them into text, read_cache takes it back, and the result
 * is compared with the records, or with their repaired form where the bytes were not valid UTF-8.
 * The tests share no state, so their order does not matter.
 */
#include "agents-plugin/providers/claude/claude_config_schema/schema_keys.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace claude_config_schema {
namespace {

using Keys = std::vector<SchemaKey>;
using List = std::vector<std::string>;

// Parses and then reads, so a failure may come from either step. The arena ends with the call; the
// returned keys own their strings and do not need it.
json::Result<Keys> read_keys_text(std::string_view text) {
  json::Arena arena;
  json::Buffered v;
  VANTORY_TRY(v, json::read_document(text, arena));
  return read_schema_keys(v);
}

// The element ["k"] fails the reader's own length check and the one with six values fails in the
// field match, yet both give the same wording. The object with its members in reverse order shows
// that names decide, not places. In the positional form, ["j",["a"],"J",null,"a"] fills key,
// options, label, storage and default in turn.
TEST(SchemaKeys, ReaderTable) {
  struct Case {
    std::string_view text;
    std::optional<Keys> want;  // nullopt: the read fails
    std::string_view failure;  // part of the failure text
  };
  const Case cases[] = {
      {R"([])", Keys{}, ""},
      {R"([{"key":"theme"}])", Keys{{"theme", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}, ""},
      {R"([{"default":"dark","storage":["user","project"],"label":"Theme","options":["dark","light"],"key":"theme"}])",
       Keys{{"theme", List{"dark", "light"}, "Theme", List{"user", "project"}, "dark"}}, ""},
      // null is absent; an empty list stays an empty list.
      {R"([{"key":"k","options":null,"label":null,"storage":null,"default":null}])",
       Keys{{"k", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}, ""},
      {R"([{"key":"k","options":[],"storage":[]}])", Keys{{"k", List{}, std::nullopt, List{}, std::nullopt}}, ""},
      // Unknown members of any kind and depth are skipped, even when repeated.
      {R"([{"description":{"a":[1,{"b":null}]},"key":"k","description":2}])",
       Keys{{"k", std::nullopt, std::nullopt, std::nullopt, std::nullopt}}, ""},
      // Keys of the same name are both kept, in order.
      {R"([{"key":"k","label":"one"},{"key":"k","label":"two"}])",
       Keys{{"k", std::nullopt, "one", std::nullopt, std::nullopt}, {"k", std::nullopt, "two", std::nullopt, std::nullopt}},
       ""},
      // The positional form: "key" and "options" must be given.
      {R"([["k",null],["j",["a"],"J",null,"a"]])",
       Keys{{"k", std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {"j", List{"a"}, "J", std::nullopt, "a"}}, ""},
      {R"([["k"]])", std::nullopt, "invalid length 1, expected struct SchemaKey with 5 elements"},
      {R"([["k",null,null,null,null,null]])", std::nullopt, "invalid length 6, expected struct SchemaKey with 5 elements"},
      // Failures fail the whole list.
      {R"([{"key":"a"},{"label":"no key"}])", std::nullopt, "missing field `key`"},
      {R"([{"key":null}])", std::nullopt, "invalid type: null, expected a string"},
      {R"([{"key":"k","key":"k"}])", std::nullopt, "duplicate field `key`"},
      {R"([{"key":"k","options":null,"options":["a"]}])", std::nullopt, "duplicate field `options`"},
      {R"([{"key":"k","options":["a",1]}])", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"([{"key":"k","storage":"user"}])", std::nullopt, "invalid type: string \"user\", expected a sequence"},
      {R"([{"key":"k","label":5}])", std::nullopt, "invalid type: integer `5`, expected a string"},
      {R"([{"key":"k","default":true}])", std::nullopt, "invalid type: boolean `true`, expected a string"},
      {R"(["k"])", std::nullopt, "invalid type: string \"k\", expected struct SchemaKey"},
      {R"(null)", std::nullopt, "invalid type: null, expected a sequence"},
      {R"({"key":"k"})", std::nullopt, "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    const auto got = read_keys_text(c.text);
    if (c.want) {
      // ASSERT ends the test before *got is read from a failed result. The streamed text is
      // evaluated only when the check fails, so error() is not called on a good result.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().description;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_NE(got.error().description.find(c.failure), std::string::npos) << c.text << ": " << got.error().description;
    }
  }
}

TEST(SchemaKeys, CacheIsWrittenPrettyAndReadBackFromTheFile) {
  // Between them the three keys cover a full record, an empty list next to absent members, and
  // characters that JSON must escape. The last key holds a real tab, while the raw string below
  // expects a backslash and a t.
  const SchemaCache cache{
      "claude 2.1.348",
      {
          {"theme", List{"dark", "light"}, "Theme", List{"user"}, "dark"},
          {"verbose", List{}, std::nullopt, std::nullopt, "false"},
          {"quote \"q\" \\ tab\t", std::nullopt, std::nullopt, List{}, std::nullopt},
      },
  };
  const std::string text = write_cache(cache);
  EXPECT_EQ(text, R"({
  "fingerprint": "claude 2.1.348",
  "keys": [
    {
      "key": "theme",
      "options": [
        "dark",
        "light"
      ],
      "label": "Theme",
      "storage": [
        "user"
      ],
      "default": "dark"
    },
    {
      "key": "verbose",
      "options": [],
      "label": null,
      "storage": null,
      "default": "false"
    },
    {
      "key": "quote \"q\" \\ tab\t",
      "options": null,
      "label": null,
      "storage": [],
      "default": null
    }
  ]
})");

  testing_support::TempDir dir;
  const auto path = dir.path() / kCacheFile;
  testing_support::spill(path, text);
  const auto back = read_cache(testing_support::slurp(path));
  ASSERT_TRUE(back.has_value()) << back.error().description;
  EXPECT_EQ(*back, cache);
  // Writing the record read back gives the same bytes, so a cache rewritten unchanged stays the
  // same.
  EXPECT_EQ(write_cache(*back), text);

  // An empty key list stays on one line as [] instead of opening a block.
  const std::string empty = write_cache(SchemaCache{"", {}});
  EXPECT_EQ(empty, "{\n  \"fingerprint\": \"\",\n  \"keys\": []\n}");
  EXPECT_EQ(read_cache(empty), (SchemaCache{"", {}}));
}

TEST(SchemaKeys, InvalidUtf8FromTheProbeIsWrittenSoItReadsBack) {
  // A lone lead byte, a three-byte sequence cut after two, a stray continuation byte and bytes
  // that UTF-8 never uses: each becomes one U+FFFD, so "a\xe2\x82" reads back with one mark, not
  // two.
  const SchemaCache cache{"fp\xff", {{"k\xc3", List{"a\xe2\x82"}, "l\x80", std::nullopt, "d\xfe"}}};
  const auto back = read_cache(write_cache(cache));
  ASSERT_TRUE(back.has_value()) << back.error().description;
  EXPECT_EQ(*back, (SchemaCache{"fp\uFFFD", {{"k\uFFFD", List{"a\uFFFD"}, "l\uFFFD", std::nullopt, "d\uFFFD"}}}));
}

TEST(SchemaKeys, CacheDocumentReaderTable) {
  struct Case {
    std::string_view text;
    // The empty string marks success, so a failing case must name some text.
    std::string_view failure;  // empty: the read succeeds
  };
  // An unknown member is skipped, and the order of the two known ones is free. An empty text and
  // one cut off inside a key both fail at the end of input. The array [] is taken as the
  // positional form with no values, so it fails on its length and not on its type.
  const Case cases[] = {
      {R"({"keys":[],"fingerprint":"f","probedAt":{"x":[1]}})", ""},
      {" \n{\"fingerprint\":\"f\",\"keys\":[]}\n ", ""},
      {R"({"fingerprint":"f","keys":null})", "invalid type: null, expected a sequence"},
      {R"({"fingerprint":"f"})", "missing field `keys`"},
      {R"({"keys":[]})", "missing field `fingerprint`"},
      {R"({"fingerprint":1,"keys":[]})", "invalid type: integer `1`, expected a string"},
      {R"({"fingerprint":"f","fingerprint":"g","keys":[]})", "duplicate field `fingerprint`"},
      {R"({"fingerprint":"f","keys":[],"keys":[]})", "duplicate field `keys`"},
      {R"({"fingerprint":"f","keys":[{"key":"a"},{"nokey":1}]})", "missing field `key`"},
      {R"({"fingerprint":"f","keys":[]} {})", "trailing"},
      {R"({"fingerprint":"f","keys":[{"key":"a")", "end"},
      {"", "end"},
      {R"([])", "invalid length 0"},
  };
  for (const Case& c : cases) {
    const auto got = read_cache(c.text);
    if (c.failure.empty()) {
      EXPECT_TRUE(got.has_value()) << c.text << ": " << got.error().description;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_NE(got.error().description.find(c.failure), std::string::npos) << c.text << ": " << got.error().description;
    }
  }
}

}  // namespace
}  // namespace claude_config_schema
