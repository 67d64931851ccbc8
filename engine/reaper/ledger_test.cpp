// The child ledger: its line format, the whole-file rewrite, and the ledger
// object kept in step with real processes (record, retain_live, the retry of
// retained orphans).
#include "engine/reaper/ledger.hpp"

#include <sys/wait.h>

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
using testing_support::slurp;
using testing_support::spill;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A pid that no process has any more (a child started and collected here).
std::uint32_t gone_pid() {
  // The child leaves through _exit, so it runs none of the test binary's exit handlers and flushes
  // no copied stdio buffers. The blocking waitpid then collects the zombie, which would otherwise
  // still be listed under this pid.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  // The kernel may hand this number out again, so the result is good for a short while. The retry
  // test pairs it with a start time from 2001, which a new owner of the pid would not match.
  return static_cast<std::uint32_t>(pid);
}

// Accepted pids run from 2 to 4294967295, and one more gives nullopt. 0 and 1 are refused as well:
// to kill(), 0 means the caller's own process group, and 1 is init. A single leading plus is
// allowed, and the start text must not be blank after trimming.
TEST(ParseLedgerLine, Table) {
  using Want = std::optional<LedgerEntry>;
  struct Case {
    std::string line;
    Want want;
  } cases[] = {
      {"12\tMon Jan  5 09:14:03 2026", LedgerEntry{12, "Mon Jan  5 09:14:03 2026"}},
      {"+12\tS", LedgerEntry{12, "S"}},
      {"  2 \t  a\tb  ", LedgerEntry{2, "a\tb"}},  // trimmed; a further tab stays in the start text
      {"4294967295\tS", LedgerEntry{4294967295u, "S"}},
      {"0\tS", std::nullopt},
      {"1\tS", std::nullopt},
      {"-3\tS", std::nullopt},
      {"4294967296\tS", std::nullopt},
      {"12a\tS", std::nullopt},
      {"1 2\tS", std::nullopt},
      {"+\tS", std::nullopt},
      {"++12\tS", std::nullopt},
      {"\tS", std::nullopt},
      {"12 S", std::nullopt},  // no tab
      {"12\t \t ", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(reaper::parse_ledger_line(c.line), c.want) << c.line;
}

TEST(WriteLedger, ReplacesTheWholeFileAndLeavesNoTemporary) {
  testing_support::TempDir dir;
  // This test creates neither engine nor runtime itself, so the first write below also depends on
  // missing parent directories being made for it.
  const fs::path path = reaper::ledger_path(dir.path() / "engine", 8421);
  EXPECT_EQ(path, dir.path() / "engine" / "runtime" / "children-8421");

  // 812 stands before 77 and the expected text keeps that order: write_ledger does not sort, so
  // any ordering by pid is up to its caller.
  const std::vector<LedgerEntry> entries = {{812, "Mon Jan  5 09:14:03 2026"}, {77, "b"}};
  ASSERT_TRUE(reaper::write_ledger(path, entries));
  EXPECT_EQ(slurp(path), "812\tMon Jan  5 09:14:03 2026\n77\tb\n");
  // An empty list truncates the ledger to zero bytes and does not remove it.
  ASSERT_TRUE(reaper::write_ledger(path, {}));
  EXPECT_EQ(slurp(path), "");
  EXPECT_TRUE(fs::exists(path));
  // A temporary left beside the ledger by either write would make this count 2 or more.
  EXPECT_THAT(std::vector<fs::directory_entry>(fs::directory_iterator(path.parent_path()), {}),
              ::testing::SizeIs(1));

  // A directory that cannot be made is the error's kind; nothing is written.
  spill(dir.path() / "plain", "x");
  // "plain" is a regular file, so no runtime directory can exist below it.
  const auto failed = reaper::write_ledger(dir.path() / "plain" / "runtime" / "children-1", entries);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, kit::IoKind::NotADirectory);
}

class ChildLedgerTest : public reaper_test::Trees {};

// Follows one ledger through its life: retained orphans come from the constructor, live children
// from record(), and each change rewrites the file with the children sorted by pid and the orphans
// after them.
TEST_F(ChildLedgerTest, LiveChildrenInPidOrderThenRetainedOrphans) {
  testing_support::TempDir dir;
  const fs::path path = dir.path() / "runtime" / "children-9";
  // Made-up identity. It is never signalled, because nothing in this test calls retry_orphans.
  const LedgerEntry orphan{5012, "S"};
  reaper::ChildLedger ledger(path, {orphan});
  EXPECT_EQ(slurp(path), line_of(orphan));  // written at once

  const pid_t a = tree("exec sleep 300", 0);
  const pid_t b = tree("exec sleep 300", 0);
  // Pids wrap around, so the tree started second may have the lower one. Recording the higher
  // first then shows that the ledger sorts, not that it keeps the order of the calls.
  const LedgerEntry low = entry(std::min(a, b));
  const LedgerEntry high = entry(std::max(a, b));
  ledger.record(high.pid);
  ledger.record(low.pid);
  ledger.record(low.pid);        // once only
  ledger.record(gone_pid());     // gone already: not recorded
  EXPECT_EQ(slurp(path), line_of(low) + line_of(high) + line_of(orphan));

  // Dropping a child rewrites the file; the orphan stays.
  ledger.retain_live(std::vector<std::uint32_t>{low.pid, 999999});
  // The higher pid is dropped because the list omits it, although its process still runs. 999999
  // was never recorded, and naming it here adds no line.
  EXPECT_EQ(slurp(path), line_of(low) + line_of(orphan));

  // A tick with nothing to change writes nothing ...
  spill(path, "left alone\n");
  // The marker text stands in for the real ledger: any rewrite would replace it, so finding it
  // intact proves that nothing was written.
  ledger.retain_live(std::vector<std::uint32_t>{low.pid});
  EXPECT_EQ(slurp(path), "left alone\n");
  // ... unless the file has gone.
  fs::remove(path);
  ledger.retain_live(std::vector<std::uint32_t>{low.pid});
  // The content comes back from the object's memory, since the file it was last written to no
  // longer exists.
  EXPECT_EQ(slurp(path), line_of(low) + line_of(orphan));
}

TEST_F(ChildLedgerTest, EmptyLedgerWritesNoFileUntilAsked) {
  testing_support::TempDir dir;
  const fs::path path = dir.path() / "runtime" / "children-9";
  // Unlike the constructor call with an orphan, which writes at once, an empty list leaves the
  // disk untouched.
  reaper::ChildLedger ledger(path, {});
  EXPECT_FALSE(fs::exists(path));
  ledger.retain_live({});  // the file is missing: written, empty
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(slurp(path), "");
}

TEST_F(ChildLedgerTest, FailedWriteIsLoggedAndRetriedByTheNextChange) {
  testing_support::TempDir dir;
  // A regular file occupies the directory's name, so the constructor's write must fail until it is
  // removed below.
  spill(dir.path() / "runtime", "a file where the directory should be");
  const fs::path path = dir.path() / "runtime" / "children-9";
  testing_support::LogCapture logs;
  // The failure is reported as a WARN and not thrown; the object stays usable and still holds the
  // orphan.
  reaper::ChildLedger ledger(path, {{5012, "S"}});
  EXPECT_THAT(logs.events(), ElementsAre("WARN corrald.child_ledger_write err=not a directory"));

  fs::remove(dir.path() / "runtime");
  const pid_t a = tree("exec sleep 300", 0);
  ledger.record(static_cast<std::uint32_t>(a));
  // One record() call brings out both lines, because each write carries the full list, including
  // the orphan that the failed write could not store.
  EXPECT_EQ(slurp(path), line_of(entry(a)) + "5012\tS\n");
}

TEST_F(ChildLedgerTest, RetryEndsTheOrphansAndKeepsTheLiveChildren) {
  testing_support::TempDir dir;
  const fs::path path = dir.path() / "runtime" / "children-9";
  const pid_t orphan = tree("sleep 300 & sleep 300 & wait", 2);
  // Listed before the retry, as the descendants can no longer be found from the root once it has
  // ended.
  const std::vector<std::uint32_t> orphan_tree = members_of(orphan);
  const pid_t child = tree("exec sleep 300", 0);

  // The second entry names a process that is gone, so it drops out without being counted as
  // reaped.
  reaper::ChildLedger ledger(path, {entry(orphan), LedgerEntry{gone_pid(), "Mon Jan  1 00:00:00 2001"}});
  ledger.record(static_cast<std::uint32_t>(child));
  testing_support::LogCapture logs;
  ledger.retry_orphans();

  EXPECT_TRUE(all_ended(orphan_tree));
  // The live child is in the same ledger file but not among the retained orphans, so the retry
  // must not signal it.
  EXPECT_TRUE(testing_support::running(static_cast<std::uint32_t>(child)));
  EXPECT_THAT(ledger.retained(), IsEmpty());
  EXPECT_EQ(slurp(path), line_of(entry(child)));
  // 3 is the bash root plus its two sleeps. The entry of the gone pid adds nothing to either
  // number.
  EXPECT_THAT(logs.events(), ElementsAre("INFO corrald.orphan_retry reaped=3 retained=0 outcome=sigterm"));

  // Nothing retained: nothing to do.
  ledger.retry_orphans();
  // Still the one event of the first retry: with an empty retained list the second call logs
  // nothing.
  EXPECT_EQ(logs.events().size(), 1u);
}

TEST_F(ChildLedgerTest, RetryThatChangesNothingWritesAndLogsNothing) {
  testing_support::TempDir dir;
  const fs::path path = dir.path() / "runtime" / "children-9";
  const pid_t orphan = tree("exec sleep 300", 0);
  // A process table that cannot be read keeps every orphan as it was.
  reaper::ChildLedger ledger(path, {entry(orphan)}, proctree::PsOptions{.program = "false"});
  // Overwrites what the constructor wrote, so a rewrite by the retry would show.
  spill(path, "left alone\n");
  testing_support::LogCapture logs;
  ledger.retry_orphans();
  EXPECT_EQ(slurp(path), "left alone\n");
  EXPECT_THAT(logs.events(), IsEmpty());
  // The orphan is kept for a later retry, since without a process table nobody can tell whether
  // the pid still belongs to it.
  EXPECT_THAT(ledger.retained(), ElementsAre(entry(orphan)));
  EXPECT_TRUE(testing_support::running(static_cast<std::uint32_t>(orphan)));
}

}  // namespace
