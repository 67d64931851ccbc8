#include "agents-plugin/engine_link/engine_install/token.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/flock_holder.hpp"
#include "testing/temp_dir.hpp"

namespace token_test {

namespace {

using corrald_client::check_token_file;
using corrald_client::ensure_token;
using testing_support::slurp;
using testing_support::spill;

unsigned token_test_mode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

std::size_t token_test_count(const std::vector<std::string>& lines, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

TEST(Token, CreatedPrivateThenReusedAndNeverLogged) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "apps" / "agents" / "corrald-token";
  testing_support::LogCapture logs;
  auto token = ensure_token(path);
  ASSERT_TRUE(token) << token.error().describe();
  EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{27}4[0-9a-f]{3}[89ab][0-9a-f]{15}")))
      << *token;
  EXPECT_EQ(slurp(path), *token + "\n");
  EXPECT_EQ(token_test_mode(path), 0600u);
  EXPECT_EQ(token_test_mode(path.string() + ".lock"), 0600u);

  auto again = ensure_token(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *token);
  const auto lines = logs.lines();
  EXPECT_EQ(token_test_count(lines, "INFO corrald.token state=created"), 1u);
  EXPECT_EQ(token_test_count(lines, "INFO corrald.token state=reused"), 1u);
  for (const auto& line : lines) EXPECT_EQ(line.find(*token), std::string::npos) << line;
  // No temporary file is left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

// Files found at the token path, and what becomes of them.
TEST(Token, ExistingFilesTable) {
  struct Case {
    const char* name;
    std::string content;
    unsigned mode;
    bool replaced;         // a fresh token is created
    std::string expected;  // the token returned when not replaced
  };
  const std::vector<Case> cases = {
      {"trimmed", "  \n tok-abc \n\n", 0600, false, "tok-abc"},
      {"blank", " \n\t\n", 0600, true, ""},
      {"empty", "", 0600, true, ""},
      {"open mode repaired", "tok-644\n", 0644, false, "tok-644"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const auto path = dir.path() / "corrald-token";
    spill(path, c.content);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    testing_support::LogCapture logs;
    auto token = ensure_token(path);
    ASSERT_TRUE(token) << token.error().describe();
    if (c.replaced) {
      EXPECT_EQ(token->size(), 64u);
      EXPECT_EQ(logs.matching("state=created").size(), 1u);
    } else {
      EXPECT_EQ(*token, c.expected);
      EXPECT_EQ(logs.matching("state=reused").size(), 1u);
    }
    EXPECT_EQ(token_test_mode(path), 0600u);
  }
}

TEST(Token, RefusedFilesAreLeftUntouched) {
  testing_support::TempDir dir;
  // A symbolic link, even to a private regular file.
  const auto target = dir.path() / "real";
  spill(target, "secret-target\n");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  const auto link = dir.path() / "link-token";
  std::filesystem::create_symlink(target, link);
  // A directory.
  const auto folder = dir.path() / "dir-token";
  std::filesystem::create_directory(folder);
  // Bytes that are not UTF-8.
  const auto bad = dir.path() / "bad-token";
  spill(bad, "\xff\xfe token");
  ASSERT_EQ(::chmod(bad.c_str(), 0600), 0);

  testing_support::LogCapture logs;
  auto via_link = ensure_token(link);
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().describe(), "corraldTokenInsecure");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(slurp(target), "secret-target\n");

  auto via_dir = ensure_token(folder);
  ASSERT_FALSE(via_dir);
  EXPECT_TRUE(via_dir.error().insecure());
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  auto via_bad = ensure_token(bad);
  ASSERT_FALSE(via_bad);
  EXPECT_EQ(via_bad.error().message, "read corrald token");
  EXPECT_EQ(slurp(bad), "\xff\xfe token");

  EXPECT_EQ(logs.matching("ERROR corrald.token state=insecure reason=symlink").size(), 1u);
  EXPECT_EQ(logs.matching("ERROR corrald.token state=insecure reason=notRegular").size(), 1u);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("secret-target"), std::string::npos);
}

TEST(Token, ModeThatCannotBeRepairedIsInsecure) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
  testing_support::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto path = dir.path() / "corrald-token";
  spill(path, "other-users-token\n");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  // As another user the chmod is refused while the file stays readable.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(12345) != 0) ::_exit(3);
    auto r = check_token_file(path);
    ::_exit(!r && r.error().insecure() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(token_test_mode(path), 0644u);
}

// Eight processes that all find no token at the same moment agree on one.
TEST(Token, ForkedRacersCreateOneToken) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "agents" / "corrald-token";
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> pids;
  for (int i = 0; i < 8; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)::read(gate[0], &c, 1);  // released together when the parent closes the pipe
      testing_support::LogCapture logs;
      auto token = ensure_token(path);
      std::string report = token ? *token : "error";
      report += logs.matching("state=created").empty() ? " reused" : " created";
      spill(dir.path() / ("racer-" + std::to_string(i)), report);
      ::_exit(token ? 0 : 1);
    }
    pids.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (const pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string token = slurp(path).substr(0, 64);
  std::size_t created = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string report = slurp(dir.path() / ("racer-" + std::to_string(i)));
    EXPECT_EQ(report.substr(0, 64), token);
    created += report.ends_with(" created") ? 1 : 0;
  }
  EXPECT_EQ(created, 1u);
}

// A holder that keeps the token's lock (another instance under a debugger)
// fails the creation at the deadline, naming the lock file; after it lets go
// the token is created.
TEST(Token, LockHeldElsewhereFailsAtTheDeadline) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "corrald-token";
  const std::filesystem::path lock_path = path.string() + ".lock";
  testing_support::EnvGuard wait("LOCK_WAIT_MS", "300");
  testing_support::FlockHolder holder(lock_path);
  ASSERT_TRUE(holder.held());
  const auto start = std::chrono::steady_clock::now();
  auto token = ensure_token(path);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(token) << "created while another process held the lock";
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_EQ(token.error().message, "acquire corrald token lock");
  ASSERT_TRUE(token.error().cause);
  EXPECT_EQ(token.error().cause->kind, kit::IoKind::TimedOut);
  EXPECT_EQ(token.error().describe(), "acquire corrald token lock: " + lock_path.string() +
                                          " stayed locked by another process for 300 ms: timed out");
  EXPECT_FALSE(std::filesystem::exists(path));
  holder.release();
  auto created = ensure_token(path);
  ASSERT_TRUE(created) << created.error().describe();
  EXPECT_EQ(slurp(path), *created + "\n");
}

TEST(Token, StaleTemporaryFileDoesNotBlockPublication) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "corrald-token";
  const auto stale = dir.path() / ".corrald-token.0123456789abcdef0123456789abcdef.tmp";
  spill(stale, "half");
  auto token = ensure_token(path);
  ASSERT_TRUE(token);
  EXPECT_TRUE(std::filesystem::exists(stale));
}

TEST(Token, EngineReadingOfTheFile) {
  testing_support::TempDir dir;
  const auto path = dir.path() / "t";
  spill(path, "  \n");
  auto empty = corrald_client::read_token_file(path);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().describe(), "corrald token file is empty");
  auto missing = corrald_client::read_token_file(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "read corrald token file");
}

}  // namespace

}  // namespace token_test
