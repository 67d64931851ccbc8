// The device-code reader over terminal output, and the status reading.
#include "agents-plugin/providers/codex/codex_login/code.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/providers/codex/codex_login/login.hpp"

namespace code_test {

namespace {

using codex_login::code_in_words;
using codex_login::CodeReader;
using codex_login::scan_code;

TEST(CodexCodeWords, WhatCountsAsACode) {
  struct Case {
    const char* text;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"ABCD-EFGH", "ABCD-EFGH"},        // hyphenated letters only
      {"ab12cd", "ab12cd"},              // six characters mixing letters and digits
      {"ab12c", std::nullopt},           // five, no hyphen
      {"abcdefgh", std::nullopt},        // letters only
      {"123456", std::nullopt},          // digits only
      {"a-b", std::nullopt},             // shorter than 4
      {"(WXYZ-1234).", "WXYZ-1234"},     // punctuation stripped at both ends
      {"\"[K7P2-9QX]\"!", "K7P2-9QX"},   // quotes and brackets too
      {"x_y-zzzz", std::nullopt},        // "_" is not allowed
      {"is the AB12-CD34 now", "AB12-CD34"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ-1234567", std::nullopt},  // 34 bytes
      {"\x1b[94mABCD-1234\x1b[0m", std::nullopt},           // colour escapes stay
  };
  for (const Case& c : cases) EXPECT_EQ(code_in_words(c.text), c.code) << c.text;
}

TEST(CodexCodeLines, CodeLinesAndTheLinesAfterThem) {
  struct Case {
    const char* text;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      // after "code" on the line; a hyphenated word before "code" is not taken
      {"PRE-1234 enter the code WXYZ-9876 now\n", "WXYZ-9876"},
      {"PRE-1234 enter the code WXYZ-9876", std::nullopt},  // the line has not ended
      // no code after "code": the next line that holds one
      {"2. Enter this one-time code (expires in 15 minutes)\r\n   K7P2-9QXF\r\n", "K7P2-9QXF"},
      // once set, lines after a codeless line are searched too
      {"Enter the code below\nplease wait\n\nthen: AB12-CD34\n", "AB12-CD34"},
      // a line with "https://" is no code line and gives nothing
      {"enter code at https://auth.example/device ABCD-1234\n", std::nullopt},
      // no verb: not a code line
      {"your code WXYZ-9876\n", std::nullopt},
      {"Device code: ab12cd34\r", "ab12cd34"},
      // the real device page, coloured: nothing
      {"2. Enter this one-time code (expires in 15 minutes)\r\n   \x1b[94mK7P2-9QXF\x1b[0m\r\n", std::nullopt},
      {"", std::nullopt},
      // Codex's device page: "device code" first, then the line with "one-time"
      {"Follow these steps to sign in with ChatGPT using device code authorization:\r\n\r\n"
       "1. Open this link in your browser and sign in to your account\r\n   https://auth.openai.com/codex/device\r\n\r\n"
       "2. Enter this one-time code (expires in 15 minutes)\r\n   K7P2-9QXF\r\n",
       "K7P2-9QXF"},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_code(c.text), c.code) << c.text;
}

// The reader keeps 4096 bytes: a code split over two reads is found once
// both halves arrived, the same code again (or still in the window) is not
// reported twice, a new one is, and a code pushed out of the window by
// noise cannot come back.
TEST(CodexCodeReader, WindowsOfFourKiB) {
  CodeReader reader;
  // "AB12-" would pass for a code: it is not taken before its line ends
  EXPECT_EQ(reader.feed("Enter this one-time code\r\n   AB12-"), std::nullopt);
  EXPECT_EQ(reader.feed("CD34\r\n"), std::optional<std::string>("AB12-CD34"));
  EXPECT_EQ(reader.feed("\r\n"), std::nullopt);  // still in the window
  EXPECT_EQ(reader.feed("Enter this one-time code\r\n   AB12-CD34\r\n"), std::nullopt);
  EXPECT_EQ(reader.feed("Enter this one-time code\r\n   NEW1-2345\r\n"), std::nullopt);  // the first code wins
  CodeReader fresh;
  EXPECT_EQ(fresh.feed(std::string(5000, 'x')), std::nullopt);
  EXPECT_EQ(fresh.feed("Enter the code\r\nQQ11-2233\r\n"), std::optional<std::string>("QQ11-2233"));
  EXPECT_EQ(fresh.feed(std::string(4096, '.')), std::nullopt);  // the code line left the window
  EXPECT_EQ(fresh.feed("Enter the code\r\nRR44-5566\r\n"), std::optional<std::string>("RR44-5566"));
  EXPECT_EQ(fresh.feed("Enter the code\r\nQQ11-2233\r\n"), std::nullopt);  // RR44 is still first
}

TEST(CodexStatus, SignedInLines) {
  EXPECT_TRUE(codex_login::status_says_signed_in("Logged in using ChatGPT\n"));
  EXPECT_TRUE(codex_login::status_says_signed_in("\nWARNING: proceeding\nAPI key configured - ***\n"));
  EXPECT_TRUE(codex_login::status_says_signed_in("   Logged in using an API key - sk-***"));
  EXPECT_FALSE(codex_login::status_says_signed_in("Not logged in\n"));
  EXPECT_FALSE(codex_login::status_says_signed_in("You are not Logged in\n"));
  EXPECT_FALSE(codex_login::status_says_signed_in(""));
}

}  // namespace

}  // namespace code_test
