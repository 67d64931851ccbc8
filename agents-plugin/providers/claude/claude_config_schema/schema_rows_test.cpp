// The schema probe's lines read into rows.
#include "agents-plugin/providers/claude/claude_config_schema/schema_rows.hpp"

#include <gtest/gtest.h>

namespace claude_config_schema_rows_test {
namespace {

using claude_config_schema::SchemaKey;

// Renders each row as one string, such as "theme = [dark] [light]" or "editorMode = (free)", so a
// case can compare plain text; the brackets expose any space left around a value. The view is
// taken by value, so the caller's stays as it was.
std::vector<std::string> rows_of(std::string_view output) {
  std::vector<std::string> out;
  while (auto row = claude_config_schema::parse_row(output)) {
    std::string text = row->key + " =";
    // Absent options mean free-form; value_or then gives the loop an empty list.
    if (!row->options) text += " (free)";
    for (const std::string& o : row->options.value_or(std::vector<std::string>{})) text += " [" + o + "]";
    // The parser must leave these three unset, since the listing does not carry them.
    EXPECT_FALSE(row->label || row->storage || row->default_value) << row->key;
    out.push_back(text);
  }
  return out;
}

TEST(SchemaRows, ProbeLines) {
  struct Case {
    const char* what;
    const char* output;
    std::vector<std::string> rows;
  };
  // An empty expected list means that the line is passed over without ending the parse.
  const Case cases[] = {
      {"values split at bars, spaces removed", "  model = opus | sonnet |fable\n", {"model = [opus] [sonnet] [fable]"}},
      {"a free-form value", "\teditorMode = <text>\r\n", {"editorMode = (free)"}},
      {"not indented", "model = opus | sonnet\n", {}},
      {"a key that starts with a digit", "  9lives = a | b\n", {}},
      {"a key with another character", "  a-b = x\n", {}},
      {"dots and underscores", "  permissions.default_mode = ask\n", {"permissions.default_mode = [ask]"}},
      {"no equals sign", "  just words\n", {}},
      {"only bars", "  theme = | |\n", {}},
      {"empty parts dropped", "  theme = dark||light|\n", {"theme = [dark] [light]"}},
      {"an unclosed angle bracket is a value", "  note = <text\n", {"note = [<text]"}},
      {"a last line without a line feed", "Settings:\n  tips = true | false", {"tips = [true] [false]"}},
      {"a header, a blank line and rows",
       "Keys:\n\n  model = opus | sonnet\n  editorMode = <mode>\n", {"model = [opus] [sonnet]", "editorMode = (free)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(rows_of(c.output), c.rows) << c.what;

  // Checks the view left behind: it stops right after the first row's line, with "skip" still
  // unread.
  std::string_view rest = "  a = 1\nskip\n  b = 2\n";
  ASSERT_TRUE(claude_config_schema::parse_row(rest));
  EXPECT_EQ(rest, "skip\n  b = 2\n");
}

}  // namespace
}  // namespace claude_config_schema_rows_test
