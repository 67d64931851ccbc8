#include "agents-plugin/history_and_disk/disk/walks.hpp"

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
  fs::create_directory_symlink(root / "app" / ".next", root / "deep" / "target");
  spill(root / "elsewhere" / ".nuxt", "a file, not a folder");

  std::vector<fs::path> found;
  find_cache_dirs(root, found);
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
    fs::resize_file(big, 1ull << 30);
    fs::create_symlink(big, dir / "big-link");
    fs::create_directory_symlink(tmp.path(), dir / "sub" / "up");
  }
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(dir_size(dir), 15u);
  EXPECT_EQ(dir_size(tmp.path() / "missing"), 0u);
  if (::geteuid() != 0) {
    fs::permissions(dir / "sub", fs::perms::none);
    EXPECT_EQ(dir_size(dir), 10u);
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
  EXPECT_EQ(clone_created_at(tmp.path() / "link"), made);
  EXPECT_EQ(clone_created_at(tmp.path() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace disk
