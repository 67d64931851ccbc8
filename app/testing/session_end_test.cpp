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
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/app_run.hpp"
#include "testing/display.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace session_end_test {
namespace {

using namespace std::chrono_literals;
using shell_window_test::AppRun;

// A method call a BusPeer answered.
struct Call {
  std::string sender;  // the caller's unique name
  std::string path;
  std::string method;
  GVariant* parameters = nullptr;  // owned by the peer
};

// An object a BusPeer exports: its path and its interfaces' introspection XML.
struct Exported {
  std::string path;
  std::string xml;
};

// A connection of the test's own to a bus. Calls to the objects it exports
// are answered on a thread of its own (a main context of its own): `reply`
// gives the answer's body (none: an empty one) and every call is recorded.
class BusPeer {
 public:
  using Reply = std::function<GVariant*(const std::string& method)>;

  BusPeer(const std::string& address, std::vector<Exported> objects = {}, Reply reply = {})
      : reply_(std::move(reply)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ == nullptr) {
      fail("connect", error);
      return;
    }
    // calls are dispatched to the main context that is the thread's default at registration
    g_main_context_push_thread_default(context_);
    for (const auto& object : objects) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(object.xml.c_str(), &error);
      if (node == nullptr) {
        fail("introspection XML", error);
        break;
      }
      for (GDBusInterfaceInfo** iface = node->interfaces; iface != nullptr && *iface != nullptr; ++iface) {
        const guint id = g_dbus_connection_register_object(connection_, object.path.c_str(), *iface, &kVtable, this,
                                                           nullptr, &error);
        if (id == 0) {
          fail("register " + object.path, error);
          break;
        }
        registrations_.push_back(id);
      }
      g_dbus_node_info_unref(node);
    }
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] { g_main_loop_run(loop_); });
  }
  BusPeer(const BusPeer&) = delete;
  BusPeer& operator=(const BusPeer&) = delete;
  ~BusPeer() {
    if (thread_.joinable()) {
      g_main_loop_quit(loop_);
      thread_.join();
    }
    if (connection_ != nullptr) {
      for (const guint id : registrations_) g_dbus_connection_unregister_object(connection_, id);
      (void)g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    for (auto& call : calls_) g_variant_unref(call.parameters);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Takes `name` on the bus; false (with error() set) unless it is now its owner.
  bool own(const std::string& name) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "RequestName",
                                                   g_variant_new("(su)", name.c_str(), 4u /* do not queue */),
                                                   G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (answer == nullptr) {
      fail("RequestName " + name, error);
      return false;
    }
    guint32 result = 0;
    g_variant_get(answer, "(u)", &result);
    g_variant_unref(answer);
    if (result != 1) error_ = "RequestName " + name + " answered " + std::to_string(result);
    return result == 1;
  }

  // Emits a signal (to everyone when `destination` is empty) and flushes it
  // out; takes `parameters` (a floating reference).
  bool emit(const std::string& destination, const char* path, const char* iface, const char* member,
            GVariant* parameters) {
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(connection_, destination.empty() ? nullptr : destination.c_str(), path, iface,
                                       member, parameters, &error) ||
        !g_dbus_connection_flush_sync(connection_, nullptr, &error)) {
      fail(std::string("emit ") + member, error);
      return false;
    }
    return true;
  }

  // The first call of `method` recorded after the first `skip` of them, once
  // it came within `limit`; the parameters stay the peer's.
  std::optional<Call> await_call(const std::string& method, std::chrono::milliseconds limit, std::size_t skip = 0) {
    std::unique_lock lock(mutex_);
    std::optional<Call> found;
    changed_.wait_for(lock, limit, [&] {
      std::size_t seen = 0;
      for (const auto& call : calls_) {
        if (call.method == method && seen++ == skip) {
          found = call;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  static void on_method_call(GDBusConnection*, const char* sender, const char* path, const char*, const char* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* peer = static_cast<BusPeer*>(data);
    GVariant* body = peer->reply_ ? peer->reply_(method) : nullptr;
    {
      std::lock_guard lock(peer->mutex_);
      peer->calls_.push_back(Call{sender ? sender : "", path, method, g_variant_ref(parameters)});
    }
    peer->changed_.notify_all();
    g_dbus_method_invocation_return_value(invocation, body);
  }

  void fail(const std::string& what, GError* error) {
    error_ = what + ": " + (error != nullptr ? error->message : "failed");
    g_clear_error(&error);
  }

  static constexpr GDBusInterfaceVTable kVtable{on_method_call, nullptr, nullptr, {}};

  Reply reply_;
  GMainContext* context_ = nullptr;  // where the exported objects' calls are dispatched
  GMainLoop* loop_ = nullptr;        // runs context_ on thread_
  GDBusConnection* connection_ = nullptr;
  std::vector<guint> registrations_;
  std::thread thread_;
  std::string error_;
  std::mutex mutex_;  // guards calls_
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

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

// Emits with `emit` until `seen` holds, giving each emission `each` to be
// seen: the program subscribes to the signal on its own time, and the bus
// drops what comes before that. False when `limit` passed first.
bool emit_until_seen(const std::function<bool()>& emit, const std::function<bool(std::chrono::milliseconds)>& seen,
                     std::chrono::milliseconds limit, std::chrono::milliseconds each = 250ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!emit()) return false;
    if (seen(each)) return true;
  }
  return false;
}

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

constexpr const char* kManagerXml = R"(<node><interface name="org.gnome.SessionManager">
  <method name="RegisterClient"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="o" direction="out"/></method></interface></node>)";
constexpr const char* kClientXml = R"(<node><interface name="org.gnome.SessionManager.ClientPrivate">
  <method name="EndSessionResponse"><arg type="b" direction="in"/><arg type="s" direction="in"/></method>
  <signal name="QueryEndSession"><arg type="u"/></signal></interface></node>)";
constexpr const char* kClientPath = "/org/gnome/SessionManager/Client1";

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

}  // namespace
}  // namespace session_end_test
