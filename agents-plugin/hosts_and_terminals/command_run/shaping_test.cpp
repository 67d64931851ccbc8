// The pieces of a run that are pure text: the script built from steps, the
// run directory rule, the observation and capture parsers, the prompt rule,
// and the output shaped for display.
#include <gtest/gtest.h>

#include <string>

#include "agents-plugin/hosts_and_terminals/command_run/ops.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/start.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/watcher.hpp"

namespace shaping_testing {

using command_run::Fetched;

TEST(BuildScript, StepsScriptsAndBlanks) {
  using Steps = std::optional<std::vector<std::string>>;
  EXPECT_EQ(command_run::build_script("  \n", Steps{{" ", "\t"}}).error(), "emptyScript");
  EXPECT_EQ(command_run::build_script("", std::nullopt).error(), "emptyScript");

  const auto steps = command_run::build_script("ignored", Steps{{"make", " ", "make test"}});
  ASSERT_TRUE(steps);
  EXPECT_EQ(steps->steps, 2U);
  EXPECT_EQ(steps->shown, "make\nmake test");
  const std::string trailer = "\n__vy_rc=$?; [ \"$__vy_rc\" -eq 0 ] || exit \"$__vy_rc\"\n";
  EXPECT_EQ(trailer.size(), 53U);
  EXPECT_EQ(steps->run, "make" + trailer + "make test" + trailer);

  const auto plain = command_run::build_script("echo é", Steps{{"  "}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->steps, 0U);
  EXPECT_EQ(plain->run, "echo é\n");
  EXPECT_EQ(plain->shown, "echo é");
}

TEST(RunDirRule, OnlyPlainAbsolutePaths) {
  EXPECT_TRUE(command_run::acceptable_run_dir("/tmp/vy-run.AbC_1+x"));
  for (const char* bad : {"", "tmp/vy-run.x", "/tmp/vy run", "/tmp/vy'run", "/tmp/$x", "/tmp/é"})
    EXPECT_FALSE(command_run::acceptable_run_dir(bad)) << bad;
}

TEST(Observation, ParsesItsLines) {
  auto seen = command_run::parse_observation("pane=1 0 3 4\r\nsize=+120\nexit=-2\ndone=x\nnoise\n");
  EXPECT_FALSE(seen.pane_gone);
  EXPECT_TRUE(seen.pane_dead);
  EXPECT_FALSE(seen.alternate_on);
  EXPECT_EQ(seen.size, 120U);
  EXPECT_EQ(seen.exit, -2);
  EXPECT_EQ(seen.done, 0U);  // set, though its value did not parse
  EXPECT_EQ(seen.cursor, std::pair(3U, 4U));

  seen = command_run::parse_observation("pane=0 1 3\nsize=zz\nexit=abc\n");
  EXPECT_TRUE(seen.pane_gone);  // three words: no pane
  EXPECT_EQ(seen.size, 0U);
  EXPECT_FALSE(seen.exit);
  EXPECT_FALSE(seen.done);
  EXPECT_TRUE(command_run::parse_observation("pane=0 1 0 0\n").alternate_on);
}

TEST(CaptureWithCursor, SplitsScreenAndRow) {
  auto screen = command_run::parse_capture("line one\nask? \n\n2\n");
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->text, "line one\nask? \n");
  EXPECT_EQ(screen->cursor_row, 2U);
  screen = command_run::parse_capture("5");
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->text, "");
  EXPECT_EQ(screen->cursor_row, 5U);
  EXPECT_EQ(command_run::parse_capture("text\nrow?\n").error(), "capture-pane: no cursor row");
}

TEST(Prompt, LastLineAtTheCursor) {
  struct Case {
    const char* screen;
    std::uint32_t row;
    bool prompt;
  };
  for (const Case& c : {Case{"output\nContinue? (y/n) ", 1, true}, Case{"Overwrite [Y/N]", 0, true},
                        Case{"Proceed (yes/no)   ", 0, true}, Case{"Password:", 0, true}, Case{"> ", 0, true},
                        Case{"a\nPassword:\n\n", 1, true}, Case{"Password:\n", 1, false},
                        Case{"building...\n", 0, false}, Case{"", 0, false}, Case{"Name:\n\n", 2, false}}) {
    SCOPED_TRACE(c.screen);
    EXPECT_EQ(command_run::shows_prompt(c.screen, c.row), c.prompt);
  }
}

TEST(CleanOutput, ColoursBarsAndBackspaces) {
  const std::string raw =
      "\x1b[1;31mred\x1b[0m text\r\n"
      "10%\r50%\r100%\n"
      "abc\b\bX\n"
      "\x1b]0;title\x07shown\x1b]2;t\x1b\\ too\n"
      "\x1b(Bcharset\x1b=kept\x01\x7f\xc2\x85\n"
      "\n\n  \n";
  EXPECT_EQ(command_run::clean_output(raw), "red text\n100%\naXc\nshown too\ncharsetkept");
  EXPECT_EQ(command_run::clean_output("end\x1b"), "end");
  EXPECT_EQ(command_run::clean_output("bad\xff byte"), "bad\xEF\xBF\xBD byte");
}

TEST(ShapeOutput, WholeLongAndCutAtTheFetch) {
  EXPECT_EQ(command_run::shape_output(Fetched{"a\r\nb\n", "", false, 5}).output, "a\nb");

  const std::string forty(40000, 'x');
  const auto long_one = command_run::shape_output(Fetched{forty, "", false, 40000});
  EXPECT_TRUE(long_one.truncated);
  EXPECT_EQ(long_one.output,
            std::string(15000, 'x') + "\n… [10000 characters truncated] …\n" + std::string(15000, 'x'));

  // A characters' count, not bytes: 30000 two-byte characters fit.
  std::string wide;
  for (int i = 0; i < 30000; ++i) wide += "é";
  EXPECT_FALSE(command_run::shape_output(Fetched{wide, "", false, wide.size()}).truncated);

  // Cut by the fetch: the tail's first partial line goes.
  const auto cut = command_run::shape_output(Fetched{"head\n", "rtial\nlast line\n", true, 1000000});
  EXPECT_TRUE(cut.truncated);
  const std::uint64_t omitted = 1000000 - 5 - std::string("last line\n").size();
  EXPECT_EQ(cut.output, "head\n… " + std::to_string(omitted) + " bytes truncated … (1000000 bytes in all)\nlast line");
  // A tail without a line feed (or with only a last one) is kept whole.
  EXPECT_EQ(command_run::shape_output(Fetched{"h", "yyyy", true, 100}).output,
            "h\n… 95 bytes truncated … (100 bytes in all)\nyyyy");
}

TEST(ParseFetch, HeaderAndBody) {
  auto whole = command_run::parse_fetch("total=5 head=5 tail=0\nabcde");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->head, "abcde");
  EXPECT_FALSE(whole->truncated);
  auto cut = command_run::parse_fetch("total=+9 head=3 tail=4\nabcdefg");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->head, "abc");
  EXPECT_EQ(cut->tail, "defg");
  EXPECT_TRUE(cut->truncated);
  EXPECT_EQ(cut->total, 9U);
  // A total smaller than what came counts what came.
  EXPECT_EQ(command_run::parse_fetch("total=1 head=3 tail=4\nabcdefg")->total, 7U);
  EXPECT_EQ(command_run::parse_fetch("total=1 head=3\nabc").error(), "fetchFailed");
  EXPECT_EQ(command_run::parse_fetch("").error(), "fetchFailed");
}

}  // namespace shaping_testing
