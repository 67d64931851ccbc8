/*
 * Runs the preflight against a loopback sshd with the installed mosh and checks both the returned
 * flag and the log lines it leaves. The fixture tests cover a session that works, a server that
 * announces a silent UDP port, and a server path that does not exist. The last test needs no sshd:
 * it covers transports that yield no command and a client that cannot be spawned. Durations are
 * compared with the logged milliseconds to tell a client that ended by itself from one stopped by
 * the budget.
 */
#include "agents-plugin/hosts_and_terminals/transport/mosh_preflight.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"

namespace mosh_preflight_test {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kMoshServer = "/usr/bin/mosh-server";
const transport::MoshServer kServer{std::string(kMoshServer), "en_US.UTF-8"};

// The milliseconds of the one "mosh.preflight reachable=" line, or -1.
long mp_logged_ms(const testing_support::LogCapture& logs, bool reachable) {
  const std::string needle = std::string("[vantory] INFO mosh.preflight reachable=") + (reachable ? "true" : "false") +
                             " dur_ms=";
  // Demanding exactly one match makes a missing line, a repeated line and a line with the opposite
  // flag all come back as -1.
  const auto lines = logs.matching(needle);
  if (lines.size() != 1) return -1;
  return std::stol(lines.front().substr(lines.front().find(needle) + needle.size()));
}

class MoshPreflight : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshd_.unavailable().empty()) GTEST_SKIP() << sshd_.unavailable();
    // Passing data() as a C string works because the view covers a whole string literal, which
    // ends in a NUL.
    if (::access("/usr/bin/mosh", X_OK) != 0 || ::access(kMoshServer.data(), X_OK) != 0)
      GTEST_SKIP() << "mosh is not installed (scripts/setup installs it)";
  }

  remote_test::LoopbackSshd sshd_;
};

// The client's ssh reads the control path back from mosh's --ssh words even
// when the path holds a space and a quote.
TEST_F(MoshPreflight, ReachableHostRunsTheSession) {
  const fs::path sockets = sshd_.scratch() / "my 'sockets'";
  fs::create_directories(sockets);
  testing_support::LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(host::probe_mosh_reachable(transport::Transport::ssh("box", sockets / "box.sock"), kServer, 60s));
  const auto took = std::chrono::steady_clock::now() - started;
  const long ms = mp_logged_ms(logs, true);
  EXPECT_GE(ms, 0) << ::testing::PrintToString(logs.lines());
  // The logged time is measured inside the call, so the time taken around the call is its upper
  // bound.
  EXPECT_LE(ms, std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
}

// A mosh-server that announces a UDP port on which nothing answers: the
// client waits for its server until the full budget ends it.
TEST_F(MoshPreflight, BlockedUdpIsKilledAtTheBudget) {
  // This socket stays bound but is never read. Datagrams to its port are therefore accepted
  // without a reply, whereas a closed port could answer with an ICMP error.
  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(udp, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The port was left at 0 for bind, so the kernel picked a free one; this reads it back for the
  // announcement below.
  ASSERT_EQ(::getsockname(udp, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const fs::path wrapper = sshd_.scratch() / "bin" / "mosh-server";
  fs::create_directories(wrapper.parent_path());
  std::ofstream(wrapper) << "#!/bin/sh\nprintf '\\r\\nMOSH CONNECT " << ntohs(addr.sin_port)
                         << " AAAAAAAAAAAAAAAAAAAAAA\\r\\n'\n";
  // The script is run as a command, so it needs its execute bits.
  fs::permissions(wrapper, fs::perms(0755));

  testing_support::LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(host::probe_mosh_reachable(sshd_.transport(), {wrapper.string(), "en_US.UTF-8"}));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ::close(udp);
  const long ms = mp_logged_ms(logs, false);
  // The call uses the default budget of 8000 ms, which the wait cannot undercut when no exit is
  // posted; the 1500 ms above it leave room for spawn and kill.
  EXPECT_GE(ms, 8000) << ::testing::PrintToString(logs.lines());
  EXPECT_LT(ms, 9500);
  EXPECT_LT(took.count(), 9500);
}

// A client that gives up (no mosh-server at the path) is false at once.
TEST_F(MoshPreflight, FailedClientIsFalse) {
  testing_support::LogCapture logs;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(host::probe_mosh_reachable(sshd_.transport(), {"/nonexistent/mosh-server", "en_US.UTF-8"}, 30s));
  // Staying under 20 s with a 30 s budget shows that the client ended by itself and was not
  // killed.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_GE(mp_logged_ms(logs, false), 0) << ::testing::PrintToString(logs.lines());
}

TEST(MoshPreflightWithoutHost, NoSshTransportAndNoClient) {
  testing_support::LogCapture logs;
  EXPECT_FALSE(host::probe_mosh_reachable(transport::Transport::local(), kServer));
  EXPECT_FALSE(host::probe_mosh_reachable(transport::Transport::wsl("Ubuntu"), kServer));
  EXPECT_TRUE(logs.lines().empty()) << ::testing::PrintToString(logs.lines());

  // With PATH pointing at a missing directory the client cannot be found. An ssh transport is used
  // because the two above return before the spawn.
  testing_support::PathGuard path("/nonexistent");
  EXPECT_FALSE(host::probe_mosh_reachable(transport::Transport::ssh("box", "/nonexistent/box.sock"), kServer, 1s));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines().front().starts_with("[vantory] WARN mosh.preflight failed to spawn mosh client: "))
      << logs.lines().front();
}

}  // namespace

}  // namespace mosh_preflight_test
