// The signal to a pid a test kept: sent only while that pid still names the
// process whose start time was read, never to a process that got the pid
// later or to one already reaped.
#include "testing/process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace testing_process_test {
namespace {

pid_t sleeper() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST(SignalIfSame, OnlyTheProcessWhoseStartWasRead) {
  const pid_t live = sleeper();
  ASSERT_GT(live, 0);
  const std::string started = testing_support::start_time(live);
  ASSERT_FALSE(started.empty());
  ASSERT_EQ(started.find_first_not_of("0123456789"), std::string::npos) << started;

  // Another start time: a process that took the pid later. Nothing is sent.
  EXPECT_FALSE(testing_support::signal_if_same(live, std::to_string(std::stoull(started) + 1), SIGTERM));
  EXPECT_FALSE(testing_support::signal_if_same(live, "", SIGTERM));
  EXPECT_TRUE(testing_support::running(static_cast<std::uint32_t>(live)));

  EXPECT_TRUE(testing_support::signal_if_same(live, started, SIGTERM));
  int status = 0;
  ASSERT_EQ(::waitpid(live, &status, 0), live);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);

  // Reaped: the pid names nothing (or another process) now.
  EXPECT_FALSE(testing_support::signal_if_same(live, started, SIGKILL));

  // An unreaped zombie still holds its pid and start time: a signal to it
  // reaches nobody else.
  const pid_t zombie = sleeper();
  ASSERT_GT(zombie, 0);
  const std::string zombie_started = testing_support::start_time(zombie);
  ::kill(zombie, SIGKILL);
  ASSERT_TRUE(testing_support::eventually([&] { return testing_support::is_zombie(zombie); }));
  EXPECT_TRUE(testing_support::signal_if_same(zombie, zombie_started, SIGTERM));
  ASSERT_EQ(::waitpid(zombie, &status, 0), zombie);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace testing_process_test
