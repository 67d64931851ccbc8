// The application's window under test: the test build of `vantory` (the one
// program kind that honours --automation) started by WebKitWebDriver with a
// HOME, XDG directories and a tmux server of its own, `fake_claude` as
// `claude` on its login-shell PATH (with the settings a test gives it), and
// the real engine, which the program
// installs and starts through its keeper as it always does. A test drives
// the page through the WebDriver session (testing/webdriver.hpp).
//
// Contract: a Window is made, used and ended on one thread. Every window of
// a test program shows on the program's own display (testing/display.hpp),
// which DISPLAY and DBUS_SESSION_BUS_ADDRESS then name. From its making
// until it goes, that thread is in a network namespace of its own (the
// engine's slot ports are fixed), and so is everything it starts. The
// process becomes a child subreaper, so what the run abandons (the keeper's
// tmux server) is reaped here; the window's end kills whatever of it is
// still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testing/webdriver.hpp"

namespace window_test {

namespace fs = std::filesystem;
using webdriver::Millis;

// Why no window can be driven here (no WebKitWebDriver, no display to be
// had, no network namespace); none when one can.
std::optional<std::string> unavailable();

// Writes `bin`/claude, the command the engine's children run as `claude`:
// a link to `fake` when `settings` is empty, else a /bin/sh script that
// exports each setting (FAKE_CLAUDE_REPLY, FAKE_CLAUDE_STREAM_MS, ...) and
// execs `fake`. The engine hands its children its own environment, the one
// its keeper's tmux server was started with, which outlives a run of the
// program; a setting in the script reaches the fake whatever that holds, and
// changes without a restart of the engine.
// Replaced whole (written beside and renamed), so a start during the change
// runs the old command or the new one. False on a name that is not a shell
// variable's or on a write that failed.
bool write_claude_command(const fs::path& bin, const fs::path& fake,
                          const std::map<std::string, std::string>& settings);

// Where test artefacts go: $VANTORY_TEST_ARTEFACTS, else
// <temporary directory>/vantory-test-artefacts; made when missing.
fs::path artefacts_dir();

struct Options {
  // More variables for the program; the value "<unset>" removes one.
  std::map<std::string, std::string> env;
  // Settings for every `claude` the engine starts (write_claude_command).
  std::map<std::string, std::string> claude_env;
  // Fills the new HOME before the program starts.
  std::function<void(const fs::path& home)> prepare;
  // How long the program has to open its window for the session.
  Millis session_wait{120000};
  // The program to run in place of the test build (a copy of it elsewhere).
  std::optional<fs::path> program;
  // The interface composited as WebKit would, for a test that takes the
  // driver's screenshots (they never come from a page drawn without). Else
  // the window is drawn as the program draws it for a person on this
  // display, and a screenshot is read from the display instead.
  bool composited = false;
};

// What the end of a run found.
struct Ended {
  std::optional<int> program_status;  // the last run's exit status; none when it had to be killed
  std::vector<std::string> killed;     // processes still running at the end, killed ("<pid> <command line>")
};

class Window {
 public:
  explicit Window(Options options = {});
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  // Ends the run when end() has not, then leaves the namespace.
  ~Window();

  // Starts the driver (the first time) and a session: the program shows its
  // window. After quit() it starts the program again in the same HOME. A
  // failure leaves nothing running that end() would not end.
  webdriver::Result<void> open();
  // Asks the program to quit (SIGTERM, as a person's quit or the desktop's
  // session end would) and waits up to `limit` for it to exit, then deletes
  // the session. The driver, the HOME and the engine stay. Answers the exit
  // status; none when the program did not exit in time (the driver then
  // kills it).
  std::optional<int> quit(Millis limit = Millis{30000});
  // Replaces the settings of the `claude` the engine starts from now on
  // (write_claude_command); the ones running keep theirs.
  bool set_claude_env(const std::map<std::string, std::string>& settings);
  // The engine's processes as the keeper runs them: the panes of the run's
  // tmux server (the engine's pid, once it runs).
  std::vector<pid_t> engine_pids() const;

  webdriver::Session& page() { return *session_; }
  // The options, which open() reads (env) each time: a test may set more
  // before it, once what they name exists inside the window's namespace.
  Options& options() { return options_; }
  const fs::path& home() const { return home_; }
  // The program's log (setup sends its standard error there).
  fs::path log_path() const;
  std::string log() const;
  // The driver's output: the program's first lines, before its log opens.
  std::string driver_log() const;
  // The program's pid once the session is open; -1 before.
  pid_t program_pid() const { return program_pid_; }

  // Saves the page as <artefacts>/<name>.png; answers the path.
  webdriver::Result<fs::path> keep_screenshot(std::string_view name);
  // Copies the program's and the driver's logs beside it as <name>.*.log.
  void keep_logs(std::string_view name) const;

  // The orderly end: the program is asked to quit (SIGTERM, as a session's
  // end would) and given `limit` to exit, the session is deleted, the
  // engine's keeper (its tmux server, and the engine with it) is ended, the
  // driver is stopped; whatever is still running below this process after
  // that is killed and named in the answer.
  Ended end(Millis limit = Millis{30000});

 private:
  std::vector<std::string> environment() const;
  std::string tmux_line() const;  // "TMUX_TMPDIR=... tmux -L vantory "
  void stop_engine(Millis limit);

  Options options_;
  struct Scope;                    // the namespace, the reaper, the temporary folder
  std::unique_ptr<Scope> scope_;
  fs::path root_;                  // the run's temporary folder
  fs::path home_;                  // HOME of the program
  fs::path launcher_;              // the script the driver starts: the program, then its status into status_file_
  fs::path status_file_;
  std::optional<webdriver::Driver> driver_;
  std::optional<webdriver::Session> session_;
  pid_t program_pid_ = -1;
  std::string program_started_;  // program_pid_'s start time (testing_support::start_time)
  std::optional<int> last_status_;  // of the last program run that quit
  bool ended_ = false;
};

// A fixture that skips where no window can be had, and keeps a screenshot
// and the logs of a failed test as artefacts
// (<artefacts>/<suite>.<test>.png, .vantory.log, .driver.log).
class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Makes the window and opens it; none when it could not be opened (the
  // test has failed then).
  Window* start(Options options = {});
  // "<suite>.<test>", the artefacts' base name.
  static std::string test_name();

  std::unique_ptr<Window> window_;
};

}  // namespace window_test
