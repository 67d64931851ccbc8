// The scratch sweep on a real tree: leftovers of dead owners go, those of
// live ones (this process, another user's) stay, scratch folders and the
// folders never searched are not entered, links are neither followed nor
// deleted, and nothing outside the scope root is touched.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents-plugin/history_and_disk/gc/gc.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace gc_sweep_testing {

namespace fs = std::filesystem;
using gc::LeftoverVerdict;

// The pid of a child that has ended and been reaped.
std::string dead_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return std::to_string(pid);
}

TEST(LeftoverVerdict, NamesAreReadAndOwnersProbed) {
  const std::string live = std::to_string(::getpid());
  const std::string dead = dead_pid();
  struct Case {
    std::string name;
    LeftoverVerdict verdict;
  };
  const std::vector<Case> cases{
      {".trash-web-" + dead + "-0", LeftoverVerdict::Remove},
      {".trash-web-" + live + "-0", LeftoverVerdict::Keep},
      {".building-app-" + dead + "-12", LeftoverVerdict::Remove},
      {".building-a-b-+" + dead + "-+3", LeftoverVerdict::Remove},
      {".trash-web-4120", LeftoverVerdict::Keep},          // no counter
      {".trash-web-x-0", LeftoverVerdict::Keep},           // pid not a number
      {".trash-web--0", LeftoverVerdict::Keep},            // empty pid
      {".trash-web-+-0", LeftoverVerdict::Keep},           // a lone sign
      {".trash-web-" + dead + "-", LeftoverVerdict::Keep},  // empty counter
      {".building-app-99999999999-0", LeftoverVerdict::Keep},  // beyond 32 bits
      // No process has pid 0 or one beyond pid_t: signal 0 would probe a
      // process group (0: our own, 4294967295 as -1: every process) and keep
      // the folder for ever.
      {".trash-web-0-0", LeftoverVerdict::Remove},
      {".trash-web-4294967295-0", LeftoverVerdict::Remove},
      {".trash-web-2147483648-0", LeftoverVerdict::Remove},
      {"web.vantory-warming", LeftoverVerdict::Remove},   // warming without owner
      {"web.vantory-warming-" + dead + "-1", LeftoverVerdict::Remove},
      {"web.vantory-warming-" + live + "-1", LeftoverVerdict::Keep},
      {"web.vantory-warming-x", LeftoverVerdict::NotLeftover},
      {"web", LeftoverVerdict::NotLeftover},
      {"trash-web-" + dead + "-0", LeftoverVerdict::NotLeftover},
  };
  for (const Case& c : cases) EXPECT_EQ(gc::leftover_verdict(c.name), c.verdict) << c.name;
}

// Signal 0 to a live process of another user fails with EPERM: kept. Asked
// from a child that dropped to uid 65534, about this (root) process.
TEST(LeftoverVerdict, AnOwnerThatMayNotBeSignalledIsKept) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  const std::string name = ".trash-web-" + std::to_string(::getpid()) + "-0";
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(9);
    ::_exit(static_cast<int>(gc::leftover_verdict(name)));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(LeftoverVerdict::Keep));
}

TEST(SweepLeftovers, OrphanedScratchFoldersGoAndNothingElse) {
  testing_support::TempDir tmp("vantory-gc");
  const fs::path scope = tmp.path() / "projects";
  const std::string dead = dead_pid();
  const std::string live = std::to_string(::getpid());
  const std::vector<std::string> gone{
      "p/.trash-web-" + dead + "-0",
      "p/a1/deep/.building-app-" + dead + "-0",
      "p/a2.vantory-warming",
  };
  const std::vector<std::string> kept{
      "p/.trash-web-" + live + "-0/.trash-inner-" + dead + "-0",  // a scratch folder is not entered
      "p/.trash-web-4120",
      "p/node_modules/.trash-x-" + dead + "-0",
      "p/a1/target/.trash-y-" + dead + "-0",
      "p/a1/.git/.building-z-" + dead + "-0",
      "p/a1/src",
  };
  for (const auto& d : gone) fs::create_directories(scope / d / "content");
  for (const auto& d : kept) fs::create_directories(scope / d);
  // A link to a folder, named as a leftover: neither followed nor deleted.
  fs::create_directories(tmp.path() / "elsewhere" / (".trash-w-" + dead + "-0"));
  fs::create_directory_symlink(tmp.path() / "elsewhere", scope / "p" / "linked");
  fs::create_directory_symlink(tmp.path() / "elsewhere", scope / "p" / (".trash-l-" + dead + "-0"));
  // A file with a leftover's name is no folder.
  { std::ofstream(scope / "p" / (".trash-f-" + dead + "-0")) << "x"; }

  std::uint64_t deleted = 0;
  gc::sweep_leftovers(scope, scope, deleted);
  EXPECT_EQ(deleted, gone.size());
  for (const auto& d : gone) EXPECT_FALSE(fs::exists(scope / d)) << d;
  for (const auto& d : kept) EXPECT_TRUE(fs::exists(scope / d)) << d;
  EXPECT_TRUE(fs::is_symlink(scope / "p" / (".trash-l-" + dead + "-0")));
  EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere" / (".trash-w-" + dead + "-0")));
  EXPECT_TRUE(fs::exists(scope / "p" / (".trash-f-" + dead + "-0")));
}

TEST(SweepLeftovers, ALeftoverOutsideTheScopeIsRefusedAndNotCounted) {
  testing_support::TempDir tmp("vantory-gc");
  const fs::path outside = tmp.path() / "other";
  const fs::path leftover = outside / (".trash-web-" + dead_pid() + "-0");
  fs::create_directories(leftover);
  testing_support::LogCapture log;
  std::uint64_t deleted = 0;
  gc::sweep_leftovers(outside, tmp.path() / "projects", deleted);
  EXPECT_EQ(deleted, 0u);
  EXPECT_TRUE(fs::exists(leftover));
  EXPECT_EQ(log.matching("WARN gc refused out-of-scope delete path=" + leftover.string()).size(), 1u);
  // Nor does a ".." below the root count as inside it.
  EXPECT_FALSE(gc::within_scope(tmp.path() / "projects" / ".." / "other", tmp.path() / "projects"));
  EXPECT_TRUE(gc::within_scope(tmp.path() / "projects" / "." / "p", tmp.path() / "projects"));
  EXPECT_FALSE(gc::within_scope(tmp.path() / "projects2" / "p", tmp.path() / "projects"));
}

}  // namespace gc_sweep_testing
