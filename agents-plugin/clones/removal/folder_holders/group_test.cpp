// The holder filter over tables and over this machine's real process tree,
// read from ps and /proc as a scan reads them.
#include "agents-plugin/clones/removal/folder_holders/group.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/shell.hpp"
#include "testing/temp_dir.hpp"

namespace folder_holders_group_test {
namespace {

namespace fs = std::filesystem;
using folder_holders::CommandTable;
using folder_holders::FolderHolder;
using folder_holders::ProcessTable;

cleanup::Footprint footprint_of(std::vector<std::string> roots) {
  cleanup::Footprint fp;
  fp.host = "local";
  for (std::string& root : roots) fp.roots.push_back({std::move(root), false});
  fp.siblings = {{"/c", ".trash-agent-"}};
  return fp;
}

std::vector<std::uint32_t> pids_of(folder_holders::HolderGroup group) {
  std::vector<std::uint32_t> out;
  while (auto h = group.next()) out.push_back(h->pid);
  return out;
}

std::string text(const FolderHolder& h) {
  return std::to_string(h.pid) + " " + h.start + "|" + h.command + "|" + (h.leftover ? "leftover" : "-") + "|" +
         std::string(folder_holders::spelling(h.scope));
}

// A chain of processes 100 <- 101 <- ... <- 100 + depth below the protected
// process 100, whose own parent is 50; 50's parent is 1.
ProcessTable chain(int depth) {
  ProcessTable t;
  t[50] = {1, "t50"};
  t[100] = {50, "t100"};
  for (int i = 1; i <= depth; ++i) t[static_cast<std::uint32_t>(100 + i)] = {static_cast<std::uint32_t>(99 + i), "t"};
  return t;
}

TEST(HolderGroup, RowsTablesAndTheWalk) {
  ProcessTable table = chain(70);
  table[7] = {1, "Mon 7"};    // a leftover of a crash
  table[8] = {50, "Mon 8"};   // a sibling of the protected process
  table[9] = {9, "Mon 9"};    // its own parent
  table[10] = {0, "Mon 10"};  // the kernel's
  const CommandTable commands = {{7, "node server.js"}, {8, "vim a.txt"}};
  const cleanup::Footprint fp = footprint_of({"/c/agent", "/c/other"});

  struct Case {
    const char* what;
    fleet::ProcCwd row;
    bool holder;
  };
  const Case cases[] = {
      {"a leftover inside", {"/c/agent/src", 7}, true},
      {"a sibling inside the second root", {"/c/other", 8}, true},
      {"in a scratch copy beside the folder", {"/c/.trash-agent-1/x", 8}, true},
      {"outside every root", {"/c/agent-2", 8}, false},
      {"missing from the table", {"/c/agent", 12}, false},
      {"pid 0", {"/c/agent", 0}, false},
      {"pid 1", {"/c/agent", 1}, false},
      {"spared", {"/c/agent", 9}, false},
      {"the protected process itself", {"/c/agent", 100}, false},
      {"its child", {"/c/agent", 101}, false},
      {"63 levels below it: the 64th pid compared", {"/c/agent", 163}, false},
      {"64 levels below: the walk gives up first", {"/c/agent", 164}, true},
      {"a process that is its own parent", {"/c/agent", 10}, true},
  };
  for (const Case& c : cases) {
    const std::vector<fleet::ProcCwd> rows{c.row};
    EXPECT_EQ(pids_of(folder_holders::folder_holders_group(rows, {9}, 100, fp, table, commands)).size(),
              c.holder ? 1u : 0u)
        << c.what;
  }

  const std::vector<fleet::ProcCwd> rows = {
      {"/c/agent", 7}, {"/c/agent", 101}, {"/c/.trash-agent-2", 8}, {"/c/agent", 12}, {"/c/other/y", 7}};
  auto group = folder_holders::folder_holders_group(rows, {}, 100, fp, table, commands);
  const auto first = group.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(text(*first), "7 Mon 7|node server.js|leftover|clone");
  const auto second = group.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(text(*second), "8 Mon 8|vim a.txt|-|scratch");
  const auto third = group.next();
  ASSERT_TRUE(third) << "a pid is yielded for each of its rows";
  EXPECT_EQ(third->pid, 7u);
  EXPECT_EQ(group.next(), std::nullopt);
  EXPECT_EQ(group.next(), std::nullopt);

  const std::vector<fleet::ProcCwd> below = {{"/c/agent", 101}, {"/c/agent", 163}};
  EXPECT_EQ(pids_of(folder_holders::folder_holders_group(below, {}, std::nullopt, fp, table, commands)),
            (std::vector<std::uint32_t>{101, 163}))
      << "without a protected pid nothing is spared for what runs below it";
  EXPECT_EQ(pids_of(folder_holders::folder_holders_group(below, {100}, std::nullopt, fp, table, commands)),
            (std::vector<std::uint32_t>{101, 163}))
      << "a spared pid spares only itself";
  EXPECT_EQ(folder_holders::folder_holders_group(below, {}, std::nullopt, fp, table, commands).next()->command, "")
      << "a pid missing from the command map";

  const std::vector<fleet::ProcCwd> twice = {{"/c/agent", 8}, {"/c/agent", 7}, {"/c/.trash-agent-3", 7}};
  const auto sorted =
      folder_holders::holders_by_pid(folder_holders::folder_holders_group(twice, {}, 100, fp, table, commands));
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(text(sorted[0]), "7 Mon 7|node server.js|leftover|clone") << "the first row of a pid is kept";
  EXPECT_EQ(sorted[1].pid, 8u);
}

// The tables of a scan, from ps and each process's working directory.
struct RealScan {
  ProcessTable processes;
  CommandTable commands;
  std::vector<fleet::ProcCwd> rows;
};

RealScan scan_system() {
  RealScan out;
  std::istringstream tree(testing_support::sh_out("ps -eo pid=,ppid=,lstart="));
  for (std::string line; std::getline(tree, line);) {
    std::istringstream fields(line);
    std::uint32_t pid = 0, parent = 0;
    if (!(fields >> pid >> parent)) continue;
    std::string start;
    std::getline(fields >> std::ws, start);
    out.processes[pid] = {parent, start};
  }
  std::istringstream args(testing_support::sh_out("ps -eo pid=,args="));
  for (std::string line; std::getline(args, line);) {
    std::istringstream fields(line);
    std::uint32_t pid = 0;
    if (!(fields >> pid)) continue;
    std::string command;
    std::getline(fields >> std::ws, command);
    out.commands[pid] = command;
  }
  for (const auto& [pid, entry] : out.processes) {
    std::error_code ec;
    const fs::path cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
    if (!ec) out.rows.push_back({cwd, pid});
  }
  return out;
}

bool cwd_is(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec) == dir;
}

// This test's own shell in the folder, and the sleep it runs, are no holders
// when the test is the protected process;
// a process nobody here started (its shell gone, it was handed to the
// system) is one.
TEST(HolderGroup, RealProcessTree) {
  // An earlier test of this program may have made it a subreaper, which would
  // adopt the orphan and so make it ours.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
  testing_support::TempDir dir;
  const fs::path folder = fs::canonical(dir.path());
  const pid_t shell = ::fork();
  if (shell == 0) {
    // a group of its own, so the end takes its sleep with it
    ::setpgid(0, 0);
    if (::chdir(folder.c_str()) != 0) ::_exit(127);
    ::execl("/bin/sh", "sh", "-c", "sleep 30; true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(shell, 0);
  const fs::path pid_file = folder / "orphan.pid";
  ASSERT_TRUE(testing_support::sh_ok("cd " + testing_support::sh_quote(folder) + " && (sleep 30 & echo $! > " +
                                     testing_support::sh_quote(pid_file) + ")"));
  const auto orphan = static_cast<pid_t>(std::stoul(testing_support::slurp(pid_file)));
  // Taken while the sleep still runs: the end signals it only if that pid is
  // still this sleep (it is nobody's child here, and may have gone).
  const std::string orphan_started = testing_support::start_time(orphan);
  ASSERT_FALSE(orphan_started.empty()) << "the orphan " << orphan << " ended before the scan";

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cwd_is(shell, folder) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(cwd_is(shell, folder));
  RealScan system = scan_system();
  cleanup::Footprint fp;
  fp.host = "local";
  fp.roots = {{folder.string(), false}};
  auto group = folder_holders::folder_holders_group(system.rows, {}, static_cast<std::uint32_t>(::getpid()), fp,
                                                    system.processes, system.commands);
  std::vector<FolderHolder> holders;
  while (auto h = group.next()) holders.push_back(*h);

  ::kill(-shell, SIGKILL);
  ::waitpid(shell, nullptr, 0);
  const bool orphan_ran = testing_support::signal_if_same(orphan, orphan_started, SIGKILL);
  EXPECT_TRUE(orphan_ran) << "the orphan " << orphan << " was ended by someone else during the test";
  EXPECT_TRUE(system.processes.contains(static_cast<std::uint32_t>(orphan))) << "ps did not list the orphan";
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].pid, static_cast<std::uint32_t>(orphan));
  EXPECT_EQ(holders[0].command, "sleep 30");
  EXPECT_FALSE(holders[0].start.empty());
  EXPECT_EQ(holders[0].leftover, system.processes.at(holders[0].pid).parent == 1);
}

}  // namespace
}  // namespace folder_holders_group_test
