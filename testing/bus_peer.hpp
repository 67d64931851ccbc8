// A connection of a test's own to a D-Bus bus with GIO: it exports objects
// whose calls it answers and records, owns names and emits signals, as the
// stand-ins for the session manager and logind the window tests run do.
// Link PkgConfig::GIO.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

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
    for (const int fd : write_ends_) ::close(fd);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // Answers each call of `method` with a descriptor, the read end of a
  // pipe of its own (body "(h)"), as logind answers Inhibit; set before
  // the first call.
  void answer_with_descriptor(std::string method) { fd_method_ = std::move(method); }
  // Whether every copy of the `i`-th descriptor handed out is closed (its
  // pipe's write end sees the reader gone); false for one never handed out.
  bool descriptor_closed(std::size_t i) {
    std::lock_guard lock(mutex_);
    if (i >= write_ends_.size()) return false;
    pollfd p{write_ends_[i], POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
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

  // How many calls of `method` were recorded so far.
  std::size_t count(const std::string& method) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& call : calls_) n += call.method == method ? 1 : 0;
    return n;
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
    int ends[2] = {-1, -1};
    if (!peer->fd_method_.empty() && method == peer->fd_method_ && ::pipe2(ends, O_CLOEXEC) == 0) {
      {
        std::lock_guard lock(peer->mutex_);
        peer->write_ends_.push_back(ends[1]);
      }
      GUnixFDList* list = g_unix_fd_list_new_from_array(&ends[0], 1);  // takes the read end
      if (body != nullptr) g_variant_unref(g_variant_ref_sink(body));
      g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), list);
      g_object_unref(list);
      return;
    }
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
  std::string fd_method_;        // answered with a descriptor; set before the first call
  std::vector<int> write_ends_;  // guarded by mutex_: the pipes' write ends, in the order handed out
};

// Emits with `emit` until `seen` holds, giving each emission `each` to be
// seen: the program subscribes to the signal on its own time, and the bus
// drops what comes before that. False when `limit` passed first.
inline bool emit_until_seen(const std::function<bool()>& emit, const std::function<bool(std::chrono::milliseconds)>& seen,
                     std::chrono::milliseconds limit, std::chrono::milliseconds each = std::chrono::milliseconds(250)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!emit()) return false;
    if (seen(each)) return true;
  }
  return false;
}

// The session manager's objects as GTK uses them: RegisterClient (answered
// with kClientPath), Inhibit and Uninhibit; the client's QueryEndSession and
// EndSessionResponse.
inline constexpr const char* kManagerXml = R"(<node><interface name="org.gnome.SessionManager">
  <method name="RegisterClient"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="o" direction="out"/></method>
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="u" direction="in"/><arg type="u" direction="out"/></method>
  <method name="Uninhibit"><arg type="u" direction="in"/></method></interface></node>)";
inline constexpr const char* kClientXml = R"(<node><interface name="org.gnome.SessionManager.ClientPrivate">
  <method name="EndSessionResponse"><arg type="b" direction="in"/><arg type="s" direction="in"/></method>
  <signal name="QueryEndSession"><arg type="u"/></signal></interface></node>)";
inline constexpr const char* kClientPath = "/org/gnome/SessionManager/Client1";

// The session manager's answers: the client's path, an inhibitor's cookie.
inline GVariant* session_manager_reply(const std::string& method) {
  if (method == "RegisterClient") return g_variant_new("(o)", kClientPath);
  if (method == "Inhibit") return g_variant_new("(u)", 1u);
  return nullptr;
}

}  // namespace testing_support
