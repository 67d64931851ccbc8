/*
 * Checks the process-tree code both on hand-written tables and on real shells started through
 * /bin/sh. The pure tests feed fixed rows to the parser, the snapshot builders and the target
 * choice, so their results don't depend on the machine. The live tests start a small tree, poll
 * until its members show up, pass the snapshot to terminate_tree and compare the reported outcome
 * and counts with what still runs. A process is identified by pid and start time together
 * throughout, since a pid alone may be reused. The fixture kills and reaps what a test registered,
 * so registration has to come before the assertions that may end the test early.
 */
#include "engine/proctree/proctree.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

// POSIX leaves it to the program to declare environ; the shells started below inherit our
// environment through it.
extern char** environ;

namespace proctree {
namespace {

using testing_support::running;
using testing_support::eventually;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The day is padded with two spaces, so an exact match on this text also shows that parsing keeps
// the spacing inside the start time.
constexpr const char* kStart = "Mon Jan  5 09:14:03 2026";

// ---- Process helpers -------------------------------------------------------

// Starts /bin/sh -c script in process group `group` (0: one of its own;
// none: ours).
pid_t start_sh_in(const std::string& script, std::optional<pid_t> group) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (group) {
    posix_spawnattr_setpgroup(&attr, *group);
    // The group number takes effect only with this flag. Without it the child stays in our process
    // group, which is what an empty `group` asks for.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno. A failure becomes -1, which the
  // callers' checks for a pid above 0 catch.
  return rc == 0 ? pid : -1;
}

// Starts /bin/sh -c script; in a process group of its own when `own_group`.
pid_t start_sh(const std::string& script, bool own_group = true) {
  return start_sh_in(script, own_group ? std::optional<pid_t>(0) : std::nullopt);
}

// The snapshot below `root` once it holds at least `members` processes.
Snapshot settled_snapshot(pid_t root, std::size_t members) {
  const auto id = static_cast<std::uint32_t>(root);
  Snapshot snapshot;
  // The shell forks its children some time after the spawn returns, so one read could come too
  // early. If the count is not reached, the last snapshot read is still returned, which is why
  // callers assert its size.
  eventually([&] {
    snapshot = Snapshot::read(std::span<const std::uint32_t>(&id, 1));
    return snapshot.size() >= members;
  });
  return snapshot;
}

// The snapshot of `leader` itself with its tree, once it has `children`.
Snapshot leader_with_children(pid_t leader, std::size_t children) {
  // Used only as a wait, its result is dropped. This count leaves out the leader, while the
  // snapshot returned below includes it: waiting for 2 children gives 3 rows.
  settled_snapshot(leader, children);
  const std::optional<Proc> row = read_proc(static_cast<std::uint32_t>(leader));
  const std::optional<Table> table = read_table();
  // A failed read yields an empty snapshot, which then fails the caller's size assertion.
  if (!row || !table) return Snapshot{};
  const Identity id[] = {{row->pid, row->start}};
  return Snapshot::of_identities(id, *table);
}

// Trees are ended while this process is their subreaper, so orphans become
// our zombies (reaped here by pid) instead of lingering under a non-reaping init.
class ProcessTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(reaper_.ok()); }
  void TearDown() override {
    // For a pid that leads no group the first kill finds no such group, and the second one ends
    // the process. The blocking wait comes after SIGKILL, which cannot be ignored.
    for (const pid_t pid : owned_) {
      ::kill(-pid, SIGKILL);  // with what it started, when it leads a group
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // These pids may already be reaped, or may not be our children, so the wait must not block.
    for (const std::uint32_t pid : orphans_) ::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG);
  }
  // Returns its argument so that a start can be registered in the same expression, before any
  // assertion can leave the test.
  pid_t own(pid_t pid) {
    owned_.push_back(pid);
    return pid;
  }
  // Only the pids are copied, so this can be called before the tree is ended; the reaping itself
  // happens in TearDown.
  void reap_later(const Snapshot& snapshot) {
    for (const Proc& row : snapshot.rows()) orphans_.push_back(row.pid);
  }
  // No member of the snapshot runs any more under its identity.
  static void expect_all_ended(const Snapshot& snapshot) {
    const std::optional<Table> table = read_table();
    ASSERT_TRUE(table);
    for (const Proc& member : snapshot.rows()) {
      for (const Proc& row : *table) {
        // An ended but unreaped child still has a row with the same pid and start, so a match
        // alone is no failure; running() decides. A row with another start is a different process
        // and is passed over.
        if (row.pid == member.pid && row.start == member.start) {
          EXPECT_FALSE(running(row.pid)) << "pid " << row.pid << " survived";
        }
      }
    }
  }

  std::vector<pid_t> owned_;
  std::vector<std::uint32_t> orphans_;
  // Whatever a failed test left behind ends with the fixture.
  testing_support::ChildReaper reaper_;
  testing_support::OwnHome home_;
};

// ---- Parsing ---------------------------------------------------------------

TEST(ParseTable, KeepsOnlyCompleteRows) {
  const std::string nbsp = "\xC2\xA0";
  const std::string text = std::string("  PID  PPID  PGID                  STARTED\n") +  // header
                           "\n" +                                                        // blank
                           "   12     1    12 " + kStart + "\n" +                         // ordinary
                           "   13    12    12\n" +                                        // no start time
                           "+14\t12\t+12\t" + kStart + "  \r\n" +                         // tabs, '+', CRLF
                           "15" + nbsp + "12" + nbsp + "12" + nbsp + kStart + "\n" +     // Unicode spaces
                           "4294967295 1 1 x\n" +                                         // largest u32
                           "4294967296 1 1 x\n" +                                         // too large
                           "16a 1 1 x\n" +                                                // not a number
                           "+ 1 1 x\n" +                                                  // lone plus
                           "17 1 1 bad\xFF" "byte";                                       // last line, no LF
  // Five rows survive. The plus signs of pid 14 are accepted and its trailing blanks and carriage
  // return are cut off, while the invalid byte 0xFF in the last row becomes U+FFFD, encoded as EF
  // BF BD. That literal is split in two because the b of "byte" would otherwise be read as another
  // hex digit.
  EXPECT_THAT(parse_table(text),
              ElementsAre(Proc{12, 1, 12, kStart}, Proc{14, 12, 12, kStart}, Proc{15, 12, 12, kStart},
                          Proc{4294967295u, 1, 1, "x"}, Proc{17, 1, 1, "bad\xEF\xBF\xBD" "byte"}));
}

// ---- Snapshots -------------------------------------------------------------

TEST(Snapshot, CollectsDescendantsSortedWithoutRootsOrInit) {
  const Table table = {
      {30, 10, 30, "c"}, {10, 1, 10, "root"}, {20, 10, 10, "b"}, {40, 20, 10, "d"},
      {1, 0, 1, "init"}, {0, 10, 0, "odd"},   {50, 1, 50, "other"},
  };
  // From 10 the walk finds 20 and 30, then 40 through 20. Pid 0 also names 10 as its parent but is
  // left out, and 50 hangs off init, outside this tree.
  const std::uint32_t roots[] = {10};
  EXPECT_THAT(Snapshot::of(roots, table).rows(),
              ElementsAre(Proc{20, 10, 10, "b"}, Proc{30, 10, 30, "c"}, Proc{40, 20, 10, "d"}));

  // Roots 0 and 1 are never expanded.
  const std::uint32_t init_roots[] = {0, 1};
  EXPECT_TRUE(Snapshot::of(init_roots, table).empty());
}

TEST(Snapshot, StopsAfterSixtyFourGenerations) {
  Table chain;
  // Each row is the child of the one before it, with pids 101 to 170. Generation 64 is therefore
  // pid 164, and 165 to 170 are cut off.
  for (std::uint32_t pid = 100; pid < 170; ++pid) chain.push_back({pid + 1, pid, 100, "t"});  // 70 generations
  const std::uint32_t roots[] = {100};
  const Snapshot snapshot = Snapshot::of(roots, chain);
  ASSERT_EQ(snapshot.size(), 64u);
  EXPECT_EQ(snapshot.rows().back().pid, 164u);
}

TEST(Snapshot, FromIdentitiesMatchesPidAndStart) {
  const Table table = {{10, 1, 10, "s10"}, {11, 10, 10, "s11"}, {12, 11, 10, "s12"}, {20, 1, 20, "s20"}};
  // Unlike a plain root, a matched identity is itself part of the result, together with its
  // descendants: 11 and its child 12, but not its parent 10.
  const Identity current[] = {{11, "s11"}};
  EXPECT_THAT(Snapshot::of_identities(current, table).rows(),
              ElementsAre(Proc{11, 10, 10, "s11"}, Proc{12, 11, 10, "s12"}));
  // Pid 11 exists, but its start is "s11", so the older identity matches nothing and its child 12
  // is not collected either. Pid 1 has no row in this table.
  const Identity reused[] = {{11, "an older process"}, {1, "init"}};
  EXPECT_TRUE(Snapshot::of_identities(reused, table).empty());
}

TEST(Snapshot, MergeAddsOnlyMissingIdentities) {
  // The rows are given out of order; the final check expects them sorted by pid, with equal pids
  // ordered by start.
  Snapshot held = Snapshot::from_rows({{30, 1, 30, "a"}, {10, 1, 10, "a"}});
  const Snapshot before = held;
  held.merge(before);
  EXPECT_EQ(held, before);

  // Same pid with another start is another process and is kept beside it.
  held.merge(Snapshot::from_rows({{10, 1, 10, "a"}, {10, 1, 10, "b"}, {20, 1, 20, "a"}}));
  EXPECT_THAT(held.rows(), ElementsAre(Proc{10, 1, 10, "a"}, Proc{10, 1, 10, "b"}, Proc{20, 1, 20, "a"},
                                       Proc{30, 1, 30, "a"}));
}

// ---- Targets ---------------------------------------------------------------

TEST(Targets, GroupsOnlyWhenTheLeaderBelongsToTheTree) {
  const Snapshot tree = Snapshot::from_rows({
      {10, 5, 10, "leader"},  // leads group 10
      {11, 10, 10, "m"},      // group 10: signalled through the group
      {12, 10, 99, "m"},      // group 99's leader is outside the tree: by pid
      {13, 10, 13, "m"},      // its own group, but protected below: by pid
      {14, 10, 10, "old"},    // pid reused since: not a member
      {15, 10, 10, "gone"},   // no longer in the table
  });
  // The table as it stands at signalling time: 14 now carries another start and 15 has no row, so
  // neither may become a target.
  const Table now = {{10, 5, 10, "leader"}, {11, 10, 10, "m"},  {12, 10, 99, "m"},
                     {13, 10, 13, "m"},     {14, 1, 14, "new"}, {99, 1, 99, "x"}};
  const std::uint32_t protected_groups[] = {13};
  // The first list holds groups, the second single pids. Signalling group 99 would reach its
  // leader, which the tree does not hold, so 12 is signalled alone. Pid 11 is in neither list
  // because the signal to group 10 already covers it.
  EXPECT_EQ(targets(tree, now, protected_groups), (Targets{{10}, {12, 13}}));
}

// ---- Reading the table -----------------------------------------------------

TEST(ReadTable, ShowsThisProcess) {
  const std::optional<Table> table = read_table();
  ASSERT_TRUE(table);
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto it = std::find_if(table->begin(), table->end(), [&](const Proc& row) { return row.pid == self; });
  // Has to stop the test here, since the lines below dereference the iterator.
  ASSERT_NE(it, table->end());
  EXPECT_EQ(it->ppid, static_cast<std::uint32_t>(::getppid()));
  EXPECT_EQ(it->pgid, static_cast<std::uint32_t>(::getpgrp()));

  const std::optional<Proc> proc = read_proc(self);
  ASSERT_TRUE(proc);
  // Both reads must give the same start text, because leader_with_children takes an identity from
  // one and looks it up in the other.
  EXPECT_EQ(*proc, *it);
  // Linux pids stay far below this number, so no process can have it.
  EXPECT_FALSE(read_proc(0x7FFFFFF0u));
}

TEST(ReadTable, RefusesFailedOrOversizedRuns) {
  testing_support::TempDir dir;
  struct Case {
    const char* name;
    const char* script;
  };
  // The first script prints a well-formed row before it fails, so the refusal must come from the
  // exit status and not from the parsing.
  const Case cases[] = {
      {"fails", "echo '12 1 12 Mon Jan  5 09:14:03 2026'; exit 1"},
      {"floods", "head -c 9437184 /dev/zero"},  // 9 MiB: read to the end, then refused
  };
  for (const Case& c : cases) {
    const std::filesystem::path program = dir.path() / c.name;
    // The temporary stream is closed at the end of this statement. That flushes the script and
    // matters for the run, as Linux refuses to execute a file still open for writing.
    std::ofstream(program) << "#!/bin/sh\n" << c.script << "\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    EXPECT_FALSE(read_table(PsOptions{program.string(), 2s})) << c.name;
  }
  EXPECT_FALSE(read_table(PsOptions{(dir.path() / "missing").string(), 2s}));
}

TEST_F(ProcessTreeTest, HangingPsIsKilledAtItsDeadline) {
  testing_support::TempDir dir;
  const std::filesystem::path program = dir.path() / "ps";
  // The script records its own pid and the helper's before its exec. The exec keeps the pid, so
  // the first number still names the hanging process.
  const std::filesystem::path pids = dir.path() / "pids";
  // Starts a helper of its own, then hangs.
  std::ofstream(program) << "#!/bin/sh\nsleep 30 &\necho $$ $! > " << pids.string() << "\nexec sleep 30\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);

  testing_support::LogCapture log;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(read_table(PsOptions{program.string(), 300ms}));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 300ms);
  // Leaves room for the 300 ms deadline plus the wait of at most one second for the killed run,
  // yet stays far below the 30 seconds of the sleep.
  EXPECT_LT(took, 1500ms);
  EXPECT_THAT(log.events(), ElementsAre(HasSubstr("WARN corrald.probe_timeout program=" + program.string() +
                                                  " timeout_ms=300")));

  // Zero stands for not read: if the script never wrote its file, the assertion below fails
  // instead of a wrong pid being checked.
  std::uint32_t script = 0;
  std::uint32_t helper = 0;
  std::ifstream(pids) >> script >> helper;
  ASSERT_NE(helper, 0u);
  // The helper loses its parent when the run is killed and is then reparented to us as the
  // subreaper, so TearDown has to reap it.
  orphans_.push_back(helper);
  EXPECT_FALSE(running(script));
  // run_ps reaps the script itself but only signals the helper through the group, so the helper's
  // end may come slightly later and is polled for.
  EXPECT_TRUE(eventually([&] { return !running(helper); }));
}

// ---- Termination -----------------------------------------------------------

TEST_F(ProcessTreeTest, EndsEveryDescendantAndSparesTheRoot) {
  // A plain sleep, one that ignores SIGTERM, and a subshell with a sleep.
  const pid_t root = own(start_sh("sleep 100 & (trap '' TERM; exec sleep 100) & (sleep 100 & wait) & wait"));
  ASSERT_GT(root, 0);
  // The four are the plain sleep, the sleep that ignores SIGTERM, the subshell and the subshell's
  // own sleep. An ignored signal stays ignored across exec, so the second one outlasts the grace
  // period and forces the sigkill outcome.
  const Snapshot tree = settled_snapshot(root, 4);
  ASSERT_EQ(tree.size(), 4u);
  reap_later(tree);

  const TreeKill kill = terminate_tree(tree, 300ms);
  EXPECT_EQ(kill.outcome, KillOutcome::sigkill);
  EXPECT_EQ(kill.groups, 0u);  // their group's leader is the root, outside the tree
  EXPECT_EQ(kill.pids, 4u);
  expect_all_ended(tree);
  // The root was not signalled: its wait returned and it exited by itself.
  int status = 0;
  ASSERT_EQ(::waitpid(root, &status, 0), root);
  // The root has just been reaped and its pid may be given to another process, so TearDown must no
  // longer signal it.
  owned_.clear();
  // False if a signal had ended the shell, so this is what proves that the root was spared.
  EXPECT_TRUE(WIFEXITED(status));
}

TEST_F(ProcessTreeTest, SignalsAWholeGroupWhenItsLeaderIsInTheTree) {
  const pid_t leader = own(start_sh("sleep 100 & sleep 100 & wait"));
  ASSERT_GT(leader, 0);
  const Snapshot tree = leader_with_children(leader, 2);
  ASSERT_EQ(tree.size(), 3u);
  reap_later(tree);

  // The leader stays our unreaped child (a zombie) once it ends: that is gone.
  const TreeKill kill = terminate_tree(tree, 2s);
  EXPECT_EQ(kill.outcome, KillOutcome::sigterm);
  // One signal to the group reaches the leader and both sleeps, so no member is counted by pid.
  EXPECT_EQ(kill.groups, 1u);
  EXPECT_EQ(kill.pids, 0u);
  expect_all_ended(tree);
}

TEST_F(ProcessTreeTest, NeverTouchesAReusedPid) {
  const pid_t unrelated = own(start_sh("exec sleep 100"));
  ASSERT_GT(unrelated, 0);
  const auto pid = static_cast<std::uint32_t>(unrelated);
  // The pid is real and running, but the start is not its own, as when a number has been reused
  // since the snapshot was taken.
  const Snapshot stale = Snapshot::from_rows({{pid, 1, pid, "Mon Jan  1 00:00:00 2001"}});
  EXPECT_EQ(terminate_tree(stale, 100ms).outcome, KillOutcome::nothing);
  EXPECT_TRUE(running(pid));
}

TEST_F(ProcessTreeTest, NeverSignalsTheEngineOrItsGroup) {
  // A sleep in our own process group, below us.
  const pid_t sleeper = own(start_sh("exec sleep 100", false));
  ASSERT_GT(sleeper, 0);
  const std::optional<Proc> self = read_proc(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self);
  const std::optional<Table> table = read_table();
  ASSERT_TRUE(table);
  const Identity id[] = {{self->pid, self->start}};
  // Our own identity is the starting point, so the tree holds this very process as well as the
  // sleeper, and signalling it blindly would end the test run.
  const Snapshot tree = Snapshot::of_identities(id, *table);

  const TreeKill kill = terminate_tree(tree, 2s);
  // The sleeper shares our group, which is protected, so it can only be reached by its pid.
  EXPECT_EQ(kill.groups, 0u);
  EXPECT_NE(kill.outcome, KillOutcome::nothing);
  EXPECT_TRUE(eventually([&] { return !running(static_cast<std::uint32_t>(sleeper)); }));
  // Still here to check.
  EXPECT_TRUE(running(static_cast<std::uint32_t>(::getpid())));
}

TEST_F(ProcessTreeTest, PidsOnlySignalsEveryMemberByItsPidAndNeverAGroup) {
  // A group leader with two sleeps, all in the snapshot, and an outsider in
  // the same group that is not: only a group signal could reach it.
  struct Case {
    bool pids_only;
    std::uint64_t groups;
    std::uint64_t pids;
    bool outsider_survives;
  };
  // With groups allowed, one group signal ends all three members and the outsider too. With pids
  // only, the three members are signalled one by one and the outsider stays.
  for (const Case c : {Case{false, 1, 0, false}, Case{true, 0, 3, true}}) {
    const pid_t leader = own(start_sh("sleep 100 & sleep 100 & wait"));
    ASSERT_GT(leader, 0);
    // It joins the leader's group but is our child, not the leader's, so a walk down from the
    // leader does not find it.
    const pid_t outsider = own(start_sh_in("exec sleep 100", leader));
    ASSERT_GT(outsider, 0);
    const Snapshot tree = leader_with_children(leader, 2);
    ASSERT_EQ(tree.size(), 3u);
    reap_later(tree);

    const TreeKill kill = terminate_tree(tree, 2s, c.pids_only);
    EXPECT_EQ(kill.outcome, KillOutcome::sigterm) << c.pids_only;
    EXPECT_EQ(kill.groups, c.groups) << c.pids_only;
    EXPECT_EQ(kill.pids, c.pids) << c.pids_only;
    expect_all_ended(tree);
    if (c.outsider_survives) {
      EXPECT_TRUE(running(static_cast<std::uint32_t>(outsider)));
    } else {
      // The outsider is not in the snapshot, so the kill does not wait for it and its end has to
      // be polled for.
      EXPECT_TRUE(eventually([&] { return !running(static_cast<std::uint32_t>(outsider)); }));
    }
  }
}

TEST_F(ProcessTreeTest, ASigtermIgnorerEndsBySigkillWithTheFirstPassCounts) {
  const pid_t root = own(start_sh("(trap '' TERM; exec sleep 100) & sleep 100 & wait"));
  ASSERT_GT(root, 0);
  const Snapshot tree = settled_snapshot(root, 2);
  ASSERT_EQ(tree.size(), 2u);
  reap_later(tree);
  const auto started = std::chrono::steady_clock::now();
  const TreeKill kill = terminate_tree(tree, 300ms, true);
  // The full grace period must pass before SIGKILL, as one member does not react to SIGTERM.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(kill.outcome, KillOutcome::sigkill);
  EXPECT_EQ(kill.groups, 0u);
  // Both members are signalled in the first pass. Only the one ignoring SIGTERM is left for
  // SIGKILL, yet the count stays 2 and does not become 1 or 3.
  EXPECT_EQ(kill.pids, 2u);
  expect_all_ended(tree);
}

TEST_F(ProcessTreeTest, WhatIsNotThereAsSnapshottedIsNeverSignalled) {
  const std::optional<Table> table = read_table();
  ASSERT_TRUE(table);
  const auto init = std::find_if(table->begin(), table->end(), [](const Proc& p) { return p.pid == 1; });
  // Not registered with the fixture, because it is killed and reaped right here and its pid may
  // then belong to another process.
  const pid_t ended = start_sh("exec sleep 100");
  ASSERT_GT(ended, 0);
  // The row has to be read while the process still runs; it later serves as an exact identity that
  // has ended.
  const std::optional<Proc> ended_row = read_proc(static_cast<std::uint32_t>(ended));
  ASSERT_TRUE(ended_row);
  ::kill(ended, SIGKILL);
  ::waitpid(ended, nullptr, 0);
  const pid_t live = own(start_sh("exec sleep 100"));
  ASSERT_GT(live, 0);
  const auto pid = static_cast<std::uint32_t>(live);
  std::vector<Snapshot> cases{Snapshot::from_rows({{pid, 1, pid, "Mon Jan  1 00:00:00 2001"}})};
  // The init row matches the table exactly, so nothing but its pid keeps it from being signalled.
  // Pid 0 matters as well: kill() takes 0 to mean the caller's whole process group.
  if (init != table->end()) cases.push_back(Snapshot::from_rows({*init, Proc{0, 0, 0, init->start}}));
  cases.push_back(Snapshot::from_rows({*ended_row}));
  for (const Snapshot& snapshot : cases) {
    for (const bool pids_only : {false, true}) {
      const TreeKill kill = terminate_tree(snapshot, 100ms, pids_only);
      EXPECT_EQ(kill.outcome, KillOutcome::nothing);
      EXPECT_EQ(kill.groups + kill.pids, 0u);
    }
  }
  EXPECT_TRUE(running(pid));
}

TEST_F(ProcessTreeTest, AProcessItMayNotSignalSurvives) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to start a process the scanner's user may not signal";
  const pid_t victim = own(start_sh("exec sleep 100"));
  ASSERT_GT(victim, 0);
  const std::optional<Proc> row = read_proc(static_cast<std::uint32_t>(victim));
  ASSERT_TRUE(row);
  // As uid 65534, root's sleep refuses every signal (EPERM counts as present).
  const pid_t helper = ::fork();
  // The forked child leaves through _exit on each path, so it never returns into the test
  // framework or runs the fixture's clean-up a second time.
  if (helper == 0) {
    // The group ids go first, since the right to change them is lost with the root user id. Exit
    // code 2 tells a failed switch from a wrong kill result, which gives 1.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    const TreeKill kill = terminate_tree(Snapshot::from_rows({*row}), 100ms, true);
    ::_exit(kill.outcome == KillOutcome::survived && kill.pids == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(running(static_cast<std::uint32_t>(victim)));
}

TEST(ProtectedGroups, HoldOurOwnGroupAndWithPidsOnlyEveryRowsGroup) {
  const Table table{{10, 1, 7, "a"}, {11, 10, 7, "b"}, {12, 1, 12, "c"}};
  const auto own = static_cast<std::uint32_t>(::getpgrp());
  EXPECT_THAT(protected_groups(table, false), ElementsAre(own));
  // Our own group comes first, then one entry per row in table order. Repeats are kept, so group 7
  // appears twice.
  EXPECT_THAT(protected_groups(table, true), ElementsAre(own, 7u, 7u, 12u));
}

TEST(TerminateTree, ReportsWithoutSignalling) {
  // The path holds a slash, so it is not looked up in PATH and the start simply fails.
  const PsOptions no_ps{"/nonexistent/ps", 2s};
  // An empty snapshot does not even read the table.
  EXPECT_EQ(terminate_tree(Snapshot{}, 2s, no_ps).outcome, KillOutcome::nothing);
  // The row names this test process, but the table cannot be read, so the call must report that
  // and signal nothing.
  const Snapshot some = Snapshot::from_rows({{static_cast<std::uint32_t>(::getpid()), 1, 1, "x"}});
  EXPECT_EQ(terminate_tree(some, 2s, no_ps).outcome, KillOutcome::unreadable);
  EXPECT_EQ(outcome_word(KillOutcome::survived), "survived");
}

}  // namespace
}  // namespace proctree
