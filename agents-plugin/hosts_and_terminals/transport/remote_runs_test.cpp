// Bounded runs and file writes against a loopback sshd host and a WSL
// stand-in (a bash `wsl.exe` first on PATH): exit codes, ssh's own failure,
// the output cap, file modes and a cut transfer, process checks and kills.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell_lines.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace remote_runs_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text, fs::perms perms = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(path, perms);
}

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RemoteRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.unavailable().empty()) GTEST_SKIP() << sshd_.unavailable();
  }
  remote_test::LoopbackSshd sshd_;
};

TEST_F(RemoteRuns, ExitCodesAndSshsOwnFailure) {
  const transport::Transport box = sshd_.transport();
  testing_support::LogCapture logs;

  // A script that exits non-zero is answered with its output after one warning.
  auto three = host::run_remote_shell_within(box, "echo MARK\necho 'token=abc oops' >&2\nexit 3\n", 60s);
  ASSERT_TRUE(three.has_value()) << three.error();
  EXPECT_EQ(*three, "MARK\n");
  EXPECT_EQ(logs.matching("remote shell non-zero exit"),
            std::vector<std::string>{"[vantory] WARN remote shell non-zero exit code=Some(3) stderr=token=***REDACTED*** oops"});

  auto script = remote_seed::run_remote_script(box, "echo seeded\necho why >&2\nexit 3\n");
  ASSERT_TRUE(script.has_value()) << script.error();
  EXPECT_EQ(script->out, "seeded\n");
  EXPECT_EQ(script->exit_code, 3);
  EXPECT_EQ(script->stderr_detail, "why");

  auto bounded = transport::run_bounded(box, "echo hi; exit 4", 30s);
  ASSERT_TRUE(bounded.has_value()) << bounded.error();
  EXPECT_EQ(bounded->out, "hi\n");
  EXPECT_EQ(bounded->exit_code, 4);

  // 255 is ssh's own failure code: the shell runners fail even though output came...
  const std::string out_255 = "echo came; exit 255\n";
  EXPECT_EQ(host::run_remote_shell_within(box, out_255, 60s).error(), "host is unreachable over SSH");
  EXPECT_EQ(remote_seed::run_remote_script(box, out_255).error(), "host is unreachable over SSH");
  EXPECT_EQ(transport::run_bounded(box, out_255, 30s).error(), "host is unreachable over SSH");
  // ...while a capped exec hands every code back.
  spawn_gate::Command exec = box.command({"sh", "-c", "echo came; exit 255"}).value();
  auto capped = transport::remote_exec_capped(exec, std::nullopt, 30s);
  ASSERT_TRUE(capped.has_value()) << capped.error();
  EXPECT_EQ(capped->out, "came\n");
  EXPECT_EQ(capped->exit_code, 255);

  auto exec3 = transport::exec_bounded(box, {"sh", "-c", "exit 3"}, 30s);
  ASSERT_TRUE(exec3.has_value()) << exec3.error();
  EXPECT_EQ(exec3->status.code(), 3);
  EXPECT_TRUE(logs.matching("transport.wsl").empty());
}

// Lines reach the caller while the script runs: the script waits for a file
// that the caller makes only on seeing the first line. A line cut across
// writes comes whole, a last line without newline at the end.
TEST_F(RemoteRuns, LinesAsTheyCome) {
  const transport::Transport box = sshd_.transport();
  testing_support::TempDir dir{"vantory-lines"};
  const fs::path go = dir.path() / "go";
  const std::string script = "echo one\nwhile [ ! -e '" + go.string() +
                             "' ]; do sleep 0.05; done\nprintf 'tw'; sleep 0.2; printf 'o\\n\\nthree'\n";
  std::vector<std::string> seen;
  auto ran = host::run_remote_shell_lines(box, script, 20s, [&](std::string_view line) {
    seen.emplace_back(line);
    if (line == "one") write_file(go, "");
  });
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(*ran, "one\ntwo\n\nthree");
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "", "three"}));

  // ssh's own failure code is still the run's failure.
  seen.clear();
  auto failed = host::run_remote_shell_lines(box, "echo came; exit 255\n", 20s,
                                             [&](std::string_view line) { seen.emplace_back(line); });
  EXPECT_EQ(failed.error(), "host is unreachable over SSH");
  EXPECT_EQ(seen, std::vector<std::string>{"came"});
}

TEST_F(RemoteRuns, StandardOutputCap) {
  const transport::Transport box = sshd_.transport();
  // Exactly the cap is kept whole; one byte more fails with the cap's bytes kept.
  auto at_cap = remote_seed::run_remote_script(box, "head -c 67108864 /dev/zero\n");
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error();
  EXPECT_EQ(at_cap->out.size(), 67108864u);
  EXPECT_EQ(remote_seed::run_remote_script(box, "head -c 67108865 /dev/zero\n").error(),
            "remote shell printed more output than is read (67108864 bytes kept)");
  spawn_gate::Command exec = box.command({"head", "-c", "67108865", "/dev/zero"}).value();
  EXPECT_EQ(transport::remote_exec_capped(exec, std::nullopt, 60s).error(),
            "remote exec printed more output than is read (67108864 bytes kept)");
}

TEST_F(RemoteRuns, FileWritesSetTheirModes) {
  const transport::Transport box = sshd_.transport();
  const fs::path dir = sshd_.home() / "it's support";
  const fs::path hook = dir / "hook's.sh";
  ASSERT_TRUE(host::materialize_remote_bytes(box, hook.string(), "#!/bin/sh\necho hook\n", true).has_value());
  EXPECT_EQ(read_file(hook), "#!/bin/sh\necho hook\n");
  EXPECT_EQ(mode_of(hook), 0755u);
  // The mode is set on every write.
  ASSERT_TRUE(host::materialize_remote_bytes(box, hook.string(), "{}\n", false).has_value());
  EXPECT_EQ(read_file(hook), "{}\n");
  EXPECT_EQ(mode_of(hook), 0644u);
  ASSERT_TRUE(host::materialize_remote_bytes(box, (dir / "empty").string(), "", false).has_value());
  EXPECT_EQ(read_file(dir / "empty"), "");
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"empty", "hook's.sh"}));

  // A folder that cannot be made: the remote error is in the text, redacted.
  write_file(sshd_.home() / "plain", "x");
  auto refused = host::materialize_remote_bytes(box, (sshd_.home() / "plain" / "f").string(), "x", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("failed to write remote file (exit Some(1)): mkdir: cannot create directory"))
      << refused.error();
}

// The remote `cat` ends with 0 before it took all of the content: the write
// fails, the old file stays whole and no temporary is left beside it.
TEST_F(RemoteRuns, CutTransferKeepsTheOldFile) {
  const transport::Transport box = sshd_.transport();
  const fs::path fake_bin = sshd_.scratch() / "early-cat";
  write_file(fake_bin / "cat", "#!/bin/sh\nhead -c 5\nexit 0\n", fs::perms(0755));
  // bash run by sshd reads ~/.bashrc: the session's programs find this `cat` first.
  write_file(sshd_.home() / ".bashrc", "export PATH='" + fake_bin.string() + "':$PATH\n");
  const fs::path dir = sshd_.home() / "support";
  const fs::path target = dir / "vantory-claude-hooks.sh";
  write_file(target, "#!/bin/sh\necho old\n", fs::perms(0755));

  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"more than the pipe holds", std::string(std::size_t{1} << 20, 'n')},
      {"taken by the pipe, not by cat", "#!/bin/sh\necho new hook\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto wrote = host::materialize_remote_bytes(box, target.string(), c.content, true);
    ASSERT_FALSE(wrote.has_value());
    EXPECT_EQ(wrote.error(), "failed streaming file content over ssh");
    EXPECT_EQ(read_file(target), "#!/bin/sh\necho old\n");
    EXPECT_EQ(mode_of(target), 0755u);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"vantory-claude-hooks.sh"});
  }
}

// Only skills/, plugins/ and statusline.sh of the local Claude folder reach
// the host, from a folder whose name holds a quote, though the host's login
// shell prints a banner.
TEST_F(RemoteRuns, ClaudeSubsetCopy) {
  remote_test::chatty_login(sshd_.home());
  const fs::path local = sshd_.scratch() / "it's claude";
  write_file(local / "skills" / "s" / "SKILL.md", "skill");
  write_file(local / "plugins" / "p.json", "{}");
  write_file(local / "statusline.sh", "#!/bin/sh\n", fs::perms(0755));
  write_file(local / "settings.json", "{}");
  write_file(local / "projects" / "x" / "t.jsonl", "{}");
  write_file(local / "sub" / "statusline.sh", "");
  const fs::path control = sshd_.control_dir() / "box.sock";
  ASSERT_TRUE(host::rsync_claude_subset(control, "box", sshd_.home().string(), local).has_value());
  const fs::path copied = sshd_.home() / ".claude";
  EXPECT_EQ(names_in(copied), (std::vector<std::string>{"plugins", "skills", "statusline.sh"}));
  EXPECT_EQ(read_file(copied / "skills" / "s" / "SKILL.md"), "skill");
  EXPECT_EQ(read_file(copied / "plugins" / "p.json"), "{}");
  EXPECT_EQ(mode_of(copied / "statusline.sh"), 0755u);

  // An rsync that ran to its end and failed only warns; one that cannot reach the host too.
  testing_support::LogCapture logs;
  EXPECT_TRUE(host::rsync_claude_subset(control, "box-down", "/nowhere", local).has_value());
  EXPECT_EQ(logs.matching("[vantory] WARN rsync ~/.claude subset exited non-zero code=Some(").size(), 1u);
}

TEST(SupportPaths, PathsAndTheLocalClaudeFolder) {
  EXPECT_EQ(host::remote_settings_path("/home/u/.vantory"), "/home/u/.vantory/support/vantory-hooks-settings.json");
  EXPECT_EQ(host::remote_settings_path("/home/u/.vantory/"), "/home/u/.vantory/support/vantory-hooks-settings.json");
  EXPECT_EQ(host::remote_hook_script_path("/b"), "/b/support/vantory-claude-hooks.sh");
  EXPECT_EQ(host::remote_tmux_conf_path("/b"), "/b/support/tmux.conf");

  testing_support::TempDir home{"vantory-claude-home"};
  testing_support::EnvGuard home_env(testing_support::EnvGuard::Unprefixed{}, "HOME", home.path().string());
  EXPECT_EQ(host::local_claude_dir(), std::nullopt);
  write_file(home.path() / ".claude", "a file");
  EXPECT_EQ(host::local_claude_dir(), std::nullopt);
  fs::remove(home.path() / ".claude");
  fs::create_directories(home.path() / "real-claude");
  fs::create_directory_symlink(home.path() / "real-claude", home.path() / ".claude");
  EXPECT_EQ(host::local_claude_dir(), home.path() / ".claude");
}

// A reaped child of this test: a pid that names no process (until the
// kernel hands it on, which a busy machine takes far longer than a test to do).
pid_t reaped_child() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(ProcessAlive, ThisComputer) {
  const transport::Transport local = transport::Transport::local();
  const struct {
    const char* name;
    std::int64_t pid;
    bool alive;
  } cases[] = {
      {"this process", ::getpid(), true},
      {"init, which may not be ours to signal", 1, true},
      {"a reaped child", reaped_child(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(transport::process_alive(local, c.pid), c.alive) << c.name;
  EXPECT_EQ(transport::kill_process(local, ::getpid(), "TERM").error(), "execBoundedNeedsRemoteTransport");
}

// kill(1) reads 0 as the caller's group and a negative pid as a group or
// every process, so on no box does such a pid name one process: it is not
// alive and is not signalled, and nothing runs for it (a WSL box, here
// without wsl.exe, would otherwise answer alive). The kills send signal 0, so that a
// guard gone missing signals none of the user's processes on the loopback host.
TEST_F(RemoteRuns, APidThatNamesNoSingleProcessIsRefusedOnEveryBox) {
  const struct {
    const char* name;
    transport::Transport box;
  } boxes[] = {
      {"this computer", transport::Transport::local()},
      {"an ssh host", sshd_.transport()},
      {"a WSL distribution", transport::Transport::wsl("Ubuntu")},
  };
  const struct {
    const char* name;
    std::int64_t pid;
  } pids[] = {
      {"0, the caller's group", 0},
      {"-1, every process", -1},
      {"a negative group", -static_cast<std::int64_t>(::getpid())},
      {"beyond pid_t", std::int64_t{1} << 40},
  };
  for (const auto& b : boxes) {
    for (const auto& p : pids) {
      SCOPED_TRACE(std::string(b.name) + ", " + p.name);
      EXPECT_FALSE(transport::process_alive(b.box, p.pid));
      const auto killed = transport::kill_process(b.box, p.pid, "0");
      ASSERT_FALSE(killed.has_value());
      EXPECT_EQ(killed.error(), "pid " + std::to_string(p.pid) + " names no single process");
    }
  }
}

TEST_F(RemoteRuns, ProcessChecksAndKills) {
  const transport::Transport box = sshd_.transport();
  // The loopback host is this machine: a child of the test is a process on the box.
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  const pid_t gone = reaped_child();
  EXPECT_TRUE(transport::process_alive(box, child));
  EXPECT_FALSE(transport::process_alive(box, gone));

  EXPECT_EQ(transport::kill_process(box, gone, "KILL").error(), "kill -KILL exited Some(1)");
  ASSERT_TRUE(transport::kill_process(box, child, "TERM").has_value());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(transport::process_alive(transport::Transport::local(), child));
}

TEST_F(RemoteRuns, AnUnreachableHostAndThisComputerRefuseRemoteRuns) {
  // A host that cannot be reached (a closed port): its processes are not taken for gone.
  const transport::Transport down = sshd_.transport("box-down");
  EXPECT_TRUE(transport::process_alive(down, reaped_child()));
  EXPECT_EQ(transport::kill_process(down, 1, "TERM").error(), "kill -TERM exited Some(255)");
  EXPECT_EQ(transport::run_bounded(down, "true", 30s).error(), "host is unreachable over SSH");

  // Local has no remote command: nothing is started.
  const transport::Transport local = transport::Transport::local();
  EXPECT_EQ(transport::exec_bounded(local, {"true"}, 10s).error(), "execBoundedNeedsRemoteTransport");
  EXPECT_EQ(transport::run_bounded(local, "true", 10s).error(), "remote seed requires an SSH transport");
  EXPECT_EQ(remote_seed::run_remote_script(local, "true").error(), "remote seed requires an SSH transport");
}

// A WSL distribution: `wsl.exe -d <distro> [-u <user>] --cd ~ -e <argv...>`.
// "Ubuntu" runs the command, "Crlf" runs it and ends its lines with CRLF,
// any other distro is missing. Its own messages go to standard error, in
// UTF-16 with CRLF unless WSL_UTF8=1, as wsl.exe's do.
class WslStandIn : public ::testing::Test {
 protected:
  WslStandIn() {
    write_file(bin_.path() / "wsl.exe",
               "#!/bin/bash\n"
               "distro=\n"
               "while [ $# -gt 0 ]; do\n"
               "  case \"$1\" in\n"
               "    -d|-u|--cd) [ \"$1\" = -d ] && distro=$2; shift 2 ;;\n"
               "    -e) shift; break ;;\n"
               "    *) shift ;;\n"
               "  esac\n"
               "done\n"
               "say() { if [ \"$WSL_UTF8\" = 1 ]; then printf '%s\\r\\n' \"$1\"; "
               "else printf '%s\\r\\n' \"$1\" | iconv -f UTF-8 -t UTF-16LE; fi >&2; }\n"
               "case \"$distro\" in\n"
               "  Ubuntu) exec \"$@\" ;;\n"
               "  Crlf) \"$@\" | sed 's/$/\\r/'; exit \"${PIPESTATUS[0]}\" ;;\n"
               "  *) say 'There is no distribution with the supplied name.'\n"
               "     say 'Error code: Wsl/Service/WSL_E_DISTRO_NOT_FOUND'; exit 1 ;;\n"
               "esac\n",
               fs::perms(0755));
  }
  testing_support::TempDir bin_{"vantory-wsl"};
  testing_support::PathGuard path_{testing_support::path_with_first(bin_.path().string())};
};

TEST_F(WslStandIn, ExecOutcomes) {
  struct Case {
    const char* name;
    std::string distro;
    std::vector<std::string> argv;
    std::optional<std::string> error;  // none: the run is answered
    std::optional<int> code;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"ok", "Ubuntu", {"true"}, std::nullopt, 0, "ok"},
      {"exit 3 is no error", "Ubuntu", {"sh", "-c", "echo out; exit 3"}, std::nullopt, 3, "exit:3"},
      {"signal", "Ubuntu", {"sh", "-c", "kill -KILL $$"}, std::nullopt, std::nullopt, "exit:signal"},
      {"missing distro", "Nope", {"true"}, "distroMissing", std::nullopt, "distroMissing"},
      {"the marker text on exit 0", "Ubuntu", {"echo", "WSL_E_DISTRO_NOT_FOUND"}, std::nullopt, 0, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::LogCapture logs;
    auto ran = transport::exec_bounded(transport::Transport::wsl(c.distro), c.argv, 10s);
    if (c.error) {
      ASSERT_FALSE(ran.has_value());
      EXPECT_EQ(ran.error(), *c.error);
    } else {
      ASSERT_TRUE(ran.has_value()) << ran.error();
      EXPECT_EQ(ran->status.code(), c.code);
    }
    const auto lines = logs.matching("transport.wsl");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[vantory] INFO transport.wsl op=run outcome=" + c.outcome + " dur_ms="))
        << lines[0];
  }
  EXPECT_EQ(transport::wsl_outcome(true, 1, "Wsl/Service/CreateInstance/DISTRO_NOT_FOUND"), "distroMissing");
  EXPECT_EQ(transport::wsl_outcome(true, 7, ""), "exit:7");

  // Process checks in a distribution: a missing one knows nothing of its
  // processes, so they count as alive.
  const pid_t gone = reaped_child();
  EXPECT_TRUE(transport::process_alive(transport::Transport::wsl("Ubuntu"), ::getpid()));
  EXPECT_FALSE(transport::process_alive(transport::Transport::wsl("Ubuntu"), gone));
  EXPECT_TRUE(transport::process_alive(transport::Transport::wsl("Nope"), gone));
  EXPECT_EQ(transport::kill_process(transport::Transport::wsl("Ubuntu"), gone, "KILL").error(),
            "kill -KILL exited Some(1)");
  EXPECT_EQ(transport::kill_process(transport::Transport::wsl("Nope"), gone, "KILL").error(), "distroMissing");

  // No wsl.exe at all.
  testing_support::PathGuard nowhere((bin_.path() / "none").string());
  testing_support::LogCapture logs;
  EXPECT_EQ(transport::exec_bounded(transport::Transport::wsl("Ubuntu"), {"true"}, 10s).error(), "wslMissing");
  EXPECT_EQ(logs.matching("op=run outcome=wslMissing").size(), 1u);
  auto shell = host::run_remote_shell_within(transport::Transport::wsl("Ubuntu"), "true\n", 10s);
  ASSERT_FALSE(shell.has_value());
  EXPECT_NE(shell.error().find("os error 2"), std::string::npos) << shell.error();
  EXPECT_EQ(logs.matching("op=script outcome=wslMissing").size(), 1u);
}

TEST_F(WslStandIn, ScriptsAndWrites) {
  testing_support::LogCapture logs;
  // CRLF line ends are folded to LF.
  auto crlf = host::run_remote_shell_within(transport::Transport::wsl("Crlf"), "printf 'a\\nb\\n'\n", 10s);
  ASSERT_TRUE(crlf.has_value()) << crlf.error();
  EXPECT_EQ(*crlf, "a\nb\n");
  auto three = host::run_remote_shell_within(transport::Transport::wsl("Ubuntu"), "echo x; exit 3\n", 10s);
  EXPECT_EQ(three.value(), "x\n");
  auto unreachable = host::run_remote_shell_within(transport::Transport::wsl("Ubuntu"), "exit 255\n", 10s);
  EXPECT_EQ(unreachable.error(), "host is unreachable over SSH");
  auto slow = host::run_remote_shell_within(transport::Transport::wsl("Ubuntu"), "sleep 30\n", 300ms);
  EXPECT_EQ(slow.error(), "remote shell timed out after 0s");
  std::vector<std::string> outcomes;
  for (const std::string& line : logs.matching("op=script")) {
    const std::size_t at = line.find("outcome=");
    outcomes.push_back(line.substr(at, line.find(' ', at) - at));
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"outcome=ok", "outcome=ok", "outcome=exit:255", "outcome=exit:timeout"}));

  testing_support::TempDir files{"vantory-wsl-files"};
  const fs::path target = files.path() / "support" / "tmux.conf";
  ASSERT_TRUE(host::materialize_remote_bytes(transport::Transport::wsl("Ubuntu"), target.string(), "set -g x\n", false)
                  .has_value());
  EXPECT_EQ(read_file(target), "set -g x\n");
  EXPECT_EQ(mode_of(target), 0644u);
  auto missing = host::materialize_remote_bytes(transport::Transport::wsl("Nope"), target.string(), "y", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "failed to write remote file (exit Some(1)): There is no distribution with the supplied name. Error code: "
            "***REDACTED***");  // a value of base64 characters after a key
  EXPECT_EQ(logs.matching("op=write outcome=ok").size(), 1u);
  EXPECT_EQ(logs.matching("op=write outcome=distroMissing").size(), 1u);
}

}  // namespace remote_runs_testing
