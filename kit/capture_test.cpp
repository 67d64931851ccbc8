/*
 * Drives capture_until against real shells and small programs and checks both what a run returns
 * and what it leaves behind. The helpers build a command and a budget; the tests then compare the
 * result with the captured log lines, the in-flight list and a scan of /proc. Timing limits tell
 * the endings apart: a run that finishes far below its timeout or grace period cannot have waited
 * for it. The log sink and the in-flight list are shared by the whole process, so a log collector
 * lives only within its test or loop pass, and threads are joined before their results are read.
 */
#include "kit/capture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Kind = subprocess::CaptureError::Kind;

// Collects the kit's log lines while it lives.
class CaptureLogLines {
 public:
  CaptureLogLines()
      : previous_(spawn_gate::install_log_sink([this](std::string_view line) {
          // Tests start captures on several threads, so a line may be added while another thread
          // reads the list.
          std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
        })) {}
  CaptureLogLines(const CaptureLogLines&) = delete;
  CaptureLogLines& operator=(const CaptureLogLines&) = delete;
  // Puts back the sink that was in place before, so collectors that overlap have to be destroyed
  // in reverse order of creation.
  ~CaptureLogLines() { spawn_gate::install_log_sink(std::move(previous_)); }

  // Answers a copy made under the lock; callers may move strings out of it without touching what
  // is stored.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines starting with `prefix`.
  std::vector<std::string> starting(std::string_view prefix) {
    std::vector<std::string> out;
    for (std::string& line : lines()) {
      if (line.starts_with(prefix)) out.push_back(std::move(line));
    }
    return out;
  }

 private:
  // The mutex and the list stand before previous_ because members are built in this order: the
  // sink is installed while previous_ is initialised, and from then on a line may arrive that
  // needs both.
  std::mutex mutex_;
  std::vector<std::string> lines_;
  spawn_gate::LogSink previous_;
};

// How many processes of group `pgid` are alive (zombies do not count).
int capture_live_in_group(pid_t pgid) {
  // Scans /proc rather than using kill(-pgid, 0), which would also succeed for a group that holds
  // nothing but zombies.
  int live = 0;
  DIR* proc = ::opendir("/proc");
  // -1 can never pass for an empty group in the callers, which compare with 0.
  if (proc == nullptr) return -1;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = testing_support::proc_text(std::string("/proc/") + e->d_name + "/stat");
    // The program name stands in parentheses and may itself hold blanks or a ')', so fields are
    // counted from the last one: in "42 (a) b) S 1 42" the state is S, the parent 1 and the group
    // 42. A process that vanished during the scan leaves no ')' to find and is skipped.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++live;
  }
  ::closedir(proc);
  return live;
}

// Sets only the two times; both output caps stay at their default of 65536 bytes, which several
// tests count on.
subprocess::CaptureBudget capture_budget(std::chrono::milliseconds timeout, std::chrono::milliseconds grace = 250ms) {
  subprocess::CaptureBudget budget;
  budget.timeout = timeout;
  budget.grace = grace;
  return budget;
}

// The command is given as a path, yet the log lines name it by its last part, hence program=sh in
// the expected texts.
spawn_gate::Command capture_sh(const std::string& script) {
  spawn_gate::Command cmd = spawn_gate::command("/bin/sh");
  cmd.args({"-c", script});
  return cmd;
}

long long capture_ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

TEST(Capture, KeepsTheFirstCapBytesAndRunsToTheEnd) {
  testing_support::ChildReaper reaper;
  CaptureLogLines log;
  // Prints 16 times the cap. The pipe has to be drained past the cap, or head would block on a
  // full pipe and "done" would never be written.
  spawn_gate::Command cmd = capture_sh("head -c 1048576 /dev/zero; echo done >&2");
  auto run = subprocess::capture_until(cmd, std::nullopt, capture_budget(20s));
  ASSERT_TRUE(run.has_value()) << run.error().describe();
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->stdout_bytes, std::string(65536, '\0'));
  EXPECT_TRUE(run->stdout_truncated);
  EXPECT_EQ(run->stderr_bytes, "done\n");  // ran to its end
  EXPECT_FALSE(run->stderr_truncated);
  // Compares the whole log, so an extra line of any other kind fails the test too.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[vantory] WARN subprocess.output_truncated program=sh stream=stdout retained=65536"});

  auto output = std::move(*run).into_output();
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().kept, 65536u);
  EXPECT_EQ(output.error().message(), "printed more output than is read (65536 bytes kept)");

  spawn_gate::Command small = capture_sh("printf out; printf err >&2; exit 3");
  auto whole = subprocess::capture_until(small, std::nullopt, capture_budget(20s));
  ASSERT_TRUE(whole.has_value()) << whole.error().describe();
  // Called on an lvalue, this takes the const& overload; the moved run above takes the && one.
  auto plain = whole->into_output();
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status.code(), 3);
  EXPECT_EQ(plain->stdout_bytes, "out");
  EXPECT_EQ(plain->stderr_bytes, "err");
}

TEST(Capture, EndOnOverflowEndsAnEndlessPrinterAtTheCap) {
  testing_support::ChildReaper reaper;
  CaptureLogLines log;
  spawn_gate::Command cmd = spawn_gate::command("yes");
  subprocess::CaptureBudget budget = capture_budget(30s);
  // Without this flag the surplus would be dropped and yes would print on until the 30 s deadline.
  budget.end_on_stdout_overflow = true;
  const auto t0 = Clock::now();
  auto run = subprocess::capture_until(cmd, std::nullopt, budget);
  ASSERT_TRUE(run.has_value()) << run.error().describe();
  EXPECT_LT(Clock::now() - t0, 5s);
  EXPECT_EQ(run->stdout_bytes.size(), 65536u);
  EXPECT_EQ(run->stdout_bytes.substr(0, 6), "y\ny\ny\n");
  EXPECT_TRUE(run->stdout_truncated);
  // TERM was enough, so the KILL stage was not what ended the child. It was still running when it
  // was ended, which is why no stragglers are reported below.
  EXPECT_EQ(run->status.signal(), SIGTERM);
  EXPECT_FALSE(run->stragglers_ended);
  EXPECT_EQ(log.starting("[vantory] INFO subprocess.overflow_ended program=yes retained=65536 elapsed_ms=").size(), 1u);
  EXPECT_TRUE(subprocess::in_flight_groups().empty());
}

// Each way a run is ended leaves nothing of its group behind. The script
// writes its pid (its group's id) to $PIDFILE first.
TEST(Capture, EndingsLeaveNothingBehind) {
  testing_support::ChildReaper reaper;
  testing_support::TempDir dir;
  struct Case {
    const char* name;
    std::string script;
    std::chrono::milliseconds timeout;
    std::chrono::milliseconds grace;
    bool timed_out;
    std::string log_prefix;
    // The lower bounds add up the waits. Ignoring TERM takes 300 ms of timeout plus 400 ms of
    // grace, so 700 ms; a grandchild that ignores TERM takes 300 ms after the child's exit plus
    // 300 ms after TERM, so 600 ms. The self-stopped case works through its upper bound: without
    // CONT it would sit out the 5000 ms grace period and miss 2000 ms.
    std::chrono::milliseconds min_elapsed;
    std::chrono::milliseconds max_elapsed;
  };
  const Case cases[] = {
      {"deadline", "echo $$ > \"$PIDFILE\"; sleep 100", 300ms, 250ms, true,
       "[vantory] WARN subprocess.timed_out program=sh timeout_ms=300 elapsed_ms=", 300ms, 2000ms},
      // Stopped: CONT after TERM wakes it to die.
      {"self-stopped", "echo $$ > \"$PIDFILE\"; kill -STOP $$; sleep 100", 300ms, 5000ms, true,
       "[vantory] WARN subprocess.timed_out program=sh timeout_ms=300 elapsed_ms=", 300ms, 2000ms},
      // TERM ignored: KILL when the grace period after it has passed.
      {"ignores TERM", "trap '' TERM; echo $$ > \"$PIDFILE\"; sleep 100", 300ms, 400ms, true,
       "[vantory] WARN subprocess.timed_out program=sh timeout_ms=300 elapsed_ms=", 700ms, 2500ms},
      // Exits at once; the grandchild holds stdout: ended a grace period after the exit.
      {"grandchild", "echo $$ > \"$PIDFILE\"; sleep 100 & echo started", 20000ms, 300ms, false,
       "[vantory] WARN subprocess.stragglers_ended program=sh elapsed_ms=", 300ms, 2000ms},
      // The deadline comes before the grace period ends.
      {"grandchild, deadline first", "echo $$ > \"$PIDFILE\"; sleep 100 & echo started", 400ms, 20000ms, false,
       "[vantory] WARN subprocess.stragglers_ended program=sh elapsed_ms=", 400ms, 2000ms},
      // A grandchild that ignores TERM: KILL one more grace period later.
      {"grandchild ignores TERM", "trap '' TERM; echo $$ > \"$PIDFILE\"; sleep 100 & echo started", 20000ms, 300ms,
       false, "[vantory] WARN subprocess.stragglers_ended program=sh elapsed_ms=", 600ms, 2500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureLogLines log;
    const std::string pidfile = (dir.path() / "pid").string();
    // The file is shared by all cases; a pid left from the one before would make the group check
    // look at the wrong group.
    std::filesystem::remove(pidfile);
    spawn_gate::Command cmd = capture_sh(c.script);
    cmd.env("PIDFILE", pidfile);
    const auto t0 = Clock::now();
    auto run = subprocess::capture_until(cmd, std::nullopt, capture_budget(c.timeout, c.grace));
    const auto elapsed = Clock::now() - t0;
    if (c.timed_out) {
      ASSERT_FALSE(run.has_value());
      EXPECT_EQ(run.error().kind, Kind::TimedOut);
    } else {
      ASSERT_TRUE(run.has_value()) << run.error().describe();
      EXPECT_TRUE(run->stragglers_ended);
      // The status is that of the child, which exited normally, and not of the grandchild that was
      // signalled.
      EXPECT_TRUE(run->status.success()) << run->status.describe();
      EXPECT_EQ(run->stdout_bytes, "started\n");
    }
    EXPECT_GE(elapsed, c.min_elapsed) << capture_ms(elapsed);
    EXPECT_LT(elapsed, c.max_elapsed) << capture_ms(elapsed);
    EXPECT_EQ(log.starting(c.log_prefix).size(), 1u);
    // $$ is the shell's pid, and it equals the group id because the child leads its own session
    // and group.
    const pid_t pgid = static_cast<pid_t>(std::stol(testing_support::slurp(pidfile)));
    // Signalled processes do not vanish at the instant of the signal, so the check is repeated for
    // up to 2 s.
    EXPECT_TRUE(testing_support::eventually([&] { return capture_live_in_group(pgid) == 0; }, 2s));
    EXPECT_TRUE(subprocess::in_flight_groups().empty());
  }
}

TEST(Capture, CancelEndsARunningChildAtOnce) {
  testing_support::ChildReaper reaper;
  CaptureLogLines log;
  std::atomic<bool> cancel{false};
  Clock::time_point set_at;
  std::thread canceller([&] {
    // The flag must not be set before the child is listed, or the test would not show that a
    // running child is ended.
    ASSERT_TRUE(testing_support::eventually([] { return !subprocess::in_flight_groups().empty(); }));
    std::this_thread::sleep_for(100ms);  // let the run settle into its poll
    // Written before the flag is set and read by the main thread only after the join, so it needs
    // no lock of its own.
    set_at = Clock::now();
    cancel.store(true);
  });
  spawn_gate::Command cmd = capture_sh("sleep 100");
  auto run = subprocess::capture_until(cmd, std::nullopt, capture_budget(30s, 5s), &cancel);
  const auto returned = Clock::now();
  canceller.join();
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind, Kind::TimedOut);
  // The grace period is 5 s, so a return within 250 ms shows that the flag was noticed promptly
  // and that the grace period was not waited out once the child had died.
  EXPECT_LT(returned - set_at, 250ms) << capture_ms(returned - set_at);
  EXPECT_EQ(log.starting("[vantory] INFO subprocess.cancelled program=sh elapsed_ms=").size(), 1u);
  // A cancelled run shares its error kind with a missed deadline; the log line is what tells them
  // apart.
  EXPECT_TRUE(log.starting("[vantory] WARN subprocess.timed_out").empty());
}

// Once the child has exited the flag no longer counts: the straggling
// grandchild is ended as usual and the run is Captured.
TEST(Capture, CancelAfterTheExitHasNoEffect) {
  testing_support::ChildReaper reaper;
  testing_support::TempDir dir;
  CaptureLogLines log;
  const std::string pidfile = (dir.path() / "pid").string();
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    pid_t pid = 0;
    ASSERT_TRUE(testing_support::eventually([&] {
      const std::string text = testing_support::slurp(pidfile);
      // The file can be seen before the shell has finished writing it; the closing newline shows
      // that the number is whole.
      if (text.empty() || text.back() != '\n') return false;
      pid = static_cast<pid_t>(std::stol(text));
      return !testing_support::running(static_cast<std::uint32_t>(pid));  // exited (a zombie until reaped)
    }));
    cancel.store(true);
  });
  // The background sleep inherits standard output and keeps the pipe open after the shell has
  // gone.
  spawn_gate::Command cmd = capture_sh("sleep 100 & echo $$ > \"$PIDFILE\"");
  cmd.env("PIDFILE", pidfile);
  // The grace period of 1 s keeps the call waiting on that pipe after the exit, which gives the
  // other thread time to set the flag while the run is still open.
  auto run = subprocess::capture_until(cmd, std::nullopt, capture_budget(30s, 1s), &cancel);
  canceller.join();
  ASSERT_TRUE(run.has_value()) << run.error().describe();
  EXPECT_TRUE(run->stragglers_ended);
  EXPECT_TRUE(log.starting("[vantory] INFO subprocess.cancelled").empty());
}

TEST(Capture, StderrCapKeepsHeadOrTail) {
  testing_support::ChildReaper reaper;
  struct Case {
    const char* text;
    std::size_t cap;
    bool tail;
    const char* kept;
    bool truncated;
  };
  // The third case fills the cap exactly, which is no truncation; the last has a cap of 0, where
  // nothing is kept and any byte counts as truncated.
  const Case cases[] = {
      {"0123456789abcdef", 10, true, "6789abcdef", true},
      {"0123456789abcdef", 10, false, "0123456789", true},
      {"0123456789", 10, true, "0123456789", false},
      {"abc", 0, true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.tail ? " tail" : " head"));
    CaptureLogLines log;
    // Two writes with a pause between: the tail must drop the oldest kept bytes too.
    const std::string text = c.text;
    // The 16-byte text arrives as "01234567" and "89abcdef". With a tail of 10, the second write
    // must push out the six oldest bytes and leave "6789abcdef".
    const std::string first = text.substr(0, text.size() / 2);
    const std::string second = text.substr(text.size() / 2);
    spawn_gate::Command cmd = capture_sh("printf %s " + first + " >&2; sleep 0.05; printf %s " + second + " >&2");
    subprocess::CaptureBudget budget = capture_budget(20s);
    budget.stderr_cap = c.cap;
    budget.keep_stderr_tail = c.tail;
    auto run = subprocess::capture_until(cmd, std::nullopt, budget);
    ASSERT_TRUE(run.has_value()) << run.error().describe();
    EXPECT_EQ(run->stderr_bytes, c.kept);
    EXPECT_EQ(run->stderr_truncated, c.truncated);
    EXPECT_EQ(log.starting("[vantory] WARN subprocess.output_truncated program=sh stream=stderr").size(),
              c.truncated ? 1u : 0u);
    EXPECT_TRUE(run->into_output().has_value());  // stderr truncation is no error
  }
}

TEST(Capture, TenMebibytesPassThroughCat) {
  testing_support::ChildReaper reaper;
  std::string input(10u << 20, '\0');
  // Steps of 7 run through all 26 letters, and the pattern shifts by one more letter after each
  // 4099 bytes: index 4099 holds 'q', where the plain cycle would give 'p'. A lost, doubled or
  // swapped block therefore shows in the comparison.
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  spawn_gate::Command cmd = spawn_gate::command("cat");
  subprocess::CaptureBudget budget = capture_budget(60s);
  budget.stdout_cap = input.size();
  // Input and output both far exceed what a pipe holds, so writing and reading must alternate. If
  // all input were written first, cat would block on its full output and stop reading.
  auto run = subprocess::capture_until(cmd, input, budget);
  ASSERT_TRUE(run.has_value()) << run.error().describe();
  EXPECT_TRUE(run->status.success());
  EXPECT_TRUE(run->stdin_complete);
  EXPECT_FALSE(run->stdout_truncated);
  // Compared as a bool so that a failure does not print two strings of 10 MiB.
  EXPECT_TRUE(run->stdout_bytes == input);
}

TEST(Capture, UnreadStdinIsReported) {
  testing_support::ChildReaper reaper;
  CaptureLogLines log;
  // 1 MiB is more than a pipe takes by default, so part of it must stay unwritten when the shell
  // exits without reading.
  const std::string input(1u << 20, 'x');
  spawn_gate::Command cmd = capture_sh("exit 0");
  auto run = subprocess::capture_until(cmd, input, capture_budget(20s));
  ASSERT_TRUE(run.has_value()) << run.error().describe();
  EXPECT_TRUE(run->status.success());
  EXPECT_FALSE(run->stdin_complete);
  // The written count is left open, since it depends on how much the pipe took before the child
  // exited.
  const auto lines = log.starting("[vantory] WARN subprocess.stdin_incomplete program=sh written=");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" total=1048576")) << lines[0];

  spawn_gate::Command none = capture_sh("cat >/dev/null");
  // An empty view still asks for a pipe, unlike nullopt, which gives /dev/null. cat ends only when
  // that pipe is closed.
  auto empty = subprocess::capture_until(none, std::string_view{}, capture_budget(20s));
  ASSERT_TRUE(empty.has_value()) << empty.error().describe();
  EXPECT_TRUE(empty->stdin_complete);  // an empty input is written at once and closed
}

TEST(Capture, MissingProgramStartsNothing) {
  testing_support::ChildReaper reaper;
  CaptureLogLines log;
  spawn_gate::Command cmd = spawn_gate::command("/nonexistent/vantory-tool");
  auto run = subprocess::capture_until(cmd, std::string_view("input"), capture_budget(20s));
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind, Kind::Spawn);
  EXPECT_EQ(run.error().error.kind, kit::IoKind::NotFound);
  EXPECT_TRUE(subprocess::in_flight_groups().empty());
  EXPECT_TRUE(testing_support::own_children().empty());
  // A failed start is reported through the result alone, without a log line.
  EXPECT_TRUE(log.lines().empty());
}

// VmHWM is the peak resident size in KiB, so memory that was taken and given back during the run
// counts as well. Answers -1 when the field is absent.
long capture_peak_rss_kib() {
  const std::string status = testing_support::proc_text("/proc/self/status");
  const std::size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// Output beyond the caps is read and dropped: 100 MB leave memory alone.
TEST(Capture, HundredMegabytesStayWithinTheCaps) {
  testing_support::ChildReaper reaper;
  const long before = capture_peak_rss_kib();
  // Both streams flow at once, and wait holds the shell until the background head is done; leaving
  // either pipe unread would stall the run.
  spawn_gate::Command cmd = capture_sh("head -c 60000000 /dev/zero & head -c 40000000 /dev/zero >&2; wait");
  auto run = subprocess::capture_until(cmd, std::nullopt, capture_budget(60s));
  ASSERT_TRUE(run.has_value()) << run.error().describe();
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(run->stdout_bytes.size(), 65536u);
  EXPECT_EQ(run->stderr_bytes.size(), 65536u);
  EXPECT_TRUE(run->stdout_truncated && run->stderr_truncated);
  // The limit is 16 MiB of growth, well below the 100 MB that pass through.
  EXPECT_LT(capture_peak_rss_kib() - before, 16 * 1024);
}

TEST(Capture, EndInFlightGroupsEndsEveryRunningCapture) {
  testing_support::ChildReaper reaper;
  const auto t_empty = Clock::now();
  EXPECT_EQ(subprocess::end_in_flight_groups(), 0u);
  // An empty list must skip the 300 ms pause between TERM and KILL.
  EXPECT_LT(Clock::now() - t_empty, 100ms);

  constexpr int kThreads = 32;
  std::vector<std::thread> threads;
  // Sized in full before the threads start: each writes only its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<std::expected<subprocess::Captured, subprocess::CaptureError>> results(
      kThreads, std::unexpected(subprocess::CaptureError{}));
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&results, i] {
      // Two sleeps put a grandchild in the group, so signalling only the shell would leave one of
      // them running.
      spawn_gate::Command cmd = capture_sh("sleep 100 & sleep 100");
      results[static_cast<std::size_t>(i)] = subprocess::capture_until(cmd, std::nullopt, capture_budget(120s));
    });
  }
  ASSERT_TRUE(testing_support::eventually([] { return subprocess::in_flight_groups().size() == kThreads; }, 20s));
  const std::vector<pid_t> groups = subprocess::in_flight_groups();

  // Captures that try to start during the sweep wait for it and then run.
  std::atomic<bool> sweeping{false};
  Clock::time_point sweep_done;
  std::thread sweeper([&] {
    sweeping.store(true);
    const auto t0 = Clock::now();
    EXPECT_EQ(subprocess::end_in_flight_groups(), static_cast<std::size_t>(kThreads));
    sweep_done = Clock::now();
    EXPECT_GE(sweep_done - t0, 300ms);
  });
  while (!sweeping.load()) std::this_thread::yield();
  std::vector<std::thread> late;
  std::vector<Clock::time_point> late_done(4);
  std::atomic<int> late_ok{0};
  for (int i = 0; i < 4; ++i) {
    late.emplace_back([&, i] {
      spawn_gate::Command cmd = capture_sh("echo late");
      auto run = subprocess::capture_until(cmd, std::nullopt, capture_budget(20s));
      late_done[static_cast<std::size_t>(i)] = Clock::now();
      if (run && run->stdout_bytes == "late\n") late_ok.fetch_add(1);
    });
  }
  sweeper.join();
  const auto joined_from = Clock::now();
  for (std::thread& t : threads) t.join();
  for (std::thread& t : late) t.join();
  EXPECT_LT(Clock::now() - joined_from, 5s);
  EXPECT_EQ(late_ok.load(), 4);

  for (const auto& r : results) {
    // Being ended by the sweep is neither a timeout nor a cancel for the capture: it sees its
    // child die of SIGTERM and answers a normal Captured.
    ASSERT_TRUE(r.has_value()) << r.error().describe();
    EXPECT_EQ(r->status.signal(), SIGTERM);
  }
  for (const pid_t pgid : groups) EXPECT_EQ(capture_live_in_group(pgid), 0) << pgid;
  EXPECT_TRUE(subprocess::in_flight_groups().empty());
}

// An application under a controlling terminal: a captured child leads a new
// session, so reading the terminal cannot stop it with SIGTTIN (in a mere
// background group `cat /dev/tty` would stop until the deadline).
TEST(Capture, ChildOfATerminalSessionIsNotStoppedByTheTerminal) {
  testing_support::ChildReaper reaper;
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  // The forked copy leaves through _exit on both paths, so the test framework and the buffers it
  // inherited are not run down a second time.
  if (helper == 0) {
    // The application's place: a session whose controlling terminal is the pty.
    ::close(master);
    ::close(report[0]);
    // Only a session leader can take a controlling terminal, so setsid comes first. Exit code 90
    // makes the status check in the parent fail.
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(90);
    ::tcsetpgrp(slave, ::getpgrp());
    spawn_gate::Command cmd = spawn_gate::command("/bin/sh");
    cmd.args({"-c", "cat /dev/tty; echo status=$?"});
    subprocess::CaptureBudget budget;
    budget.timeout = 5s;
    auto run = subprocess::capture_until(cmd, std::nullopt, budget);
    std::string text = run ? run->stdout_bytes : "error " + run.error().describe();
    (void)!::write(report[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(slave);
  ::close(report[1]);
  std::string text;
  char buf[256];
  // Reads until end of file, which comes only once no write end is open; the parent has to close
  // its own copy before this loop.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  // The master side stays open until the helper has gone, because closing it hangs up the terminal
  // and would send SIGHUP to the helper's session.
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ::close(master);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(text, "status=1\n");  // /dev/tty cannot be opened: no controlling terminal
}

}  // namespace
