#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"
#include "testing/own_home.hpp"
#include "testing/temp_dir.hpp"

namespace transport_test {

namespace {

TEST(Transport, QuotingAndPaths) {
  EXPECT_EQ(transport::shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(transport::shell_quote(""), "''");
  EXPECT_EQ(transport::remote_path_join(transport::PathStyle::Posix, "", {"x"}), "/x");
  EXPECT_EQ(transport::remote_path_join(transport::PathStyle::Posix, "/b/", {"support", "f"}), "/b/support/f");
  EXPECT_EQ(transport::remote_path_join(transport::PathStyle::Windows, "C:\\u", {"f"}), "C:/u/f");
  EXPECT_EQ(transport::remote_path_join(transport::PathStyle::Posix, "/b\xff", {"x"}), "/b\xef\xbf\xbd/x");
}

TEST(Transport, CommandForms) {
  const auto ssh = transport::Transport::ssh("dev box", "/h/.vantory/ssh/dev.sock");
  const spawn_gate::Command script = ssh.bash_stdin_command().value();
  std::vector<std::string> want = transport::ssh_args("/h/.vantory/ssh/dev.sock");
  ASSERT_EQ(want.size(), 14u);
  EXPECT_EQ(want[3], "ControlPath=\"/h/.vantory/ssh/dev.sock\"");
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

using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

std::vector<std::string> tt_join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What each request becomes on each transport, argument by argument.
TEST(Transport, GoldenCommandForms) {
  const std::string sock = "/h/my home/.vantory/ssh/box.sock";
  const std::vector<std::string> ctl = {"-o", "ControlMaster=auto",
                                        "-o", "ControlPath=\"/h/my home/.vantory/ssh/box.sock\"",
                                        "-o", "ControlPersist=600",
                                        "-o", "ServerAliveInterval=15",
                                        "-o", "ServerAliveCountMax=3"};
  const std::vector<std::string> opts = tt_join(ctl, {"-o", "BatchMode=yes", "-o", "ConnectTimeout=5"});
  const std::vector<std::string> wsl_pre = {"-d", "Ubuntu", "--cd", "~", "-e"};
  const Env wsl_env = {{"WSL_UTF8", "1"}};
  const auto local = transport::Transport::local();
  const auto ssh = transport::Transport::ssh("box", sock);
  const auto wsl = transport::Transport::wsl("Ubuntu");
  const std::array<std::string, 6> client = {"-L", "vantory", "-u", "attach-session", "-t", "=a'b"};
  const transport::MoshServer server{"/opt/mosh bin/mosh-server", "en_US.UTF-8"};
  // mosh splits --ssh as a shell does; ssh then reads the double quotes.
  const std::string mosh_ssh =
      "--ssh=ssh -o ControlMaster=auto -o ControlPath='\"/h/my home/.vantory/ssh/box.sock\"' -o ControlPersist=600 "
      "-o ServerAliveInterval=15 -o ServerAliveCountMax=3 -o LogLevel=ERROR";
  const std::string mosh_server = "--server=env LC_ALL=en_US.UTF-8 '/opt/mosh bin/mosh-server'";

  struct Golden {
    std::string name;
    std::optional<spawn_gate::Command> got;
    std::string program;  // empty: no command
    std::vector<std::string> args;
    Env env;
    std::optional<std::string> dir;
  };
  const Golden cases[] = {
      {"argv, Local", local.command({"cat", "a b'c"}), "", {}, {}, {}},
      {"argv, Ssh", ssh.command({"cat", "a b'c"}), "ssh", tt_join(opts, {"box", "--", "'cat'", "'a b'\\''c'"}), {}, {}},
      {"argv, Wsl", wsl.command({"cat", "a b'c"}), "wsl.exe", tt_join(wsl_pre, {"cat", "a b'c"}), wsl_env, {}},
      {"tmux, Local", local.tmux_command({"-L", "vantory", "has-session", "-t", "=a b"}), "tmux",
       {"-L", "vantory", "has-session", "-t", "=a b"}, {}, "/"},
      {"tmux, Ssh", ssh.tmux_command({"-L", "vantory", "has-session", "-t", "=a b"}), "ssh",
       tt_join(opts, {"box", "--", "tmux", "'-L'", "'vantory'", "'has-session'", "'-t'", "'=a b'"}), {}, {}},
      {"tmux, Wsl", wsl.tmux_command({"-L", "vantory", "has-session", "-t", "=a b"}), "wsl.exe",
       tt_join(wsl_pre, {"tmux", "-L", "vantory", "has-session", "-t", "=a b"}), wsl_env, {}},
      {"script, Local", local.bash_stdin_command(), "", {}, {}, {}},
      {"script, Ssh", ssh.bash_stdin_command(), "ssh", tt_join(opts, {"box", "--", "bash", "-s"}), {}, {}},
      {"script, Wsl", wsl.bash_stdin_command(), "wsl.exe", tt_join(wsl_pre, {"bash", "-s"}), wsl_env, {}},
      {"interactive, Local", local.interactive_command_builder({"claude", "--resume", "a b"}), "claude",
       {"--resume", "a b"}, {}, {}},
      // the first word stays bare for the login shell; only the rest is quoted
      {"interactive, Ssh", ssh.interactive_command_builder({"claude", "--resume", "a b"}), "ssh",
       tt_join(ctl, {"-t", "box", "--", "claude", "'--resume'", "'a b'"}), {}, {}},
      {"interactive, Wsl", wsl.interactive_command_builder({"claude", "--resume", "a b"}), "wsl.exe",
       tt_join(wsl_pre, {"claude", "--resume", "a b"}), wsl_env, {}},
      {"tmux client, Local", local.tmux_pty_command(client), "tmux", {client.begin(), client.end()}, {}, {}},
      {"tmux client, Ssh", ssh.tmux_pty_command(client), "ssh",
       tt_join(ctl, {"-o", "LogLevel=ERROR", "-t", "box", "--", "tmux", "'-L'", "'vantory'", "'-u'",
                     "'attach-session'", "'-t'", "'=a'\\''b'"}),
       {}, {}},
      {"tmux client, Wsl", wsl.tmux_pty_command(client), "wsl.exe",
       tt_join(wsl_pre, {"tmux", "-L", "vantory", "-u", "attach-session", "-t", "=a'b"}), wsl_env, {}},
      {"mosh, Local", local.mosh_command(std::nullopt, {"true"}, server), "", {}, {}, {}},
      {"mosh, Wsl", wsl.mosh_command(std::nullopt, {"true"}, server), "", {}, {}, {}},
      {"mosh, Ssh", ssh.mosh_command(std::nullopt, {"tmux", "attach", "-t", "a b"}, server), "mosh",
       {mosh_ssh, mosh_server, "box", "--", "tmux", "attach", "-t", "a b"},
       {{"LANG", "en_US.UTF-8"}, {"LC_CTYPE", "en_US.UTF-8"}, {"LC_ALL", std::nullopt}}, {}},
      {"mosh, Ssh, client in a distribution", ssh.mosh_command("Ubuntu", {"true"}, server), "wsl.exe",
       tt_join(wsl_pre, {"env", "-u", "LC_ALL", "LANG=C.UTF-8", "LC_CTYPE=C.UTF-8", "mosh", mosh_ssh, mosh_server,
                         "box", "--", "true"}),
       wsl_env, {}},
  };
  for (const Golden& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.program.empty()) {
      EXPECT_FALSE(c.got.has_value());
      continue;
    }
    ASSERT_TRUE(c.got.has_value());
    EXPECT_EQ(c.got->program(), c.program);
    EXPECT_EQ(c.got->arguments(), c.args);
    EXPECT_EQ(c.got->env_changes(), c.env);
    EXPECT_EQ(c.got->dir(), c.dir);
  }

  // A destination that ssh or mosh would read as an option gives a command
  // that cannot start.
  const auto bad = transport::Transport::ssh("-oProxyCommand=x", sock);
  EXPECT_NE(bad.interactive_command_builder({"sh"}).program().find('\0'), std::string::npos);
  EXPECT_NE(bad.tmux_pty_command(client).program().find('\0'), std::string::npos);
  EXPECT_NE(bad.mosh_command(std::nullopt, {"true"}, server)->program().find('\0'), std::string::npos);
  EXPECT_NE(bad.mosh_command("Ubuntu", {"true"}, server)->program().find('\0'), std::string::npos);
}

TEST(Transport, ControlPathQuotedForSsh) {
  struct Case {
    std::string path;
    std::string quoted;
  };
  const Case cases[] = {
      {"/h/.vantory/ssh/dev.sock", R"("/h/.vantory/ssh/dev.sock")"},
      {"/h/a b/.vantory/ssh/%C", R"("/h/a b/.vantory/ssh/%C")"},  // ssh's own %C stays a token
      {R"(/h/50%/q"x\y/.vantory/ssh/%C)", R"("/h/50%%/q\"x\\y/.vantory/ssh/%C")"},
      {"/h/%C/.vantory/ssh/a.sock", R"("/h/%%C/.vantory/ssh/a.sock")"},  // a %C of the folder is text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(transport::ssh_quoted_control_path(c.path), c.quoted) << c.path;
    EXPECT_EQ(transport::control_path_option(c.path), "ControlPath=" + c.quoted) << c.path;
  }
}

// ssh's own reading of the control options gives back exactly the path, for
// a HOME holding a space, double quotes, a backslash and "%", and for the %C
// of a long alias (ssh's hash of the connection in the same directory).
TEST(Transport, SshReadsBackControlPathsOfAnyHome) {
  // A short folder: the %C path must stay within the socket limit.
  testing_support::TempDir root{"v"};
  const std::filesystem::path home = root.path() / "my \"home\" 50% \\x";
  std::filesystem::create_directories(home);
  testing_support::EnvGuard guard(testing_support::EnvGuard::Unprefixed{}, "HOME", home.string());
  const std::filesystem::path dir = home / ".vantory" / "ssh";
  auto ssh_g = [](const std::filesystem::path& path) {
    spawn_gate::Command ssh = spawn_gate::command("ssh");
    ssh.args({"-G", "-F", "/dev/null"});
    ssh.args(transport::ssh_args(path));
    ssh.arg("box");
    auto ran =
        transport::run_with_budget(ssh, std::nullopt, transport::remote_budget(std::chrono::seconds(10)), "ssh -G");
    EXPECT_TRUE(ran.has_value() && ran->status.success()) << (ran ? ran->stderr_bytes : ran.error());
    if (!ran) return std::string();
    const std::size_t at = ran->stdout_bytes.find("\ncontrolpath ");
    if (at == std::string::npos) return std::string();
    const std::size_t start = at + std::string_view("\ncontrolpath ").size();
    return ran->stdout_bytes.substr(start, ran->stdout_bytes.find('\n', start) - start);
  };
  const auto plain = transport::control_socket_path_ensured("box");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, dir / "box.sock");
  EXPECT_EQ(ssh_g(*plain), plain->string());

  const auto hashed = transport::control_socket_path_ensured(std::string(60, 'a'));
  ASSERT_TRUE(hashed.has_value());
  ASSERT_EQ(*hashed, dir / "%C");
  const std::string read = ssh_g(*hashed);
  ASSERT_TRUE(read.starts_with(dir.string() + "/")) << read;
  const std::string hash = read.substr(dir.string().size() + 1);
  EXPECT_EQ(hash.size(), 40u) << read;
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos) << read;
}

// A real master opens, and is used, under a HOME whose path holds a space,
// also where the socket's path is 90 bytes long; at 91 bytes ssh cannot bind
// a master (it binds at the path and a 17-byte suffix first) and every call
// fails, which is why longer paths take the hashed name.
TEST(TransportMaster, OpensUnderAHomeWithASpace) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  testing_support::TempDir root;
  const std::string tail = "/.vantory/ssh/box.sock";
  const std::size_t pad = 90 - (root.path().string().size() + std::string_view("/my home ").size() + tail.size());
  const std::filesystem::path homes[] = {root.path() / "my home", root.path() / ("my home " + std::string(pad, 'p'))};
  ASSERT_EQ((homes[1].string() + tail).size(), 90u);
  // The echo's standard error when it did not run through a master.
  auto echo_through_master = [](const transport::Transport& t) -> std::optional<std::string> {
    const auto& ssh = std::get<transport::Transport::Ssh>(t.where);
    spawn_gate::Command echo = t.command({"echo", "hi there"}).value();
    auto ran =
        transport::run_with_budget(echo, std::nullopt, transport::remote_budget(std::chrono::seconds(20)), "echo");
    if (!ran) return ran.error();
    if (ran->stdout_bytes != "hi there\n") return ran->stderr_bytes;
    const remote_test::Ran check =
        remote_test::run_program({"ssh", "-O", "check", "-o", transport::control_path_option(ssh.control_path), "box"});
    remote_test::run_program({"ssh", "-O", "exit", "-o", transport::control_path_option(ssh.control_path), "box"});
    if (check.code != 0) return check.err;
    return std::nullopt;
  };
  for (const std::filesystem::path& home : homes) {
    SCOPED_TRACE(home.string());
    std::filesystem::create_directories(home);
    testing_support::EnvGuard guard(testing_support::EnvGuard::Unprefixed{}, "HOME", home.string());
    auto conn = transport::host_conn(transport::HostRecordFields{.id = "h1", .alias = "box"});
    ASSERT_TRUE(conn.has_value()) << conn.error();
    EXPECT_EQ(conn->control_path, home / ".vantory" / "ssh" / "box.sock");
    EXPECT_EQ(echo_through_master(transport::Transport::ssh(conn->alias, conn->control_path)), std::nullopt);
  }
  const std::filesystem::path too_long = homes[1] / ".vantory" / "ssh" / "boxx.sock";
  ASSERT_EQ(too_long.native().size(), 91u);
  const std::optional<std::string> failed = echo_through_master(transport::Transport::ssh("box", too_long));
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->find("too long for Unix domain socket"), std::string::npos) << *failed;
}

TEST(Transport, HostConnCopiesTheRecord) {
  testing_support::OwnHome home;
  struct Record {  // a record of another room, by its member names
    std::string id = "h1";
    std::string alias = "dev box";
    std::string label = "ignored";
    std::optional<std::string> remote_base_root = "/srv/v";
    std::optional<std::string> remote_mosh_server_path;
    std::optional<bool> mosh_reachable = false;
  };
  auto conn = transport::host_conn(Record{});
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(*conn, (transport::HostConn{"h1", "dev box", home.path() / ".vantory" / "ssh" / "dev=20box.sock", "/srv/v",
                                        std::nullopt, false}));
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

// ssh binds a new master at the path and a 17-byte suffix, and a socket path
// holds at most 107 bytes: a path of 90 bytes is kept, one of 91 takes %C.
TEST(Transport, ControlSocketPathLengths) {
  testing_support::OwnHome home;
  const std::string dir = (home.path() / ".vantory" / "ssh").string() + "/";
  const std::size_t room = 90 - dir.size() - 5;
  auto exact = transport::control_socket_path_ensured(std::string(room, 'a'));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->string(), dir + std::string(room, 'a') + ".sock");
  EXPECT_EQ(exact->native().size(), 90u);
  EXPECT_LE(exact->native().size() + 17, 107u);
  EXPECT_EQ(transport::control_socket_path_ensured(std::string(room + 1, 'a')).value().string(), dir + "%C");
  EXPECT_TRUE(std::filesystem::is_directory(dir));

  testing_support::EnvGuard no_home(testing_support::EnvGuard::Unprefixed{}, "HOME", std::nullopt);
  EXPECT_EQ(transport::control_socket_path_ensured("box").error(), "HOME environment variable is not set");
  EXPECT_EQ(transport::host_conn(transport::HostRecordFields{.id = "h1", .alias = "box"}).error(),
            "HOME environment variable is not set");

  // an empty or relative HOME would make the sockets' folder in the working folder
  testing_support::TempDir cwd;
  const auto was = std::filesystem::current_path();
  std::filesystem::current_path(cwd.path());
  for (const char* relative : {"", "relative"}) {
    testing_support::EnvGuard bad_home(testing_support::EnvGuard::Unprefixed{}, "HOME", std::string(relative));
    EXPECT_EQ(transport::control_socket_path_ensured("box").error(), "HOME is not an absolute path") << relative;
  }
  std::filesystem::current_path(was);
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// ssh puts 40 bytes in place of %C. Under a HOME of 36 bytes the path ssh
// makes of %C is just within the limit; under one of 37 it would pass it, so
// a long alias gets no socket path there (ssh would fail on it) while a
// short one keeps its own.
TEST(Transport, ControlSocketPathUnderALongHome) {
  testing_support::TempDir root{"vantory-h"};
  const std::string long_alias(60, 'a');
  for (const std::size_t home_bytes : {std::size_t{36}, std::size_t{37}}) {
    SCOPED_TRACE(home_bytes);
    std::string home = root.path().string() + "/";
    ASSERT_LT(home.size(), home_bytes);
    home += std::string(home_bytes - home.size(), 'h');
    testing_support::EnvGuard home_env(testing_support::EnvGuard::Unprefixed{}, "HOME", home);
    const std::string dir = home + "/.vantory/ssh";
    EXPECT_EQ(transport::control_socket_path_ensured("box").value(), std::filesystem::path(dir) / "box.sock");
    const auto hashed = transport::control_socket_path_ensured(long_alias);
    if (home_bytes == 37) {
      EXPECT_EQ(hashed.error(), "ControlMaster socket path too long under " + dir);
      continue;
    }
    ASSERT_TRUE(hashed.has_value()) << hashed.error();
    spawn_gate::Command ssh = spawn_gate::command("ssh");
    ssh.args({"-G", "-F", "/dev/null"}).args(transport::ssh_args(*hashed)).arg(long_alias);
    auto ran = transport::run_with_budget(ssh, std::nullopt, transport::remote_budget(std::chrono::seconds(10)), "ssh -G");
    ASSERT_TRUE(ran.has_value()) << ran.error();
    const std::size_t at = ran->stdout_bytes.find("\ncontrolpath ");
    ASSERT_NE(at, std::string::npos) << ran->stdout_bytes.substr(0, 200);
    const std::size_t from = at + std::string_view("\ncontrolpath ").size();
    const std::string expanded = ran->stdout_bytes.substr(from, ran->stdout_bytes.find('\n', from) - from);
    EXPECT_TRUE(expanded.starts_with(dir + "/")) << expanded;
    EXPECT_EQ(expanded.size(), transport::kControlPathMaxBytes) << expanded;
  }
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
  const host::ProbeReport facts = host::parse_probe_output("x\nVANTORY_PROBE_UNAME=Linux x86_64\r\n");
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

}  // namespace transport_test
