// Muse's prompt reader over terminal output and 4 KiB windows.
#include "agents-plugin/providers/muse/muse_login/prompt.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace prompt_test {

namespace {

using muse_login::PromptReader;
using muse_login::PromptState;
using muse_login::scan_prompt;
using muse_login::strip_escapes;
using Kind = PromptState::Kind;

PromptState code(std::string c) { return PromptState{Kind::code, std::move(c)}; }
const PromptState kAwaiting{Kind::awaiting, {}};
const PromptState kNone{};

TEST(MuseEscapes, Removed) {
  struct Case {
    const char* text;
    const char* out;
  };
  const Case cases[] = {
      {"\x1b[1;36mWXYZ-2345\x1b[0m", "WXYZ-2345"},
      {"a\x1b]8;;https://x\x07link\x1b]8;;\x1b\\b", "alinkb"},
      {"a\x1b]0;title", "a"},        // an OSC to the end
      {"a\x1b[12", "a"},             // a CSI to the end
      {"a\x1b" "7b", "ab"},          // ESC and one character
      {"ab\x1b", "ab"},              // a lone ESC at the end
      {"a\x1b[2~b", "ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_escapes(c.text), c.out) << c.text;
}

TEST(MusePrompt, Scans) {
  struct Case {
    const char* text;
    PromptState state;
  };
  const Case cases[] = {
      {"Confirm this code in your browser:\r\n\r\n    WXYZ-2345\r\n", code("WXYZ-2345")},
      {"Please confirm this code:\nnot a code line\n", kNone},  // words with spaces
      {"Paste the code shown in your browser and press Enter: ", kAwaiting},
      {"Enter the code: ", kAwaiting},
      {"Paste the code:\nConfirm this code\n\nabCD-12\n", code("abCD-12")},  // the later line wins
      {"Confirm this code\n\nAB-12345\nPaste the code again: ", kAwaiting},
      {"enter the code at https://muse.example/device", kNone},
      {"Confirm this code\n", kNone},  // nothing follows
      {"Confirm this code\n\n  WXYZ-23", kNone},  // the code's line has not ended
      {"Confirm this code\n\n  ab\n", kNone},  // too short
      {"Opening https://muse.example\r\n", kNone},
  };
  for (const Case& c : cases) EXPECT_EQ(scan_prompt(c.text), c.state) << c.text;
}

// A coloured code split over two reads is found when its line is whole; the
// same state again is not reported; switching states is, both ways.
TEST(MusePromptReader, ReportsChanges) {
  PromptReader reader;
  EXPECT_EQ(reader.feed("Opening https://muse.example/device\r\n"), std::nullopt);
  EXPECT_EQ(reader.feed("Confirm this code in your browser:\r\n\r\n    \x1b[1;36mWX"), std::nullopt);
  EXPECT_EQ(reader.feed("YZ-2345\x1b[0m\r\n"), std::optional<PromptState>(code("WXYZ-2345")));
  EXPECT_EQ(reader.feed("Waiting...\r\n"), std::nullopt);
  EXPECT_EQ(reader.feed("Paste the code: "), std::optional<PromptState>(kAwaiting));
  EXPECT_EQ(reader.feed("\r\nThat code did not work. Paste the code again: "), std::nullopt);
  EXPECT_EQ(reader.feed("Confirm this code\r\n  WXYZ-2345\r\n"), std::optional<PromptState>(code("WXYZ-2345")));
  // 4 KiB of noise pushes the code out: nothing to report, and the same
  // code coming back is the state last reported.
  EXPECT_EQ(reader.feed(std::string(4096, '.')), std::nullopt);
  EXPECT_EQ(reader.feed("\r\nConfirm this code\r\n  WXYZ-2345\r\n"), std::nullopt);
}

}  // namespace

}  // namespace prompt_test
