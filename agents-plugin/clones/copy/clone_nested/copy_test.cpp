/*
 * Tests the destination query and the contained copy on real files, checking results through the
 * file system and not only through return values. Each test builds its own temporary tree, and the
 * count of open descriptors before and after shows whether a call leaked one. The copy test
 * repeats the same checks on several volumes so that the different ways of filling the file are
 * exercised, and the failure test checks that the old destination survives.
 */
#include "agents-plugin/clones/copy/clone_nested/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "agents-plugin/clones/copy/clone_nested/test_fixture.hpp"
#include "testing/files.hpp"
#include "testing/mounts.hpp"
#include "testing/temp_dir.hpp"

namespace cn_copy_test {

namespace fs = std::filesystem;
using clone_nested::DestState;
using clone_nested::UniqueFd;
using cn_fixture::open_fds;
using testing_support::slurp;
using testing_support::spill;

UniqueFd open_read(const fs::path& file) { return UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC)); }

// Entries of `dir` whose name starts with the temporary prefix.
int temporaries_in(const fs::path& dir) {
  // Errors end the loop instead of throwing, so a folder that cannot be read counts as 0.
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    n += it->path().filename().string().starts_with(clone_nested::kPromoteTempPrefix) ? 1 : 0;
  return n;
}

void set_mtime(const fs::path& file, time_t sec, long nsec) {
  // Access and modification time get the same value; AT_SYMLINK_NOFOLLOW would stamp a link
  // itself, not its target.
  const struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(ContainedCopy, DestStateReadsTheLeafWithoutFollowingIt) {
  const testing_support::TempDir base;
  const fs::path root = base.path() / "root";
  fs::create_directories(root / "d");
  fs::create_directories(base.path() / "outside");
  spill(root / "f", "12345");
  set_mtime(root / "f", 1700000000, 123456789);
  // The target is a regular file, so the expected kind Other for "l" shows that the leaf was not
  // followed.
  fs::create_symlink("f", root / "l");
  // Here the link is a parent, and it leads out of the root: "out/x" has to fail even though no x
  // exists there.
  fs::create_symlink(base.path() / "outside", root / "out");
  struct Case {
    std::string rel;
    std::string code;  // "" for a state
    DestState state = {};
  };
  const Case cases[] = {
      {"f", "", {DestState::Kind::Regular, 5, 1700000000, 123456789}},
      {"missing", ""},
      {"nope/x", ""},
      {"f/x", ""},  // a parent that is no directory
      {"d", "", {DestState::Kind::Other}},
      {"l", "", {DestState::Kind::Other}},
      {"out/x", "symlinkEscape"},
      {"../x", "unsafeRelpath"},
  };
  for (const Case& c : cases) {
    // Counted around each single call, on success and on error paths alike, so a leak is pinned to
    // its case.
    const std::size_t before = open_fds();
    const auto state = clone_nested::dest_state_at(root, c.rel);
    EXPECT_EQ(open_fds(), before) << c.rel;
    if (c.code.empty()) {
      ASSERT_TRUE(state.has_value()) << c.rel << ": " << state.error().text();
      EXPECT_EQ(*state, c.state) << c.rel;
    } else {
      ASSERT_FALSE(state.has_value()) << c.rel;
      EXPECT_EQ(state.error().code(), c.code) << c.rel;
    }
  }
}

// Each way of filling the temporary file gives the same copy: a clone on XFS,
// the kernel's copy on the test folder's own volume, reads and writes into a
// tmpfs (another volume).
TEST(ContainedCopy, CopiesBytesModeTimesAndAttributesOnEveryVolume) {
  const testing_support::TempDir base;
  struct Volume {
    std::string name;
    std::unique_ptr<testing_support::Mount> mount;  // none: the test folder's volume
    bool source_inside;                             // the source on the same volume
  };
  std::vector<Volume> volumes;
  volumes.push_back({"own volume", nullptr, true});
  // The source stays outside the tmpfs, which makes the copy cross volumes.
  volumes.push_back({"tmpfs", testing_support::tmpfs_at(base.path() / "tmpfs"), false});
  if (testing_support::program_present("mkfs.xfs"))
    volumes.push_back({"xfs", testing_support::image_at(base.path(), "mkfs.xfs", "320m", base.path() / "xfs"), true});
  // 100,003 bytes are more than one 65,536-byte buffer, so plain reads and writes need a second
  // round of 34,467 bytes; the "end" shows that the tail arrived.
  const std::string bytes = std::string(100000, 'b') + "end";
  for (const Volume& v : volumes) {
    // A volume that could not be mounted is reported and passed over, so the test still runs where
    // mounting is not permitted.
    if (v.mount && !v.mount->ok) {
      std::cout << "skipped " << v.name << ": " << v.mount->why << "\n";
      continue;
    }
    const fs::path vol = v.mount ? v.mount->at_ : base.path() / "plain";
    const fs::path root = vol / "root";
    fs::create_directories(root / "kept");
    const fs::path source = (v.source_inside ? vol : base.path()) / "source";
    spill(source, bytes);
    fs::permissions(source, static_cast<fs::perms>(0751));
    // Not every file system takes user attributes. The attribute checks below run only if the
    // source got its own.
    const bool attr = ::setxattr(source.c_str(), "user.vantory", "seed", 4, 0) == 0;
    // Stamped after the contents are written, as writing would reset the time. The nanoseconds are
    // uneven so that a copy rounded to seconds or microseconds fails.
    set_mtime(source, 1600000000, 987654321);
    spill(root / "kept" / "file", "old");

    const std::size_t before = open_fds();
    // The first path needs two new directories, the second replaces an existing file holding
    // "old".
    for (const std::string rel : {"new/deeper/file", "kept/file"}) {
      // The temporary descriptor lives until the end of this statement, so it is open during the
      // copy and closed before the descriptors are counted again.
      const auto copied = clone_nested::copy_into_contained(root, rel, open_read(source).get());
      ASSERT_TRUE(copied.has_value()) << v.name << " " << rel << ": " << copied.error().text();
      const fs::path dest = root / rel;
      EXPECT_EQ(slurp(dest), bytes) << v.name << " " << rel;
      struct stat st {};
      ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0751u) << v.name << " " << rel;
      EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << v.name << " " << rel;
      EXPECT_EQ(st.st_mtim.tv_nsec, 987654321) << v.name << " " << rel;
      if (attr) {
        // Zero-filled because getxattr adds no NUL: the 4 bytes of "seed" are then followed by
        // one.
        char value[8] = {};
        EXPECT_EQ(::getxattr(dest.c_str(), "user.vantory", value, sizeof value), 4) << v.name << " " << rel;
        EXPECT_EQ(std::string(value), "seed") << v.name << " " << rel;
      }
      EXPECT_EQ(temporaries_in(dest.parent_path()), 0) << v.name << " " << rel;
    }
    EXPECT_EQ(open_fds(), before) << v.name;
  }
}

TEST(ContainedCopy, AFailedReplacementLeavesTheDestinationAndNoTemporaryFile) {
  const testing_support::TempDir base;
  const fs::path root = base.path() / "root";
  fs::create_directories(root);
  spill(root / "file", "old");
  spill(base.path() / "source", "new");
  const std::size_t before = open_fds();
  {
    // A write-only descriptor passes fstat but cannot be read, so the failure comes after the
    // temporary file was created and its removal is really tested.
    const UniqueFd unreadable(::open((base.path() / "source").c_str(), O_WRONLY | O_CLOEXEC));
    const auto copied = clone_nested::copy_into_contained(root, "file", unreadable.get());
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().code(), "ioError");
  }
  EXPECT_EQ(open_fds(), before);
  EXPECT_EQ(slurp(root / "file"), "old");
  EXPECT_EQ(temporaries_in(root), 0);
}

}  // namespace cn_copy_test
