// The orphan sweep over a ledger left by an earlier engine, with real process
// trees: what it ends, what it must never touch, what it keeps, and what it
// does with a ledger or a process table it cannot read.
#include "engine/reaper/sweep.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "engine/reaper/reaper_test_support.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using reaper::LedgerEntry;
using reaper_test::line_of;
using testing_support::running;
using testing_support::slurp;
using testing_support::spill;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A start time that no process started by these tests can have, so an entry carrying it never
// matches a running one, even when the pid does.
constexpr const char* kOtherStart = "Mon Jan  1 00:00:00 2001";

// Gives each test a ledger path inside a fresh temporary directory, on top of the process cleanup
// of Trees.
class SweepTest : public reaper_test::Trees {
 protected:
  // Must stay above ledger, whose initializer calls dir.path(): members are initialised in
  // declaration order.
  testing_support::TempDir dir;
  const fs::path ledger = dir.path() / "runtime" / "children-4317";
  void SetUp() override {
    // This override replaces the base version, so the subreaper check has to be called by hand. A
    // failed ASSERT in there returns from Trees::SetUp alone, and the next line still runs.
    Trees::SetUp();
    fs::create_directories(ledger.parent_path());
  }
};

// The sweep returns as soon as stat fails, before it reads the process table or logs, so the
// report holds its default values.
TEST(SweepOrphans, NoLedgerNoLineNoFile) {
  testing_support::TempDir dir;
  testing_support::LogCapture logs;
  const reaper::SweepReport report = reaper::sweep_orphans(dir.path() / "children-1");
  EXPECT_EQ(report.outcome, "nothing");
  EXPECT_EQ(report.reaped, 0u);
  EXPECT_THAT(report.retained, IsEmpty());
  EXPECT_THAT(logs.events(), IsEmpty());
  EXPECT_FALSE(fs::exists(dir.path() / "children-1"));
}

TEST_F(SweepTest, EndsTheListedTreesAndSparesAReusedPid) {
  const pid_t orphan = tree("sleep 300 & sleep 300 & wait", 2);
  const std::vector<std::uint32_t> members = members_of(orphan);
  // The bash root and its two sleeps; the reaped count below relies on this number.
  ASSERT_EQ(members.size(), 3u);
  // Alive, but not the process the ledger meant: its start time differs.
  const pid_t bystander = tree("exec sleep 300", 0);
  // Mixes line endings and blank lines: after the orphan's entry come an empty CRLF line, a line
  // of two spaces, and the bystander's entry ending in CRLF. The blank ones are skipped and the
  // rest must still parse.
  spill(ledger, line_of(entry(orphan)) + "\r\n  \n" + std::to_string(bystander) + "\t" + kOtherStart + "\r\n");

  testing_support::LogCapture logs;
  const reaper::SweepReport report = reaper::sweep_orphans(ledger);
  EXPECT_EQ(report.outcome, "sigterm");
  // The bystander is not part of the count: its start time differs, so it never enters the
  // snapshot, which leaves 3 members and 0 survivors.
  EXPECT_EQ(report.reaped, 3u);
  EXPECT_THAT(report.retained, IsEmpty());
  EXPECT_TRUE(all_ended(members));
  EXPECT_TRUE(running(static_cast<std::uint32_t>(bystander)));
  // With no survivors the sweep unlinks the ledger instead of writing an empty one.
  EXPECT_FALSE(fs::exists(ledger));
  EXPECT_THAT(logs.events(), ElementsAre("INFO corrald.orphan_sweep reaped=3 retained=0 outcome=sigterm"));
}

TEST_F(SweepTest, ATreeThatIgnoresSigtermIsKilled) {
  // An ignored signal stays ignored across fork and exec, so the two sleeps disregard SIGTERM just
  // as bash does. The trap is set before they start, and tree() waits for both.
  const pid_t stubborn = tree("trap '' TERM; sleep 300 & sleep 300 & wait", 2);
  const std::vector<std::uint32_t> members = members_of(stubborn);
  spill(ledger, line_of(entry(stubborn)));

  const auto began = std::chrono::steady_clock::now();
  const reaper::SweepReport report = reaper::sweep_orphans(ledger);
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));  // the grace was given
  EXPECT_EQ(report.outcome, "sigkill");
  EXPECT_EQ(report.reaped, 3u);
  EXPECT_TRUE(all_ended(members));
  EXPECT_FALSE(fs::exists(ledger));
}

// Parsing is all or nothing. Each text starts with a valid entry for a running process, which
// would be ended if the lines before the bad one were acted on.
TEST_F(SweepTest, AnUnreadableLedgerIsLeftAloneAndNothingIsSignalled) {
  const pid_t listed = tree("exec sleep 300", 0);
  const std::string good = line_of(entry(listed));
  // In the last text, byte 0xE9 opens a three-byte UTF-8 sequence but a newline follows it, so the
  // encoding check fails before any line is parsed.
  const std::string texts[] = {
      good + "1\tMon Jan  5 09:14:03 2026\n",  // pid 1
      good + "1234 no tab\n",
      good + "77\tcaf\xe9\n",  // not UTF-8
  };
  for (const std::string& text : texts) {
    spill(ledger, text);
    // Created inside the loop, so each text is checked against a log of its own.
    testing_support::LogCapture logs;
    const reaper::SweepReport report = reaper::sweep_orphans(ledger);
    EXPECT_EQ(report.outcome, "ledgerUnreadable");
    EXPECT_THAT(report.retained, IsEmpty());
    EXPECT_THAT(logs.events(), ElementsAre("WARN corrald.orphan_sweep reaped=0 retained=0 outcome=ledgerUnreadable"));
    EXPECT_EQ(slurp(ledger), text);
    EXPECT_TRUE(running(static_cast<std::uint32_t>(listed)));
  }
}

TEST_F(SweepTest, ALedgerOfBlankLinesIsRemoved) {
  // All three lines are empty once the carriage return is removed and the spaces and tabs are
  // trimmed, so the ledger parses to zero entries, which is not an error.
  spill(ledger, "\n  \n\t\r\n");
  testing_support::LogCapture logs;
  const reaper::SweepReport report = reaper::sweep_orphans(ledger);
  EXPECT_EQ(report.outcome, "nothing");
  EXPECT_FALSE(fs::exists(ledger));
  // The outcome word is the same as for a missing ledger, but here a line is logged, because the
  // file existed and was dealt with.
  EXPECT_THAT(logs.events(), ElementsAre("INFO corrald.orphan_sweep reaped=0 retained=0 outcome=nothing"));
}

// A `ps` that never finishes must not stall the sweep: it is killed at its
// 2 s deadline, the table counts as unreadable and every entry is kept.
TEST_F(SweepTest, AHangingPsTimesOutAndEveryEntryIsKept) {
  const pid_t listed = tree("exec sleep 300", 0);
  // Taken while PATH still leads to the real ps.
  const LedgerEntry listed_entry = entry(listed);
  // Nothing needs to run under pid 77: with no table to check against, its entry is kept like the
  // other.
  const std::string text = line_of(listed_entry) + "77\t" + kOtherStart + "\n";
  spill(ledger, text);

  testing_support::TempDir bin;
  const fs::path marker = bin.path() / "ps.pid";
  // exec turns the shell into sleep under the same pid, so the number written to the marker is
  // that of the process the deadline has to kill.
  spill(bin.path() / "ps", "#!/bin/sh\necho $$ > " + marker.string() + "\nexec sleep 30\n");
  fs::permissions(bin.path() / "ps", fs::perms::owner_all);
  const char* old_path = ::getenv("PATH");
  // The stub's directory goes in front of the old PATH, so ps resolves to the script while sleep
  // is still found.
  reaper_test::ScopedPath path(bin.path().string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));

  testing_support::LogCapture logs;
  const auto began = std::chrono::steady_clock::now();
  const reaper::SweepReport report = reaper::sweep_orphans(ledger);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::seconds(2));
  // The first failed table read ends the reaping, so a single 2 s deadline is spent. The bound
  // leaves room for a slow machine yet stays far below the stub's 30 s.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(report.outcome, "unreadable");
  EXPECT_EQ(report.reaped, 0u);
  EXPECT_THAT(report.retained, ElementsAre(listed_entry, LedgerEntry{77, kOtherStart}));
  // The ledger is rewritten from the retained entries, and it comes out identical because they
  // keep their order and start texts.
  EXPECT_EQ(slurp(ledger), text);
  EXPECT_TRUE(running(static_cast<std::uint32_t>(listed)));
  EXPECT_THAT(logs.events(), ElementsAre("WARN corrald.probe_timeout program=ps timeout_ms=2000",
                                         "WARN corrald.orphan_sweep reaped=0 retained=2 outcome=unreadable"));
  // The stand-in was killed, not left behind.
  const std::string fake = slurp(marker);
  ASSERT_FALSE(fake.empty());
  // stoul stops at the newline that echo wrote after the pid.
  EXPECT_TRUE(all_ended({static_cast<std::uint32_t>(std::stoul(fake))}));
}

// Only 10 and 12 remain: 11 now has start "other" instead of "b", and 13 is a child of 12 that the
// snapshot never held. The table lists 12 before 10, so the result also shows the sort by pid.
TEST(Survivors, MembersStillInTheTableByTheirOwnStartTimes) {
  const auto snapshot = proctree::Snapshot::from_rows({{10, 1, 10, "a"}, {11, 10, 10, "b"}, {12, 10, 10, "c"}});
  const proctree::Table table = {
      {12, 10, 10, "c"},      // still there
      {11, 1, 11, "other"},   // pid reused by another process
      {13, 12, 10, "d"},      // never in the snapshot
      {10, 1, 10, "a"},
      {10, 1, 10, "a"},       // listed twice: once in the result
  };
  EXPECT_THAT(reaper::survivors(snapshot, table), ElementsAre(LedgerEntry{10, "a"}, LedgerEntry{12, "c"}));
}

}  // namespace
