// gui_quota's answer over a cache of the test's own: when it reads the shared
// file and the usage tracker's file, when it starts a refresh, and that a
// refresh thread that cannot start leaves the key free to refresh later.
#include "agents-plugin/page_commands/dispatch/gui/quota_command.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "testing/own_home.hpp"
#include "testing/recording_app.hpp"
#include "testing/temp_dir.hpp"

namespace quota_command_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Wall-clock time, as shared records store it. The entries' own fetch times use the steady clock
// instead, so the two must not be mixed.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

std::string usage_body(double percent) {
  return R"({"limits":[{"kind":"session","percent":)" + std::to_string(percent) + R"(},{"kind":"weekly_all","percent":40}]})";
}

void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before the next ask.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A shared cache record fetched `age` ago with the session window at `percent`.
std::string shared_record(double percent, std::chrono::milliseconds age) {
  quota::SharedCache record;
  record.fetched_at_ms = now_ms() - static_cast<std::uint64_t>(age.count());
  record.snapshot = quota::parse_limits(usage_body(percent));
  return quota::shared_cache_json(record);
}

std::optional<std::uint64_t> age_ms(const std::string& answer) {
  std::smatch m;
  // An answer of "null" has no age and gives none, which is why tests assert the result before
  // reading it.
  if (!std::regex_search(answer, m, std::regex(R"("ageMs":(\d+))"))) return std::nullopt;
  return std::stoull(m[1]);
}

// Holds one test's folder, cache and fake sources. The lambdas from sources() capture `this`, so
// they must not outlive the World.
struct World {
  testing_support::TempDir dir{"vantory-quota"};
  quota::Caches caches;
  std::vector<std::string> spawned;  // the keys whose refresh started
  bool spawn_fails = false;
  int tracker_reads = 0;

  fs::path quota_dir() const { return dir.path() / "quota"; }
  fs::path claude_dir() const { return dir.path() / "claude"; }
  fs::path tracker() const { return claude_dir() / "claude_usage_tracker" / "oauth_usage.json"; }

  gui::QuotaSources sources() {
    gui::QuotaSources s;
    s.quota_dir = [this] { return std::optional(quota_dir()); };
    s.claude_dir = [this] {
      // Counts how often the tracker's folder is asked for, whether or not a file is found there.
      ++tracker_reads;
      return std::optional(claude_dir());
    };
    s.spawn_refresh = [this](std::string key, std::optional<fs::path>, std::optional<fs::path>) {
      // Thrown before the key is recorded, so `spawned` lists only refreshes that did start.
      if (spawn_fails) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      spawned.push_back(std::move(key));
    };
    return s;
  }
  std::string ask(std::optional<std::string> config_dir = std::nullopt) {
    return gui::quota_answer(caches, config_dir, sources());
  }
  quota::Cache& entry(const std::string& key) { return caches.entry(key); }
  // The refresh the test stands in for ends.
  void refresh_ended(const std::string& key) { entry(key).refreshing = false; }
};

TEST(GuiQuota, StartsOneRefreshAtATime) {
  World w;
  EXPECT_EQ(w.ask(), "null");
  // The first ask left the entry marked as refreshing, so this one starts nothing and `spawned`
  // keeps a single key.
  EXPECT_EQ(w.ask(), "null") << "a refresh is in flight";
  EXPECT_EQ(w.spawned, std::vector<std::string>{""});

  // a reading 30 s old is answered with its age and not refreshed
  w.refresh_ended("");
  w.entry("").snapshot = quota::parse_limits(usage_body(12.5));
  // 30 s lies between the two limits: old enough to look at the shared files, which don't exist
  // here, and too young for the 120 s refresh.
  w.entry("").fetched_instant = Clock::now() - 30s;
  const std::string answer = w.ask();
  EXPECT_THAT(answer, HasSubstr(R"("fiveHour":{"percent":12.5)"));
  ASSERT_TRUE(age_ms(answer));
  EXPECT_GE(*age_ms(answer), 30000u);
  // The two seconds of room allow for a slow run.
  EXPECT_LT(*age_ms(answer), 32000u);
  EXPECT_EQ(w.spawned.size(), 1u);
  // The mark was cleared above, so the age of 125 s alone decides.
  w.entry("").fetched_instant = Clock::now() - 125s;
  w.ask();
  EXPECT_EQ(w.spawned.size(), 2u) << "a reading over two minutes old is refreshed";

  // inside the back-off window nothing starts
  w.refresh_ended("");
  // The reading is still over 120 s old and no refresh is marked, so only the retry time can hold
  // it back.
  w.entry("").retry_instant = Clock::now() + 60s;
  w.ask();
  EXPECT_EQ(w.spawned.size(), 2u);
}

TEST(GuiQuota, ARefreshThreadThatCannotStartLeavesTheKeyFree) {
  World w;
  w.spawn_fails = true;
  EXPECT_EQ(w.ask("/cfg"), "null");
  // Without the reset in quota_answer's catch block the mark would stay set and the ask below
  // would start nothing.
  EXPECT_FALSE(w.entry("/cfg").refreshing) << "no thread: not in flight";
  w.spawn_fails = false;
  w.ask("/cfg");
  EXPECT_EQ(w.spawned, std::vector<std::string>{"/cfg"}) << "the next call starts the refresh";
}

TEST(GuiQuota, ReadsTheSharedSourcesOnlyWhenItsReadingIsTenSecondsOld) {
  World w;
  write_file(w.quota_dir() / "account.json", shared_record(10, 1s));
  EXPECT_THAT(w.ask(), HasSubstr(R"("percent":10)"));
  // The tracker is consulted even though the shared file already gave a reading, since both are
  // read in the same pass.
  EXPECT_EQ(w.tracker_reads, 1);
  EXPECT_TRUE(w.spawned.empty()) << "another instance's fresh reading is used";

  write_file(w.quota_dir() / "account.json", shared_record(20, 0s));
  EXPECT_THAT(w.ask(), HasSubstr(R"("percent":10)")) << "no file is read within 10 s";
  EXPECT_EQ(w.tracker_reads, 1);

  // Moving the fetch time back 11 s passes the 10 s limit without waiting. The record of 20
  // percent is newer than that, so it replaces the old reading.
  w.entry("").fetched_instant = Clock::now() - 11s;
  EXPECT_THAT(w.ask(), HasSubstr(R"("percent":20)"));
  EXPECT_EQ(w.tracker_reads, 2);
}

TEST(GuiQuota, OnlyTheDefaultFolderReadsTheUsageTracker) {
  World w;
  write_file(w.tracker(), usage_body(33));
  // Nothing is found, so this ask marks a refresh as started; refresh_ended clears it again.
  EXPECT_EQ(w.ask(""), "null") << "\"\" shares the entry but not the tracker";
  EXPECT_EQ(w.tracker_reads, 0);
  w.refresh_ended("");
  // The tracker file has no fetch time of its own; having just been written, it counts as fresh.
  EXPECT_THAT(w.ask(), HasSubstr(R"("percent":33)"));
  EXPECT_EQ(w.tracker_reads, 1);
  EXPECT_THAT(w.ask(""), HasSubstr(R"("percent":33)")) << "one entry for both";

  // another folder: its own entry and file
  write_file(w.quota_dir() / gui::quota_file_name("/other"), shared_record(77, 2s));
  EXPECT_THAT(w.ask("/other"), HasSubstr(R"("percent":77)"));
  // Asked after "/other" to show that its 77 percent didn't leak into the default entry.
  EXPECT_THAT(w.ask(), HasSubstr(R"("percent":33)"));
}

TEST(GuiQuota, SharedFileNames) {
  EXPECT_EQ(gui::quota_file_name(std::nullopt), "account.json");
  EXPECT_EQ(gui::quota_file_name(""), "account.json");
  // One byte takes a single round of XOR and multiply, while "foobar" takes six, so the chaining
  // is covered too.
  EXPECT_EQ(gui::quota_file_name("a"), "af63dc4c8601ec8c.json");
  EXPECT_EQ(gui::quota_file_name("foobar"), "85944171f73967e8.json");
}

TEST(GuiQuota, ThroughTheDispatcher) {
  testing_support::OwnHome home;
  testing_support::RecordingApp app;
  // The number 7 is refused while the argument is read, so the handler returns before it touches
  // the cache or starts a refresh.
  auto c = testing_support::make_call("plugin:agents|gui_quota", R"({"configDir":7})");
  ASSERT_TRUE(gui::dispatch(app, c.invocation));
  const auto answer = c.box->wait(10s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->text,
            "invalid args `configDir` for command `gui_quota`: invalid type: integer `7`, expected a string");
}

}  // namespace
}  // namespace quota_command_test
