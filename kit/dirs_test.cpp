/*
 * Tests the directory functions first on tables of literal paths, then on a real file system under
 * a home made for the test. The fixture fixes what the results depend on across the process: the
 * home, the variables that redirect paths, and the umask. Tests that need another value set it
 * with an `EnvGuard` scoped to one row or one test. Creation, modes and failures are then checked
 * on the disk, and the log collector counts the warnings about the ignored override.
 */
#include "kit/dirs.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/spawn_gate.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"

namespace dirs_test {

namespace fs = std::filesystem;
using testing_support::EnvGuard;

// Collects the kit's log lines while it lives.
class DirsLogLines {
 public:
  // `previous_` is declared last, so `mutex_` and `lines_` are already built when its initializer
  // installs a sink that may be called at once. Moving that member up would let a line arrive
  // before they exist.
  DirsLogLines()
      : previous_(spawn_gate::install_log_sink([this](std::string_view line) {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
        })) {}
  // The body runs before the members are destroyed, so the sink that captures `this` is replaced
  // while the mutex and the list still exist.
  ~DirsLogLines() { spawn_gate::install_log_sink(previous_); }
  std::vector<std::string> lines() {
    // Returns a copy made under the lock, since another thread may be adding a line.
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  spawn_gate::LogSink previous_;
};

// A home of the test's own with no XDG_CONFIG_HOME and the usual umask.
class DirsHome : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so the old one is kept and put back by the destructor.
  // 022 clears no owner bit: 0700 less 022 stays 0700, which lets the tests compare modes exactly.
  DirsHome() : old_umask_(::umask(022)) {}
  ~DirsHome() override { ::umask(old_umask_); }

  // A path that cannot be read gives 0, which fails any comparison with 0700. The mask drops the
  // file type bits and keeps the permissions.
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }

  testing_support::OwnHome home_;
  // A value from the session running the tests would send the paths outside the test's home.
  // XDG_DATA_HOME is not cleared here; the one test that depends on it sets or unsets it for each
  // row.
  EnvGuard xdg_{EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::nullopt};
  // Without the `Unprefixed` tag the name is given in the same short form that
  // `data_dir_path_beside` passes to `var_os`.
  EnvGuard dev_{"DEV_DATA_DIR", std::nullopt};
  mode_t old_umask_;
  kit::AppHandle stable_;
  kit::AppHandle nightly_{std::string(kit::kNightlyIdentifier)};
};

TEST(DirsPaths, DataDirBesideAConfigurationDirectory) {
  struct Case {
    const char* config;
    std::optional<const char*> data;  // none: the call fails
  };
  // A last component other than "vantory" is replaced, and one that already matches is kept. The
  // bare "com.vantory" has an empty parent, so its answer is relative; "/" and "" have no
  // component to take off and fail.
  const Case cases[] = {
      {"/home/u/.config/com.vantory", "/home/u/.config/vantory"},
      {"/home/u/.config/com.vantory.nightly", "/home/u/.config/vantory"},
      {"/home/u/.config/com.vantory/", "/home/u/.config/vantory"},
      {"/srv/vantory", "/srv/vantory"},  // already the data directory
      {"/vantory", "/vantory"},
      {"/srv/vantory/..", "/srv/vantory/vantory"},  // ".." is no name: its parent is /srv/vantory
      {"com.vantory", "vantory"},
      {"/", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto data = kit::data_dir_path_beside(c.config);
    if (c.data) {
      ASSERT_TRUE(data.has_value()) << data.error().describe();
      EXPECT_TRUE(kit::same_path(*data, *c.data)) << *data;
    } else {
      ASSERT_FALSE(data.has_value()) << *data;
      // This error carries no system cause, so `describe` returns the message alone, with the
      // configuration path as it was passed in.
      EXPECT_EQ(data.error().describe(), std::string("cannot resolve the vantory data dir beside ") + c.config);
    }
  }
  auto app = kit::app_private_dir_beside("/a/com.vantory.nightly", "agents");
  ASSERT_TRUE(app.has_value());
  // The nightly's configuration directory leads to the same "vantory" directory as the stable one,
  // so both installs share an app's private files.
  EXPECT_EQ(*app, fs::path("/a/vantory/apps/agents"));
}

TEST(DirsPaths, SamePathComparesNamesAndAnEmptyPathIsNone) {
  EXPECT_TRUE(kit::same_path("/a//b/./", "/a/b"));
  EXPECT_FALSE(kit::same_path("/a/b", "a/b"));
  // ".." is not resolved, because when "b" is a symbolic link "/a/b/.." need not be "/a".
  EXPECT_FALSE(kit::same_path("/a/b/..", "/a"));
  EXPECT_FALSE(kit::same_path("", ""));
  EXPECT_FALSE(kit::same_path("", "/"));
}

TEST(DirsPaths, InstallDirectoriesBesideListEachOnce) {
  const auto ids = kit::install_identifiers();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], "com.vantory");
  EXPECT_EQ(ids[1], "com.vantory.nightly");

  struct Case {
    const char* dir;
    std::vector<const char*> want;
  };
  // Where `dir` is one of the installs, whatever its spelling, two paths are wanted instead of
  // three. "/a/other" matches neither identifier and gets both added after it; "/" has no parent
  // and stays alone.
  const Case cases[] = {
      {"/a/com.vantory", {"/a/com.vantory", "/a/com.vantory.nightly"}},
      {"/a/com.vantory.nightly", {"/a/com.vantory.nightly", "/a/com.vantory"}},
      {"/a//com.vantory", {"/a//com.vantory", "/a/com.vantory.nightly"}},
      {"/a/./com.vantory/", {"/a/./com.vantory/", "/a/com.vantory.nightly"}},
      {"/a/other", {"/a/other", "/a/com.vantory", "/a/com.vantory.nightly"}},
      {"/", {"/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const auto got = kit::install_data_dirs_beside(c.dir, ids);
    // Must stop the test on a mismatch, as the loop below indexes both lists with one counter.
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(kit::same_path(got[i], c.want[i])) << got[i];
  }
}

TEST_F(DirsHome, ConfigurationDirectoryFollowsXdgWhenAbsolute) {
  const fs::path xdg = home_.path() / "xdg";
  struct Case {
    std::optional<std::string> xdg;
    fs::path config;
  };
  const Case cases[] = {
      {std::nullopt, home_.path() / ".config/com.vantory"},
      {"", home_.path() / ".config/com.vantory"},
      {"relative/xdg", home_.path() / ".config/com.vantory"},
      {xdg.string(), xdg / "com.vantory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    // Overrides the fixture's guard for this row only and ends before the next row sets its own
    // value.
    EnvGuard set(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", c.xdg);
    auto config = kit::config_dir(stable_);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(*config, c.config);
    auto data = kit::data_dir_path(stable_);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, c.config.parent_path() / "vantory");
    // Asked for the nightly while the data path above was asked for the stable install: the logs
    // follow the identifier, the data directory does not. This is also the one call in the loop
    // that creates anything.
    auto logs = kit::log_dir(nightly_);
    ASSERT_TRUE(logs.has_value());
    EXPECT_EQ(*logs, c.config.parent_path() / "com.vantory.nightly/logs");
  }
  // `log_dir` has made .config by now, so only the data directory itself can be checked for
  // absence.
  EXPECT_FALSE(fs::exists(home_.path() / ".config/vantory")) << "a path query created the data directory";
}

TEST_F(DirsHome, AppDataDirectoryFollowsXdgDataHomeWhenAbsolute) {
  const fs::path xdg = home_.path() / "xdg-data";
  struct Case {
    std::optional<std::string> xdg;
    fs::path data;
  };
  const Case cases[] = {
      {std::nullopt, home_.path() / ".local/share/com.vantory"},
      {"", home_.path() / ".local/share/com.vantory"},
      {"relative/xdg", home_.path() / ".local/share/com.vantory"},
      {xdg.string(), xdg / "com.vantory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdg.value_or("(unset)"));
    EnvGuard set(EnvGuard::Unprefixed{}, "XDG_DATA_HOME", c.xdg);
    auto data = kit::app_data_dir(stable_);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, c.data);
    auto nightly = kit::app_data_dir(nightly_);
    ASSERT_TRUE(nightly.has_value());
    EXPECT_EQ(*nightly, c.data.parent_path() / "com.vantory.nightly");
  }
  // Nothing in this test creates a directory, so even the shared parent must be missing.
  EXPECT_FALSE(fs::exists(home_.path() / ".local/share")) << "a path query created the data directory";
}

TEST_F(DirsHome, HomeThatIsNotAbsoluteFallsBackToTheUserDatabase) {
  EnvGuard home(EnvGuard::Unprefixed{}, "HOME", "relative-home");
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  // Only path queries belong in this test: the answer lies in the real home of the user running
  // it, where a creating call would leave files.
  auto config = kit::config_dir(stable_);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(*config, fs::path(pw->pw_dir) / ".config/com.vantory");
}

// New directories are the user's alone (0700), parents included, whatever
// the umask lets through; an existing directory keeps its mode.
TEST_F(DirsHome, CreatesEachDirectoryOnceWithModeOwnerOnly) {
  const fs::path config = home_.path() / ".config";
  auto data = kit::data_dir(stable_);
  ASSERT_TRUE(data.has_value()) << data.error().describe();
  EXPECT_EQ(*data, config / "vantory");
  // .config did not exist before, so it was made as a parent and has to carry the same mode as the
  // directory asked for.
  EXPECT_EQ(mode_of(config), 0700u);
  EXPECT_EQ(mode_of(*data), 0700u);

  // Widened by hand so that a later call which reset the mode of an existing parent would show in
  // the last check, which expects 0755 still.
  ASSERT_EQ(::chmod(config.c_str(), 0755), 0);
  // The first round creates and the second finds everything in place; both must succeed with the
  // same paths.
  for (int round = 0; round < 2; ++round) {
    auto agents = kit::app_private_dir(nightly_, "agents");
    ASSERT_TRUE(agents.has_value()) << agents.error().describe();
    EXPECT_EQ(*agents, config / "vantory/apps/agents");
    auto logs = kit::log_dir(stable_);
    ASSERT_TRUE(logs.has_value()) << logs.error().describe();
    EXPECT_EQ(*logs, config / "com.vantory/logs");
  }
  for (const fs::path& made :
       {config / "vantory/apps", config / "vantory/apps/agents", config / "com.vantory", config / "com.vantory/logs"}) {
    EXPECT_EQ(mode_of(made), 0700u) << made;
  }
  EXPECT_EQ(mode_of(config), 0755u);
}

TEST_F(DirsHome, AFileInTheWayFailsTheStepThatCreates) {
  const fs::path config = home_.path() / ".config";
  fs::create_directories(config);
  struct Case {
    const char* file;  // made below .config
    const char* step;
    std::function<kit::DirResult<fs::path>(const kit::AppHandle&)> make;
  };
  // The file blocks a different level in each row: the target itself for the data directory, a
  // parent of the target for the app directory, and the configuration directory above the logs.
  const Case cases[] = {
      {"vantory", "create data dir: ", [](const kit::AppHandle& a) { return kit::data_dir(a); }},
      {"vantory/apps",
       "create app private dir: ", [](const kit::AppHandle& a) { return kit::app_private_dir(a, "agents"); }},
      {"com.vantory", "create logs dir: ", [](const kit::AppHandle& a) { return kit::log_dir(a); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The last row's file has to go first: a plain file left at "vantory" would make preparing
    // "vantory/apps" fail.
    fs::remove_all(config);
    fs::create_directories((config / c.file).parent_path());
    testing_support::spill(config / c.file, "in the way");
    auto made = c.make(stable_);
    ASSERT_FALSE(made.has_value()) << *made;
    const std::string shown = made.error().describe();
    // `rfind` with position 0 can match only at the start, so this tests that the message begins
    // with the step.
    EXPECT_EQ(shown.rfind(c.step, 0), 0u) << shown;
    // Looks for the blocking path anywhere in the text, so it also holds if the error names a
    // directory below it.
    EXPECT_NE(shown.find((config / c.file).string()), std::string::npos) << shown;
    ASSERT_TRUE(made.error().cause.has_value());
    EXPECT_EQ(made.error().cause->kind, kit::IoKind::NotADirectory);
    EXPECT_TRUE(fs::is_regular_file(config / c.file)) << "the file in the way was replaced";
  }
}

TEST_F(DirsHome, PeerHasRunOnlyWhenTheNightlyDirectoryIsThere) {
  const fs::path config = home_.path() / ".config";
  const fs::path peer = config / "com.vantory.nightly";
  fs::create_directories(config / "elsewhere");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool has_run;
  };
  const Case cases[] = {
      {"missing", [] {}, false},
      {"plain file", [&] { testing_support::spill(peer, "x"); }, false},
      {"directory", [&] { fs::create_directory(peer); }, true},
      {"link to a directory", [&] { fs::create_directory_symlink(config / "elsewhere", peer); }, true},
      {"dangling link", [&] { fs::create_directory_symlink(config / "gone", peer); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link itself and not what it points to, so "elsewhere" survives for the rows that
    // follow. A missing path is no error, which covers the first row.
    fs::remove_all(peer);
    c.arrange();
    EXPECT_EQ(kit::peer_has_run(stable_), c.has_run);
  }
}

// The development override is recognised, warned about once per process
// (however many threads resolve paths at once) and never used.
TEST_F(DirsHome, DevDataDirIsWarnedOnceAndIgnored) {
  DirsLogLines log;
  const fs::path config = home_.path() / ".config/com.vantory";
  for (const char* ignored : {"", "tmp/x"}) {
    EnvGuard dev("DEV_DATA_DIR", ignored);
    auto data = kit::data_dir_path_beside(config);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(*data, home_.path() / ".config/vantory");
  }
  // Checked before the absolute value is set. The empty and relative values must neither be used
  // nor logged, so the one warning is still unspent here.
  EXPECT_TRUE(log.lines().empty());

  EnvGuard dev("DEV_DATA_DIR", "/tmp/x");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element and nothing reallocates;
  // no lock is needed.
  std::vector<fs::path> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      // `data_dir` creates as well as resolves, so the eight threads also race to make one
      // directory and all must succeed. A failure leaves an empty path, which the comparison after
      // the join reports.
      auto data = kit::data_dir(stable_);
      if (data) seen[i] = *data;
    });
  }
  for (auto& t : threads) t.join();
  for (const fs::path& p : seen) EXPECT_EQ(p, home_.path() / ".config/vantory");
  EXPECT_FALSE(kit::app_private_dir_path(stable_, "agents")->string().starts_with("/tmp/x"));
  EXPECT_FALSE(kit::dev_data_dir().has_value());
  // Nine resolutions saw the absolute value and exactly one line is wanted. The flag behind it is
  // not reset, so no earlier test in the same process may resolve the data directory with an
  // absolute override.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[vantory] WARN store.dev_data_dir_ignored flavor=stable reason=releaseBuild"});
}

}  // namespace dirs_test
