#include "engine/server_text/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace server {
namespace {

TEST(TruncateChars, CountsCodePointsNotBytes) {
  const std::string five = "a\u00e9bcd";  // five characters, six bytes
  struct Case {
    std::string text;
    std::size_t n;
    std::string want;
  };
  const std::vector<Case> cases = {
      {five, 2, "a\u00e9"},
      {five, 1, "a"},
      {five, 4, "a\u00e9bc"},
      {five, 5, five},
      {five, 6, five},
      {five, 0, five},
      {"\U0001F600\U0001F600x", 1, "\U0001F600"},
      {"\u65e5\u672c\u8a9e", 2, "\u65e5\u672c"},
      {"e\u0301e", 1, "e"},  // a combining mark is a character of its own
      {"", 3, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_chars(c.text, c.n), c.want) << c.text << " n=" << c.n;
}

TEST(LogEscapes, Table) {
  struct Case {
    std::string text;
    std::string quoted;   // log_quoted
    std::string escaped;  // log_escaped
    std::string value;    // log_value
  };
  const std::vector<Case> cases = {
      {"main", R"("main")", "main", "main"},
      {"", R"("")", "", ""},
      {"main window", R"("main window")", "main window", R"(main\u{20}window)"},
      {R"(a"b'c)", R"("a\"b'c")", R"(a\"b\'c)", R"(a\"b\'c)"},
      {R"(a\b)", R"("a\\b")", R"(a\\b)", R"(a\\b)"},
      {"\t\r\n", R"("\t\r\n")", R"(\t\r\n)", R"(\t\r\n)"},
      {std::string("a\0b", 3), R"("a\u{0}b")", R"(a\u{0}b)", R"(a\u{0}b)"},
      {"\x1b[31m", R"("\u{1b}[31m")", R"(\u{1b}[31m)", R"(\u{1b}[31m)"},
      {"\x7f", R"("\u{7f}")", R"(\u{7f})", R"(\u{7f})"},
      {"\u0085\u2028\u2029", R"("\u{85}\u{2028}\u{2029}")", R"(\u{85}\u{2028}\u{2029})",
       R"(\u{85}\u{2028}\u{2029})"},
      {"ab\u202ecd", R"("ab\u{202e}cd")", R"(ab\u{202e}cd)", R"(ab\u{202e}cd)"},
      {"\u00a0\u3000\ufeff\u200d", R"("\u{a0}\u{3000}\u{feff}\u{200d}")", R"(\u{a0}\u{3000}\u{feff}\u{200d})",
       R"(\u{a0}\u{3000}\u{feff}\u{200d})"},
      {"e\u0301", R"("e\u{301}")", R"(e\u{301})", R"(e\u{301})"},
      {"\ue000\U000e0041", R"("\u{e000}\u{e0041}")", R"(\u{e000}\u{e0041})", R"(\u{e000}\u{e0041})"},
      {"\u00e9\u65e5\U0001F600", "\"\u00e9\u65e5\U0001F600\"", "\u00e9\u65e5\U0001F600",
       "\u00e9\u65e5\U0001F600"},
      // bytes that are not UTF-8: stray, cut short, overlong, surrogate
      {"a\xff", R"("a\xff")", R"(a\xff)", R"(a\xff)"},
      {"\xc3", R"("\xc3")", R"(\xc3)", R"(\xc3)"},
      {"\xc0\xaf", R"("\xc0\xaf")", R"(\xc0\xaf)", R"(\xc0\xaf)"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"(\xed\xa0\x80)", R"(\xed\xa0\x80)"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"(\xf4\x90\x80\x80)", R"(\xf4\x90\x80\x80)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log_quoted(c.text), c.quoted) << c.quoted;
    EXPECT_EQ(log_escaped(c.text), c.escaped) << c.escaped;
    EXPECT_EQ(log_value(c.text), c.value) << c.value;
  }
}

std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

TEST(LogEscapes, NoCodePointSurvivesThatCouldBreakALine) {
  // Whatever a client sends, the escaped text holds no control character, no
  // Unicode line break or bidirectional override, and no space.
  const std::vector<std::string> forbidden = {utf8(0x85), utf8(0x2028), utf8(0x2029), utf8(0x202E),
                                              utf8(0x2066), utf8(0xFEFF), " "};
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string out = log_value(utf8(c));
    for (unsigned char b : out) ASSERT_TRUE(b >= 0x20 && b != 0x7F) << std::hex << static_cast<unsigned>(c);
    for (const auto& f : forbidden) ASSERT_EQ(out.find(f), std::string::npos) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(FirstPresent, Table) {
  using O = std::optional<std::string>;
  EXPECT_EQ(first_present("a", "b", "c", false), O("a"));
  EXPECT_EQ(first_present(std::nullopt, "b", "c", true), O("b"));
  EXPECT_EQ(first_present(std::nullopt, std::nullopt, "c", false), O("c"));
  EXPECT_EQ(first_present(std::nullopt, std::nullopt, "c", true), std::nullopt);
  EXPECT_EQ(first_present("", "b", "c", false), O(""));  // present though empty
}

TEST(LettersOrDash, Table) {
  json::Object obj{{"mode", "Fast"}, {"empty", ""}, {"digit", "a1"}, {"hyphen", "a-b"},
                   {"number", 5},    {"accent", "caf\u00e9"}};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mode", "Fast"}, {"empty", "-"}, {"digit", "-"}, {"hyphen", "-"},
      {"number", "-"},  {"accent", "-"}, {"missing", "-"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(letters_or_dash(&obj, key), want) << key;
  EXPECT_EQ(letters_or_dash(nullptr, "mode"), "-");
}

TEST(ParseDecimalRange, Table) {
  const std::string ts = "2025-06-18T09:41:07Z";
  const std::string accented = "\u00e912";  // two bytes, then the digits
  struct Case {
    std::string text;
    std::size_t start, end;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {ts, 11, 13, 9},
      {ts, 14, 16, 41},
      {ts, 17, 19, 7},
      {ts, 0, 4, 2025},
      {ts, 11, 11, std::nullopt},  // empty
      {ts, 13, 11, std::nullopt},  // end before start
      {ts, 18, 21, std::nullopt},  // past the end
      {ts, 10, 13, std::nullopt},  // holds the T
      {"+12", 0, 3, std::nullopt},
      {"-12", 0, 3, std::nullopt},
      {accented, 2, 4, 12},
      {accented, 1, 4, std::nullopt},  // starts inside a character
      {"9223372036854775807", 0, 19, INT64_MAX},
      {"9223372036854775808", 0, 19, std::nullopt},
      {"00042", 0, 5, 42},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_decimal_range(c.text, c.start, c.end), c.want) << c.text << " " << c.start << ".." << c.end;
}

}  // namespace
}  // namespace server
