// Forwards over a host's master (a port block in a network namespace of its
// own, a socket forward to the real corrald on the loopback host), and the
// texts rsync is given.
#include "agents-plugin/hosts_and_terminals/transport/forwards.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/master.hpp"
#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "testing/env_guard.hpp"
#include "testing/netns.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/harness.hpp"

namespace forwards_test {

namespace {

namespace fs = std::filesystem;
using Op = transport::Transport::ForwardOp;

// The ports listening on 127.0.0.1 in this thread's network namespace, as
// `ss -ltn` lists them.
std::set<unsigned> ft_loopback_listeners() {
  std::ifstream in("/proc/thread-self/net/tcp");
  std::set<unsigned> out;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string slot, local, remote, state;
    words >> slot >> local >> remote >> state;
    if (state != "0A" || !local.starts_with("0100007F:")) continue;
    out.insert(static_cast<unsigned>(std::stoul(local.substr(9), nullptr, 16)));
  }
  return out;
}

// rsync's own reading of its -e text: words split at blanks, quotes joining
// what they enclose.
std::vector<std::string> ft_rsync_split(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (const char c : text) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        word.push_back(c);
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == ' ') {
      if (in_word) out.push_back(std::move(word));
      word.clear();
      in_word = false;
    } else {
      word.push_back(c);
      in_word = true;
    }
  }
  if (in_word) out.push_back(std::move(word));
  return out;
}

TEST(RsyncSupport, TheSshCommandReadsBackAsTheSshArguments) {
  for (const std::string path : {"/h/.vantory/ssh/box.sock", "/h/a b/it's.sock", "/h/''x\"y/s.sock",
                                 "/h/tab\there/s.sock", "/h/nb\u00a0sp/s.sock", "/h/ideo\u3000sp/s.sock"}) {
    SCOPED_TRACE(path);
    const std::string text = transport::rsync_ssh_command(path);
    std::vector<std::string> want{"ssh"};
    for (const std::string& a : transport::ssh_args(path)) want.push_back(a);
    EXPECT_EQ(ft_rsync_split(text), want) << text;
    // Only the ControlPath word can need quotes; the others stay as they are.
    EXPECT_TRUE(text.starts_with("ssh -o ControlMaster=auto -o ")) << text;
    EXPECT_TRUE(text.ends_with(" -o BatchMode=yes -o ConnectTimeout=5")) << text;
  }
  // A word with apostrophes: its runs quoted in turn.
  const std::string quoted = transport::rsync_ssh_command("/x/it's");
  EXPECT_NE(quoted.find("'\"'\"'s"), std::string::npos) << quoted;
  // The ControlPath word always holds ssh's own double quotes, which rsync
  // would take for its own: it is single-quoted even for a plain path.
  EXPECT_NE(transport::rsync_ssh_command("/plain/p.sock").find("'ControlPath=\"/plain/p.sock\"'"), std::string::npos)
      << transport::rsync_ssh_command("/plain/p.sock");
}

TEST(RsyncSupport, LocalPaths) {
  struct Case {
    std::optional<std::string> distro;
    std::string path;
    std::optional<std::string> want;  // none: unmappablePath
  };
  const std::optional<std::string> d = std::string("D");
  for (const Case& c : {
           Case{std::nullopt, "/home/u/proj", "/home/u/proj"},
           Case{std::nullopt, "C:\\x", "C:\\x"},
           Case{d, "C:\\Users\\x\\proj", "/mnt/c/Users/x/proj"},
           Case{d, "d:/work/a", "/mnt/d/work/a"},
           Case{d, "E:\\", "/mnt/e/"},
           Case{d, "E:", std::nullopt},
           Case{d, "E:x", std::nullopt},
           Case{d, "\\\\wsl$\\D\\home\\u", "/home/u"},
           Case{d, "//WSL.localhost/D//home/u/", "/home/u"},
           Case{d, "\\\\wsl.localhost\\D", "/"},
           Case{d, "\\\\wsl$\\Other\\home", std::nullopt},
           Case{d, "\\\\wsl$\\d\\home", std::nullopt},
           Case{d, "\\\\server\\D\\home", std::nullopt},
           Case{d, "relative\\path", std::nullopt},
           Case{d, "/home/u", std::nullopt},
           Case{d, "C", std::nullopt},
       }) {
    SCOPED_TRACE(c.path);
    const auto got = transport::rsync_local_path(c.distro, c.path);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), "unmappablePath");
    }
  }
}

TEST(Forwards, AnswersOfTheMasterAndTheLocalSocketFile) {
  testing_support::TempDir dir{"ft-fw"};
  // Off SSH nothing runs and nothing fails.
  for (const auto& box : {transport::Transport::local(), transport::Transport::wsl("D")}) {
    EXPECT_TRUE(box.port_forward_control(Op::Forward, 65500).has_value());
    EXPECT_TRUE(box.socket_forward_control(Op::Cancel, dir.path() / "l.sock", "/r.sock").has_value());
    EXPECT_TRUE(box.cancel_socket_forward(dir.path() / "l.sock", "/r.sock").has_value());
  }
  // A master that answers "port forwarding failed": made for a forward, a failure for a cancel.
  fs::create_directories(dir.path() / "bin");
  {
    std::ofstream(dir.path() / "bin" / "ssh")
        << "#!/bin/sh\necho 'mux_client_forward: forwarding request failed: Port forwarding failed' >&2\nexit 255\n";
  }
  fs::permissions(dir.path() / "bin" / "ssh", fs::perms(0755));
  {
    testing_support::PathGuard path(testing_support::path_with_first((dir.path() / "bin").string()));
    const auto box = transport::Transport::ssh("box", dir.path() / "c.sock");
    EXPECT_TRUE(box.socket_forward_control(Op::Forward, dir.path() / "l.sock", "/r.sock").has_value());
    EXPECT_EQ(box.socket_forward_control(Op::Cancel, dir.path() / "l.sock", "/r.sock").error(),
              "ssh -O cancel (socket forward) exited with status exit status: 255");
    EXPECT_EQ(box.port_forward_control(Op::Forward, 4000).error(),
              "ssh -O forward (port forward) exited with status exit status: 255");
    // The cancel's error comes first, and the local file goes anyway.
    std::ofstream(dir.path() / "l.sock") << "";
    EXPECT_EQ(box.cancel_socket_forward(dir.path() / "l.sock", "/r.sock").error(),
              "ssh -O cancel (socket forward) exited with status exit status: 255");
    EXPECT_FALSE(fs::exists(dir.path() / "l.sock"));
  }
  // A destination ssh would read as an option never reaches ssh.
  const auto bad = transport::Transport::ssh("-oProxyCommand=touch x", dir.path() / "c.sock");
  EXPECT_TRUE(bad.port_forward_control(Op::Forward, 4000).error().starts_with(
      "ssh -O forward (port forward) invocation: failed to start ssh port forward control: "));
  EXPECT_TRUE(bad.socket_forward_control(Op::Forward, dir.path() / "l.sock", "/r.sock").error().starts_with(
      "ssh -O forward (socket forward) invocation: failed to start ssh socket forward control: "));

  EXPECT_TRUE(transport::remove_stale_socket(dir.path() / "missing.sock").has_value());
  fs::create_directories(dir.path() / "full" / "x");
  const auto kept = transport::remove_stale_socket(dir.path() / "full");
  ASSERT_FALSE(kept.has_value());
  EXPECT_TRUE(kept.error().starts_with("remove stale corrald socket " + (dir.path() / "full").string() + ": "))
      << kept.error();
  EXPECT_FALSE(transport::socket_answers(dir.path() / "missing.sock"));
}

// The block of an agent whose first port is 65500 is 36 ports: they listen on
// 127.0.0.1 (in a network namespace of the test's own) until cancelled.
TEST(Forwards, APortBlockListensOnLoopbackUntilCancelled) {
  const auto refused = testing_support::in_own_netns([] {
    remote_test::LoopbackSshd sshd;
    if (!sshd.unavailable().empty()) {
      GTEST_SKIP() << sshd.unavailable();
    }
    transport::HostMasters masters;
    const transport::Transport box = sshd.transport("box");
    const auto& ssh = std::get<transport::Transport::Ssh>(box.where);
    transport::ensure_host_master(masters, transport::HostConn{"h1", ssh.alias, ssh.control_path, {}, {}, {}});

    std::set<unsigned> block;
    for (unsigned p = 65500; p <= 65535; ++p) block.insert(p);
    const std::set<unsigned> before = ft_loopback_listeners();
    auto forwarded = box.port_forward_control(Op::Forward, 65500);
    ASSERT_TRUE(forwarded.has_value()) << forwarded.error();
    std::set<unsigned> added;
    EXPECT_TRUE(testing_support::eventually([&] {
      added.clear();
      for (const unsigned p : ft_loopback_listeners()) {
        if (!before.contains(p)) added.insert(p);
      }
      return added == block;
    })) << added.size() << " ports added";

    auto cancelled = box.port_forward_control(Op::Cancel, 65500);
    ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
    EXPECT_TRUE(testing_support::eventually([&] {
      for (const unsigned p : ft_loopback_listeners()) {
        if (block.contains(p)) return false;
      }
      return true;
    }));
  });
  if (refused) GTEST_SKIP() << *refused;
}

// The real corrald listening on a unix socket on the host: its /health
// answers through the local end of the forward, and a cancel takes that end
// away.
TEST(Forwards, ASocketForwardCarriesTheEnginesHealth) {
  remote_test::LoopbackSshd sshd;
  if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
  const fs::path remote = sshd.scratch() / "corrald.sock";
  e2e::EngineConfig config;
  config.listen = e2e::EngineConfig::Listen::socket;
  config.socket_path = remote;
  auto engine = e2e::Engine::start(config);
  ASSERT_TRUE(engine.has_value()) << engine.error();

  transport::HostMasters masters;
  const transport::Transport box = sshd.transport("box");
  const auto& ssh = std::get<transport::Transport::Ssh>(box.where);
  transport::ensure_host_master(masters, transport::HostConn{"h1", ssh.alias, ssh.control_path, {}, {}, {}});

  testing_support::TempDir local_dir{"ft-sock"};
  const fs::path local = local_dir.path() / "h1.sock";
  auto forwarded = box.socket_forward_control(Op::Forward, local, remote.string());
  ASSERT_TRUE(forwarded.has_value()) << forwarded.error();
  ASSERT_TRUE(testing_support::eventually([&] { return transport::socket_answers(local); }, e2e::kWait));
  e2e::Endpoint through;
  through.socket = local;
  auto health = e2e::http_get(through, "/health");
  ASSERT_TRUE(health.has_value()) << health.error();
  EXPECT_EQ(health->status, 200);
  // Asking again for a forward the master holds is no error.
  auto again = box.socket_forward_control(Op::Forward, local, remote.string());
  EXPECT_TRUE(again.has_value()) << again.error();

  auto cancelled = box.cancel_socket_forward(local, remote.string());
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
  EXPECT_FALSE(fs::exists(fs::symlink_status(local)));
  EXPECT_FALSE(transport::socket_answers(local));
  // Without the local file the result is the cancel's alone.
  EXPECT_EQ(box.cancel_socket_forward(local, remote.string()),
            box.socket_forward_control(Op::Cancel, local, remote.string()));
}

}  // namespace

}  // namespace forwards_test
