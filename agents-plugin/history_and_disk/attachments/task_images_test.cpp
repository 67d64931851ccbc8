// The task image bodies over real folders: names and holds of saved images,
// reads decided by the canonical location, deletions that release holds, and
// the existence filter.
#include "agents-plugin/history_and_disk/attachments/task_images.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "engine/enginelog/log_capture.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace task_images_test {

namespace fs = std::filesystem;
using namespace attachments;
using testing_support::slurp;
using testing_support::spill;

// Runs saving, reading, deleting and filtering of task images against real folders in a temporary
// directory. Each of the first five tests builds its own ImagesWorld, so roots and holds are not
// shared between tests. After a call, the tests compare three views that must agree: the files on
// disk, the set of holds in memory and the JSON file listing those holds. Failures are provoked
// with real file system conditions, and captured log lines show which branch was taken.
struct ImagesWorld {
  testing_support::TempDir tmp{"task-images"};
  // Canonical, so that paths built here compare equal to resolved ones even when the temporary
  // directory is reached through a link. The members initialize in this order: base needs tmp,
  // roots needs base and holds_json needs roots.
  fs::path base = fs::canonical(tmp.path());
  AttachmentRoots roots{base / "vantory/task-attachments", {base / "com.vantory/task-attachments"}};
  HoldsRegistry holds;
  fs::path holds_json = roots.primary / ".holds/com.vantory.json";
};

TEST(TaskImages, SaveWritesANewHeldFileUnderAFreshName) {
  ImagesWorld w;
  // The 0 and 255 bytes would expose a write that treats the image as text or stops at a NUL.
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 0, 255};
  auto first = save_task_image(w.roots, w.holds, bytes);
  ASSERT_TRUE(first) << first.error();
  auto empty = save_task_image(w.roots, w.holds, {});
  ASSERT_TRUE(empty) << empty.error();
  const std::regex name("[0-9a-f]{32}\\.png");
  for (const auto& p : {*first, *empty}) {
    EXPECT_EQ(fs::path(p).parent_path(), w.roots.primary);
    EXPECT_TRUE(std::regex_match(fs::path(p).filename().string(), name)) << p;
  }
  EXPECT_NE(*first, *empty);
  // The explicit length 5 is needed: built from the literal alone, the string would end before the
  // NUL and hold three bytes.
  EXPECT_EQ(slurp(*first), std::string("\x01\x02\x03\x00\xff", 5));
  EXPECT_EQ(fs::file_size(*empty), 0u);
  EXPECT_EQ(w.holds.paths, (std::set<std::string>{*first, *empty}));
  const std::string listed = slurp(w.holds_json);
  EXPECT_NE(listed.find(*first), std::string::npos);
  EXPECT_NE(listed.find(*empty), std::string::npos);
}

TEST(TaskImages, ASaveThatCannotMakeTheFolderLeavesNoHold) {
  ImagesWorld w;
  // A regular file in place of a parent folder makes creating the folder fail for every user,
  // which removing permissions would not do for root.
  spill(w.base / "vantory", "a file where the folder should be");
  testing_support::LogCapture log;
  auto saved = save_task_image(w.roots, w.holds, std::vector<std::uint8_t>{1});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "attachment I/O failed");
  EXPECT_TRUE(w.holds.paths.empty());
  EXPECT_FALSE(fs::exists(w.holds_json));
  EXPECT_EQ(log.matching("WARN save_task_image cannot create attachments dir: ").size(), 1u);
}

TEST(TaskImages, AWriteThatFailsLeavesNoFileAndNoHold) {
  ImagesWorld w;
  fs::create_directories(w.roots.primary);
  // files may grow to 8 bytes at most here: the image's write fails (EFBIG)
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write past the
  // limit returns EFBIG instead.
  auto* const old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit drops. The hard limit stays, so an unprivileged process may raise the soft
  // one again afterwards.
  small.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  testing_support::LogCapture log;
  auto saved = save_task_image(w.roots, w.holds, std::vector<std::uint8_t>(64, 1));
  ::setrlimit(RLIMIT_FSIZE, &old);
  // Limit and handler are both restored before the first assertion on the result, because a
  // failing ASSERT leaves the test at once and the later tests would run under the 8-byte limit.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "attachment I/O failed");
  EXPECT_EQ(log.matching("WARN save_task_image failed to write (64 bytes): File too large").size(), 1u);
  EXPECT_TRUE(w.holds.paths.empty());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(w.roots.primary)) {
    // Only regular files count, so a subfolder such as .holds does not fail the check.
    if (e.is_regular_file()) left.push_back(e.path().filename().string());
  }
  // The streamed left.front() is evaluated only when the expectation fails, so it never runs on an
  // empty vector.
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST(TaskImages, ReadIsDecidedByWhereThePathReallyLeads) {
  ImagesWorld w;
  fs::create_directories(w.roots.primary / "sub");
  fs::create_directories(w.roots.legacy[0]);
  fs::create_directories(w.base / "outside");
  spill(w.roots.primary / "a.png", "primary");
  spill(w.roots.primary / "sub/deep.png", "deep");
  spill(w.roots.legacy[0] / "old.png", "legacy");
  spill(w.base / "outside/secret.txt", "secret");
  // The two links cross the boundary in opposite directions: leak.png lies inside and leads out,
  // into.png lies outside and leads in. A check of the path's text alone would get both wrong.
  fs::create_symlink(w.base / "outside/secret.txt", w.roots.primary / "leak.png");
  fs::create_symlink(w.roots.primary / "a.png", w.base / "outside/into.png");

  struct Case {
    fs::path path;
    std::string want;  // the bytes, or "error: ..."
  };
  const std::vector<Case> cases = {
      {w.roots.primary / "a.png", "primary"},
      {w.roots.primary / "sub/deep.png", "deep"},
      {w.roots.legacy[0] / "old.png", "legacy"},
      {w.base / "outside/into.png", "primary"},
      {w.roots.primary / "sub/../a.png", "primary"},
      {w.roots.primary / "leak.png", "error: attachment path is outside the attachments dir"},
      {w.base / "outside/secret.txt", "error: attachment path is outside the attachments dir"},
      {w.roots.primary / "nothing.png", "error: attachment I/O failed"},
      {w.roots.primary / "sub", "error: attachment I/O failed"},
  };
  testing_support::LogCapture log;
  for (const auto& c : cases) {
    auto read = read_task_image(w.roots, c.path.string());
    // Bytes and errors fold into one string, so a single comparison covers both outcomes of a
    // case.
    const std::string got = read ? std::string(read->begin(), read->end()) : "error: " + read.error();
    EXPECT_EQ(got, c.want) << c.path;
  }
  // the refused path itself is never logged
  const auto refused = log.matching("WARN read_task_image rejected out-of-dir path (len=");
  // The two are leak.png and secret.txt. The missing file and the folder fail as I/O errors and
  // must not add a refusal line.
  ASSERT_EQ(refused.size(), 2u);
  for (const auto& line : refused) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST(TaskImages, DeleteRemovesWhatTheCheckAcceptsAndReleasesEveryHold) {
  ImagesWorld w;
  auto kept = save_task_image(w.roots, w.holds, std::vector<std::uint8_t>{7});
  auto dropped = save_task_image(w.roots, w.holds, std::vector<std::uint8_t>{8});
  ASSERT_TRUE(kept && dropped);
  fs::create_directories(w.base / "outside");
  const std::string outside = (w.base / "outside/x.png").string();
  spill(outside, "x");
  {
    std::lock_guard lock(w.holds.mutex);
    // The hold is put in by hand, under the registry's mutex, because a save only creates files in
    // the primary root.
    w.holds.paths.insert(outside);
  }
  testing_support::LogCapture log;
  const std::vector<std::string> paths = {*dropped, outside, (w.roots.primary / "never.png").string()};
  delete_task_images(w.roots, w.holds, paths);
  EXPECT_FALSE(fs::exists(*dropped));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(*kept));
  EXPECT_EQ(log.matching("WARN attachments.delete_refused reason=outsideRoot").size(), 1u);
  // The hold on the outside file is gone although the file itself was refused and still exists:
  // releasing a hold does not depend on the deletion.
  EXPECT_EQ(w.holds.paths, std::set<std::string>{*kept});
  EXPECT_EQ(slurp(w.holds_json), "{\"paths\":[\"" + *kept + "\"]}");
}

TEST(TaskImages, ExistingKeepsRegularFilesAndLinksToThemInOrder) {
  testing_support::TempDir tmp;
  const fs::path d = tmp.path();
  spill(d / "a.png", "a");
  fs::create_symlink(d / "a.png", d / "link.png");
  fs::create_symlink(d / "gone.png", d / "dangling.png");
  fs::create_directory(d / "dir.png");
  const std::vector<std::string> asked = {(d / "link.png").string(), (d / "dir.png").string(),
                                          (d / "missing.png").string(), (d / "a.png").string(),
                                          (d / "dangling.png").string(), (d / "link.png").string(), ""};
  // Indices 0, 3 and 5 are the link, the file and the link again: repeats stay, while the folder,
  // the missing file, the dangling link and the empty string drop out.
  EXPECT_EQ(attachment_paths_existing(asked),
            (std::vector<std::string>{asked[0], asked[3], asked[5]}));
}

}  // namespace task_images_test
