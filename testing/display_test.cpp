// The window tests' display: an X server that answers at the chosen size and
// keeps user-defined monitors between clients, a bus that starts nothing,
// an end that leaves nothing behind, a failure that says what went wrong, and
// a clean-up of a test's children that spares it.
#include <sched.h>
#include <signal.h>
#include <spawn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/display.hpp"
#include "testing/env_guard.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

extern char** environ;

namespace display_test {
namespace {

// The standard output of a shell command line, with the status it ended with.
std::string output_of(const std::string& command, int* status = nullptr) {
  std::string text;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return text;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) text.append(buf, n);
  const int rc = ::pclose(pipe);
  if (status != nullptr) *status = rc;
  return text;
}

TEST(TestDisplay, ServesTheChosenSizeAndKeepsMonitorsWhileNoClientIsConnected) {
  testing_support::TestDisplay display(1600, 900);
  ASSERT_TRUE(display.ok()) << display.error();
  ASSERT_EQ(display.display().rfind(':', 0), 0u) << display.display();
  const std::string on = "DISPLAY=" + display.display() + " ";
  EXPECT_NE(output_of(on + "xdpyinfo").find("dimensions:    1600x900 pixels"), std::string::npos)
      << output_of(on + "xdpyinfo");
  // each xrandr call is a client of its own: without -noreset the server
  // resets after the first and forgets the monitor
  int status = -1;
  output_of(on + "xrandr --setmonitor HALF 800/254x900/286+0+0 none", &status);
  ASSERT_EQ(status, 0);
  EXPECT_NE(output_of(on + "xrandr --listmonitors").find("HALF"), std::string::npos)
      << output_of(on + "xrandr --listmonitors");
}

TEST(TestDisplay, TheBusAnswersAndStartsNoServiceOfItsOwn) {
  testing_support::TestDisplay display;
  ASSERT_TRUE(display.ok()) << display.error();
  ASSERT_EQ(display.bus_address().rfind("unix:", 0), 0u) << display.bus_address();
  const std::string ask = "dbus-send --bus='" + display.bus_address() +
                          "' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus ";
  int status = -1;
  const std::string names = output_of(ask + "org.freedesktop.DBus.ListActivatableNames", &status);
  ASSERT_EQ(status, 0) << names;
  // the bus itself, and none of the session services installed on the machine
  EXPECT_NE(names.find("\"org.freedesktop.DBus\""), std::string::npos) << names;
  EXPECT_EQ(names.find("\"ca.desrt.dconf\""), std::string::npos) << names;
  EXPECT_EQ(names.find("\"org.a11y.Bus\""), std::string::npos) << names;
  std::size_t listed = 0;
  for (std::size_t at = names.find("string \""); at != std::string::npos; at = names.find("string \"", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, 1u) << names;
}

TEST(TestDisplay, ItsEndEndsTheServerAndTheBusAndRemovesTheBusFolder) {
  std::vector<pid_t> pids;
  std::filesystem::path socket_dir;
  {
    testing_support::TestDisplay display;
    ASSERT_TRUE(display.ok()) << display.error();
    pids = display.pids();
    ASSERT_EQ(pids.size(), 2u);
    const std::string address = display.bus_address();
    const auto at = address.find("path=");
    ASSERT_NE(at, std::string::npos) << address;
    socket_dir = std::filesystem::path(address.substr(at + 5, address.find(',', at) - at - 5)).parent_path();
    ASSERT_TRUE(std::filesystem::exists(socket_dir)) << socket_dir;
  }
  for (const pid_t pid : pids) EXPECT_FALSE(testing_support::running(static_cast<std::uint32_t>(pid))) << pid;
  EXPECT_FALSE(std::filesystem::exists(socket_dir)) << socket_dir;
  EXPECT_TRUE(testing_support::own_children().empty());
}

TEST(TestBus, ABareBusForTheSystemAnswersActivatesNothingAndEndsWithItsFolder) {
  pid_t pid = -1;
  std::filesystem::path socket_dir;
  {
    testing_support::TestBus bus("system");
    ASSERT_TRUE(bus.ok()) << bus.error();
    pid = bus.pid();
    ASSERT_GT(pid, 0);
    int status = -1;
    const std::string names = output_of("dbus-send --bus='" + bus.address() +
                                            "' --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                                            "org.freedesktop.DBus.ListActivatableNames",
                                        &status);
    ASSERT_EQ(status, 0) << names;
    EXPECT_NE(names.find("\"org.freedesktop.DBus\""), std::string::npos) << names;
    EXPECT_EQ(names.find("string \"", names.find("string \"") + 1), std::string::npos) << names;
    const auto at = bus.address().find("path=");
    ASSERT_NE(at, std::string::npos) << bus.address();
    socket_dir = std::filesystem::path(bus.address().substr(at + 5, bus.address().find(',', at) - at - 5)).parent_path();
  }
  EXPECT_FALSE(testing_support::running(static_cast<std::uint32_t>(pid)));
  EXPECT_FALSE(std::filesystem::exists(socket_dir)) << socket_dir;
  EXPECT_TRUE(testing_support::own_children().empty());
}

// A display made in a network namespace of its own (where the abstract
// socket of another's number is free) takes a number of its own: the first
// display's socket file, all that a client in yet another namespace reaches,
// still answers after the second has come and gone.
TEST(TestDisplay, ADisplayMadeInAnotherNetworkNamespaceLeavesTheFirstOnesSocketFile) {
  testing_support::TestDisplay first;
  ASSERT_TRUE(first.ok()) << first.error();
  std::string second_display, refused;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      refused = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    testing_support::TestDisplay second;
    if (!second.ok()) refused = second.error();
    second_display = second.display();
  }).join();
  ASSERT_TRUE(refused.empty()) << refused;
  EXPECT_NE(second_display, first.display());
  const std::string socket = "/tmp/.X11-unix/X" + first.display().substr(1);
  int status = -1;
  std::string said;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    said = output_of("DISPLAY=" + first.display() + " xdpyinfo", &status);
  }).join();
  EXPECT_EQ(status, 0) << socket << ": " << said;
}

// Test runs with a /tmp of their own do not see each other's claim files:
// they meet in the abstract names, where another run's claim (held from its
// choice of a number until its server is gone) passes the number over, though
// no server answers at it yet. Other tests claim and let go of numbers
// meanwhile, so only the numbers held here are known to be passed over.
TEST(TestDisplay, ANumberAnotherRunHasClaimedIsPassedOverBeforeItsServerAnswers) {
  std::vector<int> held;     // the other run's claims of :100 to :199
  std::vector<int> numbers;  // and their numbers
  for (int n = 100; n < 200; ++n) {
    const int fd = testing_support::display_detail::claim_display_name(n);
    if (fd < 0) continue;  // some test's display holds it already
    held.push_back(fd);
    numbers.push_back(n);
  }
  testing_support::TestDisplay display;
  for (const int fd : held) ::close(fd);
  ASSERT_TRUE(display.ok()) << display.error();
  // a number held elsewhere when the names were bound may be free by now
  EXPECT_EQ(std::ranges::count(numbers, std::stoi(display.display().substr(1))), 0) << display.display();
}

TEST(TestDisplay, AServerThatFailsIsReportedWithWhatItSaid) {
  testing_support::TempDir bin("vantory-display-test");
  const auto fake = bin.path() / "Xvfb";
  std::ofstream(fake) << "#!/bin/sh\necho 'Fatal server error:' >&2\necho 'no screens found' >&2\nexit 3\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  testing_support::PathGuard path(testing_support::path_with_first(bin.path().string()));

  testing_support::TestDisplay display;
  EXPECT_FALSE(display.ok());
  EXPECT_EQ(display.error(),
            "Xvfb did not start: exited with status 3 before it reported where it listens (it said: no screens found)");
  EXPECT_TRUE(display.pids().empty());
  EXPECT_TRUE(testing_support::own_children().empty());
}

TEST(TestDisplay, AMissingProgramIsReported) {
  testing_support::TempDir bin("vantory-display-test");
  testing_support::PathGuard path(bin.path().string());
  testing_support::TestDisplay display;
  EXPECT_FALSE(display.ok());
  EXPECT_EQ(display.error(), "Xvfb did not start: No such file or directory");
}

TEST(TestDisplay, EndingATestsChildrenCanSpareTheSharedDisplay) {
  auto& display = testing_support::TestDisplay::shared();
  ASSERT_TRUE(display.ok()) << display.error();
  std::string sleep = "sleep", seconds = "60";
  char* argv[] = {sleep.data(), seconds.data(), nullptr};
  pid_t sleeper = -1;
  ASSERT_EQ(::posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv, environ), 0);

  testing_support::end_children(std::chrono::seconds(10), display.pids());
  EXPECT_FALSE(testing_support::running(static_cast<std::uint32_t>(sleeper)));
  for (const pid_t pid : display.pids()) EXPECT_TRUE(testing_support::running(static_cast<std::uint32_t>(pid))) << pid;
  int status = -1;
  output_of("DISPLAY=" + display.display() + " xdpyinfo", &status);
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace display_test
