// The trust flag in ~/.claude.json: added once and in place, nothing written
// for a folder already trusted or a document of another shape, and parallel
// trusts losing nothing.
#include "agents-plugin/providers/claude/claude_config/trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/parse_value.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace claude_config_trust_test {
namespace {

namespace fs = std::filesystem;

struct TtStat {
  ino_t inode = 0;
  timespec mtime{};
  unsigned mode = 0;
};

TtStat tt_stat(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim, st.st_mode & 0777u};
}

// Moves the file's modification time an hour back, so that any rewrite shows.
void tt_age(const fs::path& path) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec -= 3600;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

bool tt_same_file(const TtStat& a, const TtStat& b) {
  return a.inode == b.inode && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

class TrustProject : public ::testing::Test {
 protected:
  fs::path file() const { return home_.path() / ".claude.json"; }
  testing_support::TempDir home_{"vantory-claude-trust"};
  testing_support::EnvGuard env_{testing_support::EnvGuard::Unprefixed{}, "HOME", home_.path().string()};
};

TEST_F(TrustProject, ANewFileHoldsOnlyTheFolderAndASecondTrustWritesNothing) {
  const mode_t old_umask = ::umask(022);
  ASSERT_TRUE(claude_config::trust_project("/w/my project").has_value());
  ::umask(old_umask);
  EXPECT_EQ(testing_support::slurp(file()),
            "{\n"
            "  \"projects\": {\n"
            "    \"/w/my project\": {\n"
            "      \"hasTrustDialogAccepted\": true\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(tt_stat(file()).mode, 0600u);

  tt_age(file());
  const TtStat before = tt_stat(file());
  ASSERT_TRUE(claude_config::trust_project("/w/my project").has_value());
  EXPECT_TRUE(tt_same_file(tt_stat(file()), before)) << "an already trusted folder rewrote the file";
}

TEST_F(TrustProject, TheFlagIsSetInPlaceAndEverythingElseStays) {
  testing_support::spill(file(), R"({"numStartups": 7, "projects": {"/other": {"x": 1}, "/w/p": {"allowedTools": [],)"
                                 R"( "hasTrustDialogAccepted": false, "lastCost": 0.5}}, "userID": "u"})");
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  ASSERT_TRUE(claude_config::trust_project("/w/p").has_value());
  EXPECT_EQ(testing_support::slurp(file()),
            "{\n"
            "  \"numStartups\": 7,\n"
            "  \"projects\": {\n"
            "    \"/other\": {\n"
            "      \"x\": 1\n"
            "    },\n"
            "    \"/w/p\": {\n"
            "      \"allowedTools\": [],\n"
            "      \"hasTrustDialogAccepted\": true,\n"
            "      \"lastCost\": 0.5\n"
            "    }\n"
            "  },\n"
            "  \"userID\": \"u\"\n"
            "}");
  EXPECT_EQ(tt_stat(file()).mode, 0644u);

  // A folder new to the file is appended to `projects`; a file without
  // `projects` gets it at its end.
  ASSERT_TRUE(claude_config::trust_project("/w/q").has_value());
  auto doc = json::parse_value(testing_support::slurp(file()));
  ASSERT_TRUE(doc);
  const auto& projects = doc->at("projects").get_object();
  ASSERT_EQ(projects.size(), 3u);
  EXPECT_EQ((projects.begin() + 2)->key(), "/w/q");
  testing_support::spill(file(), R"({"a":1})");
  ASSERT_TRUE(claude_config::trust_project("/w/r").has_value());
  doc = json::parse_value(testing_support::slurp(file()));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->get_object().begin()->key(), "a");
  EXPECT_EQ(doc->at("projects").at("/w/r").at("hasTrustDialogAccepted"), true);
}

TEST_F(TrustProject, OtherShapesAreLeftUntouched) {
  const std::vector<std::string> texts = {
      R"({"projects": [{"/w/p": {}}]})",                    // projects is an array
      R"({"projects": null})",                               // projects is there but no object
      R"({"projects": {"/w/p": "trusted"}})",               // the folder's entry is no object
      R"({"projects": {"/w/p": {"hasTrustDialogAccepted": true}}})",  // trusted already
      R"([1, 2])",                                           // the document is no object
  };
  for (const std::string& text : texts) {
    testing_support::spill(file(), text);
    tt_age(file());
    const TtStat before = tt_stat(file());
    ASSERT_TRUE(claude_config::trust_project("/w/p").has_value()) << text;
    EXPECT_TRUE(tt_same_file(tt_stat(file()), before)) << text;
    EXPECT_EQ(testing_support::slurp(file()), text);
  }
}

TEST_F(TrustProject, RefusalsCarryWhatWasBeingDone) {
  // A file that is no JSON is never replaced.
  testing_support::spill(file(), R"({"projects": {)");
  auto invalid = claude_config::trust_project("/w/p");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().text(), "updating trust in " + file().string() + ": invalid JSON");
  EXPECT_EQ(testing_support::slurp(file()), R"({"projects": {)");

  // A home that is a file: the lock's folder cannot be made.
  testing_support::TempDir other("vantory-claude-trust");
  testing_support::spill(other.path() / "home-file", "");
  {
    testing_support::EnvGuard home(testing_support::EnvGuard::Unprefixed{}, "HOME", (other.path() / "home-file").string());
    auto locking = claude_config::trust_project("/w/p");
    ASSERT_FALSE(locking.has_value());
    EXPECT_EQ(locking.error().context, "locking " + (other.path() / "home-file" / ".claude.json").string());
    EXPECT_TRUE(locking.error().text().starts_with(locking.error().context + ": create directory ")) << locking.error().text();
  }

  // A path that is not valid UTF-8, or no HOME: nothing happens.
  fs::remove(file());
  EXPECT_TRUE(claude_config::trust_project(fs::path(std::string("/w/\xff\xfe"))).has_value());
  EXPECT_FALSE(fs::exists(file()));
  testing_support::EnvGuard no_home(testing_support::EnvGuard::Unprefixed{}, "HOME", std::nullopt);
  EXPECT_TRUE(claude_config::trust_project("/w/p").has_value());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(TrustProject, ParallelTrustsLoseNoFolder) {
  constexpr int kThreads = 4;
  constexpr int kFolders = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int f = 0; f < kFolders; ++f)
        EXPECT_TRUE(claude_config::trust_project("/w/" + std::to_string(t) + "/" + std::to_string(f)).has_value());
    });
  }
  for (std::thread& thread : threads) thread.join();
  auto doc = json::parse_value(testing_support::slurp(file()));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->at("projects").get_object().size(), static_cast<std::size_t>(kThreads * kFolders));
}

// A ~/.claude.json kept as a link (to a dotfiles folder) stays a link: the
// trust lands in the file it points to, also when that file is still missing.
TEST_F(TrustProject, ALinkedFileStaysALink) {
  const fs::path dotfiles = home_.path() / "dotfiles";
  fs::create_directories(dotfiles);
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "present" : "missing");
    const fs::path real = dotfiles / (present ? "claude.json" : "new.json");
    fs::remove(file());
    if (present) testing_support::spill(real, R"({"theme":"dark"})");
    fs::create_symlink(fs::path("dotfiles") / real.filename(), file());
    ASSERT_TRUE(claude_config::trust_project("/w/linked").has_value());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
    auto doc = json::parse_value(testing_support::slurp(real));
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->at("projects").at("/w/linked").at("hasTrustDialogAccepted").get_bool());
    if (present) {
      EXPECT_EQ(doc->at("theme").get_string(), "dark");
    }
  }
}

}  // namespace
}  // namespace claude_config_trust_test
