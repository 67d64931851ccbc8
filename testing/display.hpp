// A display and a session bus of a test program's own: an Xvfb server on a
// display number the server chooses (-displayfd) and a dbus-daemon session
// bus whose configuration lists no service files, so nothing outside the test
// is started on the bus's behalf. Window tests set DISPLAY and
// DBUS_SESSION_BUS_ADDRESS from it, in this process or for the programs they
// start. Both run in process groups of their own and end with the object.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

class TestDisplay {
 public:
  // Starts Xvfb with one screen of `width` x `height` at 24 bits and then the
  // bus, each given 20 s to report where it listens. The server keeps running
  // between clients without a reset (-noreset), so monitors set with
  // `xrandr --setmonitor` stay while no client is connected. On failure
  // `ok()` is false, `error()` says why (with the last line the program wrote
  // to its standard error), and whatever did start is ended.
  explicit TestDisplay(int width = 1280, int height = 800);
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;
  // Ends the bus, then the server (SIGTERM to each process group, SIGKILL
  // after 5 s), and removes the temporary folder of the bus.
  ~TestDisplay();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& display() const { return display_; }          // ":N"
  const std::string& bus_address() const { return bus_address_; }  // "unix:path=...,guid=..."

  // The server's and the bus's pids, for a clean-up of a test's children
  // that must leave them running (`end_children`'s `spare`).
  std::vector<pid_t> pids() const;

  // Sets DISPLAY and DBUS_SESSION_BUS_ADDRESS in this process, for GTK in it
  // and for the programs it starts.
  void export_to_environment() const;

  // The display of the test program, started on first use with the size of
  // that first call and ended when the program ends.
  static TestDisplay& shared(int width = 1280, int height = 800);

 private:
  // A started program: its pid (also its process group) and a pidfd to wait on.
  struct Started {
    pid_t pid = -1;
    int pidfd = -1;
  };

  // Starts `argv` with "<fd>" (alone or after "=") replaced by a descriptor
  // it writes its first line to, and answers that line; on failure sets
  // error_ to `what` and the reason, and answers an empty text.
  std::string start_reading(const std::string& what, std::vector<std::string> argv, const std::string& log,
                            Started& started);
  static void end(Started& started);

  std::string dir_;  // temporary folder: the bus's configuration and socket, the programs' standard error
  Started xvfb_;
  Started bus_;
  std::string display_;
  std::string bus_address_;
  std::string error_;
};

}  // namespace testing_support
