// The schema probe against the real Claude Code CLI (scripts/setup's tool
// folder), offline in a network namespace of the test's own, with a private
// HOME and TMPDIR: its print-mode `/config` listing, the scan of its whole
// executable, and the cache by the executable's fingerprint.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agents-plugin/providers/claude/claude_config_schema/schema_probe.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "kit/spawn_gate.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/netns.hpp"
#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace real_claude_test {

namespace {

namespace fs = std::filesystem;
using claude_config_schema::SchemaKey;

constexpr const char* kClaude = VANTORY_REAL_CLAUDE;
// What Claude Code 2.1.348 lists offline.
constexpr std::size_t kListedKeys = 33;

// Members are built in declaration order: the paths come from dir_, the guards from bin_ and
// home_, so those must stay above them. The search path starts with bin_, so the `claude` a test
// puts there is found before one in the system folders.
class RealClaudeSchema : public ::testing::Test {
 protected:
  // A skip here keeps the test body from running, so a machine without the CLI reports no failure.
  void SetUp() override {
    if (::access(kClaude, X_OK) != 0) GTEST_SKIP() << "no Claude Code CLI at " << kClaude << " (scripts/setup installs it)";
    fs::create_directories(bin_);
  }

  std::optional<std::vector<SchemaKey>> current() { return claude_config_schema::current(config_, probe_); }

  testing_support::TempDir dir_{"real-claude-schema"};
  testing_support::OwnHome home_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path config_ = dir_.path() / "config";
  fs::path probe_ = config_ / claude_config_schema::kProbeDir;
  testing_support::PathGuard path_{bin_.string() + ":/usr/bin:/bin"};
  testing_support::EnvGuard tmpdir_{testing_support::EnvGuard::Unprefixed{}, "TMPDIR", home_.path().string()};
  testing_support::EnvGuard updater_{testing_support::EnvGuard::Unprefixed{}, "DISABLE_AUTOUPDATER", "1"};
};

// Resolves links first, so the link in bin_ and its target give one fingerprint. It is built from
// the resolved path, the size and the modification time in whole seconds.
std::string fingerprint_of(const fs::path& claude) {
  const fs::path real = fs::canonical(claude);
  struct stat st {};
  EXPECT_EQ(::stat(real.c_str(), &st), 0);
  return claude_config_schema::fingerprint(real, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec);
}

// The assertions end this helper, not the test that calls it, so the caller's next steps still run
// after a failed listing.
void expect_listing(const std::optional<std::vector<SchemaKey>>& rows) {
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), kListedKeys);
  const auto find = [&](std::string_view key) -> const SchemaKey* {
    for (const SchemaKey& k : *rows)
      if (k.key == key) return &k;
    return nullptr;
  };
  const SchemaKey* verbose = find("verbose");
  ASSERT_NE(verbose, nullptr);
  EXPECT_EQ(verbose->options, (std::vector<std::string>{"true", "false"}));
  const SchemaKey* language = find("language");
  ASSERT_NE(language, nullptr);
  EXPECT_EQ(language->options, std::nullopt);  // "<value>": free text
  const SchemaKey* switching = find("switchModelsOnFlag");
  ASSERT_NE(switching, nullptr);
  EXPECT_EQ(switching->options, (std::vector<std::string>{"Switch automatically", "Ask each time"}));
  // This build's executable holds no settings table entries.
  for (const SchemaKey& k : *rows) {
    EXPECT_FALSE(k.label || k.storage || k.default_value) << k.key;
  }
}

TEST_F(RealClaudeSchema, ProbesAndCachesItsKeysThenRunsNothing) {
  fs::create_symlink(kClaude, bin_ / "claude");
  testing_support::LogCapture log;
  const auto refused = testing_support::in_own_netns([&] {
    expect_listing(current());
    // Reads the cache file directly, to show that the first lookup stored its rows under the
    // executable's own fingerprint.
    const auto cached =
        claude_config_schema::load_cache(config_ / claude_config_schema::kCacheFile, fingerprint_of(kClaude));
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->size(), kListedKeys);
    EXPECT_EQ(log.matching("INFO claude_config_schema.rows labels=0 storage=0 defaults=0 of=33").size(), 1u);

    // Taken after the first lookup, so that the comparison covers the second alone.
    const auto started = spawn_gate::GATE.allowed.load();
    expect_listing(current());
    EXPECT_EQ(spawn_gate::GATE.allowed.load(), started);  // no command was even made
    EXPECT_EQ(log.matching("claude_config_schema.probe").size(), 1u);
  });
  // When the namespace is refused, the reason is reported as a skip, not a failure.
  if (refused) GTEST_SKIP() << *refused;
}

TEST_F(RealClaudeSchema, ATouchedExecutableIsProbedAgain) {
  // A `claude` that counts its starts and runs the real one.
  const fs::path calls = dir_.path() / "calls";
  const fs::path claude = bin_ / "claude";
  // `exec` with "$@" hands the arguments to the real CLI unchanged, and its exit status comes back
  // as the wrapper's own. Each start appends one `run` line.
  testing_support::spill(claude, "#!/bin/sh\necho run >> '" + calls.string() + "'\nexec '" + kClaude + "' \"$@\"\n");
  ::chmod(claude.c_str(), 0755);
  const auto refused = testing_support::in_own_netns([&] {
    expect_listing(current());
    expect_listing(current());
    EXPECT_EQ(testing_support::slurp(calls), "run\n");
    struct stat st {};
    ASSERT_EQ(::stat(claude.c_str(), &st), 0);
    // The modification time moves back 100 seconds with its nanoseconds cleared, while path and
    // size stay the same. The fingerprint counts whole seconds, so a shift within one second could
    // go unseen.
    const timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec - 100, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, claude.c_str(), times, 0), 0);
    expect_listing(current());
    // The second line is the third lookup's probe; the first two lookups shared one start.
    EXPECT_EQ(testing_support::slurp(calls), "run\nrun\n");
  });
  if (refused) GTEST_SKIP() << *refused;
}

}  // namespace

}  // namespace real_claude_test
