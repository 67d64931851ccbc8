/*
 * Drives path_env::Reconciler and the PATH lookups, the former against real bash and zsh processes
 * that read start-up files from a home of the test's own. A test on the LoginShell fixture
 * typically writes a profile, calls the reconciler, then compares the process PATH and the
 * collected log lines, so the wording of those lines is part of what is checked. PATH, SHELL and
 * the log sink belong to the whole process: scoped guards put them back in reverse order, and work
 * on another thread has to be awaited before its results are read. The lookup tests at the end
 * start no shell.
 */
#include "kit/login_path.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kit/spawn_gate.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace login_path_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::EnvGuard;

// Collects the kit's log lines while it lives.
class LoginLogLines {
 public:
  // The sink captures this, so the object must stay where it is until the destructor has replaced
  // the sink. previous_ is declared last because its initialiser installs the sink: by then mutex_
  // and lines_ exist, and a line logged at once has somewhere to go.
  LoginLogLines()
      : previous_(spawn_gate::install_log_sink([this](std::string_view line) {
          std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
        })) {}
  ~LoginLogLines() { spawn_gate::install_log_sink(previous_); }
  // Returns a copy made under the lock, so a test can walk the lines while a retry thread is still
  // logging.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines holding `needle`.
  std::vector<std::string> matching(std::string_view needle) {
    std::vector<std::string> out;
    for (std::string& line : lines()) {
      // Moving out of the line is harmless: the loop runs over the copy that lines() returned, not
      // over lines_.
      if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  spawn_gate::LogSink previous_;
};

// The text is copied while the lock is held, because the pointer getenv returns may stop being
// valid once another thread changes PATH. None means unset, which differs from an empty PATH.
std::optional<std::string> login_test_path() {
  std::lock_guard lock(vantory_names::env::environment_lock());
  const char* v = ::getenv("PATH");
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void login_test_file(const fs::path& path, std::string_view text, fs::perms mode) {
  testing_support::spill(path, text);
  // The mode is set in a step of its own, after the file exists, so the process umask cannot take
  // bits away from it.
  fs::permissions(path, mode);
}

// A home of the test's own holding fake tmux and claude in "my tools", a
// PATH that finds tmux but not claude, and bash as the login shell.
class LoginShell : public ::testing::Test {
 protected:
  LoginShell() {
    fs::create_directories(tools_);
    for (const char* probe : {"tmux", "claude"})
      login_test_file(tools_ / probe, "#!/bin/sh\nexit 0\n", fs::perms(0755));
  }
  // The body runs before any member is destroyed, so the home, the guards and the reaper are still
  // in place while it looks. It polls, since a shell that was just ended may take a moment to
  // disappear.
  ~LoginShell() override {
    // Whatever the shells started must be gone with them.
    EXPECT_TRUE(testing_support::eventually([] {
      for (pid_t pid : testing_support::own_children()) {
        if (testing_support::running(static_cast<std::uint32_t>(pid))) return false;
      }
      return true;
    })) << "a login shell left a process behind";
  }

  void profile(std::string_view name, std::string_view text) { testing_support::spill(home_.path() / name, text); }
  // Holds one line for each run of a shell whose start-up file or script appends to it; tests
  // compare it with an empty text to show that no shell ran.
  std::string runs() { return testing_support::slurp(home_.path() / "runs"); }

  testing_support::ChildReaper reaper_;  // first in, last out: reaps what the shells abandon
  testing_support::OwnHome home_;
  // Must follow home_, whose path it is built from. The space in the name shows that a PATH entry
  // is not split at blanks.
  fs::path tools_ = home_.path() / "my tools";
  // Tests that expect "claude missing" need a machine with tmux in one of these two folders and
  // claude in neither.
  EnvGuard path_{EnvGuard::Unprefixed{}, "PATH", "/usr/bin:/bin"};
  EnvGuard shell_{EnvGuard::Unprefixed{}, "SHELL", "/usr/bin/bash"};
  LoginLogLines log_;
};

// Start-up files that print a banner before and a prompt after the PATH do
// not leak into it: the text between the markers is adopted byte for byte.
TEST_F(LoginShell, BashProfileWithBannerAndPromptIsAdoptedExactly) {
  // The banner is printed before the PATH command runs, and the EXIT trap prints the prompt after
  // it. The PATH has an empty entry in the middle and one at the end, which any tidying of the
  // list would lose.
  profile(".bash_profile",
          "echo 'Welcome to the machine'\n"
          "export PATH=\"$HOME/my tools:/usr/bin::/bin:\"\n"
          "trap 'printf \"\\nuser@host$ \"' EXIT\n");
  path_env::Reconciler reconciler;
  ASSERT_TRUE(reconciler.attempt(10s)) << testing::PrintToString(log_.lines());
  EXPECT_EQ(login_test_path(), tools_.string() + ":/usr/bin::/bin:");
  EXPECT_FALSE(path_env::missing_probe().has_value());
  EXPECT_EQ(path_env::resolvable_path(), login_test_path());

  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[vantory] DEBUG PATH deficient (claude missing); inherited PATH=/usr/bin:/bin");
  const std::string& adopted = lines[1];
  EXPECT_TRUE(adopted.starts_with("[vantory] INFO path_env.reconcile_ms=")) << adopted;
  // The list splits into "my tools", "/usr/bin", an empty entry, "/bin" and an empty entry; the
  // empty ones are not counted, which leaves 3.
  EXPECT_TRUE(adopted.ends_with(" outcome=adopted entries=3 probe=resolvable")) << adopted;
}

TEST_F(LoginShell, UnusableShellsLeavePathAsItWas) {
  struct Case {
    const char* name;
    std::optional<std::string> shell;  // SHELL
    const char* bash_profile;
    std::string line;  // the reason, logged before outcome=unusable
  };
  const std::string missing_shell = (home_.path() / "no-such-shell").string();
  // In the first four rows bash starts and its profile spoils the result: 70000 bytes pass the cap
  // of 65536, and a function named printf hides the builtin, so no marker is printed. In the last
  // two the program cannot be started. An empty SHELL is tried as it stands, unlike an unset one,
  // which gives way to zsh.
  const Case cases[] = {
      {"exits 1 after the markers", "/usr/bin/bash", "trap 'exit 1' EXIT\n",
       "[vantory] WARN PATH reconcile: /usr/bin/bash exited exit status: 1"},
      {"over 64 KiB of output", "/usr/bin/bash", "head -c 70000 /dev/zero | tr '\\0' x\n",
       "[vantory] WARN PATH reconcile: login shell output exceeded the PATH cap"},
      {"no markers", "/usr/bin/bash", "printf() { echo no markers here; }\n",
       "[vantory] WARN PATH reconcile: login shell output carried no complete PATH markers"},
      {"empty PATH", "/usr/bin/bash", "unset PATH\n", "[vantory] WARN PATH reconcile: login shell returned empty PATH"},
      {"SHELL empty", "", "", "[vantory] WARN PATH reconcile: cannot run : "},
      {"SHELL missing", missing_shell, "", "[vantory] WARN PATH reconcile: cannot run " + missing_shell + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    profile(".bash_profile", c.bash_profile);
    EnvGuard shell(EnvGuard::Unprefixed{}, "SHELL", c.shell);
    // The log keeps growing over the cases, so the count taken here marks where this case's own
    // lines begin.
    const auto before = log_.lines().size();
    path_env::Reconciler reconciler;
    EXPECT_FALSE(reconciler.attempt(10s));
    EXPECT_EQ(login_test_path(), "/usr/bin:/bin");
    const auto all = log_.lines();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_GE(lines.size(), 2u);
    // Only the start of the line is compared, because the "cannot run" lines go on with the
    // system's error text. Exactly one match shows that the reason is logged once; other lines may
    // stand beside it.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(c.line); }), 1)
        << testing::PrintToString(lines);
    EXPECT_TRUE(lines.back().starts_with("[vantory] WARN path_env.reconcile_ms=")) << lines.back();
    EXPECT_TRUE(lines.back().ends_with(" outcome=unusable")) << lines.back();
  }
}

// Without a usable SHELL the login shell is /bin/zsh, which reads .zprofile.
TEST_F(LoginShell, DefaultShellIsZsh) {
  // A trap for the wrong shell: if bash ran, PATH would become /bash/was/run and the comparison
  // below would fail.
  profile(".bash_profile", "export PATH=/bash/was/run\n");
  profile(".zprofile", "print 'zsh banner'\nexport PATH=\"$HOME/my tools:/usr/bin\"\n");
  for (const std::optional<std::string>& shell :
       {std::optional<std::string>(), std::optional<std::string>("/usr/bin/\xff")}) {
    SCOPED_TRACE(shell ? "not UTF-8" : "unset");
    // Undoes the adoption at the end of each pass, so the second pass starts from the short PATH
    // and cannot succeed on what the first one left.
    EnvGuard path(EnvGuard::Unprefixed{}, "PATH", "/usr/bin:/bin");
    EnvGuard set(EnvGuard::Unprefixed{}, "SHELL", shell);
    path_env::Reconciler reconciler;
    ASSERT_TRUE(reconciler.attempt(10s)) << testing::PrintToString(log_.lines());
    EXPECT_EQ(login_test_path(), tools_.string() + ":/usr/bin");
  }
}

TEST_F(LoginShell, ResolvableProbesRunNoShell) {
  // A shell that would leave a trace if it ran.
  const fs::path shell = home_.path() / "shell";
  login_test_file(shell, "#!/bin/sh\necho ran >> \"$HOME/runs\"\n", fs::perms(0755));
  EnvGuard set(EnvGuard::Unprefixed{}, "SHELL", shell.string());
  // Both probes are in this one folder, so neither call below has a reason to start the shell.
  EnvGuard path(EnvGuard::Unprefixed{}, "PATH", tools_.string());
  path_env::Reconciler reconciler;
  reconciler.from_login_shell();
  reconciler.ensure_probe_resolvable();
  EXPECT_EQ(runs(), "");
  EXPECT_TRUE(log_.lines().empty()) << testing::PrintToString(log_.lines());
  EXPECT_EQ(reconciler.retries_finished(), 0u);
}

// Setup's short attempt meets a shell that hangs once: the capture ends it at
// the deadline and "path-env-retry" adopts at once.
TEST_F(LoginShell, HangingShellTimesOutAndTheRetryAdopts) {
  // The file "hung" is created before the sleep, so the first shell hangs and the second one, the
  // retry's, goes straight on to the export.
  profile(".bash_profile",
          "if [ ! -e \"$HOME/hung\" ]; then touch \"$HOME/hung\"; sleep 100; fi\n"
          "export PATH=\"$HOME/my tools:/usr/bin:/bin\"\n");
  path_env::Reconciler::Options options;
  options.setup_timeout = 1s;
  path_env::Reconciler reconciler(options);
  const auto start = std::chrono::steady_clock::now();
  reconciler.from_login_shell();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "setup waited for more than its attempt";
  // The retry runs on a detached thread. Waiting for its count first means that PATH and the log
  // are final when they are compared below.
  ASSERT_TRUE(testing_support::eventually([&] { return reconciler.retries_finished() == 1; }, 30s));

  EXPECT_EQ(login_test_path(), tools_.string() + ":/usr/bin:/bin");
  EXPECT_EQ(log_.matching("outcome=timeout").size(), 1u) << testing::PrintToString(log_.lines());
  EXPECT_EQ(log_.matching("[vantory] INFO path_env.retry reason=claudeUnresolvable trigger=startup").size(), 1u);
  const auto adopted = log_.matching("outcome=adopted");
  ASSERT_EQ(adopted.size(), 1u) << testing::PrintToString(log_.lines());
  EXPECT_TRUE(adopted[0].ends_with(" outcome=adopted entries=3 probe=resolvable")) << adopted[0];
}

// The setup's attempt run ahead (while the application starts) runs with the
// environment of its start, logs nothing and leaves PATH alone; the step then
// adopts what it printed without running the shell again, and logs it as its
// own attempt.
TEST_F(LoginShell, AnAttemptRunAheadIsTheStepsOwnAndRunsOnce) {
  // The sleep of 0.3 seconds gives the time check further down its meaning: a second run of the
  // shell could not finish within 250 ms.
  profile(".bash_profile",
          "sleep 0.3\n"
          "echo ran >> \"$HOME/runs\"\n"
          "export PATH=\"$HOME/my tools:/usr/bin:/bin:$AHEAD_MARK\"\n");
  EnvGuard mark{EnvGuard::Unprefixed{}, "AHEAD_MARK", "/ahead"};
  path_env::Reconciler reconciler;
  reconciler.run_ahead();
  // Changed only after run_ahead has returned. The adopted PATH ends in /ahead and not /later,
  // which proves that the shell got the environment of the moment it was started.
  EnvGuard later{EnvGuard::Unprefixed{}, "AHEAD_MARK", "/later"};
  // The profile writes this line before it sets PATH, so the shell may still be finishing here;
  // the step below waits for the rest.
  ASSERT_TRUE(testing_support::eventually([&] { return runs() == "ran\n"; }, 20s));
  EXPECT_TRUE(log_.lines().empty()) << testing::PrintToString(log_.lines());
  EXPECT_EQ(login_test_path(), "/usr/bin:/bin");

  const auto start = std::chrono::steady_clock::now();
  reconciler.from_login_shell();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms) << "the step ran the shell again";
  EXPECT_EQ(login_test_path(), tools_.string() + ":/usr/bin:/bin:/ahead");
  EXPECT_EQ(runs(), "ran\n");
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 2u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "[vantory] DEBUG PATH deficient (claude missing); inherited PATH=/usr/bin:/bin");
  EXPECT_TRUE(lines[1].ends_with(" outcome=adopted entries=4 probe=resolvable")) << lines[1];
}

// On-demand retries run at most once a minute (whole seconds) while a probe
// stays missing.
TEST_F(LoginShell, RetriesAreThrottledToOneAMinute) {
  // The shell succeeds but its PATH still lacks claude, so the probe stays missing and only the
  // throttle can hold back the next call.
  profile(".bash_profile", "echo run >> \"$HOME/runs\"\nexport PATH=/usr/bin:/bin\n");
  std::atomic<std::int64_t> now_ms{1'000'000};
  path_env::Reconciler::Options options;
  // The clock reads now_ms by reference, so now_ms is declared before the reconciler and outlives
  // it.
  options.now = [&] { return path_env::Reconciler::Clock::time_point(std::chrono::milliseconds(now_ms.load())); };
  path_env::Reconciler reconciler(options);

  struct Step {
    std::int64_t at_ms;  // since the first call
    std::size_t runs;    // shells run so far
  };
  // The call at 0 has no earlier attempt and runs. 30,000 and 59,999 ms are under 60 seconds and
  // run nothing; 61,000 runs the second shell. 62,000 is just 1 second after that one, which shows
  // that the wait counts from the latest attempt and not from the first.
  const Step steps[] = {{0, 1}, {30'000, 1}, {59'999, 1}, {61'000, 2}, {62'000, 2}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at_ms);
    now_ms = 1'000'000 + step.at_ms;
    reconciler.ensure_probe_resolvable();
    std::size_t count = 0;
    for (char c : runs()) count += c == '\n';
    EXPECT_EQ(count, step.runs);
  }
  EXPECT_EQ(log_.matching("[vantory] INFO path_env.retry reason=claudeUnresolvable").size(), 2u);
  EXPECT_TRUE(log_.matching("trigger=startup").empty());
  // An attempt counts as adopted although claude is still missing; the probe field tells the two
  // results apart.
  EXPECT_EQ(log_.matching(" outcome=adopted entries=2 probe=missing:claude").size(), 2u)
      << testing::PrintToString(log_.lines());
}

// An application with a controlling terminal (started from one) still
// adopts: an interactive shell in a background group of that terminal would
// stop on SIGTTIN and time out every attempt.
TEST_F(LoginShell, AdoptsUnderAControllingTerminal) {
  profile(".bash_profile", "export PATH=\"$HOME/my tools:/usr/bin:/bin\"\n");
  const std::string want = tools_.string() + ":/usr/bin:/bin";
  // The terminal is set up in a child process, so the test program keeps its own session. The
  // child leaves through _exit on every path: a normal return would run the fixture's destructors
  // and the rest of the test run a second time.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only a session leader without a terminal can take one as its controlling terminal, so the
    // new session has to come before TIOCSCTTY.
    if (::setsid() < 0) ::_exit(10);
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) ::_exit(11);
    const char* name = ::ptsname(master);
    const int slave = name ? ::open(name, O_RDWR) : -1;
    if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(12);
    // Confirms that the child's group is the foreground group of the new terminal, so a shell put
    // in another group would be a background one.
    if (::dup2(slave, 0) < 0 || ::tcgetpgrp(0) != ::getpgrp()) ::_exit(13);
    // The lines go to the test's standard error, for a failure's diagnosis.
    spawn_gate::install_log_sink({});
    path_env::Reconciler reconciler;
    const bool adopted = reconciler.attempt(5s);
    const auto path = login_test_path();
    ::_exit(adopted && path == want ? 0 : 1);
  }
  int status = 0;
  // WNOHANG gives 0 while the child runs and its pid once it has ended, at which point status is
  // filled in. On a timeout the child is killed and then waited for, so it does not linger into
  // the fixture's own check.
  const bool ended = testing_support::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 30s);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(ended);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10-13: the terminal could not be set up; 1: nothing adopted";
}

TEST(LoginPathLookup, ResolvesIn) {
  testing_support::TempDir dir("vantory-resolves");
  const fs::path d = dir.path();
  login_test_file(d / "tool", "#!/bin/sh\n", fs::perms(0755));
  login_test_file(d / "plain", "#!/bin/sh\n", fs::perms(0644));
  // Mode 0610 gives execute to the group alone. The lookup accepts any of the three execute bits;
  // it does not ask whether this user could run the file.
  login_test_file(d / "group-x", "#!/bin/sh\n", fs::perms(0610));
  login_test_file(d / "other-x", "#!/bin/sh\n", fs::perms(0601));
  fs::create_directory(d / "adir");
  fs::permissions(d / "adir", fs::perms(0755));
  fs::create_symlink(d / "tool", d / "link");
  fs::create_symlink(d / "gone", d / "dangling");
  fs::create_symlink(d / "plain", d / "plain-link");

  struct Case {
    std::string list;
    std::string program;
    bool resolves;
  };
  const std::string s = d.string();
  // In "/nonexistent::/also-not" the middle entry is empty, so the bare name "tool" is found in
  // the current folder. An empty program name joins to the folder itself, which is not a regular
  // file.
  const Case cases[] = {
      {"/bin", "ls", true},
      {s, "tool", true},
      {s, "plain", false},  // no execute bit
      {s, "group-x", true},
      {s, "other-x", true},
      {s, "adir", false},  // a directory named like the program
      {s, "link", true},
      {s, "plain-link", false},
      {s, "dangling", false},
      {s, "missing", false},
      {"/nonexistent:" + s, "tool", true},
      {s + ":/nonexistent", "plain", false},
      {"/nonexistent::/also-not", "tool", true},  // the empty entry is the current folder
      {"", "tool", true},
      {"/nonexistent", "tool", false},
      {s, "", false},
  };
  const fs::path cwd = fs::current_path();
  // The rows with an empty entry need the current folder to be the one holding "tool". It is
  // shared by the whole process, so the loop uses EXPECT, which does not return early, and the old
  // folder is restored before the temporary one goes away.
  fs::current_path(d);
  for (const Case& c : cases) {
    EXPECT_EQ(path_env::resolves_in(c.list, c.program), c.resolves) << "'" << c.list << "' " << c.program;
  }
  fs::current_path(cwd);

  struct Count {
    const char* list;
    std::size_t entries;
  };
  for (const Count& c :
       {Count{"/usr/bin::/opt/homebrew/bin:", 2}, Count{"", 0}, Count{"::", 0}, Count{"/a", 1}, Count{":/a:/b", 2}}) {
    EXPECT_EQ(path_env::path_entries(c.list), c.entries) << c.list;
  }
}

TEST(LoginPathLookup, ProbesOnTheProcessPath) {
  testing_support::TempDir dir("vantory-probes");
  login_test_file(dir.path() / "tmux", "#!/bin/sh\n", fs::perms(0755));
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string_view> missing;
    bool resolvable;
  };
  const fs::path both = dir.path() / "both";
  fs::create_directory(both);
  login_test_file(both / "tmux", "#!/bin/sh\n", fs::perms(0755));
  login_test_file(both / "claude", "#!/bin/sh\n", fs::perms(0755));
  // The probes are asked in order, so tmux is named whenever both are missing. The last row
  // separates the two lookups: the byte 0xFF never occurs in UTF-8, so resolvable_path gives
  // nothing although both programs are found.
  const Case cases[] = {
      {std::nullopt, "tmux", false},
      {"", "tmux", false},
      {"/nonexistent", "tmux", false},
      {dir.path().string(), "claude", false},
      {both.string(), std::nullopt, true},
      {"/nonexistent:" + both.string(), std::nullopt, true},
      {"/\xff:" + both.string(), std::nullopt, false},  // resolvable, but not text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.value_or("(unset)"));
    EnvGuard path(EnvGuard::Unprefixed{}, "PATH", c.path);
    EXPECT_EQ(path_env::missing_probe(), c.missing);
    EXPECT_EQ(path_env::resolvable_path().has_value(), c.resolvable);
    // tmux is the first probe, so it resolves exactly when the missing one is claude or none.
    EXPECT_EQ(path_env::resolves_on_path("tmux"), c.missing != "tmux");
  }
}

}  // namespace login_path_test
