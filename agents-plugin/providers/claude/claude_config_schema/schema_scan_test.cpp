// The scan of Claude Code's settings table in its executable, over small
// synthetic files: what one entry gives, repeated ids, and entries cut by the
// block boundaries.
#include "agents-plugin/providers/claude/claude_config_schema/schema_scan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "kit/posix_file.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace claude_config_schema {
// Failures show the fields, not the bytes.
void PrintTo(const Row& row, std::ostream* os) {
  const auto text = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("none"); };
  *os << "{label " << text(row.label) << ", storage ";
  if (row.storage) {
    for (const std::string& name : *row.storage) *os << "/" << name;
  } else {
    *os << "none";
  }
  *os << ", default " << text(row.default_value) << "}";
}
}  // namespace claude_config_schema

namespace claude_config_schema_scan_test {
namespace {

using claude_config_schema::Row;
using claude_config_schema::Rows;
using List = std::vector<std::string>;

Rows scan_bytes(const std::string& bytes, const std::vector<std::string>& wanted,
                std::size_t block = claude_config_schema::kScanBlock) {
  testing_support::TempDir dir("schema-scan");
  const auto path = dir.path() / "claude";
  testing_support::spill(path, bytes);
  const kit::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_GE(fd.get(), 0);
  return claude_config_schema::collect_rows(fd.get(), wanted, block);
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SchemaScan, StringLiterals) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"("Theme")", "Theme"},
      {R"("Theme" and more)", "Theme"},
      {R"("")", ""},
      {"\"Th\xc3\xa9me \xe2\x86\x92\"", "Th\xc3\xa9me \xe2\x86\x92"},
      {"\"" + std::string(119, 'a') + "\"", std::string(119, 'a')},
      {"\"" + std::string(120, 'a') + "\"", std::nullopt},
      // characters, not bytes: 119 two-byte characters still fit
      {"\"" + repeat("\xc3\xa9", 119) + "\"", repeat("\xc3\xa9", 119)},
      {"\"" + repeat("\xc3\xa9", 120) + "\"", std::nullopt},
      {R"("a\"b")", std::nullopt},
      {R"("a\nb")", std::nullopt},
      {"\"tab\there\"", std::nullopt},
      {"\"del\x7f\"", std::nullopt},
      {"\"c1\xc2\x85\"", std::nullopt},
      {"\"nbsp\xc2\xa0ok\"", "nbsp\xc2\xa0ok"},
      {"\"bad\xff\"", std::nullopt},
      {R"("unclosed)", std::nullopt},
      {R"('single')", std::nullopt},
      {R"(x"late")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(claude_config_schema::js_string_literal(c.text), c.want) << c.text;
}

TEST(SchemaScan, EntryTable) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<Row> want;  // the row of "k"; none: not found
  };
  const Case cases[] = {
      {"a plain label, one name and !0", R"(x{id:"k",label:"Keep",value:s.keep??!0,type:"boolean"})",
       Row{"Keep", List{"keep"}, "true"}},
      {"a one-letter call, two names by ?. and || a literal",
       R"({id:"k",label:X("Default model"),value:s.model?.name||"sonnet"})",
       Row{"Default model", List{"model", "name"}, "sonnet"}},
      {"!1 and r?.", R"({id:"k",label:"K",value:r?.a.b_$2??!1})", Row{"K", List{"a", "b_$2"}, "false"}},
      {"s?. then , ends the path", R"({id:"k",label:"K",value:s?.a,onChange:f})", Row{"K", List{"a"}, std::nullopt}},
      {"} ends the path", R"({id:"k",label:"K",value:r.a})", Row{"K", List{"a"}, std::nullopt}},
      {"a fallback that is no literal", R"({id:"k",label:"K",value:s.a??5})", Row{"K", List{"a"}, std::nullopt}},
      {"an empty literal is a default", R"({id:"k",label:"K",value:s.a||""})", Row{"K", List{"a"}, ""}},
      {"a bare parenthesis", R"({id:"k",label:("Paren"),value:s.a})", Row{"Paren", List{"a"}, std::nullopt}},
      {"a longer call name", R"({id:"k",label:$t_1234("Call"),value:s.a})", Row{"Call", List{"a"}, std::nullopt}},
      {"a call past 8 characters", R"({id:"k",label:abcdefgh("Far"),value:s.a})", Row{std::nullopt, List{"a"}, std::nullopt}},
      {"a member call is no label", R"({id:"k",label:a.b("X"),value:s.a})", Row{std::nullopt, List{"a"}, std::nullopt}},
      {"a quote before the parenthesis is a literal", R"({id:"k",label:"a(b",value:s.a})", Row{"a(b", List{"a"}, std::nullopt}},
      {"a backslash in the label", R"({id:"k",label:"a\"b",value:s.a??!0})", Row{std::nullopt, List{"a"}, "true"}},
      {"a label of 120 characters", "{id:\"k\",label:\"" + std::string(120, 'L') + "\",value:s.a}",
       Row{std::nullopt, List{"a"}, std::nullopt}},
      {"a label of 119 characters", "{id:\"k\",label:\"" + std::string(119, 'L') + "\",value:s.a}",
       Row{std::string(119, 'L'), List{"a"}, std::nullopt}},
      {"an empty label", R"({id:"k",label:"",value:s.a})", Row{std::nullopt, List{"a"}, std::nullopt}},
      {"no value", R"({id:"k",label:"K",type:"x"})", Row{"K", std::nullopt, std::nullopt}},
      {"another object", R"({id:"k",label:"K",value:t.a??!0})", Row{"K", std::nullopt, std::nullopt}},
      {"a name starting with a digit", R"({id:"k",label:"K",value:s.1a})", Row{"K", std::nullopt, std::nullopt}},
      {"an empty name", R"({id:"k",label:"K",value:s.a.,x})", Row{"K", std::nullopt, std::nullopt}},
      {"a call after the path", R"({id:"k",label:"K",value:s.a(),x})", Row{"K", std::nullopt, std::nullopt}},
      {"the file ends in the path", R"({id:"k",label:"K",value:s.a)", Row{"K", std::nullopt, std::nullopt}},
      {"the value of the next entry is not this one's",
       R"({id:"k",label:"K"},{id:"j",label:"J",value:s.j??!0})", Row{"K", std::nullopt, std::nullopt}},
      {"a value past the entry's 605 bytes", "{id:\"k\",label:\"K\"," + std::string(600, ' ') + ",value:s.a}",
       Row{"K", std::nullopt, std::nullopt}},
      {"no label mark", R"({id:"k",value:s.a,label:"K"})", std::nullopt},
      {"a space before the label mark", R"({id:"k", label:"K",value:s.a})", std::nullopt},
      {"another id", R"({id:"kk",label:"K",value:s.a})", std::nullopt},
      {"unquoted id", R"({id:k,label:"K",value:s.a})", std::nullopt},
  };
  for (const Case& c : cases) {
    const Rows rows = scan_bytes(c.bytes, {"k"});
    const auto it = rows.find("k");
    if (!c.want) {
      EXPECT_EQ(it, rows.end()) << c.what;
      continue;
    }
    ASSERT_NE(it, rows.end()) << c.what;
    EXPECT_EQ(it->second, *c.want) << c.what;
    EXPECT_EQ(rows.size(), 1u) << c.what;  // only wanted keys are kept
  }
}

TEST(SchemaScan, IdsOfUpTo63BytesOnlyWantedOnesKept) {
  const std::string id63(63, 'i');
  const std::string id64(64, 'i');
  const std::string bytes = "{id:\"" + id63 + "\",label:\"63\",value:s.a}" + "{id:\"" + id64 +
                            "\",label:\"64\",value:s.a}" + R"({id:"other",label:"O",value:s.o})";
  const Rows rows = scan_bytes(bytes, {id63, id64});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at(id63), (Row{"63", List{"a"}, std::nullopt}));
}

TEST(SchemaScan, ARepeatedIdFillsOnlyWhatIsStillAbsent) {
  const std::string bytes = R"({id:"k",label:"First",value:t.x}...{id:"k",label:"Second",value:s.a.b}...)"
                            R"({id:"k",label:"Third",value:s.c??"dark"}{id:"k",label:"",value:s.d??!0})";
  EXPECT_EQ(scan_bytes(bytes, {"k"}).at("k"), (Row{"First", List{"a", "b"}, "dark"}));
}

// What one entry gives does not depend on where the block boundaries fall.
TEST(SchemaScan, EntriesAcrossBlockBoundariesGiveTheSameRows) {
  const std::string table = R"(,{id:"theme",label:X("Theme"),value:s.theme??"dark",options:["dark","light"]})"
                            R"(,{id:"tips",label:"Show tips",value:s.ui?.tips??!0})"
                            R"(,{id:"editor",label:"Editor mode",value:r.editorMode||"normal"}))";
  const std::vector<std::string> wanted = {"theme", "tips", "editor"};
  const Rows whole = scan_bytes(table, wanted);
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole.at("theme"), (Row{"Theme", List{"theme"}, "dark"}));
  EXPECT_EQ(whole.at("tips"), (Row{"Show tips", List{"ui", "tips"}, "true"}));
  EXPECT_EQ(whole.at("editor"), (Row{"Editor mode", List{"editorMode"}, "normal"}));

  // Small blocks: every boundary position through the entries and their windows.
  const std::string padded = std::string(700, '.') + table + std::string(100, '.') + table;
  for (std::size_t block = 1; block <= 1500; block += (block < 40 ? 1 : 37)) {
    EXPECT_EQ(scan_bytes(padded, wanted, block), whole) << "block " << block;
  }

  // The real block: an entry that starts this many bytes before the first
  // block's end (605 and more: handled in the first pass; less: after the
  // next read; fewer than 5: its start itself is cut).
  constexpr std::size_t kBlock = claude_config_schema::kScanBlock;
  for (const std::size_t before : {606u, 605u, 604u, 100u, 5u, 4u, 1u}) {
    const std::string bytes = std::string(kBlock - before, '.') + table.substr(1) + std::string(64, '.');
    EXPECT_EQ(scan_bytes(bytes, wanted), whole) << before << " bytes before the block's end";
  }
  // The file ends inside the first entry's window.
  EXPECT_EQ(scan_bytes(std::string(kBlock - 10, '.') + table, wanted), whole);
}

}  // namespace
}  // namespace claude_config_schema_scan_test
