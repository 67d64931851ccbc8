/*
 * Exercises opening and indexing on temporary directories with real files and a real indexer
 * thread. The OpenHistory tests check directory modes, what becomes of the probe, and failures
 * where a plain file blocks the path. The Indexer test is one long sequence in which later steps
 * build on earlier ones: a stored index answers first, a gate holds a pass while refreshes are
 * requested, then an append and the release of the index are checked. The test and the indexer
 * thread share the gate's mutex, counter and flag.
 */
#include "engine/history/opening.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/enginelog/log_capture.hpp"
#include "engine/history/index_fixtures.hpp"
#include "engine/history/queries.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace history_opening_tests {

using namespace index_fixtures;

using namespace std::chrono_literals;

history::IndexConfig config_for(const std::filesystem::path& root) {
  history::IndexConfig c;
  c.projects_root = root;
  c.read_rate = 0;
  return c;
}

TEST(OpenHistory, MakesAPrivateDirectoryAndRemovesItsProbe) {
  testing_support::TempDir dir;
  const auto cache = dir.path() / "cache";
  ::umask(0);
  // With the umask at 0 the directory gets exactly the bits mkdir was given, so the 0700 seen
  // below comes from the code and not from the process's mask.
  auto index = history::open_history(cache, config_for(dir.path() / "projects"));
  ::umask(022);
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(mode_of(cache / "history"), 0700u);
  EXPECT_EQ((*index)->scratch_dir(), cache / "history" / "tmp");
  EXPECT_FALSE(std::filesystem::exists(cache / "history" / "tmp"));  // made by reopen when needed
  EXPECT_TRUE(std::filesystem::is_empty(cache / "history"));

  // A stale probe of this pid, and a directory an older engine left open to all.
  ::chmod((cache / "history").c_str(), 0755);
  // The open runs in this same process, so its probe has this very name. It opens without O_EXCL,
  // which is why a leftover file is truncated and removed instead of causing an error.
  const auto probe = cache / "history" / (".probe-" + std::to_string(::getpid()));
  testing_support::spill(probe, "stale");
  ASSERT_TRUE(history::open_history(cache, config_for(dir.path() / "projects")).has_value());
  EXPECT_FALSE(std::filesystem::exists(probe));
  EXPECT_EQ(mode_of(cache / "history"), 0700u);

  // A link planted as the probe is not written through.
  const auto victim = dir.path() / "victim";
  testing_support::spill(victim, "keep");
  std::filesystem::create_symlink(victim, probe);
  // O_NOFOLLOW makes the open itself fail on the link, before a byte is written.
  EXPECT_FALSE(history::open_history(cache, config_for(dir.path() / "projects")).has_value());
  EXPECT_EQ(testing_support::slurp(victim), "keep");
}

TEST(OpenHistory, FailsForACacheDirectoryThatCannotHoldIt) {
  testing_support::TempDir dir;
  testing_support::spill(dir.path() / "file", "x");
  // The stat of file/cache/history fails, so directory creation climbs to "file", finds something
  // that is not a directory and returns ENOTDIR.
  auto under_file = history::open_history(dir.path() / "file" / "cache", config_for(dir.path()));
  ASSERT_FALSE(under_file.has_value());
  EXPECT_EQ(under_file.error().kind, kit::IoKind::NotADirectory);
  std::filesystem::create_directories(dir.path() / "c2");
  // Here the parent is fine and the plain file sits at the last component itself.
  testing_support::spill(dir.path() / "c2" / "history", "x");
  EXPECT_FALSE(history::open_history(dir.path() / "c2", config_for(dir.path())).has_value());
}

TEST(Indexer, RunsTheFirstPassAtOnceAndCollapsesRequestsDuringAPass) {
  testing_support::TempDir dir;
  const auto root = dir.path() / "projects";
    write_transcript(root, "/srv/app", sid(1), session_text(sid(1), "/srv/app", "hello there"));
  // An index.json from an earlier run answers before the first pass ends.
  std::filesystem::create_directories(dir.path() / "history");
  testing_support::spill(dir.path() / "history" / "index.json",
                         R"({"v":1,"files":{"old/x.jsonl":{"s":"x","i":1,"o":0,"m":5,"c":"/old"}}})");

  // Every pass waits at its first file until the test lets it go.
  std::mutex mutex;
  std::condition_variable cv;
  // Both entered and open_gate are read and written only with the mutex held.
  int entered = 0;
  bool open_gate = false;
  auto config = config_for(root);
  // Captures the locals by reference, so they must outlive the last pass that calls it.
  config.before_file = std::make_shared<const std::function<void()>>([&] {
    std::unique_lock lock(mutex);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open_gate; });
  });
  testing_support::LogCapture log;
  auto opened = history::open_history(dir.path(), config);
  ASSERT_TRUE(opened.has_value());
  std::shared_ptr<history::HistoryIndex> index = std::move(*opened);
  // A prefix of separators alone accepts any cwd starting with one, so both /old and /srv/app get
  // through.
  const std::vector<std::string> everything{"/"};
  // An empty query has no words to fail on, so the stored session is returned by its cwd alone.
  auto early = history::search(*index, "", everything, 10);
  ASSERT_EQ(early.sessions.size(), 1u);
  EXPECT_EQ(early.sessions[0].cwd, "/old");
  EXPECT_TRUE(early.progress.building);

  ASSERT_TRUE(history::start_indexer(index).has_value());
  {
    std::unique_lock lock(mutex);
    // Once entered is 1 the first pass is known to be blocked at the gate, so the two requests
    // that follow surely arrive during that pass.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return entered == 1; }));
  }
  index->request_refresh();
  index->request_refresh();
  {
    std::lock_guard lock(mutex);
    open_gate = true;
  }
  cv.notify_all();
  // Two passes: the one held at the gate, and a single one for both requests.
  EXPECT_EQ(index->wait_for_passes(2, 10s), 2u);
  // No third pass follows: the two requests were one.
  EXPECT_EQ(index->wait_for_passes(3, 300ms), 2u);
  EXPECT_EQ(log.matching("history_index_pass").size(), 2u);
  const auto now = history::search(*index, "hello", everything, 10);
  ASSERT_EQ(now.sessions.size(), 1u);
  EXPECT_EQ(now.sessions[0].snippet, "hello there");
  EXPECT_FALSE(now.progress.building);
  // The loaded index.json listed old/x.jsonl, which does not exist under the root; only the one
  // real transcript is counted now.
  EXPECT_EQ(now.progress.indexed_files, 1u);
  EXPECT_EQ(now.progress.total_files, 1u);

  // A refresh after an append finds the new prompt and reads just the appended bytes.
  const std::string more = user_line(sid(1), "/srv/app", "second question");
  append(transcript_path(root, "/srv/app", sid(1)), more);
  index->request_refresh();
  EXPECT_EQ(index->wait_for_passes(3, 10s), 3u);
  EXPECT_EQ(history::search(*index, "second", everything, 10).sessions.size(), 1u);
  // The space after the number closes it: without it, a search for bytes=12 would also match
  // bytes=120.
  EXPECT_NE(log.matching("history_index_pass").back().find(fmt::format("bytes={} ", more.size())), std::string::npos);
  // The thread holds the index only while a pass runs: dropping it here frees it.
  std::weak_ptr<history::HistoryIndex> weak = index;
  index.reset();
  // Polls up to a deadline because the thread may still hold its strong reference for a moment
  // after the pass has been counted.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!weak.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_TRUE(weak.expired());
}

}  // namespace history_opening_tests
