// The settings lock and the atomic write on this computer: writers in
// several processes lose nothing, the new file's mode, and a failed write
// leaves the old file and no temporary behind.
#include "agents-plugin/providers/claude/claude_config/local_files.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "agents-plugin/providers/claude/claude_config/document.hpp"
#include "agents-plugin/providers/claude/claude_config/store.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/flock_holder.hpp"
#include "testing/temp_dir.hpp"

namespace claude_config_local_files_test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be examined gives 0, which matches none of the modes the tests expect.
unsigned lf_mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Sorted because directory order is unspecified. Dot files are listed too, so lock files show up.
std::vector<std::string> lf_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// One locked read-change-write that adds `key`, as the panel write does it.
bool lf_add_key(claude_config::LocalFs& store, const std::string& path, const std::string& key) {
  // The guard lives to the end of the function and so covers both the read and the write. Without
  // it two processes could read the same document, and the second rename would drop the first
  // one's key.
  auto guard = store.lock(path);
  if (!guard) return false;
  const claude_config::FileRead read = store.read(path);
  // Any read without content starts from an empty object, which is how the very first edit gets
  // its document.
  json::Value doc = json::Object{};
  if (read.kind == claude_config::FileRead::Kind::Content) {
    auto parsed = json::parse_value(read.bytes);
    // A half-written file would show up here as a failed edit.
    if (!parsed) return false;
    doc = std::move(*parsed);
  }
  claude_config::set_at_path(doc, std::vector<std::string>{key}, true);
  std::string text;
  json::StringSink sink(text);
  json::PrettyWriter writer(sink);
  writer.value(doc);
  // The write finishes before the guard is destroyed, so the next holder reads the new document.
  return store.write(path, text).has_value();
}

// Each child adds keys of its own, p0_0 to p3_99, so any edit lost to a race leaves a gap that can
// be named.
TEST(SettingsLock, FourProcessesOfAHundredEditsEachKeepEveryKey) {
  testing_support::TempDir dir("vantory-claude-config");
  const std::string path = (dir.path() / "home" / ".claude" / "settings.json").string();
  constexpr int kProcesses = 4;
  constexpr int kEdits = 100;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      claude_config::LocalFs store;
      for (int e = 0; e < kEdits; ++e) {
        // _exit skips destructors and exit handlers, so a child does not run the cleanup of what
        // it inherited, such as the TempDir its siblings still use.
        if (!lf_add_key(store, path, "p" + std::to_string(p) + "_" + std::to_string(e))) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  // The waiting starts after all the forks, so the children's edits can overlap. Status 0 means
  // that all hundred edits of a child succeeded.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an edit failed in " << pid;
  }
  auto doc = json::parse_value(testing_support::slurp(path));
  ASSERT_TRUE(doc && doc->is_object());
  // 4 times 100 distinct keys make 400 members; one overwritten edit would leave fewer.
  EXPECT_EQ(doc->get_object().size(), static_cast<std::size_t>(kProcesses * kEdits));
  for (int p = 0; p < kProcesses; ++p) {
    for (int e = 0; e < kEdits; ++e) {
      EXPECT_TRUE(doc->get_object().contains("p" + std::to_string(p) + "_" + std::to_string(e))) << p << " " << e;
    }
  }
  // Only the file and its lock file are left in the folder.
  EXPECT_EQ(lf_names(fs::path(path).parent_path()), (std::vector<std::string>{".settings.json.vantory-lock", "settings.json"}));
  EXPECT_EQ(lf_mode(claude_config::lock_file_path(path)), 0600u);
}

TEST(SettingsLock, RefusalsAndAHolderThatDoesNotLetGo) {
  testing_support::TempDir dir("vantory-claude-config");
  testing_support::LogCapture logs;

  // A path without a file name.
  auto nameless = claude_config::lock_settings_file(dir.path() / "sub" / "");
  // Joining an empty name leaves a path that ends in a separator, so its filename() is empty while
  // its parent is "sub".
  ASSERT_FALSE(nameless.has_value());
  EXPECT_EQ(nameless.error().kind, kit::IoKind::InvalidInput);
  EXPECT_EQ(claude_config::io_message(nameless.error()), "config path has no file name");

  // The lock file is never opened through a symbolic link.
  const fs::path target = dir.path() / "elsewhere";
  // The link points at nothing yet. An open that followed it would create "elsewhere", which is
  // why the target is checked for absence as well as the call for failure.
  fs::create_symlink(target, dir.path() / ".linked.json.vantory-lock");
  EXPECT_FALSE(claude_config::lock_settings_file(dir.path() / "linked.json").has_value());
  EXPECT_FALSE(fs::exists(target));

  // Another process holds the lock past the wait.
  testing_support::EnvGuard wait("LOCK_WAIT_MS", "200");
  // The wait is set to 200 ms so that the timeout comes quickly.
  const fs::path held = dir.path() / "held.json";
  testing_support::FlockHolder holder(claude_config::lock_file_path(held));
  ASSERT_TRUE(holder.held());
  claude_config::LocalFs store;
  auto busy = store.lock(held.string());
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().starts_with("configWriteFailed:")) << busy.error();
  EXPECT_NE(busy.error().find("stayed locked by another process"), std::string::npos) << busy.error();
  holder.release();
  // The same path locks once the holder lets go, so the refusal came from the lock and not from
  // the path.
  EXPECT_TRUE(store.lock(held.string()).has_value());

  // Three refusals give three lines, so a failure that passes through the store is not logged a
  // second time. The nameless path leaves the file field empty.
  EXPECT_EQ(logs.matching("config.write_failed"),
            (std::vector<std::string>{"[vantory] WARN config.write_failed file= kind=InvalidInput",
                                      "[vantory] WARN config.write_failed file=linked.json kind=FilesystemLoop",
                                      "[vantory] WARN config.write_failed file=held.json kind=TimedOut"}));
}

// Covers both sources of the mode: the executable flag, which wins over an old file's 0600, and
// otherwise the old file's mode or the private default.
TEST(WriteAtomic, NewFilesAre0600OldModesStayExecutableIs0755) {
  testing_support::TempDir dir("vantory-claude-config");
  const fs::path d = dir.path();
  struct Case {
    const char* name;
    fs::path path;
    int old_mode;  // -1: no old file
    bool executable;
    unsigned want;
  };
  const std::vector<Case> cases = {
      {"new, in folders made for it", d / "a" / "b" / "settings.json", -1, false, 0600},
      {"existing keeps its mode", d / "kept.json", 0644, false, 0644},
      {"existing private stays private", d / "private.json", 0600, false, 0600},
      {"executable, new", d / "hooks.sh", -1, true, 0755},
      {"executable, over a private file", d / "old-hooks.sh", 0600, true, 0755},
  };
  // This umask strips every group and other bit from newly created files. If the mode came from
  // open alone, the wanted 0755 would end as 0700; the umask is set for the whole process and put
  // back after the loop.
  const mode_t old_umask = ::umask(077);
  for (const Case& c : cases) {
    if (c.old_mode >= 0) {
      testing_support::spill(c.path, "old");
      // Sets the old mode exactly, since the mode of a file just created depends on the umask.
      ASSERT_EQ(::chmod(c.path.c_str(), static_cast<mode_t>(c.old_mode)), 0);
    }
    ASSERT_TRUE(claude_config::write_atomic(c.path, "new text", c.executable).has_value()) << c.name;
    EXPECT_EQ(testing_support::slurp(c.path), "new text") << c.name;
    EXPECT_EQ(lf_mode(c.path), c.want) << c.name;
  }
  ::umask(old_umask);
  // No temporary file is left anywhere.
  for (const auto& entry : fs::recursive_directory_iterator(d))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(WriteAtomic, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  testing_support::TempDir dir("vantory-claude-config");
  const fs::path file = dir.path() / "settings.json";
  testing_support::spill(file, "{\"old\":true}");

  // The file-size limit cuts the temporary file short (in a child process,
  // where the limit cannot reach the test's own files).
  const std::string big(1 << 20, 'x');
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write beyond 4096 bytes fails with EFBIG instead of killing the
    // child. The text is 1048576 bytes long, so the temporary file exists and is partly filled
    // when the failure comes.
    const rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto wrote = claude_config::write_atomic(file, big, false);
    ::_exit(!wrote && kit::full_kind(wrote.error()) == kit::IoKind::FileTooLarge ? 0 : 1);
  }
  // The child exits with 0 for the expected error, 1 for success or another error, and 2 when the
  // limit could not be set.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(testing_support::slurp(file), "{\"old\":true}");
  EXPECT_EQ(lf_names(dir.path()), std::vector<std::string>{"settings.json"});

  // The rename fails: a folder with something in it holds the name.
  testing_support::LogCapture logs;
  const fs::path taken = dir.path() / "taken.json";
  // A file cannot be renamed over a folder, so this write gets through every step up to the rename
  // and fails there.
  fs::create_directories(taken / "inside");
  claude_config::LocalFs store;
  auto refused = store.write(taken.string(), "{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("configWriteFailed:rename ")) << refused.error();
  // The temporary was complete by then, so its absence shows that the cleanup also covers the last
  // step.
  EXPECT_EQ(lf_names(dir.path()), (std::vector<std::string>{"settings.json", "taken.json"}));
  EXPECT_EQ(lf_names(taken), std::vector<std::string>{"inside"});

  // The folder cannot be made: a file stands where it would go.
  auto no_dir = store.write((dir.path() / "settings.json" / "x.json").string(), "{}");
  // Here "settings.json" is a regular file used as a folder, so the write ends before any
  // temporary is created.
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_TRUE(no_dir.error().starts_with("configWriteFailed:create directory ")) << no_dir.error();
  // The child's failure is not among these lines: it was logged in another process, before this
  // capture began.
  EXPECT_EQ(logs.matching("config.write_failed"),
            (std::vector<std::string>{"[vantory] WARN config.write_failed file=taken.json kind=IsADirectory",
                                      "[vantory] WARN config.write_failed file=x.json kind=NotADirectory"}));
}

}  // namespace
}  // namespace claude_config_local_files_test
