// Processes sharing the workspace file: a writer killed at any moment leaves
// both files whole, and writers in several processes lose no change.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <sstream>
#include <thread>

#include "agents-plugin/workspace_store/app_store/test_env.hpp"

extern char** environ;

namespace {

using namespace store_testing;

// A running app_store_crash_child with its standard output on a pipe.
class StoreChild {
 public:
  StoreChild(const std::string& prefix, long count, const fs::path& log, long pad = 1500) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const std::string program = VANTORY_APP_STORE_CRASH_CHILD;
    const std::string n = std::to_string(count);
    const std::string p = std::to_string(pad);
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(prefix.c_str()),
                    const_cast<char*>(n.c_str()), const_cast<char*>(p.c_str()), nullptr};
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    fd_ = out[0];
    if (rc != 0) pid_ = -1;
  }
  ~StoreChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool started() const { return pid_ > 0; }

  bool wait_ready(std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (buffer_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      if (!read_some()) return false;
    }
    return buffer_.starts_with("ready ");
  }

  void kill() { ::kill(pid_, SIGKILL); }

  // Reads to the end and reaps: the saves reported done (the last count of
  // tasks said), and the exit status.
  std::pair<std::optional<std::size_t>, int> collect() {
    while (read_some()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    std::optional<std::size_t> last;
    std::istringstream lines(buffer_.substr(buffer_.find('\n') + 1));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) last = std::stoull(line);
    }
    return {last, status};
  }
  // The number of "done" lines said so far.
  std::size_t reported() const {
    std::size_t n = 0;
    for (char c : buffer_) n += c == '\n' ? 1 : 0;
    return n == 0 ? 0 : n - 1;
  }

 private:
  bool read_some() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buffer_;
};

std::size_t crash_tasks_in(const fs::path& p) {
  auto text = slurp(p);
  if (!text) return 0;
  auto ws = workspace_codec::decode(*text);
  if (!ws) {
    ADD_FAILURE() << p << " is not whole";
    return 0;
  }
  return ws->tasks.size();
}

TEST(StoreCrash, KilledWriterLeavesBothFilesWhole) {
  constexpr int kKills = 200;
  Home home;
  const fs::path log = home.path() / "child.log";
  const unsigned seed = std::random_device{}();
  RecordProperty("seed", static_cast<int>(seed));
  std::mt19937 random(seed);
  // Kill delays spread on a log scale from 5 microseconds to 60 milliseconds
  // (a save with its syncs takes about a millisecond on a RAM disk, more on a disk).
  std::uniform_real_distribution<double> log_delay(std::log(5.0), std::log(60000.0));
  std::size_t committed = 0;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " seed " + std::to_string(seed));
    StoreChild child("r" + std::to_string(round), 0, log);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.wait_ready(std::chrono::seconds(30))) << slurp(log).value_or("");
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<long>(std::exp(log_delay(random)))));
    child.kill();
    const auto [reported, status] = child.collect();
    ASSERT_TRUE(WIFSIGNALED(status)) << slurp(log).value_or("");
    if (reported) {
      ASSERT_GE(*reported, committed);
      committed = *reported;
    }
    const std::size_t primary = crash_tasks_in(home.primary());
    ASSERT_TRUE(primary == committed || primary == committed + 1) << primary << " vs " << committed;
    if (primary > 0) {
      const std::size_t backup = crash_tasks_in(home.backup());
      ASSERT_TRUE(backup == primary || backup + 1 == primary) << backup << " vs " << primary;
    }
    committed = primary;
  }
  // The load gives the primary's content, and the next save leaves no temporary.
  Instance app;
  auto loaded = workspace::load(*app.app);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->workspace.tasks.size(), committed);
  *app.state.workspace.lock() = loaded->workspace;
  {
    auto guard = store::lock_for_write(app.state, *app.app);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(store::save(*guard));
  }
  EXPECT_TRUE(names_in(home.agents_dir(), "tmp").empty());
  EXPECT_TRUE(names_in(home.path() / ".vantory", "tmp").empty());
  EXPECT_TRUE(names_in(home.agents_dir(), "corrupt").empty()) << "a torn agents.json was found";
  EXPECT_GT(committed, 0u);
}

TEST(StoreConcurrency, FourProcessesLoseNoChange) {
  Home home;
  const fs::path log = home.path() / "child.log";
  // Four writers that take the lock again the moment they let it go: on a
  // busy machine one of them can poll for it longer than a person's 10 s
  // wait. What is checked here is that no change is lost, so they wait as
  // long as the test may take.
  const char* const kLockWaitVar = "VANTORY_LOCK_WAIT_MS";
  ASSERT_EQ(::setenv(kLockWaitVar, "120000", 1), 0);
  struct Unset {
    const char* name;
    ~Unset() { ::unsetenv(name); }
  } unset{kLockWaitVar};
  {
    std::vector<std::unique_ptr<StoreChild>> children;
    for (int i = 0; i < 4; ++i) children.push_back(std::make_unique<StoreChild>("w" + std::to_string(i), 200, log, 0));
    for (auto& c : children) {
      ASSERT_TRUE(c->started());
      ASSERT_TRUE(c->wait_ready(std::chrono::seconds(30)));
    }
    for (auto& c : children) {
      const auto [last, status] = c->collect();
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(log).value_or("");
    }
  }
  EXPECT_EQ(crash_tasks_in(home.primary()), 800u);
  EXPECT_EQ(crash_tasks_in(home.backup()), 800u);

  // With one killed mid-run: the changes reported done, plus at most one.
  fs::remove(home.primary());
  fs::remove(home.backup());
  std::size_t done = 0;
  {
    std::vector<std::unique_ptr<StoreChild>> children;
    for (int i = 0; i < 4; ++i) children.push_back(std::make_unique<StoreChild>("k" + std::to_string(i), 200, log, 0));
    for (auto& c : children) ASSERT_TRUE(c->wait_ready(std::chrono::seconds(30)));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    children[0]->kill();
    for (auto& c : children) {
      c->collect();
      done += c->reported();
    }
  }
  const std::size_t held = crash_tasks_in(home.primary());
  EXPECT_TRUE(held == done || held == done + 1) << held << " vs " << done;
  EXPECT_LT(done, 800u) << "the kill came after the end";
}

}  // namespace
