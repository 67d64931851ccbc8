#include "kit/spawn_gate.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/capture.hpp"
#include "names/names.hpp"
#include "testing/env_guard.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace std::string_literals;

// Collects the kit's log lines while it lives.
class GateLogLines {
 public:
  GateLogLines()
      : previous_(spawn_gate::install_log_sink([this](std::string_view line) {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
        })) {}
  GateLogLines(const GateLogLines&) = delete;
  GateLogLines& operator=(const GateLogLines&) = delete;
  ~GateLogLines() { spawn_gate::install_log_sink(std::move(previous_)); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  spawn_gate::LogSink previous_;
};

// Closes the gate for one test and opens it (counters reset) after.
class ClosedGate {
 public:
  explicit ClosedGate(bool session_ending) {
    spawn_gate::GATE.refused.store(0);
    if (session_ending) spawn_gate::GATE.session_ending.store(true, std::memory_order_release);
    else spawn_gate::GATE.probe.store(+[] { return true; });
  }
  ClosedGate(const ClosedGate&) = delete;
  ClosedGate& operator=(const ClosedGate&) = delete;
  ~ClosedGate() {
    spawn_gate::GATE.session_ending.store(false, std::memory_order_release);
    spawn_gate::GATE.probe.store(&spawn_gate::never_shutting_down);
    spawn_gate::GATE.refused.store(0);
  }
};

subprocess::CaptureBudget gate_test_budget() {
  subprocess::CaptureBudget budget;
  budget.timeout = std::chrono::seconds(20);
  return budget;
}

TEST(SpawnGate, DisplayNameIsTheLastOrdinaryComponent) {
  struct Case {
    std::string program;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"git", "git"},
      {"/usr/bin/git", "git"},
      {"/usr/bin/git/", "git"},
      {"/usr/bin/./", "bin"},
      {"./tool", "tool"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"/usr/..", std::nullopt},
      {"..", std::nullopt},
      {"/opt/bad\xff", "bad\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(spawn_gate::display_name(c.program), c.name) << c.program;
}

// A closed gate hands out a command that cannot start: every start fails with
// InvalidInput and creates no process; the 1st and every 20th refusal are
// logged with the reason of the closing input.
TEST(SpawnGate, ClosedGateRefusesAndLogsFirstAndEveryTwentieth) {
  testing_support::ChildReaper reaper;
  for (const bool session_ending : {true, false}) {
    GateLogLines log;
    // Open at first: commands are allowed and start.
    const std::uint64_t before = spawn_gate::GATE.allowed.load();
    for (int i = 0; i < 3; ++i) {
      spawn_gate::Command cmd = spawn_gate::command("true");
      auto run = subprocess::capture_until(cmd, std::nullopt, gate_test_budget());
      ASSERT_TRUE(run.has_value()) << run.error().describe();
    }
    EXPECT_EQ(spawn_gate::GATE.allowed.load(), before + 3);
    EXPECT_FALSE(spawn_gate::GATE.closed());
    ClosedGate closed(session_ending);
    EXPECT_TRUE(spawn_gate::GATE.closed());
    const std::uint64_t allowed = spawn_gate::GATE.allowed.load();
    for (int i = 0; i < 40; ++i) {
      spawn_gate::Command cmd = spawn_gate::command(i % 2 == 0 ? "/bin/true" : "true");
      EXPECT_EQ(cmd.program(), "spawn-refused-session-ending\0true"s);
      auto started = spawn_gate::start(cmd);
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error().kind, kit::IoKind::InvalidInput);
      auto captured = subprocess::capture_until(cmd, std::nullopt, gate_test_budget());
      ASSERT_FALSE(captured.has_value());
      EXPECT_EQ(captured.error().kind, subprocess::CaptureError::Kind::Spawn);
    }
    EXPECT_TRUE(testing_support::own_children().empty());
    EXPECT_EQ(spawn_gate::GATE.allowed.load(), allowed);
    const std::string reason = session_ending ? "sessionEnding" : "osShuttingDown";
    const std::vector<std::string> expected = {
        "[vantory] INFO spawn_gate.refused program=true reason=" + reason + " refused=1",
        "[vantory] INFO spawn_gate.refused program=true reason=" + reason + " refused=20",
        "[vantory] INFO spawn_gate.refused program=true reason=" + reason + " refused=40",
    };
    EXPECT_EQ(log.lines(), expected);
  }
  // Open again: the same program starts.
  EXPECT_FALSE(spawn_gate::GATE.closed());
  spawn_gate::Command cmd = spawn_gate::command("true");
  auto run = subprocess::capture_until(cmd, std::nullopt, gate_test_budget());
  ASSERT_TRUE(run.has_value()) << run.error().describe();
  EXPECT_TRUE(run->status.success());
}

// A NUL byte anywhere is refused, never cut: "/bin/echo\0x" must not run /bin/echo.
TEST(SpawnGate, NulBytesAreRefusedNotCut) {
  testing_support::ChildReaper reaper;
  struct Case {
    const char* what;
    spawn_gate::Command cmd;
  };
  Case cases[] = {
      {"program", spawn_gate::command("/bin/echo\0x"s)},
      {"argument", spawn_gate::command("/bin/echo").arg("a\0b"s)},
      {"env key", spawn_gate::command("/bin/echo").env("K\0EY"s, "v")},
      {"env value", spawn_gate::command("/bin/echo").env("KEY", "v\0w"s)},
      {"dir", spawn_gate::command("/bin/echo").current_dir("/tmp\0/x"s)},
  };
  for (Case& c : cases) {
    auto started = spawn_gate::start(c.cmd);
    ASSERT_FALSE(started.has_value()) << c.what;
    EXPECT_EQ(started.error().kind, kit::IoKind::InvalidInput) << c.what;
  }
  EXPECT_TRUE(testing_support::own_children().empty());
}

// The child starts clean whatever the application's state: SIGPIPE at its
// default action though the application ignores it, an empty mask though the
// starting thread blocks signals, and nothing open beyond 0-2 though the
// application holds a descriptor without close-on-exec.
TEST(SpawnGate, ChildStartsWithDefaultSigpipeEmptyMaskAndOnlyStandardDescriptors) {
  testing_support::ChildReaper reaper;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  sigset_t old_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaked, 3);

  spawn_gate::Command cmd = spawn_gate::command(CAPTURE_PROBE_PROGRAM);
  auto run = subprocess::capture_until(cmd, std::nullopt, gate_test_budget());

  ::close(leaked);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(run.has_value()) << run.error().describe();
  EXPECT_TRUE(run->status.success()) << run->status.describe();
  // A captured child leads a session of its own (and so its process group):
  // it has no controlling terminal to be stopped by.
  EXPECT_EQ(run->stdout_bytes, "fds=0,1,2\nsigpipe=default\nblocked=0\nsession=1\ngroup=1\n");
}

TEST(SpawnGate, StartAppliesEnvironmentDirectoryAndGrouping) {
  testing_support::ChildReaper reaper;
  testing_support::EnvGuard inherited(testing_support::EnvGuard::Unprefixed{}, "GATE_TEST_DROPPED", "1");
  spawn_gate::Command cmd = spawn_gate::command("/bin/sh");
  cmd.args({"-c", "printf '%s|%s|%s|' \"$GATE_TEST_SET\" \"${GATE_TEST_DROPPED-unset}\" \"$(pwd)\"; "
                  "[ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ] && echo leader || echo member"})
      .env("GATE_TEST_SET", "first")
      .env("GATE_TEST_SET", "second value")
      .env_remove("GATE_TEST_DROPPED")
      .current_dir("/")
      .stdout_to(spawn_gate::Stdio::Pipe)
      .stderr_to(spawn_gate::Stdio::Null)
      .grouping(spawn_gate::Grouping::NewGroup);
  auto started = spawn_gate::start(cmd);
  ASSERT_TRUE(started.has_value()) << kit::describe(started.error());
  EXPECT_EQ(started->stdin_fd, -1);
  EXPECT_EQ(started->stderr_fd, -1);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(started->stdout_fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(started->stdout_fd);
  auto status = spawn_gate::reap(started->pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->describe(), "exit status: 0");
  EXPECT_EQ(out, "second value|unset|/|leader\n");
}

TEST(SpawnGate, MissingOrNonExecutableProgramsStartNothing) {
  testing_support::ChildReaper reaper;
  testing_support::TempDir dir;
  const std::string plain = (dir.path() / "plain").string();
  ::close(::open(plain.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  struct Case {
    std::string program;
    kit::IoKind kind;
  };
  const Case cases[] = {
      {"/nonexistent/tool", kit::IoKind::NotFound},
      {"vantory-no-such-program", kit::IoKind::NotFound},
      {plain, kit::IoKind::PermissionDenied},
      {"", kit::IoKind::NotFound},
  };
  for (const Case& c : cases) {
    spawn_gate::Command cmd = spawn_gate::command(c.program);
    auto started = spawn_gate::start(cmd);
    ASSERT_FALSE(started.has_value()) << c.program;
    EXPECT_EQ(started.error().kind, c.kind) << c.program << ": " << kit::describe(started.error());
  }
  EXPECT_TRUE(testing_support::own_children().empty());
}

TEST(SpawnGate, ExitStatusTexts) {
  EXPECT_EQ((spawn_gate::ExitStatus{1 << 8}).describe(), "exit status: 1");
  EXPECT_EQ((spawn_gate::ExitStatus{SIGTERM}).describe(), "signal: 15 (SIGTERM)");
  EXPECT_EQ((spawn_gate::ExitStatus{SIGABRT | 0x80}).describe(), "signal: 6 (SIGABRT) (core dumped)");
  EXPECT_FALSE((spawn_gate::ExitStatus{SIGTERM}).code().has_value());
  EXPECT_EQ((spawn_gate::ExitStatus{SIGKILL}).signal(), SIGKILL);
}

// PATH is rewritten under the environment lock while children start: each
// child sees one whole value, never a torn environment.
TEST(SpawnGate, ChildrenSeeWholePathValuesDuringPathWrites) {
  testing_support::ChildReaper reaper;
  testing_support::PathGuard restore(testing_support::path_with_first("/usr/bin"));
  const std::string a = "/usr/bin:/bin:/gate-test/" + std::string(3000, 'a');
  const std::string b = "/bin:/usr/bin:/gate-test/" + std::string(50, 'b') + ":/more/" + std::string(400, 'c');
  {
    std::lock_guard lock(vantory_names::env::environment_lock());
    ::setenv("PATH", b.c_str(), 1);  // one of the two from the first start on
  }
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(vantory_names::env::environment_lock());
        ::setenv("PATH", (i % 2 == 0 ? a : b).c_str(), 1);
        // A second variable grows and shrinks environ itself.
        if (i % 3 == 0) ::setenv("GATE_TEST_CHURN", std::string(static_cast<std::size_t>(i % 97), 'x').c_str(), 1);
        else ::unsetenv("GATE_TEST_CHURN");
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // spread the writes over the starts
    }
    stop.store(true);
  });
  std::atomic<int> children{0};
  std::atomic<int> torn{0};
  std::vector<std::thread> starters;
  for (int t = 0; t < 4; ++t) {
    starters.emplace_back([&] {
      while (!stop.load()) {
        spawn_gate::Command cmd = spawn_gate::command("sh");  // looked up on the PATH being written
        cmd.args({"-c", "printf %s \"$PATH\""});
        auto run = subprocess::capture_until(cmd, std::nullopt, gate_test_budget());
        if (!run || (run->stdout_bytes != a && run->stdout_bytes != b)) {
          torn.fetch_add(1);
          ADD_FAILURE() << (run ? run->status.describe() + " out=" + run->stdout_bytes.substr(0, 60) +
                                      " err=" + run->stderr_bytes
                                : run.error().describe());
        }
        children.fetch_add(1);
      }
    });
  }
  for (std::thread& t : starters) t.join();
  writer.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(children.load(), 4);
  std::lock_guard lock(vantory_names::env::environment_lock());
  ::unsetenv("GATE_TEST_CHURN");
}

}  // namespace
