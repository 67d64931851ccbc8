/*
 * Runs the copy functions on real folders, mounted file systems and the real `cp` program, and
 * checks both the tree they leave and the error they give. In most tests make_tree builds the
 * source, one call copies it, and listing turns each tree into a set of strings, so that one
 * comparison covers names, kinds, permission bits, texts and link targets. The two tests about
 * sharing extents need mounted volumes and are skipped where these cannot be had. The others run
 * in a temporary folder on whatever volume it has, so they assert only results that hold with or
 * without shared extents. The spawn gate is state of the whole process: the test that closes it
 * must open it again.
 */
#include "agents-plugin/clones/copy/clone_copy/copy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/spawn_gate.hpp"
#include "testing/files.hpp"
#include "testing/mounts.hpp"
#include "testing/temp_dir.hpp"

namespace clone_copy_test {

namespace {

namespace fs = std::filesystem;
using testing_support::image_at;
using testing_support::program_present;
using testing_support::tmpfs_at;
using agents::clone::clone_or_cp_tree;
using agents::clone::clonefile_path;
using agents::clone::copy_entry;
using agents::clone::run_cp;

// The bits are set after the stream is gone, so a file may end up without its write bit, and they
// replace the ones the umask left.
void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// A file that is missing or cannot be opened reads as an empty string, so a check for absence
// needs fs::exists instead.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every entry below `root`, links not followed: "rel kind mode payload" where
// the payload is a file's text or a link's target.
std::set<std::string> listing(const fs::path& root) {
  // A set, because two folders with equal entries may list them in different orders. The root's
  // own bits and all times are left out; a test that cares about those compares them itself.
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = fs::relative(it->path(), root);
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    // The bits are printed in decimal: run.sh of make_tree, with mode 0750, gives "src/run.sh file
    // 488 " and then its text.
    const std::string mode = std::to_string(st.st_mode & 07777);
    if (S_ISLNK(st.st_mode)) out.insert(rel.string() + " link " + fs::read_symlink(it->path()).string());
    else if (S_ISDIR(st.st_mode)) out.insert(rel.string() + " dir " + mode);
    else out.insert(rel.string() + " file " + mode + " " + read_file(it->path()));
  }
  return out;
}

// A tree with what a clone must keep: nested folders with their own
// permission bits, an executable, a link to a folder and a dangling link.
void make_tree(const fs::path& root) {
  fs::create_directories(root / "src" / "deep");
  // `cp -R` without `-p` applies the umask to the bits it copies. The modes set here (0640, 0750,
  // 0600, 0500) have no write bit for group or others, so a umask of 022 leaves them as they are
  // and the listings still match after cp.
  write_file(root / "README", "read me\n", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  write_file(root / "src" / "run.sh", "#!/bin/sh\n", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  write_file(root / "src" / "deep" / "data", std::string(100000, 'x'), fs::perms::owner_read | fs::perms::owner_write);
  // This must come after `data` is written, since the folder then takes no new entries from an
  // ordinary user. The copy faces the same problem: clone_entry adds owner access while it fills a
  // folder and sets the source's bits last.
  fs::permissions(root / "src" / "deep", fs::perms::owner_read | fs::perms::owner_exec);  // no write bit
  fs::create_directory_symlink("src", root / "to-src");
  fs::create_symlink("no-such-target", root / "dangling");
}

TEST(CloneCopy, SharesExtentsWhereTheVolumeCan) {
  if (!program_present("mkfs.xfs")) GTEST_SKIP() << "mkfs.xfs is not installed (Debian package xfsprogs)";
  testing_support::TempDir dir;
  auto xfs = image_at(dir.path(), "mkfs.xfs", "320M", dir.path() / "xfs");
  if (!xfs->ok) GTEST_SKIP() << xfs->why;
  const fs::path source = dir.path() / "xfs" / "clone";
  make_tree(source);
  // Taken before the clone, because listing does not show times.
  struct stat before {};
  ASSERT_EQ(::lstat((source / "src" / "deep" / "data").c_str(), &before), 0);

  // Called directly and not through clone_or_cp_tree, where a fallback to cp could hide that
  // sharing failed.
  ASSERT_TRUE(clonefile_path(source, dir.path() / "xfs" / "copy").has_value());
  EXPECT_EQ(listing(dir.path() / "xfs" / "copy"), listing(source));
  struct stat after {};
  ASSERT_EQ(::lstat((dir.path() / "xfs" / "copy" / "src" / "deep" / "data").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);  // git's index stays fresh in the clone
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A clone never lands on an existing entry, and leaves it as it was.
  fs::create_directory(dir.path() / "xfs" / "taken");
  write_file(dir.path() / "xfs" / "taken" / "keep", "mine", fs::perms::owner_read | fs::perms::owner_write);
  auto taken = clone_or_cp_tree(source, dir.path() / "xfs" / "taken");
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().io->os_error, EEXIST);
  // EEXIST is no fallback error, so clone_or_cp_tree returns before its remove_all, which would
  // have deleted this file.
  EXPECT_EQ(read_file(dir.path() / "xfs" / "taken" / "keep"), "mine");
  // `cp -R` onto an existing folder copies into it, as taken/clone; its absence shows that cp did
  // not run.
  EXPECT_FALSE(fs::exists(dir.path() / "xfs" / "taken" / "clone"));
}

// Where extents cannot be shared the clone answers the fallback error, leaves
// nothing behind, and the combined copy goes to cp.
TEST(CloneCopy, FallsBackToCpWhereTheVolumeCannotClone) {
  testing_support::TempDir dir;
  auto ext4 = image_at(dir.path(), "mkfs.ext4", "64M", dir.path() / "ext4");
  if (!ext4->ok) GTEST_SKIP() << ext4->why;
  auto tmpfs = tmpfs_at(dir.path() / "tmpfs");
  if (!tmpfs->ok) GTEST_SKIP() << tmpfs->why;
  make_tree(dir.path() / "ext4" / "clone");
  make_tree(dir.path() / "tmpfs" / "clone");

  struct Case {
    const char* what;
    fs::path source;
    fs::path destination;
    int error;
  };
  const std::vector<Case> cases = {
      {"ext4 cannot share extents", dir.path() / "ext4" / "clone", dir.path() / "ext4" / "copy", ENOTSUP},
      {"tmpfs cannot share extents", dir.path() / "tmpfs" / "clone", dir.path() / "tmpfs" / "copy", ENOTSUP},
      {"across volumes", dir.path() / "ext4" / "clone", dir.path() / "tmpfs" / "across", EXDEV},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cloned = clonefile_path(c.source, c.destination);
    ASSERT_FALSE(cloned.has_value());
    // FICLONE is refused at the first regular file, and clone_refusal keeps EXDEV for two volumes
    // and turns the refusal within one volume into ENOTSUP.
    EXPECT_EQ(cloned.error().os_error, c.error);
    EXPECT_TRUE(agents::clone::is_clone_fallback_error(cloned.error()));
    // The folders made before the refusal must be gone again. symlink_status does not follow
    // links, so even a dangling link left here would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.destination)));  // no half-made tree

    // Uses the same destination again, which works only because the failed clone left it free: an
    // entry there would give EEXIST, and no fallback.
    ASSERT_TRUE(clone_or_cp_tree(c.source, c.destination).has_value());
    EXPECT_EQ(listing(c.destination), listing(c.source));
  }
  // Folders and links alone need no shared extents.
  fs::create_directories(dir.path() / "ext4" / "bare" / "a" / "b");
  fs::create_symlink("../x", dir.path() / "ext4" / "bare" / "a" / "up");
  // Succeeds on ext4 because clone_entry calls FICLONE for regular files only, and this tree has
  // none.
  ASSERT_TRUE(clonefile_path(dir.path() / "ext4" / "bare", dir.path() / "ext4" / "bare-copy").has_value());
  EXPECT_EQ(listing(dir.path() / "ext4" / "bare-copy"), listing(dir.path() / "ext4" / "bare"));
}

TEST(CloneCopy, OtherErrorsFailTheCopy) {
  testing_support::TempDir dir;
  make_tree(dir.path() / "clone");
  fs::create_directory(dir.path() / "taken");

  struct Case {
    const char* what;
    fs::path source;
    fs::path destination;
    kit::IoKind kind;
  };
  // Each case fails before a regular file's contents are cloned: at the lookup of the source, at
  // the check of the destination, or at the mkdirat of the top folder. The outcome is thus the
  // same on any volume.
  const std::vector<Case> cases = {
      {"missing source", dir.path() / "missing", dir.path() / "out", kit::IoKind::NotFound},
      {"taken destination", dir.path() / "clone", dir.path() / "taken", kit::IoKind::AlreadyExists},
      {"no destination folder", dir.path() / "clone", dir.path() / "none" / "out", kit::IoKind::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto copied = clone_or_cp_tree(c.source, c.destination);
    ASSERT_FALSE(copied.has_value());
    // The "clonefile" prefix shows that the error comes from the clone step; a failure of cp has a
    // different message.
    EXPECT_EQ(copied.error().message, "clonefile " + c.source.string() + " -> " + c.destination.string());
    ASSERT_TRUE(copied.error().io.has_value());
    EXPECT_EQ(copied.error().io->kind, c.kind);
  }
  EXPECT_TRUE(fs::is_empty(dir.path() / "taken"));  // cp never ran into it

  // As a C string this path would end at the NUL and name the existing `clone` folder, so without
  // the check for NUL the call would copy a folder other than the one named.
  const std::string with_nul = (dir.path() / "clone").string() + std::string(1, '\0') + "x";
  auto refused = clonefile_path(fs::path(with_nul), dir.path() / "out");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, kit::IoKind::InvalidInput);
  EXPECT_EQ(refused.error().context, "path contains interior NUL");
  EXPECT_FALSE(clonefile_path(dir.path() / "clone", fs::path(with_nul)).has_value());
}

TEST(CloneCopy, CpOutcomes) {
  testing_support::TempDir dir;
  make_tree(dir.path() / "clone");
  ASSERT_TRUE(run_cp({"-R"}, dir.path() / "clone", dir.path() / "copy").has_value());
  EXPECT_EQ(listing(dir.path() / "copy"), listing(dir.path() / "clone"));

  auto failed = run_cp({"-R"}, dir.path() / "missing", dir.path() / "out");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "cp failed to clone " + (dir.path() / "missing").string() + " -> " +
                                        (dir.path() / "out").string());
  EXPECT_EQ(failed.error().cause, "exit status: 1");

  // With this flag set the gate starts no program, so run_cp fails with its "invoke" message and
  // not with an exit status. The flag is put back before the assertions, since a failing ASSERT
  // leaves the test at once and would keep the gate closed for the tests after it.
  spawn_gate::GATE.session_ending.store(true, std::memory_order_release);
  auto gated = run_cp({"-R"}, dir.path() / "clone", dir.path() / "gated");
  spawn_gate::GATE.session_ending.store(false, std::memory_order_release);
  ASSERT_FALSE(gated.has_value());
  EXPECT_EQ(gated.error().message, "invoke cp to clone " + (dir.path() / "clone").string());
  EXPECT_FALSE(fs::exists(dir.path() / "gated"));
}

TEST(CloneCopy, CopyEntry) {
  testing_support::TempDir dir;
  make_tree(dir.path() / "clone");
  const fs::perms exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

  // A file lands in missing folders with its bits, and replaces a longer one.
  ASSERT_TRUE(copy_entry(dir.path() / "clone" / "src" / "run.sh", dir.path() / "out" / "a" / "b" / "run.sh"));
  EXPECT_EQ(read_file(dir.path() / "out" / "a" / "b" / "run.sh"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(dir.path() / "out" / "a" / "b" / "run.sh").permissions(), exec);
  // Longer than its replacement on purpose: without truncation the 10 bytes of run.sh would be
  // followed by 4990 old ones.
  write_file(dir.path() / "out" / "old", std::string(5000, 'o'), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(copy_entry(dir.path() / "clone" / "src" / "run.sh", dir.path() / "out" / "old"));
  EXPECT_EQ(read_file(dir.path() / "out" / "old"), "#!/bin/sh\n");
  // The file existed with mode 0600, and the mode given to open counts only for a new file, so
  // 0750 here comes from the fchmod at the end of copy_entry.
  EXPECT_EQ(fs::status(dir.path() / "out" / "old").permissions(), exec);

  // A folder goes as a tree.
  ASSERT_TRUE(copy_entry(dir.path() / "clone" / "src", dir.path() / "out" / "x" / "src"));
  EXPECT_EQ(listing(dir.path() / "out" / "x" / "src"), listing(dir.path() / "clone" / "src"));

  // README is a regular file, so no folder can be made below it. The message names the full
  // destination, not the parent that failed.
  auto no_parent = copy_entry(dir.path() / "clone" / "README", dir.path() / "clone" / "README" / "sub" / "f");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().message, "create parent of " + (dir.path() / "clone" / "README" / "sub" / "f").string());

  // A missing source is not a directory, so it takes the plain file branch and fails when opened,
  // before the destination is created.
  auto missing = copy_entry(dir.path() / "clone" / "nope", dir.path() / "out" / "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "copy " + (dir.path() / "clone" / "nope").string() + " -> " + (dir.path() / "out" / "nope").string());
  EXPECT_EQ(missing.error().io->kind, kit::IoKind::NotFound);
}

// A copy of a live tree whose files come and go meanwhile (git's lock and
// temporary files) passes over those that went away: no copy fails for them.
TEST(CloneCopy, EntriesThatGoAwayDuringTheCopyAreLeftOut) {
  testing_support::TempDir dir;
  const fs::path source = dir.path() / "project";
  fs::create_directories(source / "keep" / "deep");
  for (int i = 0; i < 20; ++i) std::ofstream(source / "keep" / ("f" + std::to_string(i))) << "kept " << i;
  std::ofstream(source / "keep" / "deep" / "g") << "deep";
  std::atomic<bool> done{false};
  std::thread churn([&] {
    // The names repeat, index.lock0 at n = 0, 64, 128 and so on, so an entry may vanish and return
    // as a new one during a single copy. Below `tmp` whole folders vanish, also while they are
    // being listed.
    for (unsigned n = 0; !done.load(); ++n) {
      const fs::path file = source / ("index.lock" + std::to_string(n % 64));
      std::ofstream(file) << n;
      // Errors go to a code because an exception leaving the thread's function would end the whole
      // process.
      std::error_code ignored;
      fs::remove(file, ignored);
      fs::create_directories(source / "tmp" / std::to_string(n % 8), ignored);
      fs::remove_all(source / "tmp", ignored);
    }
  });
  int failed = 0;
  std::string first_failure;
  // Whether a copy meets a vanishing entry is a matter of timing; many rounds give it many
  // chances.
  for (int round = 0; round < 300; ++round) {
    const fs::path copy = dir.path() / ("copy" + std::to_string(round));
    // copy_path and not clonefile_path, which would fail with ENOTSUP on a volume that cannot
    // share extents.
    auto copied = agents::clone::copy_path(source, copy);
    if (!copied) {
      // Only the first reason is kept, for the message after the loop; later failures are just
      // counted.
      if (failed++ == 0) first_failure = kit::describe(copied.error());
      continue;
    }
    // The other thread never touches `keep`, so passing over vanished entries must not cost the
    // copy anything in there.
    ASSERT_EQ(testing_support::slurp(copy / "keep" / "f19"), "kept 19");
    ASSERT_EQ(testing_support::slurp(copy / "keep" / "deep" / "g"), "deep");
    std::error_code ignored;
    fs::remove_all(copy, ignored);
  }
  done = true;
  // The thread uses `source` and `done` by reference, so it must end before they go out of scope.
  churn.join();
  EXPECT_EQ(failed, 0) << first_failure;
}

}  // namespace

}  // namespace clone_copy_test
