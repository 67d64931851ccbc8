/*
 * Exercises the rotating log on real files in temporary directories: segment naming, opening, the
 * size cap, shifting of old segments, recovery after failures and the takeover of standard output
 * and error. The plain rotation tests run in the test process. Tests that install the process-wide
 * log, redirect descriptors or lower the descriptor limit run inside in_child(), since an
 * installed log cannot be removed again and would leak into later tests. Those bodies report
 * through CHILD_EXPECT, which returns a failure text that the parent compares with the empty
 * string.
 */
#include "engine/enginelog/rotating.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.hpp"
#include "testing/files.hpp"

namespace {

using testing_support::slurp;
using testing_support::spill;

namespace fs = std::filesystem;
using enginelog::RotatingLog;

// An open failure is recorded here and gives nullptr, so callers still assert on the result before
// using it.
std::unique_ptr<RotatingLog> open_log(const fs::path& path, RotatingLog::Options options) {
  auto log = RotatingLog::open(path, options);
  if (!log) ADD_FAILURE() << kit::describe(log.error());
  return log ? std::move(*log) : nullptr;
}

// Runs `body` in a forked child so that what it does to fds 1 and 2 and to the
// once-only process log stays there. Gives the child's failure text, empty
// when it passed.
std::string in_child(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The body returns text because a gtest failure recorded in the child would not reach the
    // parent's results. _exit then skips the exit handlers and buffered streams that the fork
    // copied.
    std::string failure = body();
    (void)!::write(pipe_fds[1], failure.data(), failure.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string failure;
  char buf[512];
  // Reading ends when the child exits and closes the last write end, which is why the parent
  // closes its own copy first. Draining before waitpid keeps a child with a long message from
  // blocking on a full pipe.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) failure.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A crashed child may have written nothing, which would look like a pass without this check.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failure += " (child ended abnormally)";
  return failure;
}

// Returns from the enclosing function, so it fits only bodies that return std::string. Cleanup
// placed after a failing check in the same body is skipped.
#define CHILD_EXPECT(cond)                                             \
  do {                                                                 \
    if (!(cond)) return std::string("failed: " #cond " at line ") + std::to_string(__LINE__); \
  } while (0)

TEST(SegmentPath, NamesBesideTheLog) {
  // The last three paths have an empty file name, "..", and bytes that are not UTF-8. Each takes
  // the fallback name but keeps its parent directory.
  struct Case {
    fs::path log;
    std::uint64_t n;
    fs::path want;
  } cases[] = {
      {"/e/logs/engine.log", 1, "/e/logs/engine.log.1"},
      {"/var/host.log", 8, "/var/host.log.8"},
      {"host", 3, "host.3"},
      {"/e/logs/", 1, "/e/logs/engine.log.1"},
      {"/e/..", 2, "/e/engine.log.2"},
      {"/e/\xff\xfe", 1, "/e/engine.log.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(enginelog::segment_path(c.log, c.n), c.want) << c.log;
}

TEST(OpenAppend, CreatesParentsPrivatelyAndReadsSize) {
  testing_support::TempDir dir;
  auto path = dir.path() / "a" / "b" / "engine.log";
  auto first = enginelog::open_append(path);
  ASSERT_TRUE(first) << kit::describe(first.error());
  EXPECT_EQ(first->size, 0u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  spill(path, "12345");
  auto again = enginelog::open_append(path);
  ASSERT_TRUE(again);
  // Opening appends and does not truncate, so the size counts what the file already held.
  EXPECT_EQ(again->size, 5u);

  // The explicit length 3 keeps the NUL and the "y" after it in the string; a plain literal would
  // end at "x".
  EXPECT_FALSE(enginelog::open_append(std::string("x\0y", 3)));
  spill(dir.path() / "file", "");
  // The parent is a regular file here, so no directory can be made there and the open has to fail.
  auto under_file = enginelog::open_append(dir.path() / "file" / "engine.log");
  ASSERT_FALSE(under_file);
}

TEST(RotatingLog, RotatesOnlyWhenTheLineWouldPassTheCap) {
  // Cap 10: a 5-byte file takes a 4-byte line (5 + 4 + 1 = 10) without rotating.
  struct Case {
    std::string line;
    bool rotates;
  } cases[] = {{"abcd", false}, {"abcde", true}};
  // With "abcde" the sum is 5 + 5 + 1 = 11, past the cap of 10, so the old bytes move to segment 1
  // and the count restarts at 6.
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    auto path = dir.path() / "engine.log";
    // Written before the log is opened, so the test also shows that bytes from an earlier run
    // count towards the cap.
    spill(path, "old!\n");
    auto log = open_log(path, {.max_bytes = 10, .keep = 1});
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append(c.line));
    if (c.rotates) {
      EXPECT_EQ(slurp(enginelog::segment_path(path, 1)), "old!\n");
      EXPECT_EQ(slurp(path), c.line + "\n");
      EXPECT_EQ(log->size(), c.line.size() + 1);
    } else {
      EXPECT_FALSE(fs::exists(enginelog::segment_path(path, 1)));
      EXPECT_EQ(slurp(path), "old!\n" + c.line + "\n");
      EXPECT_EQ(log->size(), 10u);
    }
  }
}

TEST(RotatingLog, OversizeLineGoesWholeIntoAnEmptyFileAndTheNextRotates) {
  testing_support::TempDir dir;
  auto path = dir.path() / "engine.log";
  spill(enginelog::segment_path(path, 1), "previous segment\n");
  auto log = open_log(path, {.max_bytes = 8, .keep = 0});  // keep 0 acts as 1
  ASSERT_TRUE(log);
  std::string big(100, 'x');
  // 101 bytes exceed the cap of 8, but the file is empty, so no rotation comes first and segment 1
  // stays as it was.
  ASSERT_TRUE(log->append(big));
  EXPECT_EQ(slurp(path), big + "\n");
  // Now 101 + 5 is past the cap and the file is not empty, so the long line moves to segment 1
  // over the previous segment.
  ASSERT_TRUE(log->append("next"));
  EXPECT_EQ(slurp(enginelog::segment_path(path, 1)), big + "\n");  // replaced, no note line
  EXPECT_EQ(slurp(path), "next\n");
  EXPECT_FALSE(fs::exists(enginelog::segment_path(path, 2)));
}

TEST(RotatingLog, HostLogShiftsSegmentsAndNotesTheDroppedOne) {
  struct Case {
    std::vector<int> present;  // segments there before the rotation
    bool noted;
  } cases[] = {{{1, 2, 3, 4, 5, 6, 7, 8}, true}, {{1, 2}, false}, {{}, false}};
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    auto path = dir.path() / "host.log";
    for (int i : c.present) spill(enginelog::segment_path(path, i), "seg" + std::to_string(i) + "\n");
    spill(path, "current\n");
    // The current file holds 8 bytes and "fresh" needs 6, so 14 passes the cap of 12 and the
    // single append below causes exactly one rotation.
    auto log = open_log(path, {.max_bytes = 12, .keep = 8, .note_dropped = true});
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append("fresh"));

    EXPECT_EQ(slurp(path), "fresh\n");
    std::string first = slurp(enginelog::segment_path(path, 1));
    // The note is written to the current file before that file is renamed, so it ends up at the
    // end of segment 1. Its bytes=5 is the size of "seg8\n", the segment about to be overwritten.
    if (c.noted) {
      std::string tail = " WARN corrald.host_log_segment_dropped segment=host.log.8 bytes=5 kept=8\n";
      ASSERT_TRUE(first.starts_with("current\n[vantory] ")) << first;
      EXPECT_TRUE(first.ends_with(tail)) << first;
      // The timestamp has a fixed width for this year range, so the total length shows that
      // nothing else stands between the tag and the tail.
      EXPECT_EQ(first.size(), std::string("current\n[vantory] 2026-01-05T09:14:03Z").size() + tail.size());
    } else {
      EXPECT_EQ(first, "current\n");
    }
    for (int i : c.present) {
      // Segment 8 has no successor: segment 7 was renamed over it.
      if (i == 8) continue;
      EXPECT_EQ(slurp(enginelog::segment_path(path, i + 1)), "seg" + std::to_string(i) + "\n") << i;
    }
    // Segments 1 and 2 became 2 and 3, and the current file became 1, so number 4 must not appear.
    if (c.present.size() == 2) {
      EXPECT_FALSE(fs::exists(enginelog::segment_path(path, 4)));
    }
  }
}

TEST(RotatingLog, ManyThreadsLoseNoLineAcrossRotations) {
  testing_support::TempDir dir;
  auto path = dir.path() / "engine.log";
  constexpr int kThreads = 8;
  constexpr int kLines = 1500;
  constexpr std::uint64_t kCap = 4096;
  // The 12000 lines take at most 19 bytes each, about 228 kB or under 60 segments, so a keep of
  // 1000 drops none and every line can be counted afterwards.
  auto log = open_log(path, {.max_bytes = kCap, .keep = 1000});
  ASSERT_TRUE(log);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        if (!log->append("thread=" + std::to_string(t) + " line=" + std::to_string(i))) ADD_FAILURE();
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<std::string> seen;
  std::size_t total = 0;
  // Segment 0 stands for the current file. Rotation numbers the older ones without gaps, so the
  // first missing number ends the scan.
  for (std::uint64_t seg = 0;; ++seg) {
    fs::path file = seg == 0 ? path : enginelog::segment_path(path, seg);
    if (!fs::exists(file)) break;
    std::string bytes = slurp(file);
    // Each line is far shorter than the cap, so the exception for oversize lines does not apply
    // and the cap holds for every file.
    EXPECT_LE(bytes.size(), kCap) << file;
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);) {
      ++total;
      seen.insert(line);
    }
  }
  EXPECT_EQ(total, std::size_t{kThreads * kLines});
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kLines});  // every line whole, none twice
}

TEST(RotatingLog, FailedReopenDoesNotKeepShiftingSegments) {
  testing_support::TempDir dir;
  auto path = dir.path() / "host.log";
  std::string failure = in_child([&]() -> std::string {
    for (int i = 1; i <= 3; ++i) spill(enginelog::segment_path(path, i), "seg" + std::to_string(i) + "\n");
    spill(path, "current\n");
    // The 8 bytes in the file plus 6 for "lost?" pass the cap of 10, so both failing appends below
    // go through the rotation path.
    auto log = RotatingLog::open(path, {.max_bytes = 10, .keep = 8, .note_dropped = true});
    CHILD_EXPECT(log);
    // Leave no free descriptor: the rename of the current file works, reopening it does not.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    // open() gives the lowest free descriptor, so this number shows where the next one would land.
    // Using it as the soft limit makes further opens fail, while descriptors already open, the
    // log's own included, keep working.
    int probe = ::open("/dev/null", O_RDONLY);
    ::close(probe);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    CHILD_EXPECT(::setrlimit(RLIMIT_NOFILE, &tight) == 0);
    bool first = (*log)->append("lost?").has_value();
    // The first call shifted the segments and left the reopen pending. The size count is
    // unchanged, so this call enters rotation again but only retries the open.
    bool second = (*log)->append("lost?").has_value();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    CHILD_EXPECT(!first && !second);
    CHILD_EXPECT(!fs::exists(path));
    CHILD_EXPECT(slurp(enginelog::segment_path(path, 1)) == "current\n");
    CHILD_EXPECT(slurp(enginelog::segment_path(path, 2)) == "seg1\n");
    // One shift moves segment 3 to 4. A second shift would have carried it on to 5, which the next
    // check rules out.
    CHILD_EXPECT(slurp(enginelog::segment_path(path, 4)) == "seg3\n");
    CHILD_EXPECT(!fs::exists(enginelog::segment_path(path, 5)));

    // With the limit restored, the pending open succeeds and the line goes into a new file without
    // another shift.
    CHILD_EXPECT((*log)->append("back"));
    CHILD_EXPECT(slurp(path) == "back\n");
    CHILD_EXPECT(slurp(enginelog::segment_path(path, 1)) == "current\n");
    CHILD_EXPECT(!fs::exists(enginelog::segment_path(path, 5)));
    return {};
  });
  EXPECT_EQ(failure, "");
}

TEST(RotatingLog, RemovedLogDirectoryIsRecreatedAtRotation) {
  testing_support::TempDir dir;
  auto path = dir.path() / "logs" / "engine.log";
  auto log = open_log(path, {.max_bytes = 10, .keep = 1});
  ASSERT_TRUE(log);
  ASSERT_TRUE(log->append("one"));
  // The log still holds its descriptor to the deleted file and counts 4 bytes in it.
  fs::remove_all(dir.path() / "logs");
  // 4 + 12 passes the cap of 10. The rename finds no file, which rotation tolerates, and the
  // reopen creates the directory again.
  ASSERT_TRUE(log->append("two two two"));
  EXPECT_EQ(slurp(path), "two two two\n");
}

TEST(RedirectStdio, FirstLogTakesStdioAndLaterOnesAreClosed) {
  testing_support::TempDir dir;
  std::string failure = in_child([&]() -> std::string {
    CHILD_EXPECT(enginelog::installed_log() == nullptr);
    auto first_path = dir.path() / "first.log";
    auto first = RotatingLog::open(first_path, {});
    CHILD_EXPECT(first);
    RotatingLog* first_raw = first->get();
    CHILD_EXPECT(&enginelog::redirect_stdio(std::move(*first)) == first_raw);
    CHILD_EXPECT(enginelog::installed_log() == first_raw);

    (void)!::write(STDERR_FILENO, "stderr text\n", 12);
    // This line goes through the sink and the text before it through descriptor 2. Both must land
    // in the same file in call order.
    enginelog::info("probe", "k=v");

    auto second_file = enginelog::open_append(dir.path() / "second.log");
    CHILD_EXPECT(second_file);
    // The number is kept because the OwnedFd is moved away next. Below, fcntl giving -1 shows that
    // the rejected log closed it.
    int second_fd = second_file->fd.get();
    RotatingLog& got = enginelog::redirect_stdio(
        std::make_unique<RotatingLog>(dir.path() / "second.log", std::move(*second_file), RotatingLog::Options{}));
    CHILD_EXPECT(&got == first_raw);
    CHILD_EXPECT(::fcntl(second_fd, F_GETFD) == -1);
    (void)!::write(STDERR_FILENO, "still first\n", 12);

    std::string text = slurp(first_path);
    CHILD_EXPECT(text.starts_with("stderr text\n[vantory] "));
    CHILD_EXPECT(text.ends_with(" INFO corrald.probe k=v\nstill first\n"));
    CHILD_EXPECT(slurp(dir.path() / "second.log").empty());

    // The engine log is not opened over an installed log, and nothing is created.
    auto again = enginelog::open_engine_log(dir.path() / "engine");
    // The installed log is looked up before anything is opened, so not even the directory appears.
    CHILD_EXPECT(again && *again == first_path);
    CHILD_EXPECT(!fs::exists(dir.path() / "engine"));
    // A host log opened afterwards is created, then closed unused.
    auto host = enginelog::open_log_file(dir.path() / "host" / "host.log");
    // This path opens the file first and loses to the installed log afterwards, so the file exists
    // but the returned path is the first log's.
    CHILD_EXPECT(host && *host == first_path);
    CHILD_EXPECT(fs::exists(dir.path() / "host" / "host.log"));
    return {};
  });
  EXPECT_EQ(failure, "");
}

TEST(RedirectStdio, RacingInstallsAgreeOnOneLog) {
  testing_support::TempDir dir;
  std::string failure = in_child([&]() -> std::string {
    constexpr int kThreads = 8;
    // Each thread writes its own element, so no lock is needed. A failed open leaves nullptr
    // there, which the comparison with the winner catches.
    std::vector<RotatingLog*> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        auto log = RotatingLog::open(dir.path() / ("log" + std::to_string(t)), {});
        if (log) got[t] = &enginelog::redirect_stdio(std::move(*log));
      });
    }
    for (auto& th : threads) th.join();
    RotatingLog* winner = enginelog::installed_log();
    CHILD_EXPECT(winner != nullptr);
    for (RotatingLog* g : got) CHILD_EXPECT(g == winner);
    (void)!::write(STDERR_FILENO, "where\n", 6);
    for (int t = 0; t < kThreads; ++t) {
      fs::path file = dir.path() / ("log" + std::to_string(t));
      // Each open created its file, so the losers must exist and be empty. Text in a loser's file
      // would mean that a rejected log had touched descriptor 2.
      CHILD_EXPECT(slurp(file) == (file == winner->path() ? "where\n" : ""));
    }
    return {};
  });
  EXPECT_EQ(failure, "");
}

TEST(RedirectStdio, UnduplicableDescriptorIsInstalledAndStdioStays) {
  testing_support::TempDir dir;
  std::string failure = in_child([&]() -> std::string {
    auto before = dir.path() / "before.txt";
    // Standard error goes to a file first, so the test can read what arrives there after the
    // failed takeover.
    int fd = ::open(before.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    // Descriptor 900 is assumed not to be open. Duplicating it onto 1 and 2 then fails and leaves
    // both as they were, yet the log is installed all the same.
    auto log = std::make_unique<RotatingLog>(dir.path() / "closed.log",
                                             enginelog::AppendFile{.fd = enginelog::OwnedFd(900)},
                                             RotatingLog::Options{});
    RotatingLog* raw = log.get();
    CHILD_EXPECT(&enginelog::redirect_stdio(std::move(log)) == raw);
    CHILD_EXPECT(enginelog::installed_log() == raw);
    (void)!::write(STDERR_FILENO, "kept\n", 5);
    // The write into the closed descriptor fails, so the line falls back to standard error.
    enginelog::warn("fallback", "");
    std::string text = slurp(before);
    // Both the raw text and the log line that the sink could not write must be in this file, in
    // that order.
    CHILD_EXPECT(text.starts_with("kept\n[vantory] "));
    CHILD_EXPECT(text.ends_with(" WARN corrald.fallback\n"));
    return {};
  });
  EXPECT_EQ(failure, "");
}

TEST(RedirectStdio, StderrFollowsTheLogAcrossRotation) {
  testing_support::TempDir dir;
  std::string failure = in_child([&]() -> std::string {
    auto engine_dir = dir.path() / "engines" / "dev-4317";
    auto opened = enginelog::open_engine_log(engine_dir);
    CHILD_EXPECT(opened && *opened == engine_dir / "logs" / "engine.log");
    RotatingLog* log = enginelog::installed_log();
    CHILD_EXPECT(log != nullptr);
    // 16777215 bytes plus the line feed make 16777216, which equals the cap and does not pass it.
    // The next append is the one that rotates.
    CHILD_EXPECT(log->append(std::string(enginelog::kLogCapBytes - 1, 'x')));  // exactly at the cap
    CHILD_EXPECT(log->append("after rotation"));
    (void)!::write(STDERR_FILENO, "direct\n", 7);
    // Rotation duplicates the new file onto descriptors 1 and 2. Without that, "direct" would
    // follow the renamed file into segment 1, and the size check below would fail too.
    CHILD_EXPECT(slurp(*opened) == "after rotation\ndirect\n");
    CHILD_EXPECT(fs::file_size(enginelog::segment_path(*opened, 1)) == enginelog::kLogCapBytes);
    return {};
  });
  EXPECT_EQ(failure, "");
}

#undef CHILD_EXPECT

}  // namespace
