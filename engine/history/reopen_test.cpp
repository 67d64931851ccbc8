/*
 * Runs whole preparations of a recorded session against a throwaway projects root, then tries the
 * file helpers alone. Each Reopen test builds its own Fixture, calls prepare_reopen with places
 * inside that fixture, and reads the outcome from the disk: contents, mode bits, write times and
 * what is left in the scratch directory. No files pass from one test to another. The file size
 * limit and its signal handling, which are process-wide, are put back before the result is
 * checked.
 */
#include "engine/history/reopen.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "engine/hydrate/transcripts.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace reopen_test {

namespace fs = std::filesystem;
using testing_support::slurp;
using testing_support::spill;

constexpr const char* kSession = "5f0c7d2e-8a1b-4c3d-9e4f-6a7b8c9d0e1f";

// lstat reports a link's own bits, not its target's; a path that cannot be read gives 0, which
// equals neither 0600 nor 0700, so a missing file fails the mode checks.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A projects root with the session recorded in `old_cwd`, as Claude Code
// writes it: a queue-operation line without cwd, the user line with cwd,
// branch and entry point; after a rename a custom-title line and the
// sidecar <uuid>/custom-title.json.
struct Fixture {
  // Declared first: the paths below are initialised from it in declaration order, and it is
  // destroyed after them.
  testing_support::TempDir dir;
  fs::path root = dir.path() / "home" / ".claude" / "projects";
  fs::path scratch = dir.path() / "history" / "tmp";
  std::string old_cwd = "/home/ana/proj";
  fs::path source_dir = root / "-home-ana-proj";
  fs::path source = source_dir / (std::string(kSession) + ".jsonl");
  fs::path target = dir.path() / "clones" / "proj_2";

  Fixture() {
    fs::create_directories(source_dir);
    fs::create_directories(target);
    // Two branches are recorded, so reading the first instead of the last would show as main; the
    // old cwd stands both as a value of its own and inside message text, so both forms of
    // rewriting are covered.
    spill(source, std::string("{\"type\":\"queue-operation\",\"operation\":\"enqueue\",\"sessionId\":\"") + kSession +
                      "\"}\n"
                      "{\"type\":\"user\",\"cwd\":\"/home/ana/proj\",\"gitBranch\":\"main\",\"entrypoint\":\"sdk-cli\","
                      "\"message\":{\"content\":\"edit /home/ana/proj/src/a.rs\"}}\n"
                      "{\"type\":\"assistant\",\"cwd\":\"/home/ana/proj\",\"gitBranch\":\"feature/x\"}\n"
                      "{\"type\":\"custom-title\",\"customTitle\":\"Renamed\",\"sessionId\":\"" +
                      kSession + "\"}\n");
    ::chmod(source.c_str(), 0600);
    const fs::path side = source_dir / kSession;
    fs::create_directories(side);
    ::chmod(side.c_str(), 0700);
    spill(side / "custom-title.json", "{\"title\":\"Renamed\",\"cwd\":\"/home/ana/proj\"}");
    ::chmod((side / "custom-title.json").c_str(), 0600);
    // Ten levels deep, a link, and a plain text file.
    fs::path deep = side;
    // Directory d1 holds d2 and so on, and each file names its level, so a copy shows both how
    // deep it came from and whether it was rewritten.
    for (int i = 1; i <= 10; ++i) {
      deep /= "d" + std::to_string(i);
      fs::create_directories(deep);
      spill(deep / "f.txt", "at /home/ana/proj level " + std::to_string(i));
    }
    fs::create_symlink("/etc/passwd", side / "link");
  }

  history::ReopenPlaces places() const { return {root, scratch}; }
  // prepare_reopen names the directory after the canonical target, so a temporary directory
  // reached through a link would otherwise lead target_dir() to another name.
  std::string target_cwd() const { return fs::canonical(target).string(); }
  fs::path target_dir() const { return root / hydrate::cli_project_dir_name(target_cwd()); }
  fs::path target_file() const { return target_dir() / (std::string(kSession) + ".jsonl"); }
};

TEST(Reopen, CopiesRewrittenTranscriptAndSidecarUnderTheCliName) {
  Fixture f;
  const auto r = history::prepare_reopen(f.places(), kSession, f.target_cwd());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, std::optional<std::string>("feature/x"));
  // The CLI's name: "_" is "-", so the older encoding would not be found by --resume.
  EXPECT_EQ(f.target_dir().filename().string().find('_'), std::string::npos);
  const std::string copy = slurp(f.target_file());
  EXPECT_NE(copy.find("\"cwd\":\"" + f.target_cwd() + "\""), std::string::npos);
  EXPECT_NE(copy.find(f.target_cwd() + "/src/a.rs"), std::string::npos);
  EXPECT_EQ(copy.find("/home/ana/proj"), std::string::npos);
  EXPECT_EQ(mode_of(f.target_file()), 0600U);

  const fs::path side = f.target_dir() / kSession;
  EXPECT_EQ(mode_of(side), 0700U);
  EXPECT_EQ(mode_of(f.target_dir()), 0700U);
  EXPECT_EQ(slurp(side / "custom-title.json"), "{\"title\":\"Renamed\",\"cwd\":\"" + f.target_cwd() + "\"}");
  EXPECT_EQ(mode_of(side / "custom-title.json"), 0600U);
  // symlink_status looks at the link itself; plain exists() on the path would follow it and report
  // on its target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(side / "link")));
  // Depth 0 is the sidecar itself: levels d1..d8 are copied, d9 and below not.
  fs::path deep = side;
  for (int i = 1; i <= 10; ++i) {
    deep /= "d" + std::to_string(i);
    EXPECT_EQ(fs::exists(deep / "f.txt"), i <= 8) << i;
    if (i <= 8) {
      EXPECT_EQ(slurp(deep / "f.txt"), "at " + f.target_cwd() + " level " + std::to_string(i));
      EXPECT_EQ(mode_of(deep), 0700U);
    }
  }
  // No scratch file outlives the preparation; the scratch directory is private.
  EXPECT_TRUE(fs::is_empty(f.scratch));
  EXPECT_EQ(mode_of(f.scratch), 0700U);
}

TEST(Reopen, ARepeatSucceedsAChangedTargetIsRefused) {
  Fixture f;
  ASSERT_TRUE(history::prepare_reopen(f.places(), kSession, f.target_cwd()).has_value());
  // An unchanged write time shows that the repeat left the file alone, which equal contents alone
  // would not.
  const auto first_time = fs::last_write_time(f.target_file());
  const auto again = history::prepare_reopen(f.places(), kSession, f.target_cwd());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(fs::last_write_time(f.target_file()), first_time);

  // The reopened agent has written to its transcript since.
  const std::string grown = slurp(f.target_file()) + "{\"type\":\"user\"}\n";
  spill(f.target_file(), grown);
  // (Older than the source: else the target itself is the newest transcript
  // of the session, and already in place.)
  fs::last_write_time(f.target_file(), fs::last_write_time(f.source) - std::chrono::hours(1));
  const auto changed = history::prepare_reopen(f.places(), kSession, f.target_cwd());
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error(), history::kHistoryTargetExists);
  EXPECT_EQ(slurp(f.target_file()), grown);
  EXPECT_TRUE(fs::is_empty(f.scratch));
}

TEST(Reopen, TakesTheNewerOfTwoSources) {
  Fixture f;
  const fs::path other = f.root / "-elsewhere" / (std::string(kSession) + ".jsonl");
  fs::create_directories(other.parent_path());
  spill(other, "{\"type\":\"user\",\"cwd\":\"/elsewhere\",\"gitBranch\":\"newer\"}\n");
  // Setting the source an hour back makes the order certain even where both files were written
  // within one clock tick.
  fs::last_write_time(f.source, fs::last_write_time(other) - std::chrono::hours(1));
  const auto r = history::prepare_reopen(f.places(), kSession, f.target_cwd());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::optional<std::string>("newer"));
  // The cwd replaced is the one recorded in the chosen file, /elsewhere, not the one in the older
  // transcript.
  EXPECT_EQ(slurp(f.target_file()), "{\"type\":\"user\",\"cwd\":\"" + f.target_cwd() + "\",\"gitBranch\":\"newer\"}\n");
}

TEST(Reopen, WithoutCwdTheCopyIsByteForByte) {
  Fixture f;
  // No line has a cwd, so there is no old path to replace: the path member stays as it is, and so
  // does the missing line feed at the end.
  const std::string text = "{\"type\":\"user\",\"path\":\"/home/ana/proj/x\"}\n{\"no\":\"branch\"}";
  spill(f.source, text);
  const auto r = history::prepare_reopen(f.places(), kSession, f.target_cwd());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(slurp(f.target_file()), text);
}

TEST(Reopen, AlreadyInPlaceWritesNothing) {
  Fixture f;
  fs::create_directories(f.target_dir());
  // A move, not a copy: the session's only transcript is now the very file a preparation would
  // write.
  fs::rename(f.source, f.target_file());
  const auto r = history::prepare_reopen(f.places(), kSession, f.target_cwd());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::optional<std::string>("feature/x"));
  EXPECT_FALSE(fs::exists(f.scratch));
}

TEST(Reopen, RefusalsAndMissingSessions) {
  Fixture f;
  struct Case {
    const char* name;
    std::string session;
    std::string target;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {"dot in id", "a.b", "/x", history::kBadRequest},
      {"slash in id", "a/b", "/x", history::kBadRequest},
      {"empty id", "", "/x", history::kBadRequest},
      {"relative target", kSession, "x/y", history::kBadRequest},
      {"empty target", kSession, "", history::kBadRequest},
      {"unknown session", "00000000-0000-4000-8000-000000000000", "/x", history::kHistoryNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = history::prepare_reopen(f.places(), c.session, c.target);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.code);
  }
  const auto r = history::prepare_reopen({f.dir.path() / "no-root", f.scratch}, kSession, "/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), history::kHistoryNotFound);
  // Checked after all the cases: none of these refusals got as far as making the scratch
  // directory.
  EXPECT_FALSE(fs::exists(f.scratch));
}

TEST(Reopen, AScratchDirectoryUnderAFileIsHistoryIoWithNothingNew) {
  Fixture f;
  // A directory cannot be created below a regular file, whatever the user's rights, so this fails
  // for root too.
  spill(f.dir.path() / "plain", "x");
  const auto r = history::prepare_reopen({f.root, f.dir.path() / "plain" / "tmp"}, kSession, f.target_cwd());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), history::kHistoryIo);
  EXPECT_FALSE(fs::exists(f.target_dir()));
}

TEST(Reopen, AWriteFailingAfterTheTargetDirectoryWasMadeLeavesNothingNew) {
  Fixture f;
  // The transcript is small; a sidecar file is larger than the file size limit.
  const fs::path big = f.source_dir / kSession / "big.json";
  // 200,002 bytes with the quotes, over the 100,000 set below, while the transcript of a few
  // hundred bytes fits; the failure therefore comes with the sidecar.
  spill(big, "\"" + std::string(200'000, 'b') + "\"");
  ::chmod(big.c_str(), 0600);
  const fs::path target = f.dir.path() / "fresh" / "deeper";  // does not exist: the literal name is used
  const fs::path target_dir = f.root / hydrate::cli_project_dir_name(target);

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which ends the process by default; ignored, it lets the
  // write fail with EFBIG instead.
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, since an unprivileged process could not raise a lowered hard
  // limit again.
  small.rlim_cur = 100'000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto r = history::prepare_reopen(f.places(), kSession, target.string());
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), history::kHistoryIo);
  EXPECT_FALSE(fs::exists(target_dir));
  EXPECT_TRUE(fs::exists(f.root));  // existed before: kept
  EXPECT_TRUE(fs::is_empty(f.scratch));
}

TEST(ReopenParts, FilesIdenticalAndPlaceNewFile) {
  testing_support::TempDir dir;
  // The files a and c agree for 70,000 bytes and differ in the last one, so a comparison that
  // stopped early would call them equal; d is the same text one byte shorter.
  const std::string block(70'000, 'q');
  spill(dir.path() / "a", block + "x");
  spill(dir.path() / "b", block + "x");
  spill(dir.path() / "c", block + "y");
  spill(dir.path() / "d", block);
  EXPECT_EQ(history::files_identical(dir.path() / "a", dir.path() / "b"), true);
  EXPECT_EQ(history::files_identical(dir.path() / "a", dir.path() / "c"), false);
  EXPECT_EQ(history::files_identical(dir.path() / "a", dir.path() / "d"), false);
  EXPECT_FALSE(history::files_identical(dir.path() / "a", dir.path() / "missing").has_value());

  history::CreatedPaths record;
  EXPECT_EQ(history::place_new_file(dir.path() / "a", dir.path() / "new", record), history::Placed::Placed);
  EXPECT_EQ(history::place_new_file(dir.path() / "c", dir.path() / "new", record), history::Placed::AlreadyExists);
  EXPECT_EQ(slurp(dir.path() / "new"), block + "x");
  // The refused second call is not recorded; otherwise the rollback would delete a file that this
  // call did not create.
  ASSERT_EQ(record.files.size(), 1U);

  ASSERT_TRUE(history::missing_ancestors(record, dir.path() / "m1" / "m2").has_value());
  // Outermost first, so removing in reverse order finds m1 empty once m2 is gone.
  EXPECT_EQ(record.dirs, (std::vector<fs::path>{dir.path() / "m1", dir.path() / "m1" / "m2"}));
  history::rollback_created(record);
  EXPECT_FALSE(fs::exists(dir.path() / "new"));
  EXPECT_FALSE(fs::exists(dir.path() / "m1"));
  // The placed file may be a hard link to a; removing that name leaves the data reachable under
  // the other.
  EXPECT_TRUE(fs::exists(dir.path() / "a"));
}

}  // namespace reopen_test
