// Folder holders on this computer with real processes: sleeps in a clone and
// in its ".trash-" sibling, the test process itself, panes under the
// dedicated tmux server on a socket of the test's own, an orphan, and a
// holder that ignores SIGTERM; and the holder filter over given tables.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agents-plugin/clones/removal/folder_holders/local.hpp"
#include "agents-plugin/clones/removal/folder_holders/test_processes.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/pane_processes.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace folder_holders_local_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using folder_holders::FolderHolder;

std::vector<std::uint32_t> pids_of(const std::vector<FolderHolder>& holders) {
  std::vector<std::uint32_t> out;
  for (const auto& h : holders) out.push_back(h.pid);
  return out;
}

cleanup::Footprint footprint_of(const fs::path& clone) {
  cleanup::Footprint fp;
  fp.host = "local";
  fp.roots = {{clone.string(), false}};
  fp.siblings = {{clone.parent_path().string(), ".trash-" + clone.filename().string() + "-"}};
  return fp;
}

TEST(CollectHolders, TheFilterKeepsCoveredProcessesOutsideTmuxAndTheApp) {
  const cleanup::Footprint fp = footprint_of("/c/p1/a1");
  // 500 is the tmux server; 501 its child, 502 a grandchild, 600..663 a
  // chain of 64 generations below it (the walk stops at 64 pids).
  proctree::Table table{{1, 0, 1, "t1"},        {500, 1, 500, "t500"}, {501, 500, 501, "t501"},
                        {502, 501, 501, "t502"}, {40, 1, 40, "t40"},    {41, 40, 40, "t41"},
                        {42, 7, 42, "t42"},      {99, 1, 99, "t99"}};
  std::uint32_t parent = 500;
  for (std::uint32_t pid = 600; pid < 664; ++pid) {
    table.push_back({pid, parent, pid, "t" + std::to_string(pid)});
    parent = pid;
  }
  const std::vector<fleet::ProcCwd> rows{
      {"/c/p1/a1/src", 42},      {"/c/p1/a1", 41},       {"/c/p1/.trash-a1-9-0/x", 40}, {"/c/p1/a10", 43},
      {"/c/p1/a1", 1},           {"/c/p1/a1", 0},        {"/c/p1/a1", 99},              {"/c/p1/a1", 501},
      {"/c/p1/a1", 502},         {"/c/p1/a1", 500},      {"/c/p1/a1", 662},             {"/c/p1/a1", 663},
      {"/c/p1/a1/other", 42},    {"/c/p1/a1", 77},  // 77 is not in the table
  };
  const fleet::CommandMap commands{{42, "make dev"}, {41, "node server.js"}};
  const auto holders = folder_holders::collect_holders(rows, fp, table, commands, 99, 500);
  // 662 is 63 generations below the server: the walk reaches it in 64 pids; 663 is 64 below: not.
  EXPECT_EQ(pids_of(holders), (std::vector<std::uint32_t>{40, 41, 42, 663}));
  EXPECT_EQ(holders[0].command, "");  // no command line read
  EXPECT_TRUE(holders[0].leftover);   // its parent is pid 1
  EXPECT_FALSE(holders[1].leftover);
  EXPECT_EQ(holders[2].command, "make dev");
  EXPECT_EQ(holders[2].start, "t42");
  // 40 works in the clone's leftover trash copy; the rest in the clone.
  EXPECT_EQ(holders[0].scope, folder_holders::HolderScope::scratch);
  for (std::size_t i = 1; i < holders.size(); ++i) EXPECT_EQ(holders[i].scope, folder_holders::HolderScope::clone) << i;
  for (const FolderHolder& h : holders) EXPECT_FALSE(h.signalled) << h.pid;

  // Without a known tmux server nothing is spared for it.
  EXPECT_EQ(pids_of(folder_holders::collect_holders(rows, fp, table, commands, 99, std::nullopt)),
            (std::vector<std::uint32_t>{40, 41, 42, 500, 501, 502, 662, 663}));
}

TEST(ListLocal, AFailedScanIsIncompleteNotEmpty) {
  const cleanup::Footprint fp = footprint_of("/c/p1/a1");
  folder_holders::HolderWorld no_cwds;
  no_cwds.cwds = [] { return std::nullopt; };
  no_cwds.tmux_server = [] { return std::nullopt; };
  EXPECT_EQ(folder_holders::list_local(fp, no_cwds).error(), "folderScanIncomplete");
  folder_holders::HolderWorld no_table;
  no_table.table = [] { return std::nullopt; };
  no_table.tmux_server = [] { return std::nullopt; };
  EXPECT_EQ(folder_holders::list_local(fp, no_table).error(), "folderScanIncomplete");
  EXPECT_EQ(folder_holders::stop_local(fp, "a1", {{1234, "x"}}, no_table).error(), "folderScanIncomplete");
}

class LocalHolders : public ::testing::Test {
 protected:
  void SetUp() override {
    clone_ = fs::canonical(tmp_.path()) / "projects" / "p1" / "a1";
    trash_ = clone_.parent_path() / ".trash-a1-4120-0";
    fs::create_directories(clone_ / "src");
    fs::create_directories(trash_);
    fs::create_directories(clone_.parent_path() / "a10");
  }
  void TearDown() override {
    if (tmux_started_) run_tmux({"kill-server"});
  }

  int run_tmux(const std::vector<std::string>& args) {
    tmux_started_ = true;
    std::vector<std::string> argv{"tmux", "-L", "vantory", "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    holders_test::Spawned run(clone_, argv);
    if (!testing_support::eventually([&] { return run.ended(); }, 10s)) return -1;
    return 0;
  }

  testing_support::ChildReaper reaper_;
  testing_support::TempDir tmp_{"vantory-holders"};
  testing_support::TempDir tmux_dir_{"vantory-tmux"};
  testing_support::EnvGuard tmux_tmpdir_{testing_support::EnvGuard::Unprefixed{}, "TMUX_TMPDIR",
                                         tmux_dir_.path().string()};
  fs::path clone_;
  fs::path trash_;
  bool tmux_started_ = false;
};

TEST_F(LocalHolders, ListsTheClonesProcessesButNotTmuxsNorTheApp) {
  holders_test::Spawned in_clone(clone_ / "src", {"sleep", "600"});
  holders_test::Spawned in_trash(trash_, {"sleep", "601"});
  holders_test::Spawned beside(clone_.parent_path() / "a10", {"sleep", "602"});
  ASSERT_EQ(run_tmux({"new-session", "-d", "-s", "agent", "-c", clone_.string(), "sh -c 'sleep 603; true'"}), 0);
  const auto server = tmux::server_pid();
  ASSERT_TRUE(server);
  // The test process itself works in the clone for the listing.
  const fs::path before = fs::current_path();
  fs::current_path(clone_);
  ASSERT_TRUE(testing_support::eventually([&] {
    return testing_support::proc_text("/proc/" + std::to_string(in_trash.pid()) + "/cmdline").starts_with("sleep");
  }));
  const auto listed = folder_holders::list_local(footprint_of(clone_));
  fs::current_path(before);
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::uint32_t> want{static_cast<std::uint32_t>(in_clone.pid()),
                                  static_cast<std::uint32_t>(in_trash.pid())};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(pids_of(*listed), want);
  for (const FolderHolder& h : *listed) {
    EXPECT_FALSE(h.leftover);
    EXPECT_FALSE(h.start.empty());
    EXPECT_EQ(h.command, h.pid == static_cast<std::uint32_t>(in_clone.pid()) ? "sleep 600" : "sleep 601");
  }
}

TEST_F(LocalHolders, AnOrphanAdoptedByPidOneIsALeftover) {
  // Not this test's child: started by a shell that ends at once, with no
  // subreaper of ours in between it is adopted by pid 1.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
  holders_test::Spawned starter(clone_, {"sh", "-c", "sleep 600 </dev/null >/dev/null 2>&1 & echo $! > orphan.pid"});
  ASSERT_TRUE(testing_support::eventually([&] { return starter.ended(); }, 10s));
  const auto orphan = static_cast<std::uint32_t>(std::stoul(testing_support::proc_text((clone_ / "orphan.pid").string())));
  const bool adopted_by_init = testing_support::parent_of(static_cast<pid_t>(orphan)) == 1;
  const auto listed = folder_holders::list_local(footprint_of(clone_));
  ::kill(static_cast<pid_t>(orphan), SIGKILL);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(pids_of(*listed), std::vector<std::uint32_t>{orphan});
  // A subreaper above the test (the test runner) may adopt it instead of pid
  // 1; then it is no leftover.
  EXPECT_EQ(listed->front().leftover, adopted_by_init);
}

TEST_F(LocalHolders, AStopEndsThePickedHoldersByPidAndStartOnly) {
  holders_test::Spawned plain(clone_ / "src", {"sleep", "600"});
  holders_test::Spawned stubborn(clone_, {"sh", "-c", "trap '' TERM; exec sleep 601"});
  holders_test::Spawned reused(trash_, {"sleep", "602"});
  ASSERT_TRUE(testing_support::eventually([&] {
    return testing_support::proc_text("/proc/" + std::to_string(stubborn.pid()) + "/cmdline").starts_with("sleep");
  }));
  const cleanup::Footprint fp = footprint_of(clone_);
  const auto listed = folder_holders::list_local(fp);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  std::vector<folder_holders::HolderId> picked;
  for (const FolderHolder& h : *listed) {
    // The holder in the trash sibling stands for a pid handed to another process since it was shown.
    const bool stale = h.pid == static_cast<std::uint32_t>(reused.pid());
    picked.push_back({h.pid, stale ? "Thu Jan  1 00:00:00 1970" : h.start});
  }
  picked.push_back({1, "x"});  // matches no holder

  folder_holders::HolderWorld world;
  world.grace = 300ms;
  // Nothing picked: nothing signalled, the current list back.
  testing_support::LogCapture log;
  const auto idle = folder_holders::stop_local(fp, "a1", {}, world);
  ASSERT_TRUE(idle) << idle.error();
  EXPECT_EQ(idle->signalled, 0u);
  EXPECT_EQ(idle->remaining.size(), 3u);
  EXPECT_EQ(log.matching("INFO agent.folder_holders_stopped agent=a1 picked=0 signalled=0 outcome=nothing remaining=3")
                .size(),
            1u);

  const auto stopped = folder_holders::stop_local(fp, "a1", picked, world);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->signalled, 2u);
  EXPECT_EQ(pids_of(stopped->remaining), std::vector<std::uint32_t>{static_cast<std::uint32_t>(reused.pid())});
  EXPECT_TRUE(plain.ended());
  EXPECT_TRUE(stubborn.ended());
  EXPECT_FALSE(reused.ended());
  EXPECT_EQ(log.matching("INFO agent.folder_holders_stopped agent=a1 picked=4 signalled=2 outcome=sigkill remaining=1")
                .size(),
            1u);
  EXPECT_FALSE(stopped->remaining[0].signalled);  // not picked with its start: never signalled
  EXPECT_EQ(stopped->remaining[0].scope, folder_holders::HolderScope::scratch);
  std::string json;
  stopped->to_json(json);
  EXPECT_TRUE(json.starts_with(R"({"signalled":2,"remaining":[{"pid":)")) << json;
}

// A picked holder that is still there after the stop is marked as signalled;
// one that was not picked is not. Pids above any pid_max stand for processes
// the signals cannot reach.
TEST(StopLocal, APickedHolderThatSurvivesIsMarkedSignalled) {
  const cleanup::Footprint fp = footprint_of("/c/p1/a1");
  folder_holders::HolderWorld world;
  world.cwds = [] {
    return std::optional<std::vector<fleet::ProcCwd>>({{"/c/p1/a1/src", 4000001}, {"/c/p1/.trash-a1-3-0", 4000002}});
  };
  world.table = [] {
    return std::optional<proctree::Table>({{4000001, 7, 4000001, "t1"}, {4000002, 7, 4000002, "t2"}});
  };
  world.commands = [](const std::vector<std::uint32_t>&) { return std::optional<fleet::CommandMap>(fleet::CommandMap{}); };
  world.tmux_server = [] { return std::optional<std::uint32_t>(); };
  world.grace = 50ms;
  const auto stopped = folder_holders::stop_local(fp, "a1", {{4000001, "t1"}, {4000002, "other start"}}, world);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->signalled, 1u);
  ASSERT_EQ(stopped->remaining.size(), 2u);
  EXPECT_TRUE(stopped->remaining[0].signalled);
  EXPECT_EQ(stopped->remaining[0].scope, folder_holders::HolderScope::clone);
  EXPECT_FALSE(stopped->remaining[1].signalled);
  EXPECT_EQ(stopped->remaining[1].scope, folder_holders::HolderScope::scratch);
  std::string json;
  stopped->to_json(json);
  EXPECT_EQ(json, R"({"signalled":1,"remaining":[)"
                  R"({"pid":4000001,"start":"t1","command":"","leftover":false,"signalled":true,"scope":"clone"},)"
                  R"({"pid":4000002,"start":"t2","command":"","leftover":false,"signalled":false,"scope":"scratch"}]})");
}

}  // namespace folder_holders_local_testing
