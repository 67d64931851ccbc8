/*
 * Exercises clone removal on real files in a temporary folder, checking what is left on disk, the
 * errors returned and the log lines written. Failures are provoked with an immutable file and a
 * mount point, and those two tests skip themselves where the system does not allow that. The
 * remaining tests build small trees with touch and compare whole folder listings through names_in,
 * so an unexpected leftover fails them as much as a missing entry. Background deletions are joined
 * or waited for before the final listing.
 */
#include "agents-plugin/clones/removal/clone_removal/removal.hpp"
#include "agents-plugin/clones/paths/clone_names/scratch_name.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace clone_removal_test {

namespace {

namespace fs = std::filesystem;
using agents::clone::parse_warming_marker;
using agents::clone::remove_clone;
using agents::clone::WarmingMarker;

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete on disk when
  // touch returns.
  std::ofstream(path) << "x";
}

// Directory iteration has no fixed order; a set makes the listings comparable.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

// Rebuilds the trash name that remove_clone is expected to choose in this process, hence the own
// pid.
std::string trash_name(const std::string& name, int n) {
  return ".trash-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

// Quotes a path for the shell commands below; the path must not contain a single quote itself.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// Lifts every immutable flag below the folder when it goes, so that a failed
// test leaves a folder that can be deleted.
struct Unlock {
  fs::path dir;
  ~Unlock() { (void)std::system(("chattr -R -i " + q(dir) + " >/dev/null 2>&1").c_str()); }
};

// Only the file inside "locked" is immutable. The folder above it can still be renamed, so the
// move to trash succeeds and the deletion after it fails on each of the three attempts.
TEST(CloneRemoval, AnUndeletableTreeStaysInTrashAndThePathIsFreeAtOnce) {
  testing_support::TempDir dir;
  // Declared after dir and so destroyed before it: the flags are lifted before the folder's own
  // destructor runs.
  const Unlock unlock{dir.path()};
  const fs::path clone = dir.path() / "project" / "alice";
  touch(clone / "src" / "main.c");
  touch(clone / "locked" / "file");
  if (std::system(("chattr +i " + q(clone / "locked" / "file") + " >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "chattr +i needs root and a file system with the immutable flag";
  }
  testing_support::LogCapture log;
  // No trash exists yet in the project folder, so counter 0 is expected.
  const fs::path trash = dir.path() / "project" / trash_name("alice", 0);

  const auto started = std::chrono::steady_clock::now();
  auto removed = remove_clone(clone);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message, "remove trashed clone dir " + trash.string());
  EXPECT_EQ(removed.error().io->kind, kit::IoKind::PermissionDenied);
  // Two default pauses, 200 ms and 1000 ms, set the lower bound of 1200 ms. The upper bound leaves
  // room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(1200));
  EXPECT_LT(took, std::chrono::seconds(5));
  const std::vector<std::string> retries = log.matching("WARN clone.remove_retry");
  // Three lines for two pauses: the last failed attempt is logged too, but not followed by a
  // sleep.
  ASSERT_EQ(retries.size(), 3U);
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_NE(retries[attempt - 1].find("path=" + trash.string() + " attempt=" + std::to_string(attempt) +
                                        " err=permission denied (os error 1)"),
              std::string::npos)
        << retries[attempt - 1];
  }
  // The clone's path is free for a new clone while the old tree waits in trash.
  EXPECT_FALSE(fs::exists(fs::symlink_status(clone)));
  // Only the immutable file is checked, since the failed attempts may already have deleted other
  // parts of the tree.
  EXPECT_TRUE(fs::exists(trash / "locked" / "file"));
  // Puts a new clone at the old path, so that the next removal meets both a live tree and old
  // trash.
  touch(clone / "new");

  // Once the tree can go, the next removal of the clone also sweeps it.
  ASSERT_EQ(std::system(("chattr -i " + q(trash / "locked" / "file")).c_str()), 0);
  // One call clears both trees: the new clone is renamed and deleted, then the sweep finds the old
  // trash by its name.
  ASSERT_TRUE(remove_clone(clone).has_value());
  EXPECT_TRUE(names_in(dir.path() / "project").empty());
}

// A clone that cannot be renamed (here a mount point) is deleted in place; what
// cannot go is reported against the clone's own path.
TEST(CloneRemoval, AClonePinnedInPlaceIsDeletedThere) {
  testing_support::TempDir dir;
  const fs::path clone = dir.path() / "project" / "alice";
  fs::create_directories(clone);
  // The tmpfs makes the clone folder a mount point, which the kernel will neither rename nor
  // remove while it is mounted.
  if (::geteuid() != 0 || std::system(("mount -t tmpfs vantory-test " + q(clone) + " >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "mounting a test volume needs root";
  }
  // Declared after dir, so the unmount comes before the temporary folder's destructor. MNT_DETACH
  // detaches the mount even if something still uses it.
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{clone};
  touch(clone / "src" / "main.c");
  testing_support::LogCapture log;
  // All three attempts are bound to fail here, so the pauses are cut to 1 ms each.
  auto removed = remove_clone(clone, {std::chrono::milliseconds(1), std::chrono::milliseconds(1)});
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error().message, "remove clone dir " + clone.string());
  // The contents can be deleted, but removing the mount point itself reports that it is busy.
  EXPECT_EQ(removed.error().io->kind, kit::IoKind::ResourceBusy);
  EXPECT_EQ(log.matching("WARN clone.remove_retry path=" + clone.string() + " attempt=").size(), 3U);
  EXPECT_TRUE(fs::is_empty(clone));  // everything inside went
  EXPECT_EQ(names_in(dir.path() / "project"), std::set<std::string>{"alice"});  // no trash was made
}

// The clone does not exist, so no rename takes place and whatever disappears was taken by the
// sweep.
TEST(CloneRemoval, SweepTakesTrashOfTheSameNameOnly) {
  testing_support::TempDir dir;
  const fs::path project = dir.path() / "project";
  // Only the first two are swept: they name "alice" with plain numbers, whatever the pid. The
  // others have a signed or non-numeric pid, another name, another prefix or no prefix. Unlike a
  // warming marker, a trash name with "+1" is not accepted.
  for (const char* name : {".trash-alice-9999-0", ".trash-alice-123-4", ".trash-alice-+1-2", ".trash-alice-x-1",
                           ".trash-other-1-1", ".trash-alice-more-1-2", ".trash-alic-1-1", ".building-alice-1-1",
                           "alice-1-1"}) {
    touch(project / name / "deep" / "file");
  }
  touch(project / ".trash-alice-5-6");  // a file, not a trash folder
  ASSERT_TRUE(remove_clone(project / "alice").has_value());  // the clone itself is already gone
  // Nine folders less the two swept, plus the plain file, leave eight entries.
  EXPECT_EQ(names_in(project),
            (std::set<std::string>{".trash-alice-+1-2", ".trash-alice-x-1", ".trash-other-1-1", ".trash-alice-more-1-2",
                                   ".trash-alic-1-1", ".building-alice-1-1", "alice-1-1", ".trash-alice-5-6"}));
}

TEST(CloneRemoval, LinksAreUnlinkedNeverFollowed) {
  testing_support::TempDir dir;
  const fs::path project = dir.path() / "project";
  touch(dir.path() / "target" / "keep");
  fs::create_directories(project);
  fs::create_directory_symlink(dir.path() / "target", project / "linked");
  fs::create_symlink(dir.path() / "missing", project / "dangling");

  // The link's target can be read, so the link goes through rename and deletion like a clone, and
  // only the link is deleted.
  ASSERT_TRUE(remove_clone(project / "linked").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(project / "linked")));
  EXPECT_TRUE(fs::exists(dir.path() / "target" / "keep"));
  // A dangling link has no metadata to read: only the sweep runs.
  ASSERT_TRUE(remove_clone(project / "dangling").has_value());
  EXPECT_TRUE(fs::is_symlink(project / "dangling"));
  // The full listing also shows that removing "linked" left no trash behind.
  EXPECT_EQ(names_in(project), std::set<std::string>{"dangling"});
}

TEST(CloneRemoval, RemovesAPlainClone) {
  testing_support::TempDir dir;
  const fs::path clone = dir.path() / "project" / "alice";
  touch(clone / "a" / "b" / "c");
  // Points to a folder that contains the clone itself, so following it would reach far beyond the
  // tree being removed.
  fs::create_symlink(dir.path(), clone / "up");  // never followed
  testing_support::LogCapture log;
  ASSERT_TRUE(remove_clone(clone).has_value());
  EXPECT_TRUE(names_in(dir.path() / "project").empty());
  // Only failed attempts are logged, so a removal that works at once writes nothing.
  EXPECT_TRUE(log.lines().empty());
  ASSERT_TRUE(agents::clone::remove_tree_with_retry(dir.path() / "missing").has_value());
}

TEST(CloneRemoval, ProjectFolderGoesWhenOnlyClutterIsLeft) {
  testing_support::TempDir dir;
  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    // Whether the folder should be gone afterwards; when false, the call must also return an
    // error.
    bool removed;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}, true},
      {"only .DS_Store", {".DS_Store"}, {}, true},
      {".DS_Store a folder", {}, {".DS_Store"}, false},
      {".DS_Store and a file", {".DS_Store", "notes"}, {}, false},
      {"a clone left", {}, {"bob"}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a numbered folder of its own, so what one case leaves cannot affect the next.
    const fs::path folder = dir.path() / std::to_string(n++);
    fs::create_directories(folder);
    for (const std::string& f : c.files) touch(folder / f);
    for (const std::string& d : c.dirs) fs::create_directories(folder / d);
    auto removed = agents::clone::remove_clone_parent_if_empty(folder);
    EXPECT_EQ(removed.has_value(), c.removed);
    EXPECT_EQ(fs::exists(folder), !c.removed);
    if (c.removed) continue;
    EXPECT_EQ(removed.error().message, "remove clone parent dir " + folder.string());
    // The error comes from rmdir, which is attempted even when the listing has found other
    // content.
    EXPECT_EQ(removed.error().io->kind, kit::IoKind::DirectoryNotEmpty);
    for (const std::string& f : c.files) EXPECT_TRUE(fs::exists(folder / f)) << f;  // clutter stays beside others
  }
  EXPECT_TRUE(agents::clone::remove_clone_parent_if_empty(dir.path() / "missing").has_value());
}

TEST(CloneRemoval, WarmingMarkers) {
  using Kind = WarmingMarker::Kind;
  // Covers the limits of the parser: 4294967295 is the largest 32-bit value and one more is
  // refused, in the pid as in the counter. "--3" has an empty pid, "+-3" a sign without digits,
  // and "1-2-3" a counter with a tail.
  const std::vector<std::pair<const char*, WarmingMarker>> cases = {
      {"x.vantory-warming", {Kind::Bare, 0}},
      {"node_modules.vantory-warming-4242-1", {Kind::Owned, 4242}},
      {"x.vantory-warming-+12-3", {Kind::Owned, 12}},
      {"x.vantory-warming-12-+3", {Kind::Owned, 12}},
      {"x.vantory-warming-4294967295-0", {Kind::Owned, 4294967295U}},
      {"x.vantory-warming-4294967296-0", {}},
      {"x.vantory-warming-12-4294967296", {}},
      {"x.vantory-warming-12", {}},
      {"x.vantory-warming-12-", {}},
      {"x.vantory-warming--3", {}},
      {"x.vantory-warming-+-3", {}},
      {"x.vantory-warming-1-2-3", {}},
      {"x.vantory-warming-a-1", {}},
      {"x.vantory-warmingfoo", {}},
      {"x.vantory-warming-", {}},
      {"x.vantory-warmin", {}},
      {"node_modules", {}},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    const WarmingMarker got = parse_warming_marker(name);
    // The enum values are compared as integers so that a failure prints readable numbers.
    EXPECT_EQ(static_cast<int>(got.kind), static_cast<int>(want.kind));
    EXPECT_EQ(got.pid, want.pid);
  }
}

// Mixes folders that must go, at the top and two levels down, with look-alikes that must stay, and
// replaces the default starter so that the test can wait for the deletions.
TEST(CloneRemoval, WarmingLeftoversGoToTrashBesideTheClone) {
  testing_support::TempDir dir;
  const fs::path project = dir.path() / "project";
  const fs::path clone = project / "alice";
  touch(clone / "node_modules.vantory-warming-4242-1" / "pkg" / "index.js");
  touch(clone / "web" / "deep" / ".next.vantory-warming" / "cache");
  touch(clone / "node_modules" / "left.vantory-warming" / "x");  // heavy: not searched
  touch(clone / "target" / "left.vantory-warming" / "x");
  touch(clone / ".git" / "left.vantory-warming" / "x");
  touch(clone / "keep.vantory-warmingfoo" / "x");
  touch(clone / "file.vantory-warming");  // a file, not a folder
  // Lies outside the clone and can be reached only through the link "up", so its survival shows
  // that the link was not entered.
  touch(dir.path() / "outside.vantory-warming" / "x");
  fs::create_directory_symlink(dir.path(), clone / "up");  // never entered

  testing_support::LogCapture log;
  std::vector<fs::path> started;
  std::vector<std::thread> threads;
  agents::clone::discard_partial_warming(clone, clone, [&](const fs::path& trash) {
    // The starter is called on the test's own thread, so both vectors can be filled without a
    // lock.
    started.push_back(trash);
    threads.emplace_back([trash] { agents::clone::discard_in_background(trash); });
  });
  // Renamed to trash beside the clone before the call returns, deleted off its
  // thread. A thread that has already deleted its trash frees that name for
  // the next leftover, so the two names need not differ.
  ASSERT_EQ(started.size(), 2U);
  for (const fs::path& trash : started) {
    EXPECT_EQ(trash.parent_path(), project);
    // The trash carries the clone's name, not that of the leftover folder, which is what lets a
    // later remove_clone("alice") sweep it.
    EXPECT_EQ(agents::clone::parse_scratch_name(trash.filename().string(), agents::clone::kTrashPrefix), "alice")
        << trash;
  }
  // Checked before the joins on purpose: the rename alone must already have cleared these paths.
  EXPECT_FALSE(fs::exists(clone / "node_modules.vantory-warming-4242-1"));
  EXPECT_FALSE(fs::exists(clone / "web" / "deep" / ".next.vantory-warming"));
  // Without the joins, the listing below could still see trash that is being deleted.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(names_in(project), std::set<std::string>{"alice"});
  const auto discarded = log.matching("INFO warming_partial_discarded ok=true dur_ms=");
  EXPECT_EQ(discarded.size(), 2U);

  // Heavy folders, ".git", a name that merely resembles the marker and a plain file are left
  // alone, and so is "web/deep", which held a discarded folder.
  for (const char* kept : {"node_modules/left.vantory-warming/x", "target/left.vantory-warming/x",
                           ".git/left.vantory-warming/x", "keep.vantory-warmingfoo/x", "file.vantory-warming",
                           "web/deep"}) {
    EXPECT_TRUE(fs::exists(clone / kept)) << kept;
  }
  EXPECT_TRUE(fs::exists(dir.path() / "outside.vantory-warming" / "x"));
}

// Passes no starter, so the deletion runs on the detached thread that discard_on_own_thread
// creates.
TEST(CloneRemoval, DiscardThreadsRunDetachedByDefault) {
  testing_support::TempDir dir;
  const fs::path clone = dir.path() / "project" / "alice";
  touch(clone / "node_modules.vantory-warming" / "x");
  testing_support::LogCapture log;
  agents::clone::discard_partial_warming(clone, clone);
  EXPECT_FALSE(fs::exists(clone / "node_modules.vantory-warming"));
  // The thread is nobody's to join: wait for its line, within a deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (log.matching("warming_partial_discarded").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(log.matching("INFO warming_partial_discarded ok=true").size(), 1U);
  // The log line is written after the deletion has ended, so once it has been seen the trash no
  // longer shows in the listing.
  EXPECT_EQ(names_in(dir.path() / "project"), std::set<std::string>{"alice"});
}

}  // namespace

}  // namespace clone_removal_test
