#include "engine/history/index.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/enginelog/log_capture.hpp"
#include "engine/history/index_fixtures.hpp"
#include "engine/history/index_pass.hpp"
#include "engine/store_core/file.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

// Every fsync of this program is recorded while a test asks for it (the
// path the descriptor names at that moment), then done.
namespace index_file_tests {
namespace {
std::mutex g_sync_mutex;
bool g_recording = false;                 // guarded by g_sync_mutex
std::vector<std::string> g_synced_paths;  // guarded by g_sync_mutex
}  // namespace

void start_recording_syncs() {
  const std::lock_guard lock(g_sync_mutex);
  g_synced_paths.clear();
  g_recording = true;
}

std::vector<std::string> stop_recording_syncs() {
  const std::lock_guard lock(g_sync_mutex);
  g_recording = false;
  return std::exchange(g_synced_paths, {});
}
}  // namespace index_file_tests

extern "C" int fsync(int fd) {
  {
    const std::lock_guard lock(index_file_tests::g_sync_mutex);
    if (index_file_tests::g_recording) {
      std::error_code ec;
      const auto named = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
      index_file_tests::g_synced_paths.push_back(ec ? std::string("?") : named.string());
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace index_file_tests {

using namespace index_fixtures;

// The names of the store's temporary files in `dir`.
std::vector<std::string> temporaries_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(".store.json.tmp-") || name.starts_with("index.json.tmp")) out.push_back(name);
  }
  return out;
}

using history::FileEntry;
using history::FileMap;

FileEntry bare_entry(std::string s) {
  FileEntry e;
  e.session_id = std::move(s);
  e.inode = 7;
  e.offset = 120;
  e.mtime_ms = 1'700'000'000'123;
  e.stamp = history::Stamp{{7, 120, 1'700'000'000'123'456'789}, std::nullopt};
  return e;
}

TEST(IndexFile, EncodesCompactlyInKeyOrderAndLeavesOutAbsentKeys) {
  EXPECT_EQ(history::encode_index({}), R"({"v":1,"files":{}})");

  FileMap files;
  files["-b/x.jsonl"] = bare_entry("x");
  FileEntry full = bare_entry("y");
  full.cwd = "/srv/é";
  full.branch = "main";
  full.ai_title = "a\"i";
  full.custom_title = "r";
  full.title_file = "t";
  full.first_at = -5;
  full.last_at = 9;
  full.prompts = {"one", "two\n"};
  full.stamp->title = history::FileStamp{8, 30, 5};
  files["-a/y.jsonl"] = full;
  EXPECT_EQ(history::encode_index(files),
            R"({"v":1,"files":{"-a/y.jsonl":{"s":"y","i":7,"o":120,"m":1700000000123,"c":"/srv/é","b":"main",)"
            R"("a":"a\"i","r":"r","t":"t","f":-5,"l":9,"p":["one","two\n"],"z":{"f":{"i":7,"z":120,)"
            R"("n":1700000000123456789},"t":{"i":8,"z":30,"n":5}}},"-b/x.jsonl":{"s":"x","i":7,"o":120,)"
            R"("m":1700000000123,"z":{"f":{"i":7,"z":120,"n":1700000000123456789}}}}})");

  // What is written reads back as it was.
  auto back = history::parse_index(history::encode_index(files));
  ASSERT_TRUE(back.has_value()) << back.error().description;
  EXPECT_EQ(back->files, files);
}

TEST(IndexFile, OpensLenientlyButRejectsAWholeDocumentForOneBadPart) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t entries;  // after open; 0 for an empty index
  };
  const std::string stamp = R"("z":{"f":{"i":1,"z":2,"n":3}})";
  const Case cases[] = {
      {"good", R"({"v":1,"files":{"k":{"s":"s","i":1,"o":2,"m":3,)" + stamp + "}}}", 1},
      {"version 2", R"({"v":2,"files":{"k":{"s":"s","i":1,"o":2,"m":3}}})", 0},
      {"version as text", R"({"v":"1","files":{}})", 0},
      {"entry without m", R"({"v":1,"files":{"k":{"s":"s","i":1,"o":2}}})", 0},
      {"p null", R"({"v":1,"files":{"k":{"s":"s","i":1,"o":2,"m":3,"p":null}}})", 0},
      {"nulls read as absent", R"({"v":1,"files":{"k":{"s":"s","i":1,"o":2,"m":3,"c":null,"f":null,"z":null}}})", 1},
      {"stamp t null", R"({"v":1,"files":{"k":{"s":"s","i":1,"o":2,"m":3,"z":{"f":{"i":1,"z":2,"n":3},"t":null}}}})",
       1},
      {"repeated key", R"({"v":1,"files":{"k":{"s":"s","s":"t","i":1,"o":2,"m":3}}})", 0},
      {"repeated transcript key", R"({"v":1,"files":{"k":{"s":"s","i":1,"o":2,"m":3},"k":{"s":"s","i":1,"o":2,"m":3}}})",
       0},
      {"trailing text", R"({"v":1,"files":{}} x)", 0},
      {"unknown members ignored", R"({"v":1,"w":[1],"files":{"k":{"s":"s","i":1,"o":2,"m":3,"q":{}}}})", 1},
      {"records as arrays", R"({"v":1,"files":{"k":["s",1,2,3,null,null,null,null,null,null,null,[],[[1,2,3]]]}})", 1},
      {"negative inode", R"({"v":1,"files":{"k":{"s":"s","i":-1,"o":2,"m":3}}})", 0},
      {"not json", "{", 0},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    testing_support::spill(dir.path() / "index.json", c.text);
    auto index = index_fixtures::open_index(dir.path(), dir.path() / "none");
    EXPECT_EQ(index->with_files([](const FileMap& f) { return f.size(); }), c.entries) << c.name;
    // Opening never touches the file.
    EXPECT_EQ(testing_support::slurp(dir.path() / "index.json"), c.text) << c.name;
  }
  // A missing file is an empty index too, and progress starts as building.
  testing_support::TempDir dir;
  auto index = index_fixtures::open_index(dir.path() / "history", dir.path() / "none");
  EXPECT_TRUE(index->progress().building);
  EXPECT_EQ(index->with_files([](const FileMap& f) { return f.size(); }), 0u);
}

TEST(FileIndexStore, LoadsExistsAndSavesWholeFilesPrivately) {
  testing_support::TempDir dir;
  const auto hist = dir.path() / "cache" / "history";
  history::FileIndexStore store(hist);
  EXPECT_FALSE(store.load().has_value());
  EXPECT_FALSE(store.exists());

  // A save creates the missing directories, owner-only, and an owner-only file.
  ::umask(0);
  ASSERT_TRUE(store.save("").has_value());
  ::umask(022);
  EXPECT_EQ(mode_of(hist), 0700u);
  EXPECT_EQ(mode_of(hist / "index.json"), 0600u);
  EXPECT_EQ(store.load().value(), "");
  ASSERT_TRUE(store.save("{\"v\":1}").has_value());
  EXPECT_EQ(store.load().value(), "{\"v\":1}");
  EXPECT_TRUE(store.exists());

  // A stale file readable by all where the next temporary file goes is
  // stepped over, never reused: the index stays 0600.
  const auto next_temp = [&] {
    return hist / fmt::format(".store.json.tmp-{}-{}", ::getpid(), store::next_temp_counter());
  };
  const auto stale = next_temp();
  testing_support::spill(stale, "stale");
  ::chmod(stale.c_str(), 0666);
  ASSERT_TRUE(store.save("new").has_value());
  EXPECT_EQ(mode_of(hist / "index.json"), 0600u);
  EXPECT_EQ(testing_support::slurp(stale), "stale");
  std::filesystem::remove(stale);

  // A link planted where the temporary file goes is never written through.
  const auto victim = dir.path() / "victim";
  testing_support::spill(victim, "keep");
  const auto planted = next_temp();
  std::filesystem::create_symlink(victim, planted);
  EXPECT_TRUE(store.save("newer").has_value());
  EXPECT_EQ(testing_support::slurp(victim), "keep");
  EXPECT_EQ(store.load().value(), "newer");
  EXPECT_TRUE(std::filesystem::is_symlink(planted));
  std::filesystem::remove(planted);
  EXPECT_EQ(temporaries_in(hist), std::vector<std::string>{});

  // A failing rename (index.json is a directory) keeps nothing behind.
  std::filesystem::remove(hist / "index.json");
  std::filesystem::create_directories(hist / "index.json" / "x");
  EXPECT_FALSE(store.load().has_value());
  EXPECT_FALSE(store.exists());
  EXPECT_FALSE(store.save("x").has_value());
  EXPECT_EQ(temporaries_in(hist), std::vector<std::string>{});
  std::filesystem::remove_all(hist / "index.json");

  // A link to a regular file counts and is read through.
  testing_support::spill(dir.path() / "real.json", "linked");
  std::filesystem::create_symlink(dir.path() / "real.json", hist / "index.json");
  EXPECT_TRUE(store.exists());
  EXPECT_EQ(store.load().value(), "linked");
}

// The index is written the durable way: the new bytes are synced while they
// are still in the temporary file (the descriptor still names it), then the
// directory after the rename; a save that fails keeps the old index and
// leaves no temporary file.
TEST(FileIndexStore, SavesDurablyAndAFailedSaveKeepsTheOldIndex) {
  testing_support::TempDir dir;
  const auto hist = dir.path() / "history";
  history::FileIndexStore store(hist);
  ASSERT_TRUE(store.save("old").has_value());

  start_recording_syncs();
  const bool saved = store.save("new").has_value();
  const std::vector<std::string> synced = stop_recording_syncs();
  ASSERT_TRUE(saved);
  EXPECT_EQ(store.load().value(), "new");
  EXPECT_EQ(temporaries_in(hist), std::vector<std::string>{});
  ASSERT_EQ(synced.size(), 2u) << ::testing::PrintToString(synced);
  const std::string temp_prefix = (hist / ".store.json.tmp-").string();
  EXPECT_TRUE(synced[0].starts_with(temp_prefix)) << "the file was not synced before its rename: " << synced[0];
  EXPECT_EQ(synced[1], hist.string());

  // A write that fails half-way (a file size limit: the write fails with EFBIG).
  const std::string big(64 * 1024, 'x');
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const kit::IoResult<> failed = store.save(big);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(store.load().value(), "new");
  EXPECT_EQ(temporaries_in(hist), std::vector<std::string>{});
  // And a later save works again.
  ASSERT_TRUE(store.save(big).has_value());
  EXPECT_EQ(store.load().value(), big);
}

// Entries with prompts of known sizes and ages, saved under a cap.
struct EvictionFixture {
  testing_support::TempDir dir;
  std::shared_ptr<history::HistoryIndex> index;
  std::uint64_t full_size = 0;

  EvictionFixture() {
    // Save a map through a pass over a tree of three sessions with different ages.
    const auto root = dir.path() / "projects";
        write_transcript(root, "/srv/a", sid(1), session_text(sid(1), "/srv/a", std::string(300, 'a'), "2025-01-01T00:00:00Z"));
    write_transcript(root, "/srv/b", sid(2), session_text(sid(2), "/srv/b", std::string(300, 'b'), "2025-01-02T00:00:00Z"));
    write_transcript(root, "/srv/c", sid(3), session_text(sid(3), "/srv/c", std::string(300, 'c'), "2025-01-03T00:00:00Z"));
    index = open_index(dir.path() / "history", root);
    history::index_pass(*index);
    full_size = testing_support::slurp(dir.path() / "history" / "index.json").size();
  }
  std::size_t with_prompts() const {
    return index->with_files([](const FileMap& f) {
      std::size_t n = 0;
      for (const auto& [k, e] : f) n += e.prompts.empty() ? 0 : 1;
      return n;
    });
  }
};

TEST(IndexSave, EvictsTheOldestPromptsOnlyAboveTheCap) {
  {
    EvictionFixture fx;
    testing_support::LogCapture log;
    ASSERT_TRUE(fx.index->save(fx.full_size).has_value());  // equal to the cap: nothing happens
    EXPECT_TRUE(log.matching("history_evict").empty());
    EXPECT_EQ(fx.with_prompts(), 3u);
    ASSERT_TRUE(fx.index->save(fx.full_size - 1).has_value());  // one byte over
    EXPECT_EQ(fx.with_prompts(), 2u);
    const auto lines = log.matching("history_evict");
    ASSERT_EQ(lines.size(), 1u);
    const std::size_t written = testing_support::slurp(fx.dir.path() / "history" / "index.json").size();
    EXPECT_EQ(written, fx.full_size - 309);  // ,"p":["<300 bytes>"]
    EXPECT_NE(lines[0].find(fmt::format("sessions=1 bytes={} cap={}", written, fx.full_size - 1)), std::string::npos)
        << lines[0];
    // The oldest session lost its prompts, and kept everything else.
    fx.index->with_files([](const FileMap& f) {
      const FileEntry& oldest = f.begin()->second;
      EXPECT_TRUE(oldest.prompts.empty());
      EXPECT_TRUE(oldest.cwd.has_value());
      EXPECT_TRUE(oldest.stamp.has_value());
    });
  }
  {
    // A cap below every possible size: all prompts go and the file is written anyway.
    EvictionFixture fx;
    testing_support::LogCapture log;
    ASSERT_TRUE(fx.index->save(10).has_value());
    EXPECT_EQ(fx.with_prompts(), 0u);
    const auto written = testing_support::slurp(fx.dir.path() / "history" / "index.json");
    EXPECT_EQ(log.matching("history_evict").size(), 1u);
    EXPECT_NE(log.matching("history_evict")[0].find(fmt::format("sessions=3 bytes={} cap=10", written.size())),
              std::string::npos);
    // An unchanged pass after eviction reads nothing again.
    history::index_pass(*fx.index);
    EXPECT_EQ(log.matching("bytes=0 sessions=3").size(), 1u);
  }
}

TEST(IndexSave, EqualAgesLoseByTranscriptKeyAndLastActivityWinsOverMtime) {
  testing_support::TempDir dir;
  testing_support::spill(
      dir.path() / "index.json",
      R"({"v":1,"files":{)"
      R"("b/x.jsonl":{"s":"x","i":1,"o":0,"m":1,"l":50,"p":["xxxxxxxxxx"]},)"
      R"("a/y.jsonl":{"s":"y","i":1,"o":0,"m":1,"l":50,"p":["yyyyyyyyyy"]},)"
      R"("c/z.jsonl":{"s":"z","i":1,"o":0,"m":90,"p":["zzzzzzzzzz"]},)"
      R"("d/w.jsonl":{"s":"w","i":1,"o":0,"m":10,"l":99,"p":["wwwwwwwwww"]}}})");
  auto index = index_fixtures::open_index(dir.path(), dir.path() / "none");
  const std::size_t size = history::encode_index(index->with_files([](const FileMap& f) { return f; })).size();
  testing_support::LogCapture log;
  // Enough for two evictions: a/y (age 50, smaller key), then b/x.
  ASSERT_TRUE(index->save(size - 20).has_value());
  index->with_files([](const FileMap& f) {
    EXPECT_TRUE(f.at("a/y.jsonl").prompts.empty());
    EXPECT_TRUE(f.at("b/x.jsonl").prompts.empty());
    EXPECT_FALSE(f.at("c/z.jsonl").prompts.empty());
    EXPECT_FALSE(f.at("d/w.jsonl").prompts.empty());  // m 10 but l 99: the newest
  });
}

}  // namespace index_file_tests
