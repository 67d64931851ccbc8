// The schema probe with fake Claude programs: a copy of fake_claude with a
// settings table appended to its bytes (the executable scanned), scripts, and
// files that cannot run. Each test has its own HOME, PATH and directories.
#include "agents-plugin/providers/claude/claude_config_schema/schema_probe.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace claude_config_schema_probe_test {
namespace {

namespace fs = std::filesystem;
using claude_config_schema::SchemaKey;
using List = std::vector<std::string>;
using Keys = std::vector<SchemaKey>;

constexpr std::string_view kTable = R"(
,{id:"theme",label:"Theme",value:s.theme??"dark"},{id:"autoCompact",label:T("Auto-compact"),value:s.autoCompact??!0})"
                                    R"(,{id:"editor",label:"Editor mode",value:s.ui?.editorMode||"normal"})"
                                    R"(,{id:"unlisted",label:"Unlisted",value:s.unlisted}
)";

// fake_claude's listing, as the probe reads it.
Keys listed() {
  return {
      {"autoCompact", List{"true", "false"}, std::nullopt, std::nullopt, std::nullopt},
      {"editor", List{"normal", "vim"}, std::nullopt, std::nullopt, std::nullopt},
      {"language", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"model", List{"default", "sonnet", "opus", "haiku"}, std::nullopt, std::nullopt, std::nullopt},
      {"switchModelsOnFlag", List{"Switch automatically", "Ask each time"}, std::nullopt, std::nullopt, std::nullopt},
      {"theme", List{"auto", "dark", "light"}, std::nullopt, std::nullopt, std::nullopt},
  };
}

// The listing with what the appended table adds.
Keys with_table() {
  Keys keys = listed();
  keys[0].label = "Auto-compact";
  keys[0].storage = List{"autoCompact"};
  keys[0].default_value = "true";
  keys[1].label = "Editor mode";
  keys[1].storage = List{"ui", "editorMode"};
  keys[1].default_value = "normal";
  keys[5].label = "Theme";
  keys[5].storage = List{"theme"};
  keys[5].default_value = "dark";
  return keys;
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  const std::string text = testing_support::slurp(path);
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

class SchemaProbe : public ::testing::Test {
 protected:
  // fake_claude as `bin/claude`, with `extra` appended to its bytes.
  fs::path install_fake(std::string_view extra = kTable) {
    fs::create_directories(bin_);
    const fs::path claude = bin_ / "claude";
    fs::remove(claude);
    fs::copy_file(VANTORY_FAKE_CLAUDE, claude);
    const std::string bytes = testing_support::slurp(claude) + std::string(extra);
    testing_support::spill(claude, bytes);
    ::chmod(claude.c_str(), 0755);
    return claude;
  }

  fs::path install_script(std::string_view text, mode_t mode = 0755) {
    fs::create_directories(bin_);
    const fs::path claude = bin_ / "claude";
    fs::remove(claude);
    testing_support::spill(claude, text);
    ::chmod(claude.c_str(), mode);
    return claude;
  }

  std::optional<Keys> current() { return claude_config_schema::current(config_, probe_); }

  std::string fingerprint_of(const fs::path& claude) {
    struct stat st {};
    EXPECT_EQ(::stat(claude.c_str(), &st), 0);
    return claude_config_schema::fingerprint(fs::canonical(claude), static_cast<std::uint64_t>(st.st_size),
                                             st.st_mtim.tv_sec);
  }

  std::vector<std::string> calls() { return lines_of(calls_path_); }
  fs::path cache() const { return config_ / claude_config_schema::kCacheFile; }

  testing_support::OwnHome home_;
  testing_support::TempDir dir_{"schema-probe"};
  fs::path bin_ = dir_.path() / "bin";
  fs::path config_ = dir_.path() / "config" / "vantory.test";  // made by the first cache write
  fs::path probe_ = config_ / claude_config_schema::kProbeDir;
  fs::path calls_path_ = dir_.path() / "calls";
  testing_support::PathGuard path_{bin_.string() + ":/usr/bin:/bin"};
  testing_support::EnvGuard calls_{testing_support::EnvGuard::Unprefixed{}, "FAKE_CLAUDE_CALLS", calls_path_.string()};
};

TEST_F(SchemaProbe, ProbesOnceCachesUnderTheFingerprintThenAnswersFromTheCache) {
  const fs::path claude = install_fake();
  testing_support::LogCapture log;
  EXPECT_EQ(current(), with_table());

  // Run in the probe directory with exactly the print-mode arguments.
  EXPECT_EQ(calls(), List{fs::canonical(probe_).string() +
                          "\t-p /config --no-session-persistence --settings {\"disableAllHooks\":true}"});
  const std::string print = fingerprint_of(claude);
  EXPECT_EQ(print.rfind("v3|" + fs::canonical(claude).string() + "|", 0), 0u) << print;
  EXPECT_EQ(testing_support::slurp(cache()), claude_config_schema::write_cache({print, with_table()}));
  EXPECT_FALSE(fs::exists(cache().string() + ".tmp"));
  const auto rows_lines = log.matching("claude_config_schema.rows");
  ASSERT_EQ(rows_lines.size(), 1u);
  EXPECT_EQ(rows_lines[0], "[vantory] INFO claude_config_schema.rows labels=3 storage=3 defaults=3 of=6");
  const auto probe_lines = log.matching("claude_config_schema.probe");
  ASSERT_EQ(probe_lines.size(), 1u);
  EXPECT_EQ(probe_lines[0].rfind("[vantory] INFO claude_config_schema.probe outcome=ok keys=6 duration_ms=", 0), 0u)
      << probe_lines[0];

  // A second call runs nothing and logs nothing.
  log.take();
  EXPECT_EQ(current(), with_table());
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_TRUE(log.take().empty());

  // A cache of another build, or one that does not read, is probed over.
  testing_support::spill(cache(), claude_config_schema::write_cache({print + "0", listed()}));
  EXPECT_EQ(current(), with_table());
  EXPECT_EQ(calls().size(), 2u);
  testing_support::spill(cache(), "{\"fingerprint\":");
  EXPECT_EQ(current(), with_table());
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_EQ(claude_config_schema::load_cache(cache(), print), with_table());
}

TEST_F(SchemaProbe, ATouchedOrReplacedExecutableIsProbedAgain) {
  const fs::path claude = install_fake();
  EXPECT_EQ(current(), with_table());
  EXPECT_EQ(current(), with_table());
  ASSERT_EQ(calls().size(), 1u);

  struct stat st {};
  ASSERT_EQ(::stat(claude.c_str(), &st), 0);
  const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 100, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, claude.c_str(), times, 0), 0);
  EXPECT_EQ(current(), with_table());
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(current(), with_table());
  EXPECT_EQ(calls().size(), 2u);

  // Another build without the table: rows without labels, storage or defaults.
  install_fake("");
  EXPECT_EQ(current(), listed());
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_EQ(claude_config_schema::load_cache(cache(), fingerprint_of(claude)), listed());
}

TEST_F(SchemaProbe, EightConcurrentCallsProbeOnce) {
  install_fake();
  const testing_support::EnvGuard slow(testing_support::EnvGuard::Unprefixed{}, "FAKE_CLAUDE_CONFIG_MS", "300");
  testing_support::LogCapture log;
  constexpr int kCallers = 8;
  std::barrier start(kCallers);
  std::vector<std::optional<Keys>> got(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      got[static_cast<std::size_t>(i)] = current();
    });
  }
  for (std::thread& t : callers) t.join();
  for (const auto& rows : got) EXPECT_EQ(rows, with_table());
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(log.matching("claude_config_schema.probe outcome=ok").size(), 1u);
}

TEST_F(SchemaProbe, AFailedProbeCachesNothingAndTheNextCallProbesAgain) {
  install_fake();
  testing_support::LogCapture log;
  {
    const testing_support::EnvGuard four(testing_support::EnvGuard::Unprefixed{}, "FAKE_CLAUDE_CONFIG_KEYS", "4");
    EXPECT_EQ(current(), std::nullopt);
  }
  const auto failed = log.take();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind("[vantory] WARN claude_config_schema.probe outcome=failed duration_ms=", 0), 0u)
      << failed[0];
  EXPECT_FALSE(fs::exists(cache()));
  {
    const testing_support::EnvGuard five(testing_support::EnvGuard::Unprefixed{}, "FAKE_CLAUDE_CONFIG_KEYS", "5");
    const auto rows = current();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 5u);
  }
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_TRUE(fs::exists(cache()));
}

TEST_F(SchemaProbe, WhatTheRunGivesIsReadWhateverItsExitStatusACommandThatCannotStartFails) {
  // Only indented key lines count; the exit status is not looked at.
  install_script("#!/bin/sh\nprintf 'Keys:\\n  a=1\\n  b=2|3\\nc=4\\n  d=<x>\\n  e=y\\n\\tf=z\\n'\necho oops >&2\nexit 3\n");
  const auto rows = current();
  ASSERT_TRUE(rows);
  List keys;
  for (const SchemaKey& k : *rows) keys.push_back(k.key);
  EXPECT_EQ(keys, (List{"a", "b", "d", "e", "f"}));

  testing_support::LogCapture log;
  install_script("  a=1\n", 0644);  // a regular file that cannot be started
  EXPECT_EQ(current(), std::nullopt);
  EXPECT_EQ(log.matching("WARN claude_config_schema.probe outcome=failed").size(), 1u);
}

// The probe runs in its own directory: a program found through a relative
// PATH entry is started by its absolute path.
TEST_F(SchemaProbe, AClaudeFoundThroughARelativePathEntryIsStillTheOneProbed) {
  install_fake();
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  std::optional<fs::path> found;
  std::optional<Keys> rows;
  {
    const testing_support::PathGuard path("bin");
    found = claude_config_schema::find_claude();
    rows = current();
  }
  fs::current_path(before);
  EXPECT_EQ(found, bin_ / "claude");
  EXPECT_EQ(rows, with_table());
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(SchemaProbe, FindsClaudeOnPathThenInHome) {
  const fs::path a = dir_.path() / "a";
  const fs::path b = dir_.path() / "b";
  fs::create_directories(a / "claude");  // a directory named claude is passed over
  fs::create_directories(b);
  testing_support::spill(dir_.path() / "real-claude", "#!/bin/sh\n");
  fs::create_symlink(dir_.path() / "real-claude", b / "claude");
  const fs::path local = home_.path() / ".local/bin/claude";
  {
    const testing_support::PathGuard path("::" + a.string() + "::" + b.string() + ":");
    EXPECT_EQ(claude_config_schema::find_claude(), b / "claude");  // the link itself, not its target
    fs::create_directories(local.parent_path());
    testing_support::spill(local, "");
    EXPECT_EQ(claude_config_schema::find_claude(), b / "claude");
  }
  {
    const testing_support::PathGuard path(a.string());
    EXPECT_EQ(claude_config_schema::find_claude(), local);
    fs::remove(local);
    fs::create_symlink(dir_.path() / "gone", local);
    EXPECT_EQ(claude_config_schema::find_claude(), std::nullopt);
    EXPECT_EQ(current(), std::nullopt);
  }
  {
    const testing_support::PathGuard path(b.string());
    const testing_support::EnvGuard no_home(testing_support::EnvGuard::Unprefixed{}, "HOME", std::nullopt);
    testing_support::LogCapture log;
    EXPECT_EQ(claude_config_schema::find_claude(), std::nullopt);
    EXPECT_EQ(current(), std::nullopt);
    EXPECT_TRUE(log.lines().empty());
  }
}

}  // namespace
}  // namespace claude_config_schema_probe_test
