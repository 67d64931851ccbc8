// The spawn gate follows the desktop: when the session manager asks whether
// the session may end, or logind announces that the system shuts down, the
// shell over test pages starts no more children, and it starts them again
// when logind cancels the shutdown. The session manager (on the window tests'
// session bus) and logind (on a bus of the test's own, the program's system
// bus) are stand-ins the test runs with GIO.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/app_run.hpp"
#include "testing/bus_peer.hpp"
#include "testing/display.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace session_end_test {
namespace {

using namespace std::chrono_literals;
using shell_window_test::AppRun;

using testing_support::BusPeer;
using testing_support::Call;
using testing_support::emit_until_seen;

// The FIFO the test app reads its gate checks from (--gate-check=<path>),
// held open for reading and writing so that neither side waits for the
// other to open it.
class GateChecks {
 public:
  explicit GateChecks(const std::filesystem::path& path) : path_(path) {
    if (::mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  }
  GateChecks(const GateChecks&) = delete;
  GateChecks& operator=(const GateChecks&) = delete;
  ~GateChecks() {
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return fd_ >= 0; }
  std::string option() const { return "--gate-check=" + path_.string(); }

  // Asks the app to try a child now: whether the child started, once the
  // app answered within `limit`.
  std::optional<bool> started(const AppRun& app, const std::string& tag,
                              std::chrono::milliseconds limit = 30s) const {
    const std::string line = tag + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::nullopt;
    const std::string answer = "[vantory] INFO e2e.gate_check tag=" + tag + " started=";
    if (!app.await_log(answer, limit)) return std::nullopt;
    const std::string log = app.log();
    return log.compare(log.find(answer) + answer.size(), 4, "true") == 0;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

class SessionEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto& display = testing_support::TestDisplay::shared();
    ASSERT_TRUE(display.ok()) << display.error();
    display.export_to_environment();
  }
  void TearDown() override {
    testing_support::end_children(std::chrono::seconds(10), testing_support::TestDisplay::shared().pids());
  }

  testing_support::TempDir dir_{"vantory-session-end"};
};

using testing_support::kClientPath;
using testing_support::kClientXml;
using testing_support::kManagerXml;

TEST_F(SessionEnd, TheSessionManagersQueryEndClosesTheGateAndTheAppLetsTheSessionEnd) {
  BusPeer manager(testing_support::TestDisplay::shared().bus_address(),
                  {{"/org/gnome/SessionManager", kManagerXml}, {kClientPath, kClientXml}},
                  [](const std::string& method) -> GVariant* {
                    return method == "RegisterClient" ? g_variant_new("(o)", kClientPath) : nullptr;
                  });
  ASSERT_TRUE(manager.ok()) << manager.error();
  ASSERT_TRUE(manager.own("org.gnome.SessionManager")) << manager.error();
  GateChecks checks(dir_.path() / "gate");
  ASSERT_TRUE(checks.ok());

  AppRun app(VANTORY_TEST_APP, {checks.option()},
             {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-system-bus").string()}});
  ASSERT_GT(app.pid(), 0);
  const std::optional<Call> registered = manager.await_call("RegisterClient", 30s);
  ASSERT_TRUE(registered) << app.early_stderr();
  const char* app_id = nullptr;
  g_variant_get_child(registered->parameters, 0, "&s", &app_id);
  EXPECT_STREQ(app_id, "com.vantory");

  EXPECT_EQ(checks.started(app, "before"), true) << app.log();

  // the app answers once its query-end handlers ran
  std::optional<Call> response;
  ASSERT_TRUE(emit_until_seen(
      [&] {
        return manager.emit(registered->sender, kClientPath, "org.gnome.SessionManager.ClientPrivate",
                            "QueryEndSession", g_variant_new("(u)", 0u));
      },
      [&](std::chrono::milliseconds within) {
        response = manager.await_call("EndSessionResponse", within);
        return response.has_value();
      },
      20s))
      << manager.error() << app.log();
  gboolean is_ok = FALSE;
  const char* reason = nullptr;
  g_variant_get(response->parameters, "(b&s)", &is_ok, &reason);
  EXPECT_TRUE(is_ok) << reason;
  EXPECT_EQ(response->sender, registered->sender);

  EXPECT_TRUE(app.await_log("[vantory] INFO spawn_gate.session_ending source=query-end")) << app.log();
  EXPECT_EQ(checks.started(app, "ending"), false) << app.log();
  EXPECT_TRUE(app.log_has("[vantory] INFO spawn_gate.refused program=true reason=sessionEnding")) << app.log();

  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(20s), 0) << app.log();
}

TEST_F(SessionEnd, LogindsPrepareForShutdownClosesTheGateAndItsCancellationOpensItAgain) {
  testing_support::TestBus system("system");
  ASSERT_TRUE(system.ok()) << system.error();
  BusPeer logind(system.address());
  ASSERT_TRUE(logind.ok()) << logind.error();
  ASSERT_TRUE(logind.own("org.freedesktop.login1")) << logind.error();
  GateChecks checks(dir_.path() / "gate");
  ASSERT_TRUE(checks.ok());
  const auto prepare_for_shutdown = [&](bool starting) {
    return logind.emit("", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
                       g_variant_new("(b)", starting));
  };

  AppRun app(VANTORY_TEST_APP, {checks.option()}, {{"DBUS_SYSTEM_BUS_ADDRESS", system.address()}});
  ASSERT_GT(app.pid(), 0);
  EXPECT_EQ(checks.started(app, "before"), true) << app.log();

  const std::string shutting_down = "[vantory] INFO spawn_gate.shutting_down source=logind";
  ASSERT_TRUE(emit_until_seen([&] { return prepare_for_shutdown(true); },
                              [&](std::chrono::milliseconds within) { return app.await_log(shutting_down, within); },
                              20s))
      << logind.error() << app.log();
  EXPECT_EQ(checks.started(app, "shutting-down"), false) << app.log();
  EXPECT_TRUE(app.log_has("[vantory] INFO spawn_gate.refused program=true reason=osShuttingDown")) << app.log();

  // a signal of another shape is no cancellation: the gate stays closed
  // (seen once the next announcement, emitted after it, is logged)
  ASSERT_TRUE(logind.emit("", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
                          g_variant_new("(s)", "false")))
      << logind.error();
  ASSERT_TRUE(prepare_for_shutdown(true)) << logind.error();
  const auto announced_twice = [&] {
    const std::string log = app.log();
    const auto first = log.find(shutting_down);
    return first != std::string::npos && log.find(shutting_down, first + 1) != std::string::npos;
  };
  ASSERT_TRUE(testing_support::eventually(announced_twice, 30s)) << app.log();
  EXPECT_FALSE(app.log_has("spawn_gate.shutdown_cancelled")) << app.log();
  EXPECT_EQ(checks.started(app, "still-shutting-down"), false) << app.log();

  // the shutdown is called off: children start again
  ASSERT_TRUE(prepare_for_shutdown(false)) << logind.error();
  ASSERT_TRUE(app.await_log("[vantory] INFO spawn_gate.shutdown_cancelled source=logind")) << app.log();
  EXPECT_EQ(checks.started(app, "cancelled"), true) << app.log();

  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(20s), 0) << app.log();
}

// The real program's restart gate hears logind: after PrepareForShutdown a
// SIGTERM counts as the system's own, and with no agent at work it goes on.
TEST_F(SessionEnd, AfterLogindsShutdownAnnouncementTheProgramsGateTakesSigtermAsTheSystems) {
  testing_support::TestBus system("system");
  ASSERT_TRUE(system.ok()) << system.error();
  BusPeer logind(system.address());
  ASSERT_TRUE(logind.ok()) << logind.error();
  ASSERT_TRUE(logind.own("org.freedesktop.login1")) << logind.error();

  AppRun app(VANTORY_APP, {}, {{"DBUS_SYSTEM_BUS_ADDRESS", system.address()}}, {}, {}, true);
  ASSERT_GT(app.pid(), 0) << "no network namespace of its own here";
  ASSERT_TRUE(app.await_log("[vantory] INFO restart gate installed", 60s)) << app.log();
  const std::string announced =
      "[vantory] INFO restart gate: NSWorkspaceWillPowerOff received — system session-end pending";
  ASSERT_TRUE(emit_until_seen(
      [&] {
        return logind.emit("", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
                           g_variant_new("(b)", TRUE));
      },
      [&](std::chrono::milliseconds within) { return app.await_log(announced, within); }, 20s))
      << logind.error() << app.log();

  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(30s), 0) << app.log();
  EXPECT_TRUE(app.log_has("[vantory] INFO restart gate: system-initiated terminate (power_off=true reason_gate=false)"))
      << app.log();
  EXPECT_TRUE(app.log_has("[vantory] INFO restart gate: allowing terminate (system-initiated but no local blocking "
                          "work)"))
      << app.log();
  app.end_keeper();
}

// A logout while an agent's session is busy in the dedicated tmux server:
// the program holds it with the session manager's inhibitor and a logind
// delay lock, asks again nothing, and lets both go when it ends.
TEST_F(SessionEnd, ALogoutWhileAnAgentIsBusyIsHeldWithTheSessionManagerAndLogind) {
  BusPeer manager(testing_support::TestDisplay::shared().bus_address(),
                  {{"/org/gnome/SessionManager", kManagerXml}, {kClientPath, kClientXml}},
                  testing_support::session_manager_reply);
  ASSERT_TRUE(manager.ok()) << manager.error();
  ASSERT_TRUE(manager.own("org.gnome.SessionManager")) << manager.error();
  testing_support::TestBus system("system");
  ASSERT_TRUE(system.ok()) << system.error();
  constexpr const char* kLogindXml = R"(<node><interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="h" direction="out"/></method></interface></node>)";
  BusPeer logind(system.address(), {{"/org/freedesktop/login1", kLogindXml}});
  ASSERT_TRUE(logind.ok()) << logind.error();
  logind.answer_with_descriptor("Inhibit");
  ASSERT_TRUE(logind.own("org.freedesktop.login1")) << logind.error();

  AppRun app(VANTORY_APP, {}, {{"DBUS_SYSTEM_BUS_ADDRESS", system.address()}}, {}, {}, true);
  ASSERT_GT(app.pid(), 0) << "no network namespace of its own here";
  const std::optional<Call> registered = manager.await_call("RegisterClient", 60s);
  ASSERT_TRUE(registered) << app.early_stderr();
  ASSERT_TRUE(app.await_log("[vantory] INFO restart gate installed", 60s)) << app.log();
  // an agent's session in the program's own server, its turn on (as Claude Code's hooks mark it)
  const std::string tmux = "TMUX_TMPDIR='" + app.tmux_dir().string() + "' tmux -L vantory ";
  ASSERT_EQ(std::system((tmux + "new-session -d -s vantory-p1-a1 'sleep 120'").c_str()), 0);
  ASSERT_EQ(std::system((tmux + "set-option -w -t =vantory-p1-a1: @vantory_claude_state busy").c_str()), 0);

  ASSERT_TRUE(emit_until_seen(
      [&] {
        return manager.emit(registered->sender, kClientPath, "org.gnome.SessionManager.ClientPrivate",
                            "QueryEndSession", g_variant_new("(u)", 0u));
      },
      [&](std::chrono::milliseconds within) { return manager.await_call("EndSessionResponse", within).has_value(); },
      20s))
      << manager.error() << app.log();
  EXPECT_TRUE(app.await_log("[vantory] INFO restart gate: deferring restart for confirmation (busy_agent=true, "
                            "background_process=false)"))
      << app.log();
  const std::optional<Call> inhibited = manager.await_call("Inhibit", 10s);
  ASSERT_TRUE(inhibited) << app.log();
  guint32 flags = 0;
  g_variant_get_child(inhibited->parameters, 3, "u", &flags);
  EXPECT_EQ(flags, 1u) << "the logout";
  const std::optional<Call> delayed = logind.await_call("Inhibit", 10s);
  ASSERT_TRUE(delayed) << app.log();
  const char* what = nullptr;
  const char* mode = nullptr;
  g_variant_get_child(delayed->parameters, 0, "&s", &what);
  g_variant_get_child(delayed->parameters, 3, "&s", &mode);
  EXPECT_STREQ(what, "shutdown");
  EXPECT_STREQ(mode, "delay");
  EXPECT_TRUE(app.await_log("[vantory] INFO quit_hold.inhibited session=true shutdown=asked")) << app.log();
  EXPECT_FALSE(logind.descriptor_closed(0)) << "the program holds the delay lock";
  EXPECT_EQ(manager.count("Inhibit"), 1u);

  // a plain quit still goes, and the hold ends with the program
  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait(30s), 0) << app.log();
  EXPECT_TRUE(logind.descriptor_closed(0));
  EXPECT_EQ(logind.count("Inhibit"), 1u);
  EXPECT_FALSE(app.log_has("quit_hold.delay_inhibit_failed")) << app.log();
  app.end_keeper();
}

}  // namespace
}  // namespace session_end_test
