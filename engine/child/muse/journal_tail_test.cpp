/*
 * Checks the journal tail against a real file in a temporary directory, appending bytes between
 * reads to play the part of a writing Muse. A tail keeps its path and offset from one read to the
 * next, so the order of appends and reads in each test is what is being tested. The cases cover
 * half lines, a journal that appears late or shrinks, and lines over the read cap. The last two
 * pass the lines on to the commentary reader and the mirror's frame translation.
 */
#include "engine/child/muse/journal_tail.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/history/muse_journal.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace child {
namespace {
namespace journal_tail_test {

namespace fs = std::filesystem;

constexpr std::string_view kTailSession = "018f4df7-3e00-7abc-8def-0123456789ab";

class JournalTailTest : public ::testing::Test {
 protected:
  // The first candidate path for the session.
  fs::path journal() const {
    return dir_.path() / muse_journal::session_journal_candidates(kTailSession)->front();
  }
  // The journal does not exist until the first call. The stream closes on return, so the bytes are
  // in the file before the next read looks at its size.
  void append(std::string_view bytes) {
    fs::create_directories(journal().parent_path());
    std::ofstream out(journal(), std::ios::binary | std::ios::app);
    out << bytes;
  }
  // The starting offset is the file's size at this call, so anything appended before it is never
  // returned.
  JournalTail open() const { return journal_tail_open(dir_.path(), std::string(kTailSession)); }

  testing_support::TempDir dir_;
};

TEST_F(JournalTailTest, ReturnsOnlyCompleteLinesAppendedAfterOpening) {
  append("{\"old\":1}\n");
  JournalTail tail = open();
  EXPECT_EQ(tail.path, journal());
  // Nine characters and the line feed.
  EXPECT_EQ(tail.offset, 10u);
  EXPECT_EQ(journal_tail_read(tail), "");

  append("{\"a\":1}\n{\"b\":");
  // The offset moves by the 8 bytes of the whole line, from 10 to 18; the 5 bytes of the half line
  // are read again on later passes until their line feed arrives.
  EXPECT_EQ(journal_tail_read(tail), "{\"a\":1}\n");
  EXPECT_EQ(journal_tail_read(tail), "");  // the half line waits
  append("2}");
  EXPECT_EQ(journal_tail_read(tail), "");
  append("\n{\"c\":3}\n");
  EXPECT_EQ(journal_tail_read(tail), "{\"b\":2}\n{\"c\":3}\n");
  EXPECT_EQ(tail.offset, fs::file_size(journal()));
}

TEST_F(JournalTailTest, FindsAJournalThatAppearsLaterAndReadsItFromTheStart) {
  JournalTail tail = open();
  EXPECT_EQ(tail.path, std::nullopt);
  EXPECT_EQ(tail.offset, 0u);
  EXPECT_EQ(journal_tail_read(tail), "");

  append("{\"first\":1}\n");
  // The path is looked up again on each read until it is found. The offset is still 0, so there is
  // no byte before it to check and the first line counts as whole.
  EXPECT_EQ(journal_tail_read(tail), "{\"first\":1}\n");
  EXPECT_EQ(tail.path, journal());
}

TEST_F(JournalTailTest, ATruncatedJournalIsReadOnFromItsNewEnd) {
  JournalTail tail = open();
  append("{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");
  EXPECT_EQ(journal_tail_read(tail), "{\"a\":1}\n{\"b\":2}\n{\"c\":3}\n");

  // Cuts 24 bytes down to the first line. The next read finds 8 below its offset of 24, moves
  // there and returns nothing.
  fs::resize_file(journal(), 8);
  EXPECT_EQ(journal_tail_read(tail), "");
  EXPECT_EQ(tail.offset, 8u);
  append("{\"d\":4}\n");
  EXPECT_EQ(journal_tail_read(tail), "{\"d\":4}\n");

  // Replaced by an empty file, then written anew.
  testing_support::spill(journal(), "");
  // This read has to come before the next append: it takes the offset from 8 to 0, and the line
  // written next is 8 bytes long, the size the tail has already seen.
  EXPECT_EQ(journal_tail_read(tail), "");
  EXPECT_EQ(tail.offset, 0u);
  append("{\"e\":5}\n");
  EXPECT_EQ(journal_tail_read(tail), "{\"e\":5}\n");
}

TEST_F(JournalTailTest, LinesLongerThanTheCapAreSkippedAndNeverReturned) {
  constexpr std::size_t kCap = kJournalTailReadCap;
  JournalTail tail = open();

  // A line that with its line feed fills the cap exactly is still a line.
  const std::string fits = std::string(kCap - 1, 'f') + "\n";
  append(fits);
  EXPECT_EQ(journal_tail_read(tail), fits);

  // 9 MiB without a line end: one 8 MiB stretch is skipped, the rest waits.
  const std::size_t start = tail.offset;
  append(std::string(9u << 20, 'x'));
  EXPECT_EQ(journal_tail_read(tail), "");
  EXPECT_EQ(tail.offset, start + kCap);
  EXPECT_EQ(journal_tail_read(tail), "");
  // Only 1 MiB is left, less than a full capped read, so it may still become a line and the offset
  // stays.
  EXPECT_EQ(tail.offset, start + kCap);

  // Its end arrives with the next line: only the next line comes back.
  append("x\n{\"next\":1}\n");
  // The byte before the offset is an x, not a line feed, so the read starts inside a line and
  // everything up to the first line feed is dropped.
  EXPECT_EQ(journal_tail_read(tail), "{\"next\":1}\n");
  EXPECT_EQ(tail.offset, fs::file_size(journal()));

  // 17 MiB and its end in one go: two stretches skipped, then the line after it.
  append(std::string(17u << 20, 'y') + "\n{\"after\":1}\n");
  EXPECT_EQ(journal_tail_read(tail), "");
  EXPECT_EQ(journal_tail_read(tail), "");
  // After two stretches of 8 MiB, the third read holds the last 1 MiB and the line behind it; the
  // remainder is dropped in the same way.
  EXPECT_EQ(journal_tail_read(tail), "{\"after\":1}\n");
  EXPECT_EQ(journal_tail_read(tail), "");
}

TEST_F(JournalTailTest, ALineHalfWrittenWhenTheTailOpenedIsNotReturned) {
  append("{\"a\":1}\n{\"half");
  // Opens at offset 14, six bytes into the second line.
  JournalTail tail = open();
  append("\":2}\n{\"b\":3}\n");
  EXPECT_EQ(journal_tail_read(tail), "{\"b\":3}\n");
}

TEST_F(JournalTailTest, CommentaryOfAppendedLines) {
  append("{}\n");
  JournalTail tail = open();
  const std::vector<std::string> lines = {
      "{\"recorded_at\":1,\"payload_type\":\"runtime.session\",\"payload\":{\"run_id\":\"r\",\"event\":{\"kind\":"
      "\"assistant_message_committed\",\"message_id\":\"m\",\"text\":\"t\",\"phase\":\"commentary\"}}}",
      "{}",
  };
  for (const std::string& line : lines) append(line + "\n");
  append("{\"half\"");

  // Each whole line goes through the journal's commentary reader, in order.
  std::vector<std::string> seen;
  for (const muse_journal::Commentary& c : journal_tail_commentary(tail)) seen.push_back(c.message_id + "/" + c.text);
  // The second line, "{}", is consumed but holds no commentary.
  EXPECT_EQ(seen, std::vector<std::string>{"m/t"});
  EXPECT_EQ(tail.offset, fs::file_size(journal()) - 7);  // up to the half line
  EXPECT_TRUE(journal_tail_commentary(tail).empty());
}

// The mirror's pass: the tail's new lines through the journal follower. A
// line is translated once, when it is whole, however the writes split it.
TEST_F(JournalTailTest, FollowerTranslatesEachWholeLineOnce) {
  const auto run = [](std::string_view event) {
    return "{\"recorded_at\":0,\"payload_type\":\"runtime.session\",\"payload\":{\"run_id\":\"r1\",\"event\":{" +
           std::string(event) + "}}}\n";
  };
  append(run(R"("kind":"started","prompt":"before the tail")"));
  JournalTail tail = open();
  // Lives across the passes, since later lines refer to the workflow that an earlier one launched.
  muse_journal::MirrorState state{.session_id = std::string(kTailSession)};
  const auto pass = [&] {
    std::vector<std::string> methods;
    for (const json::Value& frame : muse_journal::mirror_frames(state, journal_tail_read(tail))) {
      methods.emplace_back(frame.at("method").as_string());
    }
    return methods;
  };
  const std::string started = run(R"("kind":"started","prompt":"go")");
  const std::string launched = run(R"("kind":"workflow_run_launched","workflow_run_id":"W")");
  const std::string child = run(R"("kind":"workflow_child_lifecycle","workflow_run_id":"W","child_id":"c")");
  struct Step {
    std::string bytes;
    std::vector<std::string> methods;
  };
  // A frame comes out in the step that brings a line's end: the first 20 bytes give nothing, the
  // rest gives turn/started. The last step completes a line that translates to no frame.
  const std::vector<Step> steps = {
      {started.substr(0, 20), {}},
      {started.substr(20) + launched.substr(0, 5), {"turn/started"}},
      {launched.substr(5), {"item/started"}},
      {child + run(R"("kind":"terminal","terminal":"failed")") + "{\"half\"", {"item/updated", "turn/completed"}},
      {":1}\n", {}},
  };
  for (const Step& step : steps) {
    append(step.bytes);
    EXPECT_EQ(pass(), step.methods) << step.bytes;
  }
  // Two lines name the workflow W, its launch and its child's, and the revision ends at 2.
  EXPECT_EQ(state.workflows.at("W").revision, 2u);
}

}  // namespace journal_tail_test
}  // namespace
}  // namespace child
