/*
 * Checks the support-map reader and the `supports` query, starting from JSON text. A table pairs
 * each text with the map it must give or with a part of the failure message, and a second test
 * pins how exactly status texts and harness names are compared.
 */
#include "agents-plugin/harness/matrix.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace harness::matrix {
namespace {

// Parses and reads in one step, so a failure can come from either stage. The arena ends with this
// call; the returned map outlives it because its keys and status texts are std::string copies.
json::Result<SupportMap> read_text(std::string_view text) {
  json::Arena arena;
  json::Buffered v;
  VANTORY_TRY(v, json::read_document(text, arena));
  return read_support_map(v);
}

TEST(MatrixCells, ReaderTable) {
  struct Case {
    std::string_view text;
    std::optional<SupportMap> want;  // nullopt: the read fails
    // Looked for as a substring, and only in rows without a map. An empty text in such a row would
    // match whatever message came back.
    std::string_view failure;        // part of the failure text
  };
  const Case cases[] = {
      {R"({})", SupportMap{}, ""},
      {R"({"claude":{"status":"supported","note":"since 2.0","evidence":{"links":["a",{"b":1}]}},
           "muse":{"status":"notWired"},"codex":{"status":"n/a"}})",
       SupportMap{{"claude", {"supported"}}, {"codex", {"n/a"}}, {"muse", {"notWired"}}}, ""},
      // A repeated harness keeps its later cell.
      {R"({"codex":{"status":"unsupported"},"codex":{"status":"supported"}})", SupportMap{{"codex", {"supported"}}}, ""},
      // An unknown member named twice is skipped both times.
      {R"({"muse":{"note":1,"status":"supported","note":2}})", SupportMap{{"muse", {"supported"}}}, ""},
      // Any status text is kept as it stands.
      {R"({"claude":{"status":"Supported"},"muse":{"status":""}})",
       SupportMap{{"claude", {"Supported"}}, {"muse", {""}}}, ""},
      // The positional form of a cell: the status alone.
      {R"({"claude":["supported"]})", SupportMap{{"claude", {"supported"}}}, ""},
      {R"({"claude":[]})", std::nullopt, "invalid length 0, expected struct MatrixCell with 1 element"},
      {R"({"claude":["supported","x"]})", std::nullopt, "invalid length 2, expected struct MatrixCell with 1 element"},
      {R"({"claude":{"note":"n"}})", std::nullopt, "missing field `status`"},
      {R"({"claude":{"status":null}})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"claude":{"status":1}})", std::nullopt, "invalid type: integer `1`, expected a string"},
      {R"({"claude":{"status":"supported","status":"supported"}})", std::nullopt, "duplicate field `status`"},
      // One bad cell fails the whole map.
      {R"({"claude":{"status":"supported"},"codex":"supported"})", std::nullopt,
       "invalid type: string \"supported\", expected struct MatrixCell"},
      {R"({"claude":null})", std::nullopt, "invalid type: null, expected struct MatrixCell"},
      {R"(null)", std::nullopt, "invalid type: null, expected a map"},
      {R"([{"status":"supported"}])", std::nullopt, "invalid type: sequence, expected a map"},
  };
  for (const Case& c : cases) {
    const auto got = read_text(c.text);
    if (c.want) {
      // ASSERT leaves the test here because the next line dereferences the result; a mere
      // difference in content uses EXPECT, so the remaining rows still run.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().description;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_NE(got.error().description.find(c.failure), std::string::npos) << c.text << ": " << got.error().description;
    }
  }
}

TEST(MatrixCells, OnlyTheExactSupportedTextCounts) {
  const auto support = read_text(
      R"({"claude":{"status":"supported"},"muse":{"status":"Supported"},"codex":{"status":"supported "}})");
  ASSERT_TRUE(support.has_value());
  EXPECT_TRUE(supports(*support, "claude"));
  EXPECT_FALSE(supports(*support, "muse"));
  // The codex status ends in a space, which shows that the text is not trimmed before the
  // comparison.
  EXPECT_FALSE(supports(*support, "codex"));
  // Harness names are case-sensitive too: "Claude" finds no cell although "claude" has one.
  EXPECT_FALSE(supports(*support, "Claude"));
  EXPECT_FALSE(supports(SupportMap{}, "claude"));
}

}  // namespace
}  // namespace harness::matrix
