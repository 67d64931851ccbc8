// The hooks' installation into the data directory of a HOME of the test's own.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/providers/claude/claude_hooks/hooks.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"

namespace claude_hooks_install_test {

namespace fs = std::filesystem;
using testing_support::EnvGuard;

// The order of the members matters: they are initialised from top to bottom, and the three paths
// are built from `home`. XDG_CONFIG_HOME has to be out of the way, or the data directory would not
// be the one under this home's .config. The struct creates none of the three paths itself.
struct HiHome {
  testing_support::OwnHome home;
  EnvGuard no_config_home{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  fs::path data = home.path() / ".config" / "vantory";
  fs::path script = data / std::string(claude_hooks::kScriptName);
  fs::path settings = data / std::string(claude_hooks::kSettingsName);
};

// A failed stat is recorded as a test failure without stopping the test, and the caller then gets
// an all-zero struct.
struct stat hi_stat(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(ClaudeHooksInstall, AFirstInstallWritesTheScriptAndItsSettings) {
  HiHome h;
  const auto installed = claude_hooks::install_local(kit::AppHandle{});
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, h.settings);
  EXPECT_EQ(testing_support::slurp(h.script), claude_hooks::script_text());
  // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(hi_stat(h.script).st_mode & 07777, 0755u);
  EXPECT_EQ(testing_support::slurp(h.settings), claude_hooks::hooks_settings_json(h.script.string()));
  EXPECT_EQ(hi_stat(h.settings).st_mode & 07777, 0600u);
  // Nothing else is left in the directory (no temporary files).
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(h.data)) names.push_back(entry.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{std::string(claude_hooks::kScriptName),
                                             std::string(claude_hooks::kSettingsName)}));
}

// An unchanged script keeps its file and time (only its mode is put right);
// the settings are written again every time; a script of another text is
// replaced.
TEST(ClaudeHooksInstall, TheScriptIsRewrittenOnlyWhenItDiffers) {
  HiHome h;
  ASSERT_TRUE(claude_hooks::install_local(kit::AppHandle{}));
  // Access and modification time, both far in the past, so that any rewriting of the script would
  // show as a newer time.
  const struct timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, h.script.c_str(), old_times, 0), 0);
  // Changing the mode leaves the modification time alone, so the old time set above still stands
  // when the second installation starts.
  ASSERT_EQ(::chmod(h.script.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(h.settings.c_str(), 0640), 0);
  testing_support::spill(h.settings, "{}");
  const struct stat before = hi_stat(h.script);

  ASSERT_TRUE(claude_hooks::install_local(kit::AppHandle{}));
  const struct stat kept = hi_stat(h.script);
  // The same inode and the old time together show that the script was neither replaced nor written
  // in place.
  EXPECT_EQ(kept.st_ino, before.st_ino);
  EXPECT_EQ(kept.st_mtim.tv_sec, 1'000'000'000);
  EXPECT_EQ(kept.st_mode & 07777, 0755u);
  EXPECT_EQ(testing_support::slurp(h.settings), claude_hooks::hooks_settings_json(h.script.string()));
  EXPECT_EQ(hi_stat(h.settings).st_mode & 07777, 0640u) << "the settings keep their mode";

  testing_support::spill(h.script, "#!/bin/bash\n# an older version\n");
  ASSERT_TRUE(claude_hooks::install_local(kit::AppHandle{}));
  EXPECT_EQ(testing_support::slurp(h.script), claude_hooks::script_text());
  // A different inode shows that a new file took the place of the old one, rather than the old one
  // being overwritten.
  EXPECT_NE(hi_stat(h.script).st_ino, before.st_ino);
  EXPECT_EQ(hi_stat(h.script).st_mode & 07777, 0755u);
}

// Each failure names its step; what was in place stays.
TEST(ClaudeHooksInstall, FailuresNameTheirStep) {
  {
    SCOPED_TRACE("the data directory is a file");
    HiHome h;
    // Only the parent is created, so that a regular file can take the data directory's own name.
    fs::create_directories(h.data.parent_path());
    testing_support::spill(h.data, "x");
    const auto r = claude_hooks::install_local(kit::AppHandle{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("create data dir: ")) << r.error();
  }
  // A directory where the script or the settings go: the script step stops
  // before the settings; the settings step comes after the script's.
  for (const bool at_script : {true, false}) {
    SCOPED_TRACE(at_script ? "a directory where the script goes" : "a directory where the settings go");
    HiHome h;
    const fs::path blocked = at_script ? h.script : h.settings;
    // This creates the data directory too. The inner directory "d" is there to show afterwards
    // that the failed installation removed nothing.
    fs::create_directories(blocked / "d");
    const auto r = claude_hooks::install_local(kit::AppHandle{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("publishing " + blocked.string() + ": ")) << r.error();
    EXPECT_TRUE(fs::is_directory(blocked / "d"));
    if (at_script) {
      // No settings file may appear, since the script's failure returns before the settings are
      // reached.
      EXPECT_FALSE(fs::exists(h.settings));
    } else {
      EXPECT_EQ(testing_support::slurp(h.script), claude_hooks::script_text());
    }
  }
  {
    SCOPED_TRACE("a path that is not UTF-8");
    HiHome h;
    // The byte 0xff occurs nowhere in valid UTF-8.
    const fs::path odd = h.home.path() / "h\xff";
    fs::create_directories(odd);
    // Replaces the HOME set up by `h` for the rest of this block; being declared later, this guard
    // is undone first.
    EnvGuard home(EnvGuard::Unprefixed{}, "HOME", odd.string());
    const auto r = claude_hooks::install_local(kit::AppHandle{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "hook script path is not valid UTF-8");
    EXPECT_FALSE(fs::exists(odd / ".config" / "vantory" / std::string(claude_hooks::kSettingsName)));
  }
}

// Installations running at once never show a reader a partial file.
TEST(ClaudeHooksInstall, ConcurrentInstallationsLeaveWholeFiles) {
  HiHome h;
  // Both files must exist before the reader starts, because a missing file would not match the
  // expected text either.
  ASSERT_TRUE(claude_hooks::install_local(kit::AppHandle{}));
  // Every installation here writes this same text, so anything else the reader sees counts as a
  // torn file.
  const std::string settings_text = claude_hooks::hooks_settings_json(h.script.string());
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> failed{0};
  std::thread reader([&] {
    while (!stop.load()) {
      if (testing_support::slurp(h.settings) != settings_text) ++torn;
      if (testing_support::slurp(h.script) != claude_hooks::script_text()) ++torn;
    }
  });
  std::vector<std::thread> writers;
  // Four threads with 25 installations each make 100 in all, overlapping one another and the
  // reader.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        if (!claude_hooks::install_local(kit::AppHandle{})) ++failed;
      }
    });
  }
  // The writers are joined before `stop` is set, so the reader keeps checking for as long as any
  // of them runs.
  for (std::thread& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace claude_hooks_install_test
