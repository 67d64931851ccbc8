/*
 * Checks the folder walks on real trees that mix files, links and special entries. The expected
 * figures follow from chosen file sizes and explicitly set modification times, so the speed of the
 * test run does not matter. The listing and size functions are tested first, then the usage walk
 * with its classes, its cutoff and its cancel check.
 */
#include "agents-plugin/history_and_disk/disk/walks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace disk {
namespace {

namespace fs = std::filesystem;
using testing_support::spill;
using testing_support::TempDir;

TEST(DiskWalks, CacheDirNamesAreExact) {
  for (std::string_view name : {".next", ".nuxt", "target", ".build", ".gradle", ".dart_tool", ".svelte-kit", "__pycache__"})
    EXPECT_TRUE(is_cache_dir_name(name)) << name;
  // Near misses: another case, a trailing space, an empty name, and the dependency folders, which
  // are skipped by searches but are not caches.
  for (std::string_view name : {"Target", "node_modules", ".git", "target ", "", ".cache", "build"})
    EXPECT_FALSE(is_cache_dir_name(name)) << name;
}

TEST(DiskWalks, FindsCacheFoldersWithoutEnteringThemNorDependenciesNorLinks) {
  TempDir tmp("disk-caches");
  const fs::path root = tmp.path() / "target";  // the root's own name does not count
  for (const char* dir : {"target/sub", "app/.next", "node_modules/pkg/target", ".git/target", "Target",
                          "deep/a/b/__pycache__", "elsewhere"})
    fs::create_directories(root / dir);
  fs::create_directories(tmp.path() / "outside" / ".gradle");
  fs::create_directory_symlink(tmp.path() / "outside", root / "linked");
  // A link with a cache name, pointing at a real cache folder: it must not be reported, or
  // app/.next would be listed twice.
  fs::create_directory_symlink(root / "app" / ".next", root / "deep" / "target");
  // The right name on a regular file is not enough; only folders count.
  spill(root / "elsewhere" / ".nuxt", "a file, not a folder");

  std::vector<fs::path> found;
  find_cache_dirs(root, found);
  // Directory order is up to the file system, so the result is sorted before comparing.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<fs::path>{root / "app" / ".next", root / "deep" / "a" / "b" / "__pycache__",
                                          root / "target"}));
  std::vector<fs::path> none;
  find_cache_dirs(tmp.path() / "missing", none);
  EXPECT_TRUE(none.empty());
}

TEST(DiskWalks, DirSizeCountsFileLengthsAndNeverFollowsLinks) {
  TempDir tmp("disk-size");
  const fs::path dir = tmp.path() / "clone";
  fs::create_directories(dir / "sub" / "deeper");
  spill(dir / "ten", "0123456789");
  spill(dir / "sub" / "deeper" / "five", "01234");
  {
    // A sparse 1 GB file outside, reached only through links.
    const fs::path big = tmp.path() / "big";
    spill(big, "");
    // Following either link would add 1 GB to a total of 15 bytes, so a mistake is plain to see.
    // Being sparse, the file takes almost no disk space.
    fs::resize_file(big, 1ull << 30);
    fs::create_symlink(big, dir / "big-link");
    // This link leads to a folder that contains the clone itself, so following it would go round
    // in circles.
    fs::create_directory_symlink(tmp.path(), dir / "sub" / "up");
  }
  // A named pipe is neither file nor folder: it adds nothing, and it must not be opened, since
  // opening one to read can block.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(dir_size(dir), 15u);
  EXPECT_EQ(dir_size(tmp.path() / "missing"), 0u);
  // The superuser may read a folder whatever its permissions, so this part would prove nothing as
  // root.
  if (::geteuid() != 0) {
    fs::permissions(dir / "sub", fs::perms::none);
    // The 5 bytes below the closed folder drop out, while the 10 beside it still count.
    EXPECT_EQ(dir_size(dir), 10u);
    // Access is given back so that the tree can be deleted afterwards.
    fs::permissions(dir / "sub", fs::perms::owner_all);
  }
}

TEST(DiskWalks, CloneCreatedAtFollowsLinksAndIsNoneForAMissingPath) {
  TempDir tmp("disk-created");
  const fs::path clone = tmp.path() / "clone";
  fs::create_directory(clone);
  const auto made = clone_created_at(clone);
  ASSERT_TRUE(made.has_value());
  EXPECT_GT(made->sec, 0);
  fs::create_directory_symlink(clone, tmp.path() / "link");
  // The same identity through the link as directly; the link's own creation time plays no part.
  EXPECT_EQ(clone_created_at(tmp.path() / "link"), made);
  EXPECT_EQ(clone_created_at(tmp.path() / "missing"), std::nullopt);
}

// Sets the file's modification time to `sec`.`nsec` (links not followed).
void set_mtime(const fs::path& path, std::int64_t sec, long nsec = 0) {
  // The first element is the access time, the second the modification time.
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(DiskUsageWalk, ClassesCutoffAndLinks) {
  TempDir tmp("disk-walk");
  const fs::path root = tmp.path() / "clone";
  constexpr std::int64_t kCut = 1'700'000'000;
  struct Row {
    const char* file;
    // Every size is a different power of two, so a wrong sum shows exactly which files were
    // miscounted.
    std::size_t size;
    std::int64_t sec;
    long nsec;
    bool diverged;
    bool cache;
  };
  const std::vector<Row> rows = {
      {"old.txt", 1, kCut - 10, 0, false, false},
      {"same-second-later-nsec.txt", 2, kCut, 6, true, false},
      {"equal-to-cutoff.txt", 4, kCut, 5, false, false},
      {"node_modules/pkg/new.js", 8, kCut + 1, 0, true, false},        // dependencies: diverged only
      {"node_modules/pkg/target/x.o", 16, kCut - 1, 0, false, false},   // "target" under node_modules stays 1
      {"app/target/debug/y.o", 32, kCut - 1, 0, false, true},           // a nested cache folder is a cache
      {"app/target/debug/new.o", 64, kCut + 5, 0, true, true},          // both
      {".git/target/z", 128, kCut - 1, 0, false, false},
      {"Target/case.o", 256, kCut - 1, 0, false, false},                // exact names only
      {"__pycache__/m.pyc", 512, kCut - 1, 0, false, true},
  };
  std::uint64_t diverged = 0, cache = 0;
  for (const auto& row : rows) {
    fs::create_directories((root / row.file).parent_path());
    spill(root / row.file, std::string(row.size, 'x'));
    // Set after the content is written, because writing moves the modification time to now.
    set_mtime(root / row.file, row.sec, row.nsec);
    // Comes to 2 + 8 + 64 = 74 diverged bytes and, on the next line, 32 + 64 + 512 = 608 cache
    // bytes.
    if (row.diverged) diverged += row.size;
    if (row.cache) cache += row.size;
  }
  // Links to a large new file and to a cache folder outside add nothing.
  fs::create_directories(tmp.path() / "outside" / ".next");
  spill(tmp.path() / "outside" / ".next" / "big", std::string(4096, 'y'));
  fs::create_symlink(tmp.path() / "outside" / ".next" / "big", root / "big-link");
  fs::create_directory_symlink(tmp.path() / "outside", root / "app" / "target" / "outside-link");
  fs::create_directory_symlink(tmp.path() / "outside" / ".next", root / ".next");

  UsageWalk walk;
  // Given by hand instead of read from the root, whose own time has just been moved by creating
  // the entries. The 5 ns separate the two files that share the cutoff's second.
  walk.cutoff = FileTime{kCut, 5};
  EXPECT_FALSE(walk_usage_tree(walk, root));
  EXPECT_EQ(walk.diverged_bytes, diverged);
  EXPECT_EQ(walk.cache_bytes, cache);

  // The walk of a cache folder itself counts everything in it as cache.
  UsageWalk inside;
  // Later than every file with a set time, so nothing in this walk can be diverged.
  inside.cutoff = FileTime{kCut + 100, 0};
  EXPECT_FALSE(walk_usage_tree(inside, root / "app" / "target", FolderClass::cache));
  // The two files in app/target/debug, 32 + 64; the link to the outside folder adds nothing.
  EXPECT_EQ(inside.cache_bytes, 96u);
  EXPECT_EQ(inside.diverged_bytes, 0u);

  UsageWalk missing;
  EXPECT_FALSE(walk_usage_tree(missing, tmp.path() / "missing"));
  EXPECT_EQ(missing.entries_seen, 0u);
}

TEST(DiskUsageWalk, CancelIsAskedEvery512EntriesAndStopsTheWholeWalk) {
  TempDir tmp("disk-walk-cancel");
  const fs::path root = tmp.path() / "clone";
  // 1,000 entries, nested, so the stop must climb out of a sub-folder.
  fs::create_directories(root / "a" / "b");
  for (int i = 0; i < 997; ++i) spill(root / "a" / "b" / ("f" + std::to_string(i)), "z");
  std::vector<std::uint64_t> asked_at;
  UsageWalk walk;
  // A cutoff at the epoch makes every file written here diverged.
  walk.cutoff = FileTime{0, 0};
  walk.cancel = [&] {
    asked_at.push_back(walk.entries_seen);
    return true;
  };
  EXPECT_TRUE(walk_usage_tree(walk, root));
  // Asked once and never again: after a true answer, no folder further up lists another entry.
  EXPECT_EQ(asked_at, std::vector<std::uint64_t>{512});
  EXPECT_EQ(walk.entries_seen, 512u);

  UsageWalk keep_going;
  keep_going.cutoff = FileTime{0, 0};
  int asks = 0;
  keep_going.cancel = [&] { return ++asks, false; };
  EXPECT_FALSE(walk_usage_tree(keep_going, root));
  // The folders a and b are entries too: 2 + 997. The root is opened, not listed, so it is not
  // counted.
  EXPECT_EQ(keep_going.entries_seen, 999u);
  // Only entry 512 falls within 999; the next question would come at 1,024.
  EXPECT_EQ(asks, 1);
  // Each file holds one byte, so this also shows that a false answer loses no entry.
  EXPECT_EQ(keep_going.diverged_bytes, 997u);
}

}  // namespace
}  // namespace disk
