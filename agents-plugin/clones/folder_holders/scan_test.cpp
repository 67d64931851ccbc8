// The holder scan's step over tables and over this machine's real process
// tree, read from ps and /proc as a scan reads them.
#include "agents-plugin/clones/folder_holders/scan.hpp"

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

namespace folder_holders_scan_test {
namespace {

namespace fs = std::filesystem;
using folder_holders::CommandTable;
using folder_holders::FolderHolder;
using folder_holders::HolderScan;
using folder_holders::ProcessRow;
using folder_holders::ProcessTable;

// The same folder or one below it, by path text and whole components.
bool lexically_within(std::string_view path, std::string_view root) {
  if (!path.starts_with(root)) return false;
  return path.size() == root.size() || path[root.size()] == '/' || root.ends_with('/');
}

std::vector<std::uint32_t> holders_of(const std::vector<ProcessRow>& rows, const HolderScan& scan) {
  std::span<const ProcessRow> rest(rows);
  std::vector<std::uint32_t> out;
  while (auto h = folder_holders::next_holder(rest, scan)) out.push_back(h->pid);
  return out;
}

std::string text(const FolderHolder& h) {
  return std::to_string(h.pid) + " " + h.start + "|" + h.command + "|" + (h.leftover ? "leftover" : "-");
}

// A chain of processes 100 <- 101 <- ... <- 100 + depth below the
// application 100, whose own parent is 50; 50's parent is 1.
ProcessTable chain(int depth) {
  ProcessTable t;
  t[50] = {1, "t50"};
  t[100] = {50, "t100"};
  for (int i = 1; i <= depth; ++i) t[static_cast<std::uint32_t>(100 + i)] = {static_cast<std::uint32_t>(99 + i), "t"};
  return t;
}

TEST(NextHolder, RowsTablesAndTheWalk) {
  ProcessTable table = chain(70);
  table[7] = {1, "Mon 7"};           // a leftover of a crash
  table[8] = {50, "Mon 8"};          // a sibling of the application
  table[9] = {9, "Mon 9"};           // its own parent
  table[10] = {0, "Mon 10"};         // the kernel's
  const CommandTable commands = {{7, "node server.js"}, {8, "vim a.txt"}};
  HolderScan scan;
  scan.roots = {"/c/agent", "/c/other"};
  scan.own_pid = 100;
  scan.processes = &table;
  scan.commands = &commands;
  scan.within = lexically_within;

  struct Case {
    const char* what;
    ProcessRow row;
    bool holder;
  };
  const Case cases[] = {
      {"a leftover inside", {7, "/c/agent/src"}, true},
      {"a sibling inside the second root", {8, "/c/other"}, true},
      {"outside every root", {8, "/c/agent-2"}, false},
      {"missing from the table", {12, "/c/agent"}, false},
      {"pid 0", {0, "/c/agent"}, false},
      {"pid 1", {1, "/c/agent"}, false},
      {"excluded", {9, "/c/agent"}, false},
      {"the application itself", {100, "/c/agent"}, false},
      {"its child", {101, "/c/agent"}, false},
      {"64 levels below it", {164, "/c/agent"}, false},
      {"65 levels below: the walk gives up first", {165, "/c/agent"}, true},
      {"a process that is its own parent", {10, "/c/agent"}, true},
  };
  scan.excluded = {9};
  for (const Case& c : cases) {
    EXPECT_EQ(holders_of({c.row}, scan).size(), c.holder ? 1u : 0u) << c.what;
  }

  std::vector<ProcessRow> rows = {{7, "/c/agent"}, {101, "/c/agent"}, {8, "/c/other/x"}, {12, "/c/agent"}};
  std::span<const ProcessRow> rest(rows);
  const auto first = folder_holders::next_holder(rest, scan);
  ASSERT_TRUE(first);
  EXPECT_EQ(text(*first), "7 Mon 7|node server.js|leftover");
  EXPECT_EQ(rest.size(), 3u);
  const auto second = folder_holders::next_holder(rest, scan);
  ASSERT_TRUE(second);
  EXPECT_EQ(text(*second), "8 Mon 8|vim a.txt|-");
  EXPECT_EQ(folder_holders::next_holder(rest, scan), std::nullopt);
  EXPECT_TRUE(rest.empty());

  scan.own_pid.reset();
  EXPECT_EQ(holders_of({{101, "/c/agent"}, {164, "/c/agent"}}, scan), (std::vector<std::uint32_t>{101, 164}))
      << "without the application's pid nothing is ours";
  std::vector<ProcessRow> one = {{101, "/c/agent"}};
  std::span<const ProcessRow> r(one);
  EXPECT_EQ(folder_holders::next_holder(r, scan)->command, "") << "a pid missing from the command table";
}

// The tables of a scan, from ps and each process's working directory.
struct RealScan {
  ProcessTable processes;
  CommandTable commands;
  std::vector<ProcessRow> rows;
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
    if (!ec) out.rows.push_back({pid, cwd.string()});
  }
  return out;
}

bool cwd_is(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec) == dir;
}

// This test's own shell in the folder, and the sleep it runs, are no holders;
// a process nobody here started (its shell gone, it was handed to the
// system) is one.
TEST(NextHolder, RealProcessTree) {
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
  HolderScan scan;
  scan.roots = {folder.string()};
  scan.own_pid = static_cast<std::uint32_t>(::getpid());
  scan.processes = &system.processes;
  scan.commands = &system.commands;
  scan.within = lexically_within;
  std::span<const ProcessRow> rest(system.rows);
  std::vector<FolderHolder> holders;
  while (auto h = folder_holders::next_holder(rest, scan)) holders.push_back(*h);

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
}  // namespace folder_holders_scan_test
