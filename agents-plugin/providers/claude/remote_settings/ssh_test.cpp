// The remote settings store against a loopback host: its home, the write
// script's outcomes (written, changed since the fetch, busy, refused), texts
// and paths that a script could get wrong, and the runner's own failures.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/providers/claude/remote_settings/ssh.hpp"
#include "agents-plugin/providers/claude/remote_settings/store.hpp"
#include "agents-plugin/providers/claude/remote_settings/write_script.hpp"
#include "testing/files.hpp"
#include "testing/flock_holder.hpp"

namespace remote_settings_ssh_test {
namespace {

namespace fs = std::filesystem;
using remote_settings::FileRead;
using remote_settings::RemoteStore;

unsigned rs_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class RemoteSettingsOverSsh : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.unavailable().empty()) GTEST_SKIP() << sshd_.unavailable();
  }

  remote_settings::SshHost host(const std::string& alias = "box") const {
    const transport::Transport t = sshd_.transport(alias);
    const auto& ssh = std::get<transport::Transport::Ssh>(t.where);
    return {ssh.alias, ssh.control_path};
  }

  // Through the host's connection facts, as the callers hold them.
  std::unique_ptr<RemoteStore> connect(const std::string& alias = "box") const {
    const remote_settings::SshHost facts = host(alias);
    transport::HostConn conn;
    conn.id = "host-1";
    conn.alias = facts.destination;
    conn.control_path = facts.control_path;
    auto store = RemoteStore::connect(conn);
    EXPECT_TRUE(store.has_value()) << store.error();
    return store ? std::move(*store) : nullptr;
  }

  fs::path settings() const { return sshd_.home() / ".claude" / "settings.json"; }

  remote_test::LoopbackSshd sshd_;
};

TEST_F(RemoteSettingsOverSsh, ConnectsToTheHomeAndWritesANewThenAnExistingFile) {
  auto store = connect();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->home(), sshd_.home().string());
  const std::string path = store->join(store->home(), {".claude", "settings.json"});
  EXPECT_EQ(path, settings().string());

  ASSERT_TRUE(store->prefetch({path}).has_value());
  EXPECT_EQ(store->read(path), FileRead::missing());
  EXPECT_TRUE(store->lock(path).has_value());
  ASSERT_TRUE(store->write(path, "{\"a\":1}\n").has_value());
  EXPECT_EQ(testing_support::slurp(settings()), "{\"a\":1}\n");
  EXPECT_EQ(rs_mode(settings().parent_path()), 0700u);
  // What was written is what the store reads now, and the next write builds on it.
  EXPECT_EQ(store->read(path), FileRead::content("{\"a\":1}\n"));
  ASSERT_EQ(::chmod(settings().c_str(), 0640), 0);
  ASSERT_TRUE(store->write(path, "{\"a\":2}").has_value());
  EXPECT_EQ(testing_support::slurp(settings()), "{\"a\":2}");
  EXPECT_EQ(rs_mode(settings()), 0640u) << "the replacement keeps the old file's mode";
  // Only the file and its lock file are in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(settings().parent_path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".settings.json.lock", "settings.json"}));
}

TEST_F(RemoteSettingsOverSsh, AFileThatChangedSinceTheFetchIsLeftAlone) {
  auto store = connect();
  ASSERT_TRUE(store);
  const std::string path = settings().string();

  // Fetched as missing, created since.
  ASSERT_TRUE(store->prefetch({path}).has_value());
  fs::create_directories(settings().parent_path());
  testing_support::spill(settings(), "theirs");
  EXPECT_EQ(store->write(path, "ours"), std::unexpected(std::string("remoteSettingsChanged")));
  EXPECT_EQ(testing_support::slurp(settings()), "theirs");
  EXPECT_EQ(store->read(path), FileRead::missing()) << "a failed write leaves the cache as it was";

  // Fetched with content, changed since (the same length, other bytes).
  ASSERT_TRUE(store->refresh({path}).has_value());
  testing_support::spill(settings(), "THEIRS");
  EXPECT_EQ(store->write(path, "ours"), std::unexpected(std::string("remoteSettingsChanged")));
  EXPECT_EQ(testing_support::slurp(settings()), "THEIRS");

  // Removed since.
  ASSERT_TRUE(store->refresh({path}).has_value());
  fs::remove(settings());
  EXPECT_EQ(store->write(path, "ours"), std::unexpected(std::string("remoteSettingsChanged")));
  EXPECT_FALSE(fs::exists(settings()));
}

// A settings file that is a link (through a second, relative link) into a
// dotfiles folder stays a link: the new text replaces the real file beside
// it, with its mode, and no temporary file is left. The host's login shell
// prints a banner meanwhile.
TEST_F(RemoteSettingsOverSsh, ALinkedFileStaysALinkAndItsRealFileGetsTheText) {
  remote_test::chatty_login(sshd_.home());
  const fs::path dotfiles = sshd_.home() / "dotfiles";
  fs::create_directories(dotfiles);
  fs::create_directories(settings().parent_path());
  testing_support::spill(dotfiles / "claude-settings.json", "old");
  ASSERT_EQ(::chmod((dotfiles / "claude-settings.json").c_str(), 0640), 0);
  fs::create_symlink("claude-settings.json", dotfiles / "settings-link.json");
  fs::create_symlink(dotfiles / "settings-link.json", settings());

  auto store = connect();
  ASSERT_TRUE(store);
  const std::string path = settings().string();
  ASSERT_TRUE(store->prefetch({path}).has_value());
  EXPECT_EQ(store->read(path), FileRead::content("old"));
  ASSERT_TRUE(store->write(path, "{\"a\":1}").has_value());
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(settings())));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dotfiles / "settings-link.json")));
  EXPECT_EQ(testing_support::slurp(dotfiles / "claude-settings.json"), "{\"a\":1}");
  EXPECT_EQ(rs_mode(dotfiles / "claude-settings.json"), 0640u);
  std::vector<std::string> names;
  for (const fs::directory_entry& e : fs::directory_iterator(dotfiles)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"claude-settings.json", "settings-link.json"}));
}

TEST_F(RemoteSettingsOverSsh, AnotherHolderOfTheLockMakesItBusyUnlessTheHostHasNoFlock) {
  const std::string path = settings().string();
  fs::create_directories(settings().parent_path());
  testing_support::spill(settings(), "old");
  testing_support::FlockHolder holder(remote_settings::remote_lock_path(path), std::chrono::seconds(8));
  ASSERT_TRUE(holder.held());

  auto store = connect();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->prefetch({path}).has_value());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store->write(path, "new"), std::unexpected(std::string("remoteSettingsBusy")));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(testing_support::slurp(settings()), "old");

  // Without flock on the host the write goes ahead unlocked.
  auto nolock = connect("box-nolock");
  ASSERT_TRUE(nolock);
  ASSERT_TRUE(nolock->prefetch({path}).has_value());
  ASSERT_TRUE(nolock->write(path, "new").has_value());
  EXPECT_EQ(testing_support::slurp(settings()), "new");
}

TEST_F(RemoteSettingsOverSsh, TextsAndPathsReachTheFileByteForByte) {
  auto store = connect();
  ASSERT_TRUE(store);
  const fs::path dir = sshd_.home() / "it's a \"dir\" $HOME `x`";
  const std::string path = (dir / "settings.json").string();
  const std::vector<std::string> texts = {
      "{\n  \"a\": \"VY_SETTINGS_NEW\"\n}\nVY_SETTINGS_NEW\nVY_SETTINGS_NEW_\n",  // the delimiter and its first extension as lines
      "VY_SETTINGS_OLD\nVY_SETTINGS_OLD_\n'quoted' $HOME `date` \\ \\n",        // the old text holds the old delimiter next time
      "no line end at the end",
      "\n\n",
      "",
      std::string("\xff\xfe not UTF-8 \r\n"),
      "VY_WRITTEN\nVY_CHANGED\n",
  };
  ASSERT_TRUE(store->prefetch({path}).has_value());
  for (const std::string& text : texts) {
    ASSERT_TRUE(store->write(path, text).has_value()) << text;
    EXPECT_EQ(testing_support::slurp(dir / "settings.json"), text);
    // A fresh fetch of what is there now agrees with the cache.
    ASSERT_TRUE(store->refresh({path}).has_value());
    EXPECT_EQ(store->read(path), FileRead::content(text));
  }
  EXPECT_TRUE(fs::exists(dir / ".settings.json.lock"));
}

TEST_F(RemoteSettingsOverSsh, RefusalsBeforeAndAfterTheScript) {
  auto store = connect();
  ASSERT_TRUE(store);
  // Never fetched: unreadable, and no write.
  const std::string never = (sshd_.home() / "never.json").string();
  EXPECT_EQ(store->read(never), FileRead::unreadable());
  EXPECT_EQ(store->write(never, "{}"), std::unexpected("configUnreadable:" + never));
  EXPECT_FALSE(fs::exists(never));

  // A fetched folder is unreadable as well.
  fs::create_directories(sshd_.home() / "folder.json");
  const std::string folder = (sshd_.home() / "folder.json").string();
  ASSERT_TRUE(store->prefetch({folder}).has_value());
  EXPECT_EQ(store->write(folder, "{}"), std::unexpected("configUnreadable:" + folder));

  // The script fails: the folder cannot be made under a file.
  testing_support::spill(sshd_.home() / "plain", "");
  const std::string under_file = (sshd_.home() / "plain" / "settings.json").string();
  ASSERT_TRUE(store->prefetch({under_file}).has_value());
  EXPECT_EQ(store->write(under_file, "{}"), std::unexpected(std::string("configWriteFailed:remote")));
}

TEST_F(RemoteSettingsOverSsh, TheRunnerAnswersEveryExitAndFailsOnlyOnTheConnection) {
  auto three = remote_settings::run_over_ssh(host(), "echo out; echo why >&2; exit 3\n", std::chrono::seconds(20));
  ASSERT_TRUE(three.has_value()) << three.error();
  EXPECT_EQ(three->out, "out\n");
  EXPECT_EQ(three->exit_code, 3);
  EXPECT_NE(three->err.find("why"), std::string::npos);

  // The script reaches bash on standard input, whole.
  auto home = remote_settings::run_over_ssh(host(), "printf '%s' \"$HOME\"\n", std::chrono::seconds(20));
  ASSERT_TRUE(home.has_value()) << home.error();
  EXPECT_EQ(home->out, sshd_.home().string());

  EXPECT_EQ(remote_settings::run_over_ssh(host("box-down"), "true\n", std::chrono::seconds(20)),
            std::unexpected(std::string("host is unreachable over SSH")));
  EXPECT_EQ(remote_settings::run_over_ssh(host(), "sleep 30\n", std::chrono::seconds(1)),
            std::unexpected(std::string("host is unreachable over SSH")));
  EXPECT_EQ(RemoteStore::connect(host("box-down")), std::unexpected(std::string("host is unreachable over SSH")));
}

}  // namespace
}  // namespace remote_settings_ssh_test
