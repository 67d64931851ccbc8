/*
 * Runs note_spawned against a temporary status directory with a short wait, then inspects the
 * files left there and the captured log lines. The cases cover which existing records count as a
 * report, when the whole check is dropped, and what a failed write leaves behind.
 */
#include "agents-plugin/providers/shared/mod_status/note.hpp"

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents-plugin/providers/shared/mod_status/files.hpp"
#include "agents-plugin/providers/shared/mod_status/watch_test_support.hpp"
#include "kit/clock.hpp"

namespace mod_status::test {
namespace {

constexpr auto kShortWait = std::chrono::milliseconds(50);

// Gives each test its own status directory. The order of the fields matters: tmp_ comes first
// because the environment guards and dir_ are built from its path, and members are initialized in
// the order they are declared.
class ModStatusNote : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  std::string at(std::int64_t secs) const { return at_text(secs * 1000); }

  testing_support::TempDir tmp_;
  testing_support::EnvGuard home_{testing_support::EnvGuard::Unprefixed{}, "HOME", tmp_.path().string()};
  testing_support::EnvGuard config_{testing_support::EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME",
                                    (tmp_.path() / "cfg").string()};
  fs::path dir_ = tmp_.path() / "cfg" / "vantory" / "mod-status";
  kit::AppHandle app_;
  testing_support::LogCapture log_;
  // Cut down to whole seconds, the unit of NoteRequest::start_secs.
  std::int64_t start_ = static_cast<std::int64_t>(kit::now_ms() / 1000);
  std::vector<std::string> dirs_{"/clones/a1"};
  ModDirsLookup same_dirs_ = [this](std::string_view) { return dirs_; };
};

TEST_F(ModStatusNote, NotesEveryModWithoutAReportSinceTheStart) {
  struct Case {
    const char* plugin;
    std::string file;  // the status file's text before the note; empty: none
    bool noted;
  };
  // An "at" in local time one hour east of UTC that is the start itself.
  std::string zoned = at(start_ + 3600);
  zoned.replace(zoned.size() - 1, 1, "+01:00");
  // One second earlier: 12:59:59+01:00 is 11:59:59 UTC, just before the start, so this mod is
  // noted.
  std::string before_start = at(start_ + 3600 - 1);
  before_start.replace(before_start.size() - 1, 1, "+01:00");
  // "no-zone" has a late enough time but loses its zone when cut to 19 characters, so it cannot be
  // placed and is noted. "forged" is stored under a1's file name while its record names a2, so it
  // does not count for a1. "my mod" puts a space into both the file name and the log line.
  const std::vector<Case> cases = {
      {"ready-later", record("a1", "ready-later", at(start_ + 5)), false},
      {"error-later", record("a1", "error-later", at(start_ + 1), "error"), false},
      {"zoned-at-start", record("a1", "zoned-at-start", zoned), false},
      {"zoned-before", record("a1", "zoned-before", before_start), true},
      {"stale", record("a1", "stale", at(start_ - 100)), true},
      {"no-zone", record("a1", "no-zone", at(start_ + 5).substr(0, 19)), true},
      {"forged", record("a2", "forged", at(start_ + 5)), true},
      {"never", "", true},
      {"my mod", "", true},
  };
  NoteRequest request{"a1", dirs_, {}, start_};
  for (const Case& c : cases) {
    request.plugins.emplace_back(c.plugin);
    if (!c.file.empty()) write_file(dir_ / status_file_name("a1", c.plugin), c.file);
  }
  note_spawned(app_, same_dirs_, request, kShortWait);

  std::vector<std::string> noted_lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plugin);
    const CappedRead read = read_capped(dir_ / status_file_name("a1", c.plugin));
    ASSERT_TRUE(std::holds_alternative<std::string>(read));
    const std::string& text = std::get<std::string>(read);
    if (!c.noted) {
      // A mod that reported keeps its file exactly as it was.
      EXPECT_EQ(text, c.file);
      continue;
    }
    noted_lines.push_back(fmt::format("[vantory] WARN mod_status.not_loaded agent=a1 plugin={}", c.plugin));
    const json::Result<ModStatus> status = read_status_file(text);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->agent_id, "a1");
    EXPECT_EQ(status->plugin, c.plugin);
    EXPECT_EQ(status->state, ModState::not_loaded);
    EXPECT_FALSE(status->event || status->message || status->session_id);
    const auto noted_at = parse_at(status->at);
    ASSERT_TRUE(noted_at);
    // The note's own time is not before the start, though it may fall in the same second.
    EXPECT_GE(*noted_at, start_);
  }
  // Compares the order too: the lines follow request.plugins, which was filled in the order of
  // cases.
  EXPECT_EQ(log_.lines(), noted_lines);
  for (const auto& entry : fs::directory_iterator(dir_)) EXPECT_FALSE(entry.path().string().ends_with(".tmp"));
}

TEST_F(ModStatusNote, NothingWhenTheAgentsModsDirectoryChanged) {
  const NoteRequest request{"a1", dirs_, {"never"}, start_};
  // The directory moved, the agent no longer has one, and no lookup was given at all; each must
  // end the check before anything is written.
  const ModDirsLookup cases[] = {
      [](std::string_view) { return std::vector<std::string>{"/clones/a1-moved"}; },
      [](std::string_view) { return std::vector<std::string>{}; },
      nullptr,
  };
  for (const ModDirsLookup& lookup : cases) note_spawned(app_, lookup, request, kShortWait);
  EXPECT_TRUE(fs::is_empty(dir_));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(ModStatusNote, AFailedWriteSkipsTheModSilently) {
  // Without write permission the temporary file cannot be created, while the folder can still be
  // read.
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  const NoteRequest request{"a1", dirs_, {"never"}, start_};
  note_spawned(app_, same_dirs_, request, kShortWait);
  // Write permission is given back before the checks, so that the temporary folder can be removed
  // even if one fails.
  fs::permissions(dir_, fs::perms::owner_all);
  // Root writes into a read-only directory all the same.
  if (::geteuid() != 0) {
    EXPECT_TRUE(fs::is_empty(dir_));
    EXPECT_TRUE(log_.lines().empty());
  }
}

}  // namespace
}  // namespace mod_status::test
