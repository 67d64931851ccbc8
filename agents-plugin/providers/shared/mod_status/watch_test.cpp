#include "agents-plugin/providers/shared/mod_status/watch.hpp"

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agents-plugin/providers/shared/mod_status/files.hpp"
#include "agents-plugin/providers/shared/mod_status/note.hpp"
#include "agents-plugin/providers/shared/mod_status/watch_test_support.hpp"
#include "kit/clock.hpp"

namespace mod_status::test {
namespace {

// `record` padded with spaces to exactly `size` bytes (still one JSON value).
std::string padded(const std::string& text, std::size_t size) { return text + std::string(size - text.size(), ' '); }

class ModStatusWatch : public WatchFixture {};

TEST_F(ModStatusWatch, EmitsEachChangeOnceAndForgetsRemovedFiles) {
  start();
  const std::string ready = record("a1", "p", "2025-01-02T03:04:05.000Z");
  write_file(dir_ / "a1.p.json", ready);
  ASSERT_TRUE(emitter_.wait_for(1));
  write_file(dir_ / "a1.p.json", ready);  // the same bytes again
  settle();
  EXPECT_EQ(statuses(), std::vector<std::string>{ready});

  // Another agent's file is reported too: the watcher does not look at agents.
  const std::string other = record("b2", "q", "2025-01-02T03:04:06.000Z", "notLoaded");
  write_file(dir_ / "b2.q.json", other);
  fs::remove(dir_ / "a1.p.json");
  settle();
  EXPECT_EQ(statuses(), (std::vector<std::string>{ready, other}));

  // Removed, then written with the old bytes: reported again.
  write_file(dir_ / "a1.p.json", ready);
  settle();
  EXPECT_EQ(statuses(), (std::vector<std::string>{ready, other, ready}));
  EXPECT_TRUE(log_.matching("WARN").empty());
}

TEST_F(ModStatusWatch, OversizeIsLoggedUntilTheFileShrinks) {
  start();
  const std::string ready = record("a1", "p", "2025-01-02T03:04:05.000Z");
  write_file(dir_ / "a1.p.json", padded(ready, kMaxStatusBytes + 1));
  settle();
  EXPECT_TRUE(statuses().empty());
  EXPECT_EQ(log_.matching("WARN mod_status.oversize file=a1.p.json").size(), 1u);

  write_file(dir_ / "a1.p.json", padded(ready, kMaxStatusBytes));
  settle();
  EXPECT_EQ(statuses(), std::vector<std::string>{ready});
}

TEST_F(ModStatusWatch, OnlyStatusFilesDirectlyInTheDirectory) {
  start();
  const std::string ready = record("a1", "p", "t");
  fs::create_directory(dir_ / "sub");
  write_file(dir_ / ".a1.p.json", ready);
  write_file(dir_ / ".json", ready);
  write_file(dir_ / "a1.p.txt", ready);
  write_file(dir_ / "sub" / "a1.p.json", ready);
  write_file(dir_ / "a1.bad.json", "{\"agentId\":");
  write_file(dir_ / "a1.err.json", R"({"agentId":"a1","plugin":"err","state":"error","event":"SessionStart","at":"t"})");
  write_file(dir_ / "a1.err2.json", R"({"agentId":"a1","plugin":"err2","state":"error","at":"t"})");
  settle();
  EXPECT_EQ(statuses(), (std::vector<std::string>{
                            R"({"agentId":"a1","plugin":"err","state":"error","event":"SessionStart","message":null,)"
                            R"("sessionId":null,"at":"t"})",
                            record("a1", "err2", "t", "error")}));
  EXPECT_EQ(log_.matching("WARN mod_status.unreadable file=a1.bad.json").size(), 1u);
  EXPECT_EQ(log_.matching("WARN mod_status.error agent=a1 plugin=err event=SessionStart").size(), 1u);
  EXPECT_EQ(log_.matching("WARN mod_status.error agent=a1 plugin=err2 event=-").size(), 1u);
}

TEST_F(ModStatusWatch, AFailedEmitIsLoggedAndTheNextGoesOut) {
  start(WatchOptions{kit::BurstTiming{200ms, 1000ms}});
  emitter_.fail_next(1);
  write_file(dir_ / "a1.a.json", record("a1", "a", "t"));
  write_file(dir_ / "a1.b.json", record("a1", "b", "t"));
  ASSERT_TRUE(emitter_.wait_for(2));
  EXPECT_EQ(statuses(), (std::vector<std::string>{record("a1", "a", "t"), record("a1", "b", "t")}));
  EXPECT_EQ(log_.matching("WARN mod_status.emit_failed err=the shell no longer runs").size(), 1u);
}

// The plug-in's own timing: a write is reported once its burst has been
// quiet for 150 ms, an atomic save (temporary file, rename) as one change.
TEST_F(ModStatusWatch, DefaultTimingReportsAnAtomicSaveOnce) {
  start(WatchOptions{});
  const std::string ready = record("a1", "p", "t");
  write_file(dir_ / ".a1.p.json.tmp", ready);
  const auto renamed = std::chrono::steady_clock::now();
  fs::rename(dir_ / ".a1.p.json.tmp", dir_ / "a1.p.json");
  ASSERT_TRUE(emitter_.wait_for(1));
  const auto took = emitter_.time_of(0) - renamed;
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 1000ms);
  settle();
  EXPECT_EQ(statuses(), std::vector<std::string>{ready});
}

TEST_F(ModStatusWatch, StopEndsTheThreadWithItsLine) {
  start();
  thread_.request_stop();
  thread_.join();
  EXPECT_EQ(log_.matching("WARN mod_status.watch channel_closed \u2014 mod notices are off").size(), 1u);
}

// With the data directory unusable and the fallback in the temporary
// directory open to every account, the watcher refuses to start.
TEST(ModStatusWatchStart, RefusesAnOpenFallbackDirectory) {
  testing_support::TempDir tmp;
  using testing_support::EnvGuard;
  write_file(tmp.path() / "blocker", "");
  fs::create_directory(tmp.path() / "tmp");
  EnvGuard home(EnvGuard::Unprefixed{}, "HOME", tmp.path().string());
  EnvGuard config(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", (tmp.path() / "blocker" / "cfg").string());
  EnvGuard temp(EnvGuard::Unprefixed{}, "TMPDIR", (tmp.path() / "tmp").string());
  const fs::path open_dir = tmp.path() / "tmp" / "vantory-mod-status";
  fs::create_directory(open_dir);
  fs::permissions(open_dir, fs::perms::all);
  write_file(open_dir / "a1.p.json", record("a1", "p", "t"));

  RecordingEmitter emitter;
  testing_support::LogCapture log;
  std::jthread thread([&] { spawn(kit::AppHandle{}, emitter, {}, WatchOptions{}); });
  thread.join();  // ends by itself
  EXPECT_EQ(log.matching("WARN mod_status.watch start_failed err=refuse fallback dir " + open_dir.string()).size(),
            1u);
  EXPECT_TRUE(log.matching("mod_status.watch started").empty());
  EXPECT_TRUE(emitter.payloads().empty());
}

// A session start with two expected mods: one reports "ready" a quarter of
// the note's wait later, the other never does; after the wait the note writes
// "notLoaded" for the silent one only, and the watcher reports it. The wait is
// 20 s by default, run scaled down (20 s as 3 s, the mod's 5 s as 750 ms).
TEST_F(ModStatusWatch, SilentModIsNotedAfterTheNotesWait) {
  EXPECT_EQ(kNoteWait, 20s);
  constexpr auto kWait = 3000ms;
  start(WatchOptions{});
  const std::int64_t start_secs = static_cast<std::int64_t>(kit::now_ms() / 1000);
  const auto started = std::chrono::steady_clock::now();
  NoteRequest request{"a1", {"/clones/a1"}, {"early", "silent"}, start_secs};
  std::jthread note([&] {
    note_spawned(app_, [](std::string_view) { return std::vector<std::string>{"/clones/a1"}; }, request, kWait);
  });
  std::this_thread::sleep_for(750ms);  // the mod's own delay
  const std::string early = record("a1", "early", at_text(static_cast<std::int64_t>(kit::now_ms())));
  write_file(dir_ / "a1.early.json", early);
  ASSERT_TRUE(emitter_.wait_for(1));
  EXPECT_LT(emitter_.time_of(0) - started, kWait) << "the early mod's report comes before the note";
  ASSERT_TRUE(emitter_.wait_for(2, kWait + 10s));
  EXPECT_GE(emitter_.time_of(1) - started, kWait);
  EXPECT_LT(emitter_.time_of(1) - started, kWait + 5s);
  note.join();
  const std::vector<std::string> got = statuses();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], early);
  const json::Result<ModStatus> noted = read_status_file(got[1]);
  ASSERT_TRUE(noted);
  EXPECT_EQ(noted->plugin, "silent");
  EXPECT_EQ(noted->state, ModState::not_loaded);
  EXPECT_EQ(log_.matching("WARN mod_status.not_loaded agent=a1 plugin=").size(), 1u);
}

}  // namespace
}  // namespace mod_status::test
