// A display and a session bus of a test program's own: an Xvfb server on a
// free display number and a dbus-daemon session bus, started once and ended
// when the program ends. Window tests set DISPLAY and
// DBUS_SESSION_BUS_ADDRESS from it for the programs they start.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace testing_support {

class TestDisplay {
 public:
  // Starts Xvfb with one screen of `width` x `height` and a session bus; on
  // failure `ok()` is false and `error()` says why.
  TestDisplay(int width = 1280, int height = 800) {
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    auto display = start_reading({"Xvfb", "-displayfd", "<fd>", "-screen", "0", screen, "-nolisten", "tcp",
                                  "-noreset"},
                                 xvfb_);
    if (!display) {
      error_ = "Xvfb did not start";
      return;
    }
    display_ = ":" + *display;
    auto bus = start_reading({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=<fd>"}, bus_);
    if (!bus) {
      error_ = "dbus-daemon did not start";
      return;
    }
    bus_address_ = *bus;
  }
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;
  ~TestDisplay() {
    for (pid_t pid : {bus_, xvfb_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }          // ":N"
  const std::string& bus_address() const { return bus_address_; }  // "unix:path=...,guid=..."

  // Sets DISPLAY and DBUS_SESSION_BUS_ADDRESS in this process, for the
  // programs it starts.
  void export_to_environment() const {
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
  }

  // The display of the test program, started on first use with the size
  // of that first call.
  static TestDisplay& shared(int width = 1280, int height = 800) {
    static TestDisplay display(width, height);
    return display;
  }

 private:
  // Starts `argv` with "<fd>" replaced by the write end of a pipe and answers
  // the first line written there (10 s at most).
  static std::optional<std::string> start_reading(std::vector<std::string> argv, pid_t& pid) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    for (auto& arg : argv) {
      if (arg == "<fd>") arg = "3";
      else if (arg.ends_with("=<fd>")) arg.replace(arg.size() - 4, 4, "3");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, null, 1);
    posix_spawn_file_actions_adddup2(&actions, null, 2);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(null);
    ::close(fds[1]);
    if (rc != 0) {
      pid = -1;
      ::close(fds[0]);
      return std::nullopt;
    }
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[256];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    const auto end = line.find('\n');
    if (end == std::string::npos || end == 0) return std::nullopt;
    return line.substr(0, end);
  }

  pid_t xvfb_ = -1;
  pid_t bus_ = -1;
  std::string display_;
  std::string bus_address_;
  std::string error_;
};

}  // namespace testing_support
