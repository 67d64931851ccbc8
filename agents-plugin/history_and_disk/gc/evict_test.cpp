// Cache eviction in a clone under a test HOME: which folders are candidates,
// the ones a running process holds open or names kept, the scope root, and a
// failed scan that stops before anything is deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents-plugin/clones/removal/folder_holders/test_processes.hpp"
#include "agents-plugin/history_and_disk/gc/gc.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace gc_evict_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates the missing parents, so a test can lay out a deep tree one file at a time. The byte
// count matters where sizes are summed later.
void put_file(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

class Evict : public ::testing::Test {
 protected:
  // Lies below the scope root that eviction derives from HOME. Only the path is built here; the
  // folder appears with the first put_file.
  fs::path clone() const { return home_.path() / ".vantory" / "projects" / "p1" / "a1"; }
  testing_support::OwnHome home_;
  testing_support::LogCapture log_;
};

// Caches at two depths are deleted, while look-alikes in places the walk must not enter, or behind
// a link, survive.
TEST_F(Evict, CacheFoldersGoWithTheirSizesAndNothingElse) {
  const fs::path c = clone();
  put_file(c / "target" / "debug" / "app", 1000);
  // Its 10 bytes still count towards the outer folder: 1000 + 10 for "target" and 200 for
  // "web/.next" make the 1210 expected below.
  put_file(c / "target" / "target" / "x", 10);  // inside a cache: not a candidate of its own
  put_file(c / "web" / ".next" / "cache", 200);
  put_file(c / "node_modules" / "pkg" / "target" / "keep", 5);
  put_file(c / ".git" / "target" / "keep", 5);
  put_file(c / "src" / "main.rs", 5);
  put_file(home_.path() / "elsewhere" / "keep", 5);
  // A link with a cache's name: it must be neither reported nor followed, so both the link and the
  // file behind it are checked afterwards.
  fs::create_directory_symlink(home_.path() / "elsewhere", c / "src" / "target");

  const gc::Eviction ev = gc::evict_clone_caches(c);
  // Sorted in a copy, because the order in which a directory lists its entries is not specified.
  std::vector<std::string> dirs = ev.dirs;
  std::sort(dirs.begin(), dirs.end());  // depth first in directory order
  EXPECT_EQ(dirs, (std::vector<std::string>{"target", "web/.next"}));
  EXPECT_EQ(ev.est_bytes, 1210u);
  EXPECT_FALSE(fs::exists(c / "target"));
  EXPECT_FALSE(fs::exists(c / "web" / ".next"));
  EXPECT_TRUE(fs::exists(c / "node_modules" / "pkg" / "target" / "keep"));
  EXPECT_TRUE(fs::exists(c / ".git" / "target" / "keep"));
  EXPECT_TRUE(fs::is_symlink(c / "src" / "target"));
  EXPECT_TRUE(fs::exists(home_.path() / "elsewhere" / "keep"));
  EXPECT_EQ(log_.matching(" est_bytes=1210 dur_ms=").size(), 1u);
}

TEST_F(Evict, ACloneWithoutCachesOrNamedLikeOneYieldsNothingButItsSummary) {
  // The clone folder itself bears a cache name. Only folders below it may become candidates,
  // otherwise the whole clone would be deleted.
  const fs::path c = home_.path() / ".vantory" / "projects" / "p1" / "target";
  put_file(c / "src" / "a", 5);
  const gc::Eviction ev = gc::evict_clone_caches(c);
  EXPECT_TRUE(ev.dirs.empty());
  EXPECT_EQ(ev.est_bytes, 0u);
  EXPECT_TRUE(fs::exists(c / "src" / "a"));
  EXPECT_EQ(log_.matching("INFO gc_evict dst=" + c.string() + " dirs=[] est_bytes=0 dur_ms=").size(), 1u);
}

// Four caches, each with its own process: one held by an open file, two named in a command line,
// and one whose name is only the beginning of a longer one.
TEST_F(Evict, FoldersHeldOpenOrNamedByARunningProcessAreKept) {
  const fs::path c = clone();
  put_file(c / "target" / "lock", 10);
  put_file(c / ".gradle" / "x", 10);
  put_file(c / "__pycache__" / "x", 10);
  put_file(c / ".next" / "x", 10);
  // The shell opens the file as descriptor 3 and then replaces itself with sleep, which inherits
  // the descriptor and keeps the pid. The command line no longer holds the path, so only the open
  // file can protect "target". The second "sh" fills $0, which makes the path $1.
  holders_test::Spawned holder(home_.path(), {"sh", "-c", "exec 3<\"$1\"; exec sleep 600", "sh",
                                              (c / "target" / "lock").string()});
  // The trailing "true" keeps the shell from replacing itself with sleep, so its command line goes
  // on holding the path. The "/" added here ends the name.
  holders_test::Spawned namer(home_.path(), {"sh", "-c", "sleep 600; true", (c / ".gradle").string() + "/"});
  // Here another argument follows the path, so what ends the name is the boundary between two
  // arguments.
  holders_test::Spawned spaced(home_.path(), {"sh", "-c", "sleep 600; true", (c / "__pycache__").string(), "x"});
  // The "-" continues the name, so this process names a different folder and ".next" may go.
  holders_test::Spawned other(home_.path(), {"sh", "-c", "sleep 600; true", (c / ".next").string() + "-old"});
  // Until sleep has taken over, the shell's own command line still names the lock file, and
  // "target" could be kept for that reason instead of the open descriptor.
  ASSERT_TRUE(testing_support::eventually([&] {
    return testing_support::proc_text("/proc/" + std::to_string(holder.pid()) + "/cmdline").starts_with("sleep");
  }));

  const gc::Eviction ev = gc::evict_clone_caches(c);
  EXPECT_EQ(ev.dirs, std::vector<std::string>{".next"});
  EXPECT_TRUE(fs::exists(c / "target" / "lock"));
  EXPECT_TRUE(fs::exists(c / ".gradle"));
  EXPECT_TRUE(fs::exists(c / "__pycache__"));
  EXPECT_EQ(log_.matching("INFO gc_evict skipped path=" + (c / "target").string() +
                          " reason=inUse pid=" + std::to_string(holder.pid()))
                .size(),
            1u);
  EXPECT_EQ(log_.matching("reason=inUse pid=" + std::to_string(namer.pid())).size(), 1u);
  EXPECT_EQ(log_.matching("reason=inUse pid=" + std::to_string(spaced.pid())).size(), 1u);
}

// The clone itself lies outside ~/.vantory/projects. Its cache is still found by the walk and is
// then refused by the check made on each candidate.
TEST_F(Evict, AFolderOutsideTheScopeRootIsRefusedAndKept) {
  testing_support::TempDir elsewhere("vantory-clone");
  put_file(elsewhere.path() / "target" / "x", 10);
  const gc::Eviction ev = gc::evict_clone_caches(elsewhere.path());
  EXPECT_TRUE(ev.dirs.empty());
  EXPECT_TRUE(fs::exists(elsewhere.path() / "target" / "x"));
  EXPECT_EQ(log_.matching("WARN gc_evict refused out-of-scope path=" + (elsewhere.path() / "target").string()).size(),
            1u);
}

TEST_F(Evict, AFailedScanLeavesEveryFolderAndStillWritesTheSummary) {
  const fs::path c = clone();
  put_file(c / "target" / "x", 10);
  put_file(c / ".next" / "x", 10);
  // The first round fails the scan of open paths, the second the scan of command lines; the other
  // scan keeps its default each time. Either failure alone must be enough to stop.
  for (const bool paths_fail : {true, false}) {
    gc::EvictionScans scans;
    if (paths_fail)
      scans.open_paths = [] { return std::nullopt; };
    else
      scans.commands = [](const std::vector<std::uint32_t>&) { return std::nullopt; };
    const gc::Eviction ev = gc::evict_clone_caches(c, scans);
    EXPECT_TRUE(ev.dirs.empty());
    EXPECT_TRUE(fs::exists(c / "target" / "x"));
    EXPECT_TRUE(fs::exists(c / ".next" / "x"));
  }
  // Two caches and two rounds give two lines, not four, because the first failed scan ends the
  // loop.
  EXPECT_EQ(log_.matching("WARN gc_evict skipped dst=" + c.string() + " reason=inUseUnknown").size(), 2u);
  EXPECT_EQ(log_.matching(" dirs=[] est_bytes=0 dur_ms=").size(), 2u);
}

TEST_F(Evict, WithoutHomeNothingIsExamined) {
  put_file(clone() / "target" / "x", 10);
  // Unsets HOME only after the file is in place. clone() takes its path from the fixture, so it
  // still gives the same folder.
  const testing_support::EnvGuard no_home(testing_support::EnvGuard::Unprefixed{}, "HOME", std::nullopt);
  EXPECT_TRUE(gc::evict_clone_caches(clone()).dirs.empty());
  EXPECT_TRUE(fs::exists(clone() / "target" / "x"));
  EXPECT_EQ(log_.matching("WARN gc_evict skipped clone=" + clone().string() +
                          " reason=no-scope-root err=HOME\\u{20}environment")
                .size(),
            1u);
  // This early return also skips the summary, unlike a failed scan, which still writes one.
  EXPECT_TRUE(log_.matching("est_bytes=").empty());
}

TEST(CommandNamesPath, OnlyAnOccurrenceEndingThePathNameCounts) {
  struct Case {
    const char* command;
    const char* path;
    bool names;
  };
  // The cases cover what may follow the path: the end, a separator, each kind of character that
  // continues a name, and a later occurrence that counts after one that does not.
  const std::vector<Case> cases{
      {"cargo build /c/target", "/c/target", true},
      {"cargo build /c/target/debug", "/c/target", true},
      {"cargo --dir /c/target --x", "/c/target", true},
      {"cargo --dir=/c/target:/d", "/c/target", true},
      {"rm -rf /c/target-old", "/c/target", false},
      {"rm -rf /c/target.bak", "/c/target", false},
      {"rm -rf /c/target_2", "/c/target", false},
      {"rm -rf /c/target2", "/c/target", false},
      {"rm -rf /c/target\xc3\xa9", "/c/target", false},  // a Unicode letter continues the name
      {"rm -rf /c/target-old /c/target", "/c/target", true},
      {"prefix/c/target", "/c/target", true},  // what comes before does not matter
      {"anything", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(gc::command_names_path(c.command, c.path), c.names) << c.command;
}

}  // namespace gc_evict_testing
