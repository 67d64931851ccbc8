/*
 * Runs close_all against real child processes, so that the exit status, the signal and the elapsed
 * time come from the system. start makes a child whose stdin hangs on the held descriptor; one
 * test lets it end by itself, one forces the kill, and the last covers an empty map.
 */
#include "agents-plugin/hosts_and_terminals/wsl_forwards/wsl_forwards.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"

namespace wsl_forwards {
namespace {

using namespace std::chrono_literals;

// A relay stand-in running `argv` with its stdin on a pipe whose write end
// is the held descriptor: closing it gives the child end-of-file.
Forward start(std::vector<const char*> argv) {
  int in[2];
  // O_CLOEXEC keeps the write end out of the executed program. Were it inherited, cat would hold
  // its own stdin open and never see end-of-file. dup2 leaves descriptor 0 without the flag, so
  // stdin survives the exec.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    argv.push_back(nullptr);
    ::execvp(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(127);
  }
  ::close(in[0]);
  Forward f;
  f.pid = pid;
  f.held_fd = in[1];
  return f;
}

TEST(WslForwards, AForwardEndingOnItsDescriptorIsReapedAtOnceUnsignalled) {
  testing_support::LogCapture logs;
  lazy::SharedMap<std::string, Forward> forwards;
  forwards.put("h1", start({"cat"}));
  const auto begin = std::chrono::steady_clock::now();
  const auto closed = close_all(forwards);  // the real 2 s grace
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].host_id, "h1");
  EXPECT_FALSE(closed[0].killed);
  EXPECT_TRUE(WIFEXITED(closed[0].status));
  EXPECT_LT(took, 500ms);
  EXPECT_TRUE(forwards.take_all().empty());
  EXPECT_EQ(logs.matching("forward_closed"), (std::vector<std::string>{"[vantory] INFO host.wsl forward_closed host_id=h1"}));
}

TEST(WslForwards, AForwardIgnoringItsDescriptorIsKilledAfterTheGrace) {
  lazy::SharedMap<std::string, Forward> forwards;
  // An ignored SIGTERM stays ignored across exec, and sleep never reads stdin, so neither
  // end-of-file nor SIGTERM would end this child.
  forwards.put("h2", start({"sh", "-c", "trap '' TERM; exec sleep 30"}));
  Forward gone;
  gone.pid = 999'999'999;  // its status already known: never waited, never signalled
  gone.exited = true;
  forwards.put("h3", gone);
  const auto begin = std::chrono::steady_clock::now();
  const auto closed = close_all(forwards, CloseTimings{300ms, 50ms});
  const auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_EQ(closed.size(), 2u);
  // The index checks rely on h2 coming before h3 in the result.
  EXPECT_TRUE(closed[0].killed);
  EXPECT_TRUE(WIFSIGNALED(closed[0].status) && WTERMSIG(closed[0].status) == SIGKILL);
  EXPECT_FALSE(closed[1].killed);
  EXPECT_GE(took, 300ms);
  // Well below the 30 s sleep, so the child cannot have ended by itself.
  EXPECT_LT(took, 2s);
}

TEST(WslForwards, NothingToCloseLogsNothing) {
  testing_support::LogCapture logs;
  lazy::SharedMap<std::string, Forward> forwards;
  EXPECT_TRUE(close_all(forwards).empty());
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(&registry(), &registry());
}

}  // namespace
}  // namespace wsl_forwards
