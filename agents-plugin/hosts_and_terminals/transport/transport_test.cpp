#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/own_home.hpp"

namespace {

TEST(Transport, QuotingAndPaths) {
  EXPECT_EQ(transport::shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(transport::shell_quote(""), "''");
  EXPECT_EQ(transport::remote_path_join(transport::PathStyle::Posix, "", {"x"}), "/x");
  EXPECT_EQ(transport::remote_path_join(transport::PathStyle::Posix, "/b/", {"support", "f"}), "/b/support/f");
  EXPECT_EQ(transport::remote_path_join(transport::PathStyle::Windows, "C:\\u", {"f"}), "C:/u/f");
}

TEST(Transport, CommandForms) {
  const auto ssh = transport::Transport::ssh("dev box", "/h/.vantory/ssh/dev.sock");
  const spawn_gate::Command script = ssh.bash_stdin_command().value();
  std::vector<std::string> want = transport::ssh_args("/h/.vantory/ssh/dev.sock");
  ASSERT_EQ(want.size(), 14u);
  EXPECT_EQ(want[3], "ControlPath=/h/.vantory/ssh/dev.sock");
  want.insert(want.end(), {"dev box", "--", "bash", "-s"});
  EXPECT_EQ(script.arguments(), want);
  EXPECT_EQ(script.program(), "ssh");

  const spawn_gate::Command cmd = ssh.command({"cat", "a b'c"}).value();
  EXPECT_EQ(cmd.arguments().back(), "'a b'\\''c'");
  EXPECT_EQ(cmd.arguments()[cmd.arguments().size() - 2], "'cat'");

  EXPECT_FALSE(transport::Transport::local().bash_stdin_command().has_value());
  EXPECT_FALSE(transport::Transport::local().command({"true"}).has_value());
  EXPECT_EQ(transport::wsl_args("D", std::string("root"), {"bash", "-s"}),
            (std::vector<std::string>{"-d", "D", "-u", "root", "--cd", "~", "-e", "bash", "-s"}));

  auto shell = host::run_remote_shell_within(transport::Transport::local(), "true", std::chrono::seconds(1));
  EXPECT_EQ(shell.error(), "cannot probe a non-SSH transport");
  auto write = host::materialize_remote_bytes(transport::Transport::local(), "/x/y", "", false);
  EXPECT_EQ(write.error(), "cannot probe a non-SSH transport");
  EXPECT_EQ(host::materialize_remote_bytes(ssh, "/", "", false).error(), "remote path is not valid UTF-8");
  EXPECT_EQ(host::materialize_remote_bytes(ssh, "/a/\xff", "", false).error(), "remote path is not valid UTF-8");
}

// A destination that ssh would read as an option never reaches ssh.
TEST(Transport, OptionLikeDestinationIsRefused) {
  testing_support::OwnHome home;
  const std::filesystem::path marker = home.path() / "ran";
  const auto bad = transport::Transport::ssh("-oProxyCommand=touch " + marker.string(), home.path() / "c.sock");
  auto shell = host::run_remote_shell_within(bad, "true\n", std::chrono::seconds(10));
  ASSERT_FALSE(shell.has_value());
  EXPECT_TRUE(shell.error().starts_with("failed to start remote shell: ")) << shell.error();
  auto write = host::materialize_remote_bytes(bad, "/tmp/x/y", "z", false);
  ASSERT_FALSE(write.has_value());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Transport, ControlSocketPathLengths) {
  testing_support::OwnHome home;
  const std::string dir = (home.path() / ".vantory" / "ssh").string() + "/";
  // dir + alias + ".sock" of exactly 100 bytes keeps the alias; 101 takes %C.
  const std::size_t room = 100 - dir.size() - 5;
  auto exact = transport::control_socket_path_ensured(std::string(room, 'a'));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->string(), dir + std::string(room, 'a') + ".sock");
  EXPECT_EQ(transport::control_socket_path_ensured(std::string(room + 1, 'a')).value().string(), dir + "%C");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

// Every alias gets a socket of its own inside the sockets directory, and ssh
// reads the ControlPath option back as exactly that path: no "/" or ".."
// leaves the directory, no "%", "${", quote or white space reaches ssh's
// reading of the option, and no alias takes another's name.
TEST(Transport, ControlSocketNamesOfUnusualAliases) {
  testing_support::OwnHome home;
  const std::filesystem::path dir = home.path() / ".vantory" / "ssh";
  struct Case {
    std::string alias;
    std::string name;
  };
  const Case cases[] = {
      {"dev", "dev.sock"},
      {"me@box.example-1_2:22", "me@box.example-1_2:22.sock"},  // plain: as before
      {"a/b", "a=2Fb.sock"},
      {"..", "...sock"},
      {"../x", "..=2Fx.sock"},
      {"%h", "=25h.sock"},
      {"%C", "=25C.sock"},
      {" a b", "=20a=20b.sock"},
      {"a\tb", "a=09b.sock"},
      {"a=2Fb", "a=3D2Fb.sock"},  // the escaped form of "a/b" is an alias of its own
      {"${HOME}", "=24=7BHOME=7D.sock"},
      {"q'\"\\#", "q=27=22=5C=23.sock"},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    auto path = transport::control_socket_path_ensured(c.alias);
    ASSERT_TRUE(path.has_value()) << c.alias;
    EXPECT_EQ(*path, dir / c.name) << c.alias;
    EXPECT_EQ(path->parent_path(), dir) << c.alias;
    EXPECT_TRUE(seen.insert(path->filename().string()).second) << "shared socket: " << c.alias;
    spawn_gate::Command ssh = spawn_gate::command("ssh");
    ssh.args({"-G", "-F", "/dev/null"});
    ssh.args(transport::ssh_args(*path));
    ssh.arg("box");
    auto ran = transport::run_with_budget(ssh, std::nullopt, transport::remote_budget(std::chrono::seconds(10)), "ssh -G");
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_TRUE(ran->status.success()) << c.alias << ": " << ran->stderr_bytes;
    EXPECT_NE(ran->stdout_bytes.find("\ncontrolpath " + path->string() + "\n"), std::string::npos)
        << c.alias << ": " << ran->stdout_bytes.substr(0, 200);
  }
}

TEST(Transport, FailedRunDetail) {
  EXPECT_EQ(transport::classify_ssh_failure("root@h: PERMISSION DENIED (publickey)."), transport::SshFailure::Auth);
  EXPECT_EQ(transport::classify_ssh_failure("ssh: connect to host x port 22: Connection refused"),
            transport::SshFailure::Unreachable);
  EXPECT_EQ(transport::classify_ssh_failure(""), transport::SshFailure::Other);

  // ssh's own chatter is dropped; secrets, hosts and addresses never reach a log.
  EXPECT_EQ(transport::output_detail("Warning: Permanently added 'x' to the list of known hosts.\n"
                                     "mkdir: cannot create directory\n",
                                     false),
            "mkdir: cannot create directory");
  EXPECT_EQ(transport::output_detail("curl -H Authorization: Bearer abc123 -d x\n", false),
            "curl -H Authorization: ***REDACTED***");
  EXPECT_EQ(transport::output_detail("auth Bearer abc123 from https://u:p@h.example/x and 10.0.0.1:22\n", false),
            "auth Bearer ***REDACTED*** from <redacted-host> and <redacted-host>");
  EXPECT_EQ(transport::output_detail("token=0123456789abcdef0123456789abcdef&mode=fast\n", false),
            "token=***REDACTED***&mode=fast");
  EXPECT_EQ(transport::output_detail(std::string(64, 'f') + " v1.2.3\n", false), "***REDACTED*** v1.2.3");
  // A truncated tail loses its partial first line; nothing left is withheld.
  EXPECT_EQ(transport::output_detail("tail of a line\nwhole line\n", true), "whole line");
  EXPECT_EQ(transport::output_detail(std::string(500, 'x'), true), "[detail withheld: output truncated, class=other]");
  // The last 300 characters are kept, counted in characters.
  const std::string long_line = std::string(200, 'x') + " " + std::string(200, 'y');
  const std::string detail = transport::output_detail(long_line, false);
  EXPECT_EQ(detail.size(), 300u);
  EXPECT_TRUE(detail.ends_with(" " + std::string(200, 'y')));
}

TEST(Transport, ProbeOutputAndTargets) {
  const host::ProbeFacts facts = host::parse_probe_output("x\nVANTORY_PROBE_UNAME=Linux x86_64\r\n");
  EXPECT_EQ(facts.os, "Linux");
  EXPECT_EQ(facts.arch, "x86_64");
  EXPECT_FALSE(host::parse_probe_output("VANTORY_PROBE_UNAME=\n").os.has_value());
  EXPECT_EQ(host::engine_target_triple("Linux", "arm64"), "aarch64-unknown-linux-musl");
  EXPECT_EQ(host::engine_target_triple("Linux", "amd64"), "x86_64-unknown-linux-musl");
  EXPECT_EQ(host::engine_target_triple("Darwin", "arm64"), std::nullopt);
  EXPECT_EQ(host::engine_target_triple("Linux", std::nullopt), std::nullopt);
}

}  // namespace

namespace {

TEST(TransportRun, BudgetEndsTheRunAndIsLogged) {
  testing_support::LogCapture logs;
  spawn_gate::Command cmd = spawn_gate::command("sleep");
  cmd.arg("30");
  auto budget = transport::remote_budget(std::chrono::seconds(1));
  auto r = transport::run_with_budget(cmd, std::nullopt, budget, "remote shell");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "remote shell timed out after 1s");
  EXPECT_EQ(logs.matching("[vantory] WARN remote.timed_out op=remote shell budget_ms=1000").size(), 1u);

  spawn_gate::Command missing = spawn_gate::command("/nonexistent/program");
  auto m = transport::run_with_budget(missing, std::nullopt, budget, "remote shell");
  ASSERT_FALSE(m.has_value());
  EXPECT_TRUE(m.error().starts_with("failed to start remote shell: ")) << m.error();
}

}  // namespace
