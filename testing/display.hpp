// A display and a session bus of a test program's own: an Xvfb server on a
// display number claimed for it (below) and a dbus-daemon session
// bus whose configuration lists no service files, so nothing outside the test
// is started on the bus's behalf. Window tests set DISPLAY and
// DBUS_SESSION_BUS_ADDRESS from it, in this process or for the programs they
// start. Both run in process groups of their own and end with the object.
// A bare bus of the same kind (TestBus) stands in for the system bus.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

namespace display_detail {
// A started program: its pid (also its process group) and a pidfd to wait on.
struct Started {
  pid_t pid = -1;
  int pidfd = -1;
};

// An abstract socket bound to display `n`'s claim name ("vantory-display-<n>"),
// or -1 when another process holds the name (TestDisplay's claim).
int claim_display_name(int n);
}  // namespace display_detail

// A dbus-daemon of a test's own that activates nothing: no service
// directories, and any client may own any name and send to any other. The
// system bus's stand-in for a program is this bus's address in its
// DBUS_SYSTEM_BUS_ADDRESS.
class TestBus {
 public:
  // Starts the bus, calling itself a bus of `type` ("session" or "system"),
  // and gives it 20 s to report its address. On failure `ok()` is false and
  // `error()` says why, with the last line the daemon wrote.
  explicit TestBus(std::string_view type = "session");
  TestBus(const TestBus&) = delete;
  TestBus& operator=(const TestBus&) = delete;
  // Ends the daemon's process group (SIGTERM, SIGKILL after 5 s) and removes
  // its temporary folder (configuration, socket, log).
  ~TestBus();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& address() const { return address_; }  // "unix:path=...,guid=..."
  pid_t pid() const { return bus_.pid; }

 private:
  std::string dir_;  // temporary folder of the bus
  display_detail::Started bus_;
  std::string address_;
  std::string error_;
};

// Why the display number is ours to claim, not the server's to choose: an
// Xvfb left to pick one (-displayfd alone) takes no lock file and goes by the
// abstract socket, which is per network namespace, so a server started in
// another namespace takes the same number and replaces the shared socket file
// in /tmp/.X11-unix, which is all that clients in a namespace of their own (a
// window test's program) can reach. The number is claimed with a lock on a
// file of /tmp and with an abstract socket name (which test runs with a /tmp
// of their own share), both held for the server's life (released by the
// kernel however the program ends), and the server, given it, takes its own
// lock file too.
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
  const std::string& bus_address() const;  // "unix:path=...,guid=..."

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
  std::string dir_;  // temporary folder: the server's standard error
  display_detail::Started xvfb_;
  int claim_ = -1;                // the locked file that holds the display number
  int claim_name_ = -1;           // and the abstract socket bound to its name
  std::unique_ptr<TestBus> bus_;  // started once the server reported its display
  std::string display_;
  std::string error_;
};

}  // namespace testing_support
