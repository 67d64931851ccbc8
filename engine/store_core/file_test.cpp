/*
 * Runs the store's file primitives on real files in temporary directories and checks what is left
 * on disk: contents, mode bits, leftover temporary names and lock state. Temporary files vanish on
 * rename, so an inotify watch records their names, while lock checks ask a separate process, since
 * it is other processes the lock has to keep out. The counter behind the temporary names belongs
 * to the whole process and moves on from test to test; tests that need exact names read its next
 * value first and count from there.
 */
#include "engine/store_core/file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace {

using testing_support::slurp;
using testing_support::spill;

namespace fs = std::filesystem;
using kit::IoKind;

using testing_support::TempDir;

// Follows links and keeps the set-id and sticky bits, so comparing with 0600 also proves that none
// of those is set. A file that cannot be examined gives 0, which no test here expects as a mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Looks at the directory itself, not below it, and lists links by their own name even when they
// dangle. The iteration order is unspecified, so callers use only the count or emptiness.
std::vector<std::string> names_with_prefix(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// Names of the files created in a directory, in creation order, as the kernel reports them.
class CreationLog {
 public:
  // The watch sees only what happens after it is added, so the log must be built before the write
  // under test. It asks for IN_CREATE alone: a rename reports a move instead, which keeps the
  // final target name out of the log.
  explicit CreationLog(const fs::path& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  // The destructor closes the descriptor, so a copy would close it twice.
  CreationLog(const CreationLog&) = delete;
  CreationLog& operator=(const CreationLog&) = delete;
  ~CreationLog() { ::close(fd_); }

  // Drains the queue. The descriptor is non-blocking, so an empty queue makes read fail at once
  // and ends the loop instead of hanging the test.
  std::vector<std::string> take() {
    std::vector<std::string> names;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      // One read can return several events of different lengths. The name's padded length is
      // counted in len, so the step to the next event is the header size plus len.
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0) names.emplace_back(ev->name);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return names;
  }

 private:
  int fd_;
};

// Must match the process id text that the code under test puts in its temporary names, which holds
// because both run in this same process.
const std::string kPid = std::to_string(::getpid());

TEST(WriteAtomic, TemporaryNamesCarryPidAndAGrowingCounterWhateverTheTarget) {
  TempDir dir;
  CreationLog log(dir.path());
  // Earlier tests may already have used up counter values, so the start is read and not taken as
  // 0. If it is 7, the two writes below must create the names ending in 7 and 8.
  const std::uint64_t first = store::next_temp_counter();

  ASSERT_TRUE(store::write_atomic(dir.path(), dir.path() / "store.json", "one"));
  // A different target still gets a ".store.json.tmp-" name, because the prefix is fixed and does
  // not come from the target.
  ASSERT_TRUE(store::write_atomic(dir.path(), dir.path() / "store-hold.json", "two"));

  const std::string prefix = ".store.json.tmp-" + kPid + "-";
  EXPECT_EQ(log.take(), (std::vector<std::string>{prefix + std::to_string(first), prefix + std::to_string(first + 1)}));
  EXPECT_EQ(slurp(dir.path() / "store.json"), "one");
  EXPECT_EQ(slurp(dir.path() / "store-hold.json"), "two");
  EXPECT_EQ(mode_of(dir.path() / "store.json"), 0600u);
  EXPECT_TRUE(names_with_prefix(dir.path(), ".store.json.tmp-").empty());
}

TEST(WriteAtomic, ReplacesAnExistingTarget) {
  TempDir dir;
  const fs::path target = dir.path() / "store.json";
  // The old text is longer than the new one, so writing over it without truncation would leave a
  // visible tail.
  spill(target, "a much longer previous content");
  ASSERT_TRUE(store::write_atomic(dir.path(), target, "new"));
  EXPECT_EQ(slurp(target), "new");
}

TEST(WriteAtomic, FailuresLeaveNoTemporaryFileAndTheTargetAsItWas) {
  TempDir dir;
  // A non-empty directory in the target's place makes the final rename fail.
  const fs::path target = dir.path() / "store.json";
  fs::create_directory(target);
  spill(target / "inner", "inner");

  auto r = store::write_atomic(dir.path(), target, "bytes");
  ASSERT_FALSE(r);
  // The temporary file was already written and synced when the rename failed, so this path also
  // covers its removal. The reported error must be that of the rename, not of the clean-up.
  EXPECT_EQ(r.error().kind, IoKind::IsADirectory) << kit::describe(r.error());
  EXPECT_TRUE(names_with_prefix(dir.path(), ".store.json.tmp-").empty());
  EXPECT_EQ(slurp(target / "inner"), "inner");

  // A missing directory fails at creation.
  auto missing = store::write_atomic(dir.path() / "nope", dir.path() / "nope" / "store.json", "x");
  ASSERT_FALSE(missing);
  // Only a name that is already taken leads to another attempt; a missing directory ends the loop
  // on the first one.
  EXPECT_EQ(missing.error().kind, IoKind::NotFound);
}

// Plants a link to a real file, a plain file and a dangling link under the next three names.
// Exclusive creation must refuse all three without opening them; following the dangling link would
// create "would-be-created".
TEST(WriteAtomic, PlantedNamesAreSteppedOverAndNeverFollowed) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  spill(victim, "keep");
  const std::string prefix = ".store.json.tmp-" + kPid + "-";
  const std::uint64_t n = store::next_temp_counter();
  const fs::path link = dir.path() / (prefix + std::to_string(n));
  const fs::path planted = dir.path() / (prefix + std::to_string(n + 1));
  const fs::path dangling = dir.path() / (prefix + std::to_string(n + 2));
  fs::create_symlink(victim, link);
  spill(planted, "planted");
  fs::create_symlink(dir.path() / "would-be-created", dangling);

  ASSERT_TRUE(store::write_atomic(dir.path(), dir.path() / "store.json", "fresh"));

  EXPECT_EQ(slurp(dir.path() / "store.json"), "fresh");
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(planted), "planted");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(dir.path() / "would-be-created"));
  // Values n, n+1 and n+2 are spent on the planted names and n+3 succeeds, so the next one is n+4.
  // The successful temporary file has been renamed away, which leaves just the three planted
  // names.
  EXPECT_EQ(store::next_temp_counter(), n + 4);
  EXPECT_EQ(names_with_prefix(dir.path(), prefix).size(), 3u);
}

TEST(WriteAtomic, GivesUpWhenEveryNameItTriesIsTaken) {
  TempDir dir;
  const std::string prefix = ".store.json.tmp-" + kPid + "-";
  const std::uint64_t n = store::next_temp_counter();
  // 200 is well above the limit of 64 attempts, so the write runs out of tries at n+63 while names
  // are still taken. Raising that limit to more than 200 would make this write succeed and the
  // test fail.
  for (std::uint64_t i = 0; i < 200; ++i) spill(dir.path() / (prefix + std::to_string(n + i)), "");

  auto r = store::write_atomic(dir.path(), dir.path() / "store.json", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoKind::AlreadyExists);
  EXPECT_FALSE(fs::exists(dir.path() / "store.json"));
  // The count shows that giving up removes none of the files that were in the way.
  EXPECT_EQ(names_with_prefix(dir.path(), prefix).size(), 200u);
}

TEST(RewriteFile, KeepsTheTargetsModeOrUsesTheCreationMask) {
  struct Case {
    const char* label;
    int existing_mode;  // -1: no target
    unsigned expected;
  };
  // With a target, the temporary file starts at 0600 and then gets the target's bits by fchmod,
  // which the mask does not affect. Without one, it is created with 0666 and the kernel applies
  // the mask: 0666 less 022 is 0644.
  const Case cases[] = {{"0644 target", 0644, 0644}, {"0600 target", 0600, 0600}, {"0640 target", 0640, 0640},
                        {"no target, umask 022", -1, 0644}};
  // The mask belongs to the whole process, so the old value is kept to be put back after the loop.
  const mode_t old_mask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const fs::path target = dir.path() / "workspace.json";
    if (c.existing_mode >= 0) {
      spill(target, "old content that is longer");
      ::chmod(target.c_str(), static_cast<mode_t>(c.existing_mode));
    }
    // The fixed name an in-place rewriter might once have truncated through.
    const fs::path victim = dir.path() / "victim";
    spill(victim, "keep");
    // The real temporary name goes on with "-" and a counter after the process id, so this link is
    // never in its way. It shares the prefix counted below, hence the expected count of 1.
    fs::create_symlink(victim, dir.path() / (".workspace.json.store-tmp-" + kPid));

    ASSERT_TRUE(store::rewrite_file(target, "new"));
    EXPECT_EQ(slurp(target), "new");
    EXPECT_EQ(mode_of(target), c.expected);
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_EQ(names_with_prefix(dir.path(), ".workspace.json.store-tmp-").size(), 1u);  // the planted link only
  }
  ::umask(old_mask);
}

TEST(RewriteFile, PathWithoutAPlainNameUsesWorkspaceAndCleansUpOnFailure) {
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  spill(dir.path() / "sub" / "keep", "x");
  CreationLog log(dir.path() / "sub");

  // The parent of "sub/.." is "sub", so the temporary file is created there, while the rename aims
  // at a directory and must fail. The log proves that the file did exist under the fallback name
  // before it was removed.
  auto r = store::rewrite_file(dir.path() / "sub" / "..", "bytes");
  ASSERT_FALSE(r);
  const auto created = log.take();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(created[0].starts_with(".workspace.store-tmp-" + kPid + "-")) << created[0];
  EXPECT_TRUE(names_with_prefix(dir.path() / "sub", ".workspace.store-tmp-").empty());
}

// Runs util-linux flock(1) without waiting: true when it got the lock.
bool other_process_can_lock(const fs::path& path, bool shared) {
  // With -n, flock exits non-zero when the lock is taken; otherwise it runs "true" and exits 0. A
  // command that cannot run also gives false, which the cases expecting true would expose.
  const std::string cmd = std::string("flock -n ") + (shared ? "-s " : "-x ") + "'" + path.string() + "' true";
  const int status = std::system(cmd.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(LockFile, ExcludesOtherProcessesByMode) {
  TempDir dir;
  const fs::path path = dir.path() / "lock";
  struct Case {
    store::LockMode held;
    bool other_shared;
    bool other_gets_it;
  };
  const Case cases[] = {{store::LockMode::exclusive, true, false},
                        {store::LockMode::exclusive, false, false},
                        {store::LockMode::shared, true, true},
                        {store::LockMode::shared, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "held exclusive=" << (c.held == store::LockMode::exclusive)
                                    << " other shared=" << c.other_shared);
    auto lock = store::lock_file(path, c.held);
    ASSERT_TRUE(lock && lock->held());
    EXPECT_EQ(other_process_can_lock(path, c.other_shared), c.other_gets_it);
    // Moving hands over the descriptor without unlocking, so the other process must still be
    // refused. The exclusive request is the right probe, as it conflicts with a shared lock as
    // well as an exclusive one.
    store::FileLock moved = std::move(*lock);
    EXPECT_FALSE(lock->held());
    EXPECT_EQ(other_process_can_lock(path, false), false);
    // Assigning an empty lock must release the old one at once, not when the variable goes out of
    // scope. The next case needs this too, since it locks the same path.
    moved = store::FileLock();
    EXPECT_TRUE(other_process_can_lock(path, false));
  }
  EXPECT_EQ(mode_of(path), 0600u);
  // The descriptor does not leak into children.
  auto lock = store::lock_file(path, store::LockMode::exclusive);
  ASSERT_TRUE(lock);
  EXPECT_NE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(LockFile, AWaitingLockProceedsOnceTheOtherProcessReleases) {
  TempDir dir;
  const fs::path path = dir.path() / "workspace.json";
  const fs::path held_marker = dir.path() / "held";
  // The shell touches the marker only after flock has the lock, then blocks reading the pipe from
  // popen. Seeing the marker therefore proves that the lock is held.
  const std::string cmd = "flock -x '" + path.string() + ".lock' sh -c 'touch \"" + held_marker.string() +
                          "\"; read _ignored'";
  FILE* child = ::popen(cmd.c_str(), "w");
  ASSERT_NE(child, nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(held_marker) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(fs::exists(held_marker));

  std::atomic<bool> done{false};
  // Starts as an error, so a success seen later can only come from the waiting thread. The thread
  // writes it and the test reads it only after the join, so it needs no lock of its own.
  kit::IoResult<store::FileLock> got = std::unexpected(kit::IoError{});
  std::thread waiter([&] {
    got = store::lock_beside(path);
    done = true;
  });
  EXPECT_FALSE(done.load());  // the other process still holds it
  ::pclose(child);            // closing its input ends it and releases the lock
  // Joining has to come after the pipe is closed: lock_beside waits without a time limit, so the
  // opposite order would hang.
  waiter.join();
  ASSERT_TRUE(got) << kit::describe(got.error());
  EXPECT_TRUE(got->held());
  // Even a shared request is refused, which shows that lock_beside takes the lock exclusively and
  // on the name with ".lock" added.
  EXPECT_FALSE(other_process_can_lock(fs::path(path.string() + ".lock"), true));
}

TEST(FileStamp, FollowsLinksAndChangesWhenTheFileIsReplaced) {
  TempDir dir;
  const fs::path file = dir.path() / "store.json";
  EXPECT_FALSE(store::file_stamp(file));

  ASSERT_TRUE(store::write_atomic(dir.path(), file, "12345"));
  const auto first = store::file_stamp(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size, 5u);
  EXPECT_TRUE(first->mtime);
  EXPECT_EQ(store::file_stamp(file), first);

  fs::create_symlink(file, dir.path() / "link");
  EXPECT_EQ(store::file_stamp(dir.path() / "link"), first);

  // Same size, new content: the new inode tells them apart.
  ASSERT_TRUE(store::write_atomic(dir.path(), file, "54321"));
  const auto second = store::file_stamp(file);
  ASSERT_TRUE(second);
  // The old file still exists while its replacement is being created, so the two cannot share an
  // inode number. The stamps thus differ even if both modification times happen to be equal.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->size, 5u);
}

TEST(Clock, MillisecondsOfWallClockReadings) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kBig = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t sec, nsec;
    std::uint64_t ms;
  };
  // The last row overflows only through its sub-second part: 18446744073709551 s gives
  // 18446744073709551000 ms, which fits, but adding 999 passes the maximum of ...551615, so the
  // result is clamped. In the fourth row 999999 ns is less than one millisecond and is cut to 0.
  const Case cases[] = {{-1, 999'999'999, 0}, {-86400, 0, 0}, {0, 0, 0},         {0, 999'999, 0},
                        {1, 500'000'000, 1500}, {1'700'000'000, 123'456'789, 1'700'000'000'123},
                        {kBig, 0, kMax},       {static_cast<std::int64_t>(kMax / 1000), 999'000'000, kMax}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sec << "s " << c.nsec << "ns");
    EXPECT_EQ(store::unix_ms(c.sec, c.nsec), c.ms);
  }
  const auto sys = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::uint64_t now = store::now_ms();
  // Subtracts the smaller from the larger, because an unsigned difference the other way round
  // would wrap to a huge number.
  EXPECT_LE(sys > now ? sys - now : now - sys, 5000u);
}

TEST(EnsurePrivateDir, CreatesParentsAndTightensAnExistingDirectory) {
  TempDir dir;
  const fs::path nested = dir.path() / "a" / "b" / "store";
  ASSERT_TRUE(store::ensure_private_dir(nested));
  EXPECT_EQ(mode_of(nested), 0700u);

  const fs::path open_dir = dir.path() / "open";
  fs::create_directory(open_dir);
  ::chmod(open_dir.c_str(), 0755);
  ASSERT_TRUE(store::ensure_private_dir(open_dir));
  EXPECT_EQ(mode_of(open_dir), 0700u);

  spill(dir.path() / "file", "x");
  // A plain file stands where a parent directory is needed, so creating the directories fails and
  // the mode change is never reached.
  EXPECT_FALSE(store::ensure_private_dir(dir.path() / "file" / "store"));
}

TEST(BackupPath, AcceptsOnlyPlainPremigrationNames) {
  const fs::path backups = "/e/backups";
  struct Case {
    std::string_view name;
    bool accepted;
  };
  // The bare prefix is accepted, as nothing has to follow it. The row with a NUL gives its length
  // of 16 explicitly; built from the literal alone, the view would stop at the NUL and become
  // "premigration-a", an accepted name.
  const Case cases[] = {
      {"premigration-2024.json", true},
      {"premigration-x", true},
      {"premigration-", true},
      {"premigration", false},
      {"premigratio-x", false},
      {"Premigration-x", false},
      {"", false},
      {"premigration-../../etc/passwd", false},
      {"premigration-a/b", false},
      {"premigration-a\\b", false},
      {std::string_view("premigration-a\0x", 16), false},
      {"../premigration-x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = store::cutover::backup_path(backups, c.name);
    EXPECT_EQ(p.has_value(), c.accepted);
    if (p) {
      EXPECT_EQ(*p, backups / std::string(c.name));
    }
  }
}

}  // namespace
