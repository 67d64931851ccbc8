#include "app/platform/gtk_shell.hpp"

#include <EGL/egl.h>
#include <glib-unix.h>
#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <future>
#include <optional>
#include <string_view>
#include <utility>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "app/context/context.hpp"
#include "app/platform/accelerator.hpp"
#include "app/platform/bridge_scripts.hpp"
#include "app/platform/drop.hpp"
#include "app/platform/event_group.hpp"
#include "app/platform/modules/modules.hpp"
#include "app/platform/modules/opener.hpp"
#include "app/platform/page_call.hpp"
#include "app/platform/quit_hold.hpp"
#include "app/platform/randr_monitors.hpp"
#include "app/platform/window_fit.hpp"
#include "kit/capture.hpp"
#include "kit/dirs.hpp"
#include "kit/spawn_gate.hpp"
#include "runtime/blocking.hpp"

namespace platform {

namespace {

constexpr std::string_view kLocalBase = "vantory://localhost/";

// The interface's web process is kept near what a long conversation needs;
// the network process only carries the interface's own scheme.
constexpr guint kWebMemoryLimitMiB = 384;
constexpr guint kNetworkMemoryLimitMiB = 128;

// Whether GL renders on a GPU here: a DRM render node. Without one, GL is
// Mesa's software renderer, and compositing the page with it costs the web
// process about 90 MiB of buffers (measured under Xvfb, DEVELOPING.md
// "Memory and start") for a page that is drawn well without it.
bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

void log(std::string line) { spawn_gate::log_line(line); }

// libglvnd's variable naming the EGL vendors' files (their list, once read,
// holds for the process's life).
constexpr const char* kEglVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";

// A page-supplied text in a log line: printable ASCII without spaces, the
// rest escaped, at most 160 bytes.
std::string log_safe(std::string_view text) {
  std::string out;
  for (unsigned char c : text.substr(0, 160)) {
    if (c > 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (text.size() > 160) out += "...";
  return out;
}

api::Result<> done(api::Result<std::monostate> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The page's reply and the script context its value is made in. Both are
// released on the main thread only; elsewhere (after the run loop ended)
// they are left to the process's end.
class ReplyRef {
 public:
  ReplyRef(WebKitScriptMessageReply* reply, JSCContext* context, std::thread::id main)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        main_(main) {}
  ReplyRef(ReplyRef&& other) noexcept
      : reply_(std::exchange(other.reply_, nullptr)), context_(std::exchange(other.context_, nullptr)), main_(other.main_) {}
  ReplyRef(const ReplyRef&) = delete;
  ReplyRef& operator=(const ReplyRef&) = delete;
  ReplyRef& operator=(ReplyRef&&) = delete;
  ~ReplyRef() {
    if (std::this_thread::get_id() != main_) return;
    if (reply_) webkit_script_message_reply_unref(reply_);
    if (context_) g_object_unref(context_);
  }
  WebKitScriptMessageReply* reply() const { return reply_; }
  JSCContext* context() const { return context_; }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::thread::id main_;
};

// Answers one page call: on the main thread, to the page that made it, or
// not at all when that web view is gone or shows another page since.
class PageResponder final : public api::Responder {
 public:
  PageResponder(std::weak_ptr<GtkShell> shell, std::shared_ptr<MainQueue> main, std::weak_ptr<WebviewRec> view,
                std::uint64_t generation, std::string command, ReplyRef reply)
      : shell_(std::move(shell)),
        main_(std::move(main)),
        view_(std::move(view)),
        generation_(generation),
        command_(std::move(command)),
        reply_(std::make_shared<ReplyRef>(std::move(reply))) {}

  void json(std::string text) override { send('j', std::move(text)); }
  void bytes(std::vector<std::uint8_t> body) override { send('b', base64_encode(body.data(), body.size())); }
  void error(std::string text) override { send('e', std::move(text)); }

 private:
  void send(char kind, std::string value) {
    // the reply moves into the task: its last reference must go on the main thread
    auto task = [shell = shell_, view = view_, generation = generation_, command = command_,
                 reply = std::move(reply_), kind, value = std::move(value)]() mutable {
      auto rec = view.lock();
      if (!rec || rec->generation != generation) {
        log(fmt::format("[vantory] INFO ipc.answer-dropped cmd={} reason={}", log_safe(command),
                        rec ? "navigated" : "gone"));
        return;
      }
      if (kind == 'e') {
        webkit_script_message_reply_return_error_message(reply->reply(), value.c_str());
        if (auto s = shell.lock()) s->on_answered(command, *rec);
        return;
      }
      std::string text;
      text.reserve(value.size() + 1);
      text.push_back(kind);
      text += value;
      GBytes* bytes = g_bytes_new(text.data(), text.size());
      JSCValue* answer = jsc_value_new_string_from_bytes(reply->context(), bytes);
      g_bytes_unref(bytes);
      webkit_script_message_reply_return_value(reply->reply(), answer);
      g_object_unref(answer);
      if (auto s = shell.lock()) s->on_answered(command, *rec);
    };
    main_->post(std::move(task));
  }

  std::weak_ptr<GtkShell> shell_;
  std::shared_ptr<MainQueue> main_;
  std::weak_ptr<WebviewRec> view_;
  std::uint64_t generation_;
  std::string command_;
  std::shared_ptr<ReplyRef> reply_;
};

// A window as api::Window: every operation runs on the main thread against
// the window's record, found by label.
class ShellWindow final : public api::Window {
 public:
  ShellWindow(std::weak_ptr<GtkShell> shell, std::string label) : shell_(std::move(shell)), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  api::Result<> show() override {
    return done(with<std::monostate>([](WindowRec& w) -> api::Result<std::monostate> {
      gtk_widget_show(GTK_WIDGET(w.window));
      return std::monostate{};
    }));
  }
  api::Result<> set_focus() override {
    return done(with<std::monostate>([](WindowRec& w) -> api::Result<std::monostate> {
      gtk_window_present(w.window);
      return std::monostate{};
    }));
  }
  api::Result<bool> is_visible() override {
    return with<bool>([](WindowRec& w) -> api::Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(w.window)) != 0; });
  }
  api::Result<bool> is_focused() override {
    return with<bool>([](WindowRec& w) -> api::Result<bool> { return gtk_window_is_active(w.window) != 0; });
  }
  api::Result<> set_title(std::string_view title) override {
    std::string t(title);
    return done(with<std::monostate>([t](WindowRec& w) -> api::Result<std::monostate> {
      gtk_window_set_title(w.window, t.c_str());
      return std::monostate{};
    }));
  }
  api::Result<std::string> title() override {
    return with<std::string>([](WindowRec& w) -> api::Result<std::string> {
      const char* t = gtk_window_get_title(w.window);
      return std::string(t ? t : "");
    });
  }
  api::Result<> close() override {
    return done(with<std::monostate>([](WindowRec& w) -> api::Result<std::monostate> {
      gtk_window_close(w.window);
      return std::monostate{};
    }));
  }
  api::Result<api::Size> outer_size() override {
    return with<api::Size>([](WindowRec& w) -> api::Result<api::Size> {
      int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
      int width = 0, height = 0;
      if (gdk && gtk_widget_get_visible(GTK_WIDGET(w.window))) {
        GdkRectangle frame;
        gdk_window_get_frame_extents(gdk, &frame);
        width = frame.width;
        height = frame.height;
      } else {
        gtk_window_get_size(w.window, &width, &height);
      }
      return api::Size{static_cast<std::uint32_t>(std::max(0, width * scale)),
                       static_cast<std::uint32_t>(std::max(0, height * scale))};
    });
  }
  api::Result<api::Size> inner_size() override {
    return with<api::Size>([](WindowRec& w) -> api::Result<api::Size> {
      int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
      int width = 0, height = 0;
      gtk_window_get_size(w.window, &width, &height);
      return api::Size{static_cast<std::uint32_t>(std::max(0, width * scale)),
                       static_cast<std::uint32_t>(std::max(0, height * scale))};
    });
  }
  api::Result<api::Position> outer_position() override {
    return with<api::Position>([](WindowRec& w) -> api::Result<api::Position> {
      int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
      int x = 0, y = 0;
      gtk_window_get_position(w.window, &x, &y);
      return api::Position{x * scale, y * scale};
    });
  }
  api::Result<> set_position(api::Position position) override {
    return done(with<std::monostate>([position](WindowRec& w) -> api::Result<std::monostate> {
      int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window)));
      gtk_window_move(w.window, position.x / scale, position.y / scale);
      return std::monostate{};
    }));
  }
  api::Result<std::vector<api::Monitor>> available_monitors() override {
    return with<std::vector<api::Monitor>>([](WindowRec& w) -> api::Result<std::vector<api::Monitor>> {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.window));
      if (auto monitors = randr_monitors(display); !monitors.empty()) return monitors;
      std::vector<api::Monitor> out;
      int n = gdk_display_get_n_monitors(display);
      for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle g;
        gdk_monitor_get_geometry(m, &g);
        int scale = gdk_monitor_get_scale_factor(m);
        api::Monitor monitor;
        if (const char* model = gdk_monitor_get_model(m)) monitor.name = model;
        monitor.size = {static_cast<std::uint32_t>(g.width * scale), static_cast<std::uint32_t>(g.height * scale)};
        monitor.position = {g.x * scale, g.y * scale};
        monitor.scale = scale;
        out.push_back(std::move(monitor));
      }
      return out;
    });
  }
  api::NativeWebview native_webview() override {
    auto shell = shell_.lock();
    if (!shell || !shell->is_main_thread()) return {};
    WindowRec* w = shell->find_window(label_);
    if (!w || w->webviews.empty()) return {};
    return api::NativeWebview{w->webviews.front()->view};
  }

 private:
  template <class T>
  api::Result<T> with(std::function<api::Result<T>(WindowRec&)> fn) {
    std::shared_ptr<MainQueue> main;
    bool here = false;
    {
      auto shell = shell_.lock();
      if (!shell) return std::unexpected(fmt::format("window {} is gone", label_));
      here = shell->is_main_thread();
      main = shell->main_queue().shared_from_this();
    }  // never the last reference to the shell off the main thread
    std::function<api::Result<T>()> job = [weak = shell_, label = label_, fn = std::move(fn)]() -> api::Result<T> {
      auto s = weak.lock();
      WindowRec* w = s ? s->find_window(label) : nullptr;
      if (!w) return std::unexpected(fmt::format("window {} is gone", label));
      return fn(*w);
    };
    if (here) return job();
    auto promise = std::make_shared<std::promise<api::Result<T>>>();
    auto future = promise->get_future();
    if (!main->post([promise, job = std::move(job)] { promise->set_value(job()); })) {
      return std::unexpected(fmt::format("window {} is gone", label_));
    }
    if (future.wait_for(api::kMainThreadWait) != std::future_status::ready) {
      return std::unexpected(fmt::format("window {}: the main thread did not answer within {} s", label_,
                                         api::kMainThreadWait.count()));
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::unexpected(fmt::format("window {} is gone", label_));
    }
  }

  std::weak_ptr<GtkShell> shell_;
  std::string label_;
};

// ---- GLib signal trampolines ----------------------------------------------------

gboolean on_script_message_cb(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                              gpointer data) {
  auto* rec = static_cast<WebviewRec*>(data);
  rec->shell->on_page_message(*rec, message, reply);
  return TRUE;
}

void on_load_changed_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* rec = static_cast<WebviewRec*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    rec->shell->on_main_frame_load(*rec);
    return;
  }
  if (event != WEBKIT_LOAD_COMMITTED) return;
  rec->shell->on_load_committed(*rec);
}

void on_process_gone_cb(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* rec = static_cast<WebviewRec*>(data);
  rec->shell->on_process_gone(*rec, reason);
}

// An interface web view's main frame is kept on its origin when its page
// comes: WebKit asks for navigations of every frame alike, its answer for the
// main frame's page tells them apart (a frame of another origin is left to
// the page's policy).
gboolean on_decide_policy_cb(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                             gpointer data) {
  auto* rec = static_cast<WebviewRec*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // of a frame or of the main frame: the main frame's load start tells
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    rec->asked = uri ? uri : "";
    return FALSE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;  // WebKit's own handling
  if (rec->shell->on_navigation(*rec, WEBKIT_RESPONSE_POLICY_DECISION(decision))) return FALSE;
  return TRUE;  // decided: ignored
}

// A main-frame load of another origin that fails before any answer came
// (no such host, nothing listening) never reaches the response decision;
// WebKit's error page would then replace the interface. Handled here, it
// shows nothing and the interface stays.
gboolean on_load_failed_cb(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  auto* rec = static_cast<WebviewRec*>(data);
  // a load refused at its start or at its response ends here too: it was logged there
  const bool refused =
      error && (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED));
  return rec->shell->on_load_failed(*rec, failing_uri ? failing_uri : "", !refused) ? TRUE : FALSE;
}

void on_scheme_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell*>(data)->on_scheme_request(request);
}

gboolean on_delete_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(rec->window), "vantory-shell"));
  shell->on_delete(*rec);
  return FALSE;  // a close is never vetoed
}

void on_destroy_cb(GtkWidget*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(rec->window), "vantory-shell"));
  shell->on_destroy(*rec);
}

void on_active_cb(GObject*, GParamSpec*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(rec->window), "vantory-shell"));
  shell->on_focus(*rec);
}

gboolean on_window_state_cb(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(rec->window), "vantory-shell"));
  shell->on_window_state(*rec, event);
  return FALSE;
}

gboolean on_map_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(rec->window), "vantory-shell"));
  shell->on_mapped(*rec);
  return FALSE;
}

gboolean on_configure_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(rec->window), "vantory-shell"));
  shell->on_configure(*rec);
  return FALSE;
}

// While an agent's page (a web view that is not one of the window's own)
// has the focus, every Ctrl chord goes to the page first, as a browser gives
// it: a web editor's Ctrl+A, C, X, V and Z are its own. Only what the page
// leaves, which WebKit hands back, reaches the window's accelerators and
// bindings, and never the page again (GTK's own order would run the
// accelerators first, and then give the page a chord it already had). As
// browsers reserve them, the window's own chords (quit, close, minimise, its
// menus) run first: a page cannot keep the person from quitting.
gboolean on_key_press_cb(GtkWidget* widget, GdkEventKey* event, gpointer data) {
  if ((event->state & GDK_CONTROL_MASK) == 0) return FALSE;
  auto* rec = static_cast<WindowRec*>(data);
  GtkWindow* window = GTK_WINDOW(widget);
  GtkWidget* focus = gtk_window_get_focus(window);
  if (!focus || !WEBKIT_IS_WEB_VIEW(focus)) return FALSE;
  for (const auto& own : rec->webviews) {
    if (GTK_WIDGET(own->view) == focus) return FALSE;
  }
  auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(rec->window), "vantory-shell"));
  if (shell && shell->is_window_chord(*event) && gtk_window_activate_key(window, event)) return TRUE;
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  if (!gtk_window_activate_key(window, event)) gtk_bindings_activate_event(G_OBJECT(widget), event);
  return TRUE;
}

void on_activate_cb(GApplication*, gpointer data) { static_cast<GtkShell*>(data)->on_activate(); }

void on_window_removed_cb(GtkApplication*, GtkWindow*, gpointer data) {
  static_cast<GtkShell*>(data)->on_window_removed();
}

void on_query_end_cb(GtkApplication*, gpointer data) {
  // the quit hook first: it may list the agents' tmux sessions, a child the closed gate refuses
  static_cast<GtkShell*>(data)->on_quit_asked(api::QuitSource::Logout);
  spawn_gate::GATE.session_ending.store(true, std::memory_order_release);
  log("[vantory] INFO spawn_gate.session_ending source=query-end");
}

gboolean on_signal_cb(gpointer data) {
  static_cast<GtkShell*>(data)->on_quit_asked(api::QuitSource::Ordinary);
  return G_SOURCE_CONTINUE;
}

void on_action_cb(GSimpleAction* action, GVariant*, gpointer data) {
  static_cast<GtkShell*>(data)->on_menu_action(g_action_get_name(G_ACTION(action)));
}

WebKitWebView* on_create_web_view_cb(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkShell*>(data)->automation_view();
}

void on_automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->context().config.product_name.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view_cb), shell);
}

// logind's PrepareForShutdown, read by the spawn gate's probe.
std::atomic<bool> g_shutting_down{false};
// The running shell, whose quit hooks hear of a shutdown (main thread).
std::atomic<api::App*> g_running_app{nullptr};

bool logind_probe() { return g_shutting_down.load(std::memory_order_acquire); }

// Every event of the application's windows passes here before GTK delivers
// it: the left button's presses and releases and the pointer's motion reach
// the pointer monitor, then the event goes on unchanged.
void on_gdk_event_cb(GdkEvent* event, gpointer) {
  std::optional<api::PointerEvent> seen;
  switch (event->type) {
    case GDK_BUTTON_PRESS:
      if (event->button.button == GDK_BUTTON_PRIMARY) seen = api::PointerEvent::LeftDown;
      break;
    case GDK_BUTTON_RELEASE:
      if (event->button.button == GDK_BUTTON_PRIMARY) seen = api::PointerEvent::LeftUp;
      break;
    case GDK_MOTION_NOTIFY:
      seen = (event->motion.state & GDK_BUTTON1_MASK) != 0 ? api::PointerEvent::LeftDragged : api::PointerEvent::Moved;
      break;
    default: break;
  }
  if (seen) {
    if (api::App* app = g_running_app.load(std::memory_order_acquire)) {
      if (const auto monitor = app->pointer_monitor()) (*monitor)(*seen);
    }
  }
  gtk_main_do_event(event);
}

void on_prepare_for_shutdown_cb(GDBusConnection*, const char*, const char*, const char*, const char*,
                                GVariant* parameters, gpointer) {
  // a signal of another shape says nothing: it must not open a closed gate
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean starting = FALSE;
  g_variant_get(parameters, "(b)", &starting);
  const bool was = g_shutting_down.exchange(starting != 0, std::memory_order_acq_rel);
  if (starting) {
    log("[vantory] INFO spawn_gate.shutting_down source=logind");
    if (api::App* app = g_running_app.load(std::memory_order_acquire)) {
      if (const auto hooks = app->quit_hooks(); hooks && hooks->power_off) hooks->power_off();
    }
  } else if (was) {
    log("[vantory] INFO spawn_gate.shutdown_cancelled source=logind");
  }
}

void on_system_bus_cb(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  auto** slot = static_cast<GDBusConnection**>(data);
  if (!bus) {
    g_clear_error(&error);  // no system bus: the gate keeps its session flag only
    return;
  }
  g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                     "PrepareForShutdown", "/org/freedesktop/login1", nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_shutdown_cb, nullptr, nullptr);
  spawn_gate::GATE.probe.store(&logind_probe);
  *slot = bus;
}

void on_two_frames_cb(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::weak_ptr<GtkShell>> weak(static_cast<std::weak_ptr<GtkShell>*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  const bool drawn = value != nullptr;
  if (value) g_object_unref(value);
  g_clear_error(&error);
  if (auto shell = weak->lock()) shell->on_startup_drawn(drawn);
}

gboolean on_startup_deadline_cb(gpointer data) {
  static_cast<GtkShell*>(data)->log_startup(true);
  return G_SOURCE_REMOVE;
}

std::string page_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  return std::string(kLocalBase) + std::string(url);
}

// The work area of the monitor a new window opens on: the one under the
// pointer (where GTK centres a window), else the primary, else the first.
std::optional<Area> opening_workarea(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkMonitor* monitor = nullptr;
  if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
    if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return Area{area.x, area.y, area.width, area.height};
}

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "memory";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "terminated";
  }
  return "unknown";
}

}  // namespace

// ---- the implementation's objects ---------------------------------------------------

struct GtkShell::Impl {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  boost::asio::strand<boost::asio::thread_pool::executor_type> saves{runtime::blocking_pool().get_executor()};

  GtkApplication* app = nullptr;
  WebKitWebContext* web = nullptr;
  GMenu* menu = nullptr;
  std::vector<std::string> custom_ids;  // "custom-<n>" -> the shell's item id
  // The window's own chords as GTK parses them (key value, modifiers); the
  // editing ones are left to the page that has the keys.
  std::vector<std::pair<guint, GdkModifierType>> window_chords;
  GCancellable* cancel = nullptr;
  GDBusConnection* system_bus = nullptr;
  platform::QuitHold quit_hold;  // a quit the plug-in's hook holds
  guint sigterm = 0;
  guint sigint = 0;
  guint startup_deadline = 0;  // logs the start-up's steps when the page never drew
  bool accelerated = true;     // web views composite with GL (a GPU renders it)
};

GtkShell::GtkShell(api::Builder builder, const app_context::AppContext& context, const Options& options)
    : builder_(std::move(builder)),
      context_(context),
      options_(options),
      main_(std::make_shared<MainQueue>()),
      impl_(std::make_unique<Impl>()),
      startup_(options_.startup ? options_.startup
                                : std::make_shared<api::StartupSteps>(api::StartupSteps::process_start())) {}

GtkShell::~GtkShell() {
  release_states();  // a state's threads may still reach the shell while they end
}

template <class T>
api::Result<T> GtkShell::on_main(std::function<api::Result<T>()> fn) {
  if (is_main_thread()) return fn();
  auto promise = std::make_shared<std::promise<api::Result<T>>>();
  auto future = promise->get_future();
  if (!main_->post([promise, fn = std::move(fn)] { promise->set_value(fn()); })) {
    return std::unexpected("the shell is not running");
  }
  if (future.wait_for(api::kMainThreadWait) != std::future_status::ready) {
    return std::unexpected(fmt::format("the main thread did not answer within {} s", api::kMainThreadWait.count()));
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    return std::unexpected("the shell is not running");
  }
}

// ---- api::App ------------------------------------------------------------------------

api::Result<> GtkShell::emit(std::string_view event, std::optional<std::string_view> payload) {
  std::string_view text = payload.value_or("null");
  if (auto ok = check_event(event, text); !ok) return ok;
  if (ended_.load(std::memory_order_acquire)) return std::unexpected("the shell is not running");
  if (events_.append(PendingEvent{std::nullopt, std::string(event), std::string(text)})) {
    std::weak_ptr<GtkShell> weak = weak_from_this();
    if (!main_->post([weak] {
          if (auto s = weak.lock()) s->drain_events();
        })) {
      return std::unexpected("the shell is not running");
    }
  }
  return {};
}

api::Result<> GtkShell::emit_to(std::string_view window, std::string_view event,
                                std::optional<std::string_view> payload) {
  std::string_view text = payload.value_or("null");
  if (auto ok = check_event(event, text); !ok) return ok;
  if (ended_.load(std::memory_order_acquire)) return std::unexpected("the shell is not running");
  if (events_.append(PendingEvent{std::string(window), std::string(event), std::string(text)})) {
    std::weak_ptr<GtkShell> weak = weak_from_this();
    if (!main_->post([weak] {
          if (auto s = weak.lock()) s->drain_events();
        })) {
      return std::unexpected("the shell is not running");
    }
  }
  return {};
}

void GtkShell::drain_events() {
  std::vector<PendingEvent> events = events_.take();
  if (events.empty()) return;
  for (auto& w : windows_) {
    if (w->destroyed) continue;
    for (auto& v : w->webviews) {
      if (!v->bridge) continue;
      auto names = listeners_.names(v->id);
      std::string script = delivery_script(events, names, w->label, v->label);
      if (script.empty()) continue;
      webkit_web_view_evaluate_javascript(v->view, script.data(), static_cast<gssize>(script.size()), kBridgeWorld,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  }
}

api::Result<> GtkShell::run_on_main(std::function<void()> task) {
  if (!main_->post(std::move(task))) return std::unexpected("the run loop has ended");
  return {};
}

bool GtkShell::is_main_thread() const { return main_->on_main(); }

api::Result<> GtkShell::register_plugin(api::Plugin plugin) {
  if (!is_main_thread()) return std::unexpected("plug-ins are registered on the main thread");
  if (plugins_.contains(plugin.name)) return std::unexpected(fmt::format("plugin {} is already registered", plugin.name));
  if (plugin.setup) {
    if (auto ok = plugin.setup(*this); !ok) return ok;
  }
  std::string name = plugin.name;
  if (!plugins_.add(std::make_shared<const api::Plugin>(std::move(plugin)))) {
    return std::unexpected(fmt::format("plugin {} is already registered", name));
  }
  return {};
}

std::shared_ptr<api::Window> GtkShell::window(std::string_view label) {
  std::lock_guard lock(handles_mutex_);
  for (auto& [l, h] : handles_) {
    if (l == label) return h;
  }
  return nullptr;
}

std::vector<std::shared_ptr<api::Window>> GtkShell::windows() {
  std::lock_guard lock(handles_mutex_);
  std::vector<std::shared_ptr<api::Window>> out;
  for (auto& [l, h] : handles_) out.push_back(h);
  return out;
}

api::Result<> GtkShell::restore_state(std::string_view label, unsigned flags) {
  std::string l(label);
  std::weak_ptr<GtkShell> weak = weak_from_this();
  return done(on_main<std::monostate>([weak, l, flags]() -> api::Result<std::monostate> {
           auto s = weak.lock();
           if (!s) return std::unexpected("the shell is not running");
           WindowRec* w = s->find_window(l);
           if (!w) return std::unexpected(fmt::format("window {} is gone", l));
           auto it = s->states_.find(l);
           if (it == s->states_.end()) return std::monostate{};  // nothing saved yet
           s->apply_state(*w, it->second, flags);
           return std::monostate{};
         }));
}

boost::asio::io_context& GtkShell::runtime() { return impl_->io; }

void GtkShell::exit(int code) {
  std::weak_ptr<GtkShell> weak = weak_from_this();
  main_->post([weak, code] {
    if (auto s = weak.lock()) s->request_exit(code);
  });
}

void GtkShell::on_quit_asked(api::QuitSource source) {
  GtkWindow* main = nullptr;
  if (WindowRec* rec = find_window("main")) main = rec->window;
  const bool now = impl_->quit_hold.ask(*this, source, impl_->app, main, impl_->system_bus);
  // a logout goes on by the session manager's hand
  if (now && source == api::QuitSource::Ordinary) request_exit(0);
}

void GtkShell::answer_quit(bool quit) {
  std::weak_ptr<GtkShell> weak = weak_from_this();
  main_->post([weak, quit] {
    auto s = weak.lock();
    if (!s || !s->impl_->quit_hold.release(s->impl_->app)) return;
    if (quit) {
      s->request_exit(0);
      return;
    }
    // the user kept the session: children may start again
    if (spawn_gate::GATE.session_ending.exchange(false, std::memory_order_acq_rel))
      log("[vantory] INFO spawn_gate.session_resumed source=declined");
  });
}

void GtkShell::request_exit(int code) {
  if (exit_requested_.exchange(true)) return;
  exit_code_ = code;
  run_event(api::RunEvent::ExitRequested);
  g_application_quit(G_APPLICATION(impl_->app));
}

void GtkShell::run_event(api::RunEvent event) {
  for (const auto& p : plugins_.all()) {
    if (p->on_run_event) p->on_run_event(*this, event);
  }
}

// ---- windows and web views ---------------------------------------------------------------

WindowRec* GtkShell::find_window(std::string_view label) {
  for (auto& w : windows_) {
    if (!w->destroyed && w->label == label) return w.get();
  }
  return nullptr;
}

WebviewRec* GtkShell::find_webview(std::string_view label) {
  for (auto& w : windows_) {
    if (w->destroyed) continue;
    for (auto& v : w->webviews) {
      if (v->label == label) return v.get();
    }
  }
  return nullptr;
}

std::shared_ptr<WebviewRec> GtkShell::make_webview(WindowRec& window, const std::string& label, bool bridge) {
  auto rec = std::make_shared<WebviewRec>();
  rec->shell = this;
  rec->id = next_webview_++;
  rec->label = label;
  rec->window_label = window.label;
  rec->bridge = bridge;
  rec->ucm = webkit_user_content_manager_new();
  if (bridge) {
    std::vector<const char*> allow{"vantory://localhost/*"};
    std::string dev = context_.config.dev_url + "*";
    if (vantory_names::kDevelopmentBuild && !context_.config.dev_url.empty()) allow.push_back(dev.c_str());
    allow.push_back(nullptr);
    std::string page(page_world_script());
    std::string world(bridge_world_script());
    WebKitUserScript* page_script =
        webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
    WebKitUserScript* world_script =
        webkit_user_script_new_for_world(world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow.data(),
                                         nullptr);
    webkit_user_content_manager_add_script(rec->ucm, page_script);
    webkit_user_content_manager_add_script(rec->ucm, world_script);
    webkit_user_script_unref(page_script);
    webkit_user_script_unref(world_script);
    g_signal_connect(rec->ucm, "script-message-with-reply-received::vantory", G_CALLBACK(on_script_message_cb),
                     rec.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(rec->ucm, kBridgeHandler, kBridgeWorld);
  }
  bool automated = options_.automation && test_build() && window.label == "main" && window.webviews.empty();
  WebKitSettings* settings = webkit_settings_new_with_settings("enable-page-cache", FALSE, nullptr);
  // The interface is drawn well without compositing; another site (an
  // agent's browser view) keeps WebKit's policy, and so does a view under
  // automation that asked for it: WebKitWebDriver's screenshots never answer
  // from a page drawn without compositing (2.50).
  if (!impl_->accelerated && bridge && !(automated && options_.automation_composited)) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web, "user-content-manager",
                                           rec->ucm, "settings", settings, "is-controlled-by-automation",
                                           automated ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_signal_connect(rec->view, "load-changed", G_CALLBACK(on_load_changed_cb), rec.get());
  g_signal_connect(rec->view, "web-process-terminated", G_CALLBACK(on_process_gone_cb), rec.get());
  if (bridge && window.drag_drop) {
    rec->drop = std::make_unique<DropWatch>(rec->view, [this, window_label = window.label, label](std::string payload) {
      if (auto sent = emit_to(window_label, kDragDropEvent, payload); !sent) {
        log(fmt::format("[vantory] WARN shell.drag-drop-failed webview={} err={}", log_safe(label), sent.error()));
      }
    });
  }
  listeners_.reset(rec->id, rec->generation);
  if (window.webviews.empty()) {
    // the window's interface view sits in an overlay, where the agents'
    // browser views are laid over it
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(rec->view));
    gtk_box_pack_start(window.box, overlay, TRUE, TRUE, 0);
    gtk_widget_show(overlay);
  } else {
    gtk_box_pack_start(window.box, GTK_WIDGET(rec->view), TRUE, TRUE, 0);
  }
  gtk_widget_show(GTK_WIDGET(rec->view));
  window.webviews.push_back(rec);
  return rec;
}

void GtkShell::create_window(const app_context::WindowConfig& config, bool first) {
  auto rec = std::make_unique<WindowRec>();
  rec->label = config.label;
  rec->drag_drop = config.drag_drop_enabled;
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  rec->window = GTK_WINDOW(g_object_ref(widget));
  g_object_set_data(G_OBJECT(widget), "vantory-shell", this);
  gtk_window_set_title(rec->window, config.title.c_str());
  // the configured size, within the work area of the monitor it opens on
  const Fit fit = fit_to_workarea(static_cast<int>(config.width), static_cast<int>(config.height),
                                  opening_workarea(rec->window));
  gtk_window_set_default_size(rec->window, fit.width, fit.height);
  gtk_window_set_resizable(rec->window, config.resizable);
  gtk_window_set_decorated(rec->window, config.decorations);
  gtk_window_set_deletable(rec->window, config.closable);
  gtk_window_set_accept_focus(rec->window, config.focusable);
  gtk_window_set_skip_taskbar_hint(rec->window, config.skip_taskbar);
  gtk_window_set_keep_above(rec->window, config.always_on_top);
  gtk_window_set_keep_below(rec->window, config.always_on_bottom);
  if (fit.clamped) {
    log(fmt::format("[vantory] INFO shell.window_fitted window={} w={} h={} x={} y={}", log_safe(config.label),
                    fit.width, fit.height, fit.x.value_or(0), fit.y.value_or(0)));
    if (fit.x && fit.y) gtk_window_move(rec->window, *fit.x, *fit.y);
  } else if (config.center) {
    gtk_window_set_position(rec->window, GTK_WIN_POS_CENTER);
  }
  if (config.maximized) gtk_window_maximize(rec->window);
  if (config.fullscreen) gtk_window_fullscreen(rec->window);
  if (context_.default_icon.rgba.size() == 4u * context_.default_icon.width * context_.default_icon.height &&
      context_.default_icon.width > 0) {
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.default_icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(context_.default_icon.width),
                                               static_cast<int>(context_.default_icon.height),
                                               static_cast<int>(context_.default_icon.width * 4), nullptr, nullptr);
    gtk_window_set_icon(rec->window, icon);
    g_object_unref(icon);
  }
  rec->box = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(rec->box));
  if (impl_->menu && g_menu_model_get_n_items(G_MENU_MODEL(impl_->menu)) > 0) {
    GtkWidget* bar = gtk_menu_bar_new_from_model(G_MENU_MODEL(impl_->menu));
    gtk_box_pack_start(rec->box, bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
  }
  gtk_widget_show(GTK_WIDGET(rec->box));
  gtk_window_set_application(rec->window, impl_->app);
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_cb), rec.get());
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy_cb), rec.get());
  g_signal_connect(widget, "notify::is-active", G_CALLBACK(on_active_cb), rec.get());
  g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state_cb), rec.get());
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure_cb), rec.get());
  g_signal_connect(widget, "map-event", G_CALLBACK(on_map_cb), rec.get());
  g_signal_connect(widget, "key-press-event", G_CALLBACK(on_key_press_cb), rec.get());

  WindowRec& w = *rec;
  windows_.push_back(std::move(rec));
  {
    std::lock_guard lock(handles_mutex_);
    handles_.emplace_back(w.label, std::make_shared<ShellWindow>(weak_from_this(), w.label));
  }
  auto view = make_webview(w, w.label, true);
  std::string url = page_url(config.url);
  if (first && options_.main_url && test_build()) url = page_url(*options_.main_url);
  // the interface stays on its own origin: a dropped file or link, or a
  // page's script, must not replace it
  view->origin = url_origin(url);
  if (view->origin) {
    g_signal_connect(view->view, "decide-policy", G_CALLBACK(on_decide_policy_cb), view.get());
    g_signal_connect(view->view, "load-failed", G_CALLBACK(on_load_failed_cb), view.get());
  } else {
    log(fmt::format("[vantory] WARN shell.navigation_unguarded webview={} scheme={}", log_safe(view->label),
                    log_safe(url_scheme(url))));
  }
  if (config.label != "main" && keeps_state(config.label)) {
    // other windows get their saved geometry back at once; "main" only when the setup asks
    auto it = states_.find(config.label);
    if (it != states_.end()) apply_state(w, it->second, api::kStateAll & ~api::kStateVisible);
  }
  webkit_web_view_load_uri(view->view, url.c_str());
  if (config.visible) gtk_widget_show(GTK_WIDGET(w.window));
}

api::Result<api::NativeWebview> GtkShell::add_webview(std::string_view window, const WebviewOptions& options) {
  if (!is_main_thread()) return std::unexpected("web views are added on the main thread");
  WindowRec* w = find_window(window);
  if (!w) return std::unexpected(fmt::format("window {} is gone", window));
  if (options.label.empty() || find_webview(options.label)) {
    return std::unexpected(fmt::format("a web view labelled `{}` exists already", options.label));
  }
  auto rec = make_webview(*w, options.label, options.bridge);
  webkit_web_view_load_uri(rec->view, page_url(options.url).c_str());
  return api::NativeWebview{rec->view};
}

api::Result<> GtkShell::load_url(std::string_view webview, std::string_view url) {
  if (!is_main_thread()) return std::unexpected("pages are loaded on the main thread");
  WebviewRec* v = find_webview(webview);
  if (!v) return std::unexpected(fmt::format("web view {} is gone", webview));
  webkit_web_view_load_uri(v->view, page_url(url).c_str());
  return {};
}

WebKitWebView* GtkShell::automation_view() {
  WindowRec* w = find_window("main");
  if (!w || w->webviews.empty()) return nullptr;
  return w->webviews.front()->view;
}

// ---- the page bridge ---------------------------------------------------------------------------

void GtkShell::on_load_committed(WebviewRec& rec) {
  if (rec.window_label == "main" && rec.label == rec.window_label) startup_->mark("committed");
  ++rec.generation;
  listeners_.reset(rec.id, rec.generation);
}

// WebKitGTK names no frame at its navigation decision (a frame of another
// origin is the page's own affair), and its view's URI still names the page
// when the main frame's load starts; the main frame's load start follows its
// navigation decision at once, before any answer, so the address that
// decision was asked about is the load's. A main-frame load of another
// origin stops there, whether its host answers or not, and the plug-ins'
// hook is asked about it (a web page then goes to the user's browser).
void GtkShell::on_main_frame_load(WebviewRec& rec) {
  if (!rec.origin) return;
  std::string target;
  if (rec.asked) {
    target = std::move(*rec.asked);
    rec.asked.reset();
  } else if (const char* uri = webkit_web_view_get_uri(rec.view)) {
    target = uri;
  }
  if (url_origin(target) == rec.origin) {
    rec.stopped.reset();
    return;
  }
  webkit_web_view_stop_loading(rec.view);
  const bool again = rec.stopped == target;
  rec.stopped = target;
  if (again) return;
  for (const auto& p : plugins_.all()) {
    if (p->navigation) (void)p->navigation(*this, rec.label, target);
  }
  log(fmt::format("[vantory] WARN shell.navigation_refused webview={} scheme={}", log_safe(rec.label),
                  log_safe(url_scheme(target))));
}

bool GtkShell::on_navigation(WebviewRec& rec, WebKitResponsePolicyDecision* decision) {
  if (!rec.origin || !webkit_response_policy_decision_is_main_frame_main_resource(decision)) return true;
  WebKitURIRequest* request = webkit_response_policy_decision_get_request(decision);
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  const char* asked = request ? webkit_uri_request_get_uri(request) : nullptr;
  const char* answered = response ? webkit_uri_response_get_uri(response) : nullptr;
  const std::string target = asked ? asked : "";
  const std::string landed = answered ? answered : target;  // after redirects
  const bool asked_own = url_origin(target) == rec.origin;
  if (!asked_own && rec.stopped == target) {
    // stopped at its start, and refused there; its answer came all the same
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return false;
  }
  bool plugins_allow = true;
  for (const auto& p : plugins_.all()) {
    if (p->navigation && !p->navigation(*this, rec.label, target)) plugins_allow = false;
  }
  if (asked_own && url_origin(landed) == rec.origin) {
    if (plugins_allow) return true;  // the page's own
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
    return false;
  }
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  log(fmt::format("[vantory] WARN shell.navigation_refused webview={} scheme={}", log_safe(rec.label),
                  log_safe(url_scheme(asked_own ? landed : target))));
  return false;
}

bool GtkShell::on_load_failed(WebviewRec& rec, const std::string& failing_uri, bool log_it) {
  if (!rec.origin || url_origin(failing_uri) == rec.origin) return false;  // the page's own: WebKit's handling
  // one stopped at its start may still fail on its own first (no such host)
  if (rec.stopped == failing_uri) log_it = false;
  if (log_it)
    log(fmt::format("[vantory] WARN shell.navigation_refused webview={} scheme={}", log_safe(rec.label),
                    log_safe(url_scheme(failing_uri))));
  return true;
}

void GtkShell::on_process_gone(WebviewRec& rec, WebKitWebProcessTerminationReason reason) {
  on_load_committed(rec);  // the page is gone: its answers and listeners with it
  // one the application ended itself is not brought back
  const bool ours = reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
  const bool reload = !ours && rec.reloads.take(ReloadBudget::Clock::now());
  std::string outcome = reload ? "yes"
                        : ours ? "no"
                               : fmt::format("refused reloads={} within_s={}", ReloadBudget::kReloads,
                                             ReloadBudget::kWithin.count());
  log(fmt::format("[vantory] WARN shell.web_process_ended webview={} reason={} reload={}", log_safe(rec.label),
                  termination_reason(reason), outcome));
  if (!reload) return;
  // after the signal's emission, and only while the web view is still ours
  std::weak_ptr<WebviewRec> weak;
  for (auto& w : windows_) {
    for (auto& v : w->webviews) {
      if (v.get() == &rec) weak = v;
    }
  }
  main_->post([weak] {
    auto view = weak.lock();
    if (!view) return;
    webkit_web_view_reload(view->view);
  });
}

void GtkShell::on_page_message(WebviewRec& rec, JSCValue* message, WebKitScriptMessageReply* reply) {
  auto field = [&](unsigned i) { return jsc_value_object_get_property_at_index(message, i); };
  if (!jsc_value_is_array(message)) {
    webkit_script_message_reply_return_error_message(reply, "invalid call");
    return;
  }
  JSCValue* cmd = field(0);
  JSCValue* body = field(1);
  JSCValue* headers = field(2);
  JSCValue* raw = field(3);
  bool well_formed = jsc_value_is_string(cmd) && jsc_value_is_string(body) && jsc_value_is_string(headers) &&
                     jsc_value_is_boolean(raw);
  std::string name, body_text, headers_text;
  bool is_raw = false;
  if (well_formed) {
    auto text = [](JSCValue* v) {
      char* s = jsc_value_to_string(v);
      std::string out(s ? s : "");
      g_free(s);
      return out;
    };
    name = text(cmd);
    body_text = text(body);
    headers_text = text(headers);
    is_raw = jsc_value_to_boolean(raw) != 0;
  }
  g_object_unref(cmd);
  g_object_unref(body);
  g_object_unref(headers);
  g_object_unref(raw);
  if (!well_formed) {
    webkit_script_message_reply_return_error_message(reply, "invalid call");
    return;
  }
  const char* uri = webkit_web_view_get_uri(rec.view);
  auto verdict = admit(context_.authority, name, rec.window_label, rec.label, uri ? uri : "");
  if (!verdict.admitted) {
    log(fmt::format("[vantory] WARN ipc.refused cmd={} window={} webview={} local={}", log_safe(name),
                    log_safe(rec.window_label), log_safe(rec.label), app_context::is_local_url(uri ? uri : "")));
    webkit_script_message_reply_return_error_message(reply, verdict.error.c_str());
    return;
  }
  auto call_body = body_from_bridge(std::move(body_text), headers_text, is_raw);
  if (!call_body) {
    webkit_script_message_reply_return_error_message(reply, call_body.error().c_str());
    return;
  }
  api::Invocation call;
  call.name = name;
  call.module = verdict.module;
  call.command = verdict.command;
  call.body = std::move(*call_body);
  call.window_label = rec.window_label;
  call.webview_label = rec.label;
  call.grants = std::move(verdict.grants);
  std::weak_ptr<WebviewRec> weak_view;
  for (auto& w : windows_) {
    for (auto& v : w->webviews) {
      if (v.get() == &rec) weak_view = v;
    }
  }
  call.resolver = api::Resolver(
      name, std::make_unique<PageResponder>(weak_from_this(), main_, weak_view, rec.generation, name,
                                            ReplyRef(reply, jsc_value_get_context(message), main_->main_id())));
  ipc_->push(std::move(call), CallTag{rec.id, rec.generation});
}

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  std::string path = parsed ? g_uri_get_path(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  std::optional<app_context::Served> served;
  if (host == "localhost" && context_.assets) {
    std::vector<std::string> media;
    {
      std::lock_guard lock(media_mutex_);
      media = media_origins_;
    }
    served = app_context::serve(*context_.assets, path,
                                app_context::policy_with_sources(context_.config.csp, "media-src", media));
  }
  if (!served) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::vector<std::uint8_t>(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  if (served->csp) soup_message_headers_append(headers, "Content-Security-Policy", served->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

api::Result<> GtkShell::allow_asset_file(const std::string& path) {
  if (path.empty() || path.front() != '/') return std::unexpected("not an absolute path: " + path);
  asset_scope_.allow(path);
  return {};
}

api::Result<> GtkShell::allow_media_origin(const std::string& origin) {
  if (!app_context::is_loopback_origin(origin)) return std::unexpected("not a loopback origin: " + origin);
  std::lock_guard lock(media_mutex_);
  if (std::find(media_origins_.begin(), media_origins_.end(), origin) == media_origins_.end())
    media_origins_.push_back(origin);
  return {};
}

api::Result<> GtkShell::reveal_item(const std::string& path, api::RevealKind kind) {
  return modules::reveal_in_file_manager(*this, path, kind, [](api::Result<> shown) {
    if (!shown) log(fmt::format("[vantory] WARN shell.reveal_failed err={}", log_safe(shown.error())));
  });
}

api::Result<> GtkShell::open_file(const std::string& path) {
  return modules::open_with_default_application(*this, path, [](api::Result<> opened) {
    if (!opened) log(fmt::format("[vantory] WARN shell.open_failed err={}", log_safe(opened.error())));
  });
}

// ---- the start-up's timing ----------------------------------------------------------------------

void GtkShell::on_mapped(WindowRec& rec) {
  if (rec.label != "main" || startup_->has("shown")) return;
  startup_->mark("shown");
  if (options_.startup_call.empty() && !rec.webviews.empty()) await_startup_draw(*rec.webviews.front());
}

void GtkShell::on_answered(const std::string& command, WebviewRec& rec) {
  if (startup_draw_asked_ || options_.startup_call.empty() || command != options_.startup_call) return;
  if (rec.window_label != "main" || rec.label != rec.window_label) return;
  startup_->mark("answered");
  await_startup_draw(rec);
}

void GtkShell::await_startup_draw(WebviewRec& rec) {
  if (startup_draw_asked_) return;
  startup_draw_asked_ = true;
  // The second animation frame from now comes after the frame that drew what
  // the page did with the answer: its redraw was asked for before this runs.
  static constexpr std::string_view kTwoFrames =
      "return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));";
  webkit_web_view_call_async_javascript_function(rec.view, kTwoFrames.data(), static_cast<gssize>(kTwoFrames.size()),
                                                 nullptr, kBridgeWorld, nullptr, nullptr, on_two_frames_cb,
                                                 new std::weak_ptr<GtkShell>(weak_from_this()));
}

void GtkShell::on_startup_drawn(bool drawn) {
  if (drawn) startup_->mark("drawn");
  log_startup(false);
}

void GtkShell::log_startup(bool deadline) {
  if (!deadline && impl_->startup_deadline != 0) g_source_remove(impl_->startup_deadline);
  impl_->startup_deadline = 0;
  if (!startup_->take_log_turn()) return;
  std::string fields = startup_->fields();
  if (deadline) fields += " drawn=no";
  applog::stamped(applog::Level::info, "startup.timing", fields);
  // The start parsed the workspace, the login shell's output and the page's
  // first answers and freed most of it again; hand the free pages inside
  // malloc's arenas back to the system once, instead of keeping them all run.
  (void)malloc_trim(0);
}

// ---- window events and state ---------------------------------------------------------------------

void GtkShell::on_delete(WindowRec& rec) {
  if (builder_.on_window_event) {
    if (auto handle = window(rec.label)) builder_.on_window_event(*this, *handle, api::WindowEvent::CloseRequested);
  }
  if (keeps_state(rec.label)) {
    states_[rec.label] = capture_state(rec);
    save_states(false);
  }
}

void GtkShell::on_destroy(WindowRec& rec) {
  if (rec.destroyed) return;
  if (builder_.on_window_event) {
    if (auto handle = window(rec.label)) builder_.on_window_event(*this, *handle, api::WindowEvent::Destroyed);
  }
  rec.destroyed = true;
  for (auto& v : rec.webviews) {
    listeners_.remove(v->id);
    v->drop.reset();  // while its web view is still alive
    g_signal_handlers_disconnect_by_data(v->ucm, v.get());
    g_signal_handlers_disconnect_by_data(v->view, v.get());
    g_object_unref(v->ucm);
  }
  rec.webviews.clear();
  {
    std::lock_guard lock(handles_mutex_);
    std::erase_if(handles_, [&](const auto& h) { return h.first == rec.label; });
  }
}

void GtkShell::on_focus(WindowRec& rec) {
  if (!builder_.on_window_event) return;
  auto handle = window(rec.label);
  if (!handle) return;
  builder_.on_window_event(*this, *handle,
                           gtk_window_is_active(rec.window) ? api::WindowEvent::Focused : api::WindowEvent::Unfocused);
}

void GtkShell::on_window_state(WindowRec& rec, GdkEventWindowState* event) {
  rec.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  rec.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

void GtkShell::on_configure(WindowRec& rec) {
  if (rec.maximized || rec.fullscreen) return;
  rec.normal = capture_state(rec);
}

void GtkShell::on_window_removed() {
  if (gtk_application_get_windows(impl_->app) == nullptr && !exit_requested_.exchange(true)) {
    run_event(api::RunEvent::ExitRequested);  // the last window closed; the application ends by itself
  }
}

WindowState GtkShell::capture_state(WindowRec& rec) {
  WindowState s;
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(rec.window));
  int width = 0, height = 0, x = 0, y = 0;
  gtk_window_get_size(rec.window, &width, &height);
  gtk_window_get_position(rec.window, &x, &y);
  s.width = static_cast<std::uint32_t>(std::max(0, width * scale));
  s.height = static_cast<std::uint32_t>(std::max(0, height * scale));
  s.x = x * scale;
  s.y = y * scale;
  s.maximized = rec.maximized || gtk_window_is_maximized(rec.window);
  s.fullscreen = rec.fullscreen;
  s.visible = gtk_widget_get_visible(GTK_WIDGET(rec.window)) != 0;
  s.decorated = gtk_window_get_decorated(rec.window) != 0;
  if ((s.maximized || s.fullscreen) && rec.normal) {
    s.width = rec.normal->width;
    s.height = rec.normal->height;
    s.x = rec.normal->x;
    s.y = rec.normal->y;
  }
  return s;
}

void GtkShell::apply_state(WindowRec& rec, const WindowState& s, unsigned flags) {
  int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(rec.window)));
  if (flags & api::kStateDecorations) gtk_window_set_decorated(rec.window, s.decorated);
  if ((flags & api::kStateSize) && s.width > 0 && s.height > 0) {
    gtk_window_set_default_size(rec.window, static_cast<int>(s.width) / scale, static_cast<int>(s.height) / scale);
    gtk_window_resize(rec.window, static_cast<int>(s.width) / scale, static_cast<int>(s.height) / scale);
  }
  if (flags & api::kStatePosition) {
    gtk_window_set_position(rec.window, GTK_WIN_POS_NONE);
    gtk_window_move(rec.window, s.x / scale, s.y / scale);
  }
  if (flags & api::kStateMaximized) s.maximized ? gtk_window_maximize(rec.window) : gtk_window_unmaximize(rec.window);
  if (flags & api::kStateFullscreen) {
    s.fullscreen ? gtk_window_fullscreen(rec.window) : gtk_window_unfullscreen(rec.window);
  }
  if (flags & api::kStateVisible) s.visible ? gtk_widget_show(GTK_WIDGET(rec.window)) : gtk_widget_hide(GTK_WIDGET(rec.window));
}

void GtkShell::save_states(bool wait) {
  if (!state_file_) return;
  auto job = [file = *state_file_, states = states_] {
    if (auto saved = file.save(states); !saved) {
      log(fmt::format("[vantory] WARN window_state.save_failed path={} err={}", file.path().string(), saved.error()));
    }
  };
  if (!wait) {
    boost::asio::post(impl_->saves, std::move(job));
    return;
  }
  // at exit: after the saves already queued, and within a deadline
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  boost::asio::post(impl_->saves, [job = std::move(job), done]() mutable {
    job();
    done->set_value();
  });
  if (future.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    log("[vantory] WARN window_state.save_failed err=timed out at exit");
  }
}

// ---- the menu --------------------------------------------------------------------------------------

void GtkShell::build_menu() {
  if (!builder_.menu) return;
  auto menu = builder_.menu(*this);
  if (!menu) {
    log(fmt::format("[vantory] WARN shell.menu-failed err={}", menu.error()));
    return;
  }
  impl_->menu = g_menu_new();
  GActionMap* actions = G_ACTION_MAP(impl_->app);
  auto add_action = [&](const std::string& name, bool enabled) {
    if (g_action_map_lookup_action(actions, name.c_str())) return;
    GSimpleAction* action = g_simple_action_new(name.c_str(), nullptr);
    g_simple_action_set_enabled(action, enabled);
    g_signal_connect(action, "activate", G_CALLBACK(on_action_cb), this);
    g_action_map_add_action(actions, G_ACTION(action));
    g_object_unref(action);
  };
  auto set_accel = [&](const std::string& name, const std::string& accel) {
    const char* accels[] = {accel.c_str(), nullptr};
    gtk_application_set_accels_for_action(impl_->app, ("app." + name).c_str(), accels);
    static constexpr std::string_view kEditing[] = {"undo", "redo", "cut", "copy", "paste", "select-all"};
    if (std::find(std::begin(kEditing), std::end(kEditing), name) != std::end(kEditing)) return;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accel.c_str(), &key, &mods);
    if (key != 0) impl_->window_chords.emplace_back(gdk_keyval_to_lower(key), mods);
  };
  using Kind = api::MenuItem::Kind;
  struct Predefined {
    Kind kind;
    const char* action;
    const char* title;
    const char* accel;
  };
  static constexpr Predefined kPredefined[] = {
      {Kind::About, "about", nullptr, ""},         {Kind::Quit, "quit", "Quit", "<Primary>q"},
      {Kind::Undo, "undo", "Undo", "<Primary>z"},  {Kind::Redo, "redo", "Redo", "<Primary><Shift>z"},
      {Kind::Cut, "cut", "Cut", "<Primary>x"},     {Kind::Copy, "copy", "Copy", "<Primary>c"},
      {Kind::Paste, "paste", "Paste", "<Primary>v"}, {Kind::SelectAll, "select-all", "Select All", "<Primary>a"},
      {Kind::Fullscreen, "fullscreen", "Toggle Full Screen", "F11"},
      {Kind::Minimize, "minimize", "Minimize", "<Primary>m"}, {Kind::Maximize, "maximize", "Maximize", ""},
  };
  for (const api::Submenu& sub : menu->submenus) {
    GMenu* submenu = g_menu_new();
    GMenu* section = g_menu_new();
    auto close_section = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(submenu, nullptr, G_MENU_MODEL(section));
      g_object_unref(section);
      section = g_menu_new();
    };
    for (const api::MenuItem& item : sub.items) {
      if (item.kind == Kind::Separator) {
        close_section();
        continue;
      }
      if (item.kind == Kind::Services || item.kind == Kind::Hide || item.kind == Kind::HideOthers) continue;
      if (item.kind == Kind::Custom) {
        std::string name = fmt::format("custom-{}", impl_->custom_ids.size());
        impl_->custom_ids.push_back(item.id);
        add_action(name, item.enabled);
        if (!item.accelerator.empty()) {
          if (auto accel = gtk_accelerator(item.accelerator)) {
            set_accel(name, *accel);
          } else {
            log(fmt::format("[vantory] WARN shell.menu-accelerator id={} err={}", item.id, accel.error()));
          }
        }
        g_menu_append(section, item.title.c_str(), ("app." + name).c_str());
        continue;
      }
      for (const Predefined& p : kPredefined) {
        if (p.kind != item.kind) continue;
        add_action(p.action, true);
        if (*p.accel) set_accel(p.action, p.accel);
        std::string title = p.title ? p.title : fmt::format("About {}", context_.config.product_name);
        g_menu_append(section, title.c_str(), fmt::format("app.{}", p.action).c_str());
      }
    }
    close_section();
    g_object_unref(section);
    g_menu_append_submenu(impl_->menu, sub.title.c_str(), G_MENU_MODEL(submenu));
    g_object_unref(submenu);
  }
}

// A chord is the window's by the key's keyval, or, on a layout whose key
// gives no Latin character (Cyrillic, Greek), by what the same key gives in
// the first group, as GTK's accelerators match it: Ctrl+Q is the key of Q
// whichever group is active. A key that gives a Latin letter of its own
// (AZERTY's A on QWERTY's Q) is only that letter.
bool GtkShell::is_window_chord(const GdkEventKey& event) const {
  const auto mods = static_cast<GdkModifierType>(event.state & gtk_accelerator_get_default_mod_mask());
  const auto is_chord = [&](guint keyval) {
    const guint key = gdk_keyval_to_lower(keyval);
    return std::any_of(impl_->window_chords.begin(), impl_->window_chords.end(),
                       [&](const auto& chord) { return chord.first == key && chord.second == mods; });
  };
  if (is_chord(event.keyval)) return true;
  if (event.keyval <= 0xff) return false;
  guint first_group = 0;
  GdkKeymap* keymap =
      gdk_keymap_get_for_display(event.window ? gdk_window_get_display(event.window) : gdk_display_get_default());
  if (!gdk_keymap_translate_keyboard_state(keymap, event.hardware_keycode, static_cast<GdkModifierType>(event.state),
                                           0, &first_group, nullptr, nullptr, nullptr)) {
    return false;
  }
  return first_group != event.keyval && is_chord(first_group);
}

void GtkShell::on_menu_action(const std::string& action) {
  if (action.starts_with("custom-")) {
    std::size_t n = std::stoul(action.substr(7));
    if (n < impl_->custom_ids.size() && builder_.on_menu_event) builder_.on_menu_event(*this, impl_->custom_ids[n]);
    return;
  }
  if (action == "quit") {
    on_quit_asked(api::QuitSource::Ordinary);
    return;
  }
  GtkWindow* active = gtk_application_get_active_window(impl_->app);
  if (action == "about") {
    GtkWidget* about = gtk_about_dialog_new();
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(about), context_.config.product_name.c_str());
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(about), context_.config.version.c_str());
    if (active) gtk_window_set_transient_for(GTK_WINDOW(about), active);
    g_signal_connect(about, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(about);
    return;
  }
  WindowRec* rec = nullptr;
  for (auto& w : windows_) {
    if (!w->destroyed && w->window == active) rec = w.get();
  }
  if (!rec) return;
  if (action == "fullscreen") {
    rec->fullscreen ? gtk_window_unfullscreen(rec->window) : gtk_window_fullscreen(rec->window);
    return;
  }
  if (action == "minimize") {
    gtk_window_iconify(rec->window);
    return;
  }
  if (action == "maximize") {
    gtk_window_is_maximized(rec->window) ? gtk_window_unmaximize(rec->window) : gtk_window_maximize(rec->window);
    return;
  }
  WebKitWebView* view = nullptr;
  GtkWidget* focus = gtk_window_get_focus(rec->window);
  if (focus && WEBKIT_IS_WEB_VIEW(focus)) view = WEBKIT_WEB_VIEW(focus);
  if (!view && !rec->webviews.empty()) view = rec->webviews.front()->view;
  if (!view) return;
  const char* command = action == "undo"         ? WEBKIT_EDITING_COMMAND_UNDO
                        : action == "redo"       ? WEBKIT_EDITING_COMMAND_REDO
                        : action == "cut"        ? WEBKIT_EDITING_COMMAND_CUT
                        : action == "copy"       ? WEBKIT_EDITING_COMMAND_COPY
                        : action == "paste"      ? WEBKIT_EDITING_COMMAND_PASTE
                        : action == "select-all" ? WEBKIT_EDITING_COMMAND_SELECT_ALL
                                                 : nullptr;
  if (command) webkit_web_view_execute_editing_command(view, command);
}

// ---- the run loop ----------------------------------------------------------------------------------

void GtkShell::register_builtin() {
  auto report = [](const std::string& name, const api::Result<>& done) {
    if (!done) log(fmt::format("[vantory] ERROR shell.plugin-init-failed app={} err={}", name, done.error()));
  };
  for (api::Plugin& group : modules::builtin_groups()) {
    std::string name = group.name;
    report(name, register_plugin(std::move(group)));
  }
  report("event", register_plugin(event_group(*this, listeners_)));
  for (api::Plugin& plugin : builder_.plugins) {
    std::string name = plugin.name;
    report(name, register_plugin(std::move(plugin)));
  }
  builder_.plugins.clear();
  if (!plugins_.contains("window-state")) {
    api::Plugin state;
    state.name = "window-state";
    state.invoke = [](api::Invocation&) { return false; };
    report("window-state", register_plugin(std::move(state)));
  }
}

void GtkShell::on_activate() {
  if (activated_) return;  // a second activation must not build twice
  activated_ = true;
  g_application_hold(G_APPLICATION(impl_->app));  // until the windows exist
  build_menu();
  register_builtin();
  bool first = true;
  for (const auto& config : context_.config.windows) {
    if (!config.create) continue;
    create_window(config, first && config.label == "main");
    if (config.label == "main") first = false;
  }
  g_application_release(G_APPLICATION(impl_->app));
  startup_->mark("window");
  manage(startup_);
  impl_->startup_deadline = g_timeout_add_seconds(60, on_startup_deadline_cb, this);
  if (builder_.setup) builder_.setup(*this);
  startup_->mark("setup");
  run_event(api::RunEvent::Ready);
  log(fmt::format("[vantory] INFO shell.ready windows={}", windows_.size()));
}

int GtkShell::run() {
  // the runtime
  impl_->guard.emplace(impl_->io.get_executor());
  unsigned n = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
  for (unsigned i = 0; i < n; ++i) {
    impl_->threads.emplace_back([this, i] {
      std::string name = fmt::format("vantory-rt-{}", i);
      pthread_setname_np(pthread_self(), name.c_str());
      impl_->io.run();
    });
  }
  ipc_ = std::make_unique<IpcThread>([this](api::Invocation& call) { dispatch_call(call, builder_.invoke, plugins_); });

  if (auto dir = kit::config_dir(kit::AppHandle{context_.config.identifier})) {
    state_file_.emplace(*dir / "window-state.json");
    states_ = state_file_->load();
  }

  impl_->app = gtk_application_new(context_.config.identifier.c_str(), G_APPLICATION_NON_UNIQUE);
  g_object_set(impl_->app, "register-session", TRUE, nullptr);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(on_activate_cb), this);
  g_signal_connect(impl_->app, "window-removed", G_CALLBACK(on_window_removed_cb), this);
  g_signal_connect(impl_->app, "query-end", G_CALLBACK(on_query_end_cb), this);
  g_running_app.store(this, std::memory_order_release);
  gdk_event_handler_set(on_gdk_event_cb, nullptr, nullptr);

  // One page of our own, served from memory, with no history to go back in:
  // WebKit's caches for browsing are memory held for nothing. The pressure
  // limits make each process release its caches and collect early, before
  // it grows; none is ever killed for its size (no kill threshold).
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kNetworkMemoryLimitMiB);
  webkit_website_data_manager_set_memory_pressure_settings(pressure);  // before the network process starts
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMiB);
  impl_->web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(impl_->web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  impl_->accelerated = has_render_node();
  webkit_web_context_register_uri_scheme(impl_->web, "vantory", on_scheme_cb, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->web);
  webkit_security_manager_register_uri_scheme_as_secure(security, "vantory");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "vantory");
  register_asset_scheme(impl_->web, asset_scope_);
  if (options_.automation) {
    if (test_build()) {
      webkit_web_context_set_automation_allowed(impl_->web, TRUE);
      g_signal_connect(impl_->web, "automation-started", G_CALLBACK(on_automation_started_cb), this);
    } else {
      log("[vantory] WARN shell.option-ignored option=automation reason=releaseBuild");
    }
  }
  if (options_.main_url && !test_build()) log("[vantory] WARN shell.option-ignored option=main_url reason=releaseBuild");

  impl_->sigterm = g_unix_signal_add(SIGTERM, on_signal_cb, this);
  impl_->sigint = g_unix_signal_add(SIGINT, on_signal_cb, this);
  impl_->cancel = g_cancellable_new();
  g_bus_get(G_BUS_TYPE_SYSTEM, impl_->cancel, on_system_bus_cb, &impl_->system_bus);

  startup_->mark("web_context");
  g_application_run(G_APPLICATION(impl_->app), 0, nullptr);

  ended_.store(true, std::memory_order_release);
  main_->close();
  for (auto& w : windows_) {
    if (!w->destroyed && keeps_state(w->label)) states_[w->label] = capture_state(*w);
  }
  save_states(true);
  run_event(api::RunEvent::Exit);
  if (!ipc_->stop(IpcThread::kStopWait)) {
    log("[vantory] WARN shell.ipc-stuck err=a page call did not end at exit");
    (void)ipc_.release();  // its thread may still reach it
  }
  subprocess::end_in_flight_groups();
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
  teardown();
  release_states();  // a state's threads may still reach the shell while they end
  return exit_code_;
}

void GtkShell::teardown() {
  g_running_app.store(nullptr, std::memory_order_release);
  impl_->quit_hold.release(nullptr);  // the run has ended: GTK is out of the session
  if (impl_->startup_deadline) g_source_remove(impl_->startup_deadline);
  impl_->startup_deadline = 0;
  if (impl_->sigterm) g_source_remove(impl_->sigterm);
  if (impl_->sigint) g_source_remove(impl_->sigint);
  g_cancellable_cancel(impl_->cancel);
  for (auto& w : windows_) {
    if (!w->destroyed) gtk_widget_destroy(GTK_WIDGET(w->window));
    g_object_unref(w->window);
  }
  windows_.clear();
  if (impl_->menu) g_object_unref(impl_->menu);
  if (impl_->system_bus) g_object_unref(impl_->system_bus);
  g_object_unref(impl_->cancel);
  g_object_unref(impl_->web);
  g_object_unref(impl_->app);
  // pending main-thread tasks (answers to pages that are gone) are released here, on the main thread
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// ---- entry -----------------------------------------------------------------------------------------

api::Result<api::NativeWebview> add_webview(api::App& app, std::string_view window, const WebviewOptions& options) {
  auto* shell = dynamic_cast<GtkShell*>(&app);
  if (!shell) return std::unexpected("not the GTK shell");
  return shell->add_webview(window, options);
}

api::Result<> load_url(api::App& app, std::string_view webview, std::string_view url) {
  auto* shell = dynamic_cast<GtkShell*>(&app);
  if (!shell) return std::unexpected("not the GTK shell");
  return shell->load_url(webview, url);
}

int run(api::Builder builder, const app_context::AppContext& context, const Options& options) {
  const bool inited = gtk_init_check(nullptr, nullptr);
  if (options.startup) options.startup->mark("gtk");
  if (!inited) {
    log("[vantory] ERROR shell.no-display err=cannot open the display (DISPLAY or WAYLAND_DISPLAY); the engine runs "
        "alone as `corrald`");
    return 1;
  }
  auto shell = std::make_shared<GtkShell>(std::move(builder), context, options);
  int code = shell->run();
  // The shell has let go of its states; it stays for the rest of the process.
  // Threads the exit does not join (a blocking-pool job of a page call, an
  // engine supervisor, a host's sweep) may still hold the application: they
  // are answered "the shell is not running", never reach a freed one.
  static auto& kept = *new std::vector<std::shared_ptr<GtkShell>>;
  static auto& kept_mutex = *new std::mutex;
  {
    std::lock_guard lock(kept_mutex);
    kept.push_back(std::move(shell));
  }
  return code;
}

void keep_gl_out_of_process(const Options& options) {
  if (has_render_node() || (options.automation && options.automation_composited && test_build())) return;
  const char* named = g_getenv(kEglVendorFiles);
  const std::optional<std::string> kept = named ? std::optional<std::string>(named) : std::nullopt;
  // a file that names no vendor: libglvnd finds none and every EGL call
  // here fails at once (WebKit then has no EGL display in this process)
  g_setenv(kEglVendorFiles, "/dev/null", TRUE);
  (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  if (kept) g_setenv(kEglVendorFiles, kept->c_str(), TRUE);
  else g_unsetenv(kEglVendorFiles);
}

}  // namespace platform
