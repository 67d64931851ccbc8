// The shell's windows and their web views: the api::Window handles, making
// a window and its views, and the window's events and saved state.
#include "app/platform/gtk_shell.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/platform/bridge_scripts.hpp"
#include "app/platform/drop.hpp"
#include "app/platform/gtk_shell_parts.hpp"
#include "app/platform/randr_monitors.hpp"
#include "app/platform/window_fit.hpp"
#include "names/identity.hpp"

namespace platform {

using namespace shell_parts;

namespace {

// A handle holds only a weak pointer to the shell and a label, and looks the window up again on
// each call. It can therefore outlive both, and its calls then return an error, or an empty value
// from native_webview().
class ShellWindow final : public api::Window {
 public:
  ShellWindow(std::weak_ptr<GtkShell> shell, std::string label) : shell_(std::move(shell)), label_(std::move(label)) {}

  const std::string& label() const override { return label_; }

  api::Result<> show() override {
    // std::monostate stands in for void, so that actions without a value can go through the same
    // with<T>() as the queries.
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
    // The view's characters belong to the caller and need not end in a null. The copy gives the
    // lambda its own string, which GTK can read even if the caller stopped waiting before the job
    // ran.
    std::string t(title);
    return done(with<std::monostate>([t](WindowRec& w) -> api::Result<std::monostate> {
      gtk_window_set_title(w.window, t.c_str());
      return std::monostate{};
    }));
  }
  api::Result<std::string> title() override {
    return with<std::string>([](WindowRec& w) -> api::Result<std::string> {
      const char* t = gtk_window_get_title(w.window);
      // GTK returns null for a window without a title, and std::string must not be built from
      // null.
      return std::string(t ? t : "");
    });
  }
  api::Result<> close() override {
    return done(with<std::monostate>([](WindowRec& w) -> api::Result<std::monostate> {
      gtk_window_close(w.window);
      return std::monostate{};
    }));
  }
  // Gives physical pixels, while GTK works in logical ones: at scale 2 an 800 by 600 frame is
  // returned as 1600 by 1200.
  api::Result<api::Size> outer_size() override {
    return with<api::Size>([](WindowRec& w) -> api::Result<api::Size> {
      int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
      int width = 0, height = 0;
      // Frame extents include the window manager's decorations but need a realised, visible
      // window. Before that the plain GTK size is used, so the result can grow once the window is
      // shown.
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
  // Takes physical pixels and divides by the integer scale, dropping the remainder: x = 101 at
  // scale 2 moves the window to logical 50, which outer_position() reads back as 100.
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
      // The RandR list is used whole when it has entries. The GDK loop below is the fallback for
      // an empty one, and the two are not merged.
      if (auto monitors = randr_monitors(display); !monitors.empty()) return monitors;
      std::vector<api::Monitor> out;
      int n = gdk_display_get_n_monitors(display);
      for (int i = 0; i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(display, i);
        GdkRectangle g;
        gdk_monitor_get_geometry(m, &g);
        int scale = gdk_monitor_get_scale_factor(m);
        api::Monitor monitor;
        // The model can be null, in which case the monitor keeps its default name.
        if (const char* model = gdk_monitor_get_model(m)) monitor.name = model;
        monitor.size = {static_cast<std::uint32_t>(g.width * scale), static_cast<std::uint32_t>(g.height * scale)};
        monitor.position = {g.x * scale, g.y * scale};
        monitor.scale = scale;
        out.push_back(std::move(monitor));
      }
      return out;
    });
  }
  // Does not hop threads as the other calls do: off the main thread it returns an empty handle at
  // once. The front view is the one create_window() made for the interface, since later views are
  // appended.
  api::NativeWebview native_webview() override {
    auto shell = shell_.lock();
    if (!shell || !shell->is_main_thread()) return {};
    WindowRec* w = shell->find_window(label_);
    if (!w || w->webviews.empty()) return {};
    return api::NativeWebview{w->webviews.front()->view};
  }

 private:
  // Runs `fn` on the window's record, on the main thread. A caller already there runs it directly,
  // since waiting for its own queue would block until the timeout. Another thread posts the job
  // and waits up to api::kMainThreadWait. A missing shell or window, a refused post and a timeout
  // all come back as errors.
  template <class T>
  api::Result<T> with(std::function<api::Result<T>(WindowRec&)> fn) {
    std::shared_ptr<MainQueue> main;
    bool here = false;
    {
      auto shell = shell_.lock();
      if (!shell) return std::unexpected(fmt::format("window {} is gone", label_));
      here = shell->is_main_thread();
      // Holding the queue itself lets the shell reference end with this block, before the post and
      // the wait.
      main = shell->main_queue().shared_from_this();
    }  // never the last reference to the shell off the main thread
    // Everything is captured by value and the window is looked up when the job runs, because by
    // then the caller may have given up, the handle may be gone or the window may be destroyed.
    std::function<api::Result<T>()> job = [weak = shell_, label = label_, fn = std::move(fn)]() -> api::Result<T> {
      auto s = weak.lock();
      WindowRec* w = s ? s->find_window(label) : nullptr;
      if (!w) return std::unexpected(fmt::format("window {} is gone", label));
      return fn(*w);
    };
    if (here) return job();
    // Shared with the posted job, which may run after the wait timed out and this frame returned.
    // The timeout does not withdraw the job, so its effect on the window can still come later.
    auto promise = std::make_shared<std::promise<api::Result<T>>>();
    auto future = promise->get_future();
    if (!main->post([promise, job = std::move(job)] { promise->set_value(job()); })) {
      return std::unexpected(fmt::format("window {} is gone", label_));
    }
    if (future.wait_for(api::kMainThreadWait) != std::future_status::ready) {
      return std::unexpected(fmt::format("window {}: the main thread did not answer within {} s", label_,
                                         api::kMainThreadWait.count()));
    }
    // If the queue discards the job without running it, the promise dies unset and get() throws a
    // broken promise. That means the main loop has ended, so it is answered like a missing window.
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

gboolean on_delete_cb(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  // The shell pointer was stored on the window by create_window(), and `data` is the record. Both
  // are raw, so shell and record must outlive the signal connections.
  auto* shell = static_cast<GtkShell*>(g_object_get_data(G_OBJECT(rec->window), "vantory-shell"));
  shell->on_delete(*rec);
  return FALSE;  // a close is never vetoed
}

void on_destroy_cb(GtkWidget*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  // The stored pointer can still be read during "destroy" because the record holds its own
  // reference to the window, which keeps the object from being finalised here.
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
  // FALSE lets GTK go on to its own handling of the event. The map and configure handlers below
  // return it for the same reason.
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

constexpr std::string_view kLocalBase = "vantory://localhost/";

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
  // With no monitor at all there is no area to fit into, and fit_to_workarea() receives an empty
  // optional.
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return Area{area.x, area.y, area.width, area.height};
}

}  // namespace

// ---- windows and web views ---------------------------------------------------------------

WindowRec* GtkShell::find_window(std::string_view label) {
  for (auto& w : windows_) {
    if (!w->destroyed && w->label == label) return w.get();
  }
  return nullptr;
}

// Searches the views of all live windows, so a view's label has to be unique across the shell and
// not just within its window.
WebviewRec* GtkShell::find_webview(std::string_view label) {
  for (auto& w : windows_) {
    if (w->destroyed) continue;
    for (auto& v : w->webviews) {
      if (v->label == label) return v.get();
    }
  }
  return nullptr;
}

// Builds a view, packs it into the window and shows it, but loads nothing. Callers load the page
// afterwards, once any further handlers are connected. Signal handlers get the raw record pointer,
// which the window's list keeps alive until on_destroy() disconnects them.
std::shared_ptr<WebviewRec> GtkShell::make_webview(WindowRec& window, const std::string& label, bool bridge) {
  auto rec = std::make_shared<WebviewRec>();
  rec->shell = this;
  rec->id = next_webview_++;
  rec->label = label;
  rec->window_label = window.label;
  rec->bridge = bridge;
  // This reference belongs to the record and is released in on_destroy(); the view takes its own.
  rec->ucm = webkit_user_content_manager_new();
  if (bridge) {
    // The scripts run only in pages matching this list. A view that leaves these addresses keeps
    // its content manager but gets no bridge scripts there.
    std::vector<const char*> allow{"vantory://localhost/*"};
    // Declared outside the condition because the list keeps a pointer into this string until both
    // scripts have been built.
    std::string dev = context_.config.dev_url + "*";
    if (vantory_names::kDevelopmentBuild && !context_.config.dev_url.empty()) allow.push_back(dev.c_str());
    // WebKit reads the list up to a null pointer, so this entry must come last.
    allow.push_back(nullptr);
    std::string page(page_world_script());
    std::string world(bridge_world_script());
    WebKitUserScript* page_script =
        webkit_user_script_new(page.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow.data(), nullptr);
    // The second script runs in the separate world kBridgeWorld, whose variables page scripts
    // cannot see. The message handler is registered for that world alone, so the page's own world
    // has no direct access to it.
    WebKitUserScript* world_script =
        webkit_user_script_new_for_world(world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow.data(),
                                         nullptr);
    webkit_user_content_manager_add_script(rec->ucm, page_script);
    webkit_user_content_manager_add_script(rec->ucm, world_script);
    webkit_user_script_unref(page_script);
    webkit_user_script_unref(world_script);
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver.
    g_signal_connect(rec->ucm, "script-message-with-reply-received::vantory", G_CALLBACK(on_script_message_cb),
                     rec.get());
    webkit_user_content_manager_register_script_message_handler_with_reply(rec->ucm, kBridgeHandler, kBridgeWorld);
  }
  // Only the first view of "main" is put under automation, the same one automation_view() returns.
  // The emptiness test works because the view is added to the list at the very end.
  bool automated = options_.automation && test_build() && window.label == "main" && window.webviews.empty();
  WebKitSettings* settings = webkit_settings_new_with_settings("enable-page-cache", FALSE, nullptr);
  // The interface is drawn well without compositing; another site (an
  // agent's browser view) keeps WebKit's policy, and so does a view under
  // automation that asked for it: WebKitWebDriver's screenshots never answer
  // from a page drawn without compositing (2.50).
  if (!impl_->accelerated && bridge && !(automated && options_.automation_composited)) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  // The context, content manager and automation flag can be set only while the view is
  // constructed, so they are passed here and not through setters.
  rec->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->web, "user-content-manager",
                                           rec->ucm, "settings", settings, "is-controlled-by-automation",
                                           automated ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_signal_connect(rec->view, "load-changed", G_CALLBACK(on_load_changed_cb), rec.get());
  g_signal_connect(rec->view, "web-process-terminated", G_CALLBACK(on_process_gone_cb), rec.get());
  if (bridge && window.drag_drop) {
    // Both labels are copied into the callback, which runs long after this call. The event goes to
    // the window's label, while the log names the view.
    rec->drop = std::make_unique<DropWatch>(rec->view, [this, window_label = window.label, label](std::string payload) {
      if (auto sent = emit_to(window_label, kDragDropEvent, payload); !sent) {
        log(fmt::format("[vantory] WARN shell.drag-drop-failed webview={} err={}", log_safe(label), sent.error()));
      }
    });
  }
  // Registers the view's id and current page generation before any page is loaded, so that
  // listeners can be tied to the page that asked for them.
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
  // Must follow the two checks above that read an empty list as "this is the first view".
  window.webviews.push_back(rec);
  return rec;
}

// Sets up the window before its view, and the view's guards before its first load. The window is
// shown last, so it appears with its size, menu and saved geometry already in place.
void GtkShell::create_window(const app_context::WindowConfig& config, bool first) {
  auto rec = std::make_unique<WindowRec>();
  rec->label = config.label;
  rec->drag_drop = config.drag_drop_enabled;
  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // An extra reference, so that the pointer in the record stays valid after GTK destroys the
  // window.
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
    // A fitted window takes its position from the fit, and config.center is then not applied: the
    // clamped branch comes first.
    if (fit.x && fit.y) gtk_window_move(rec->window, *fit.x, *fit.y);
  } else if (config.center) {
    gtk_window_set_position(rec->window, GTK_WIN_POS_CENTER);
  }
  if (config.maximized) gtk_window_maximize(rec->window);
  if (config.fullscreen) gtk_window_fullscreen(rec->window);
  // RGBA needs four bytes a pixel, so a 64 by 64 icon must hold exactly 16384. The width test is
  // needed because an empty icon would pass the size test as 0 == 0.
  if (context_.default_icon.rgba.size() == 4u * context_.default_icon.width * context_.default_icon.height &&
      context_.default_icon.width > 0) {
    // The pixbuf does not copy the pixels and has no free function, so the bytes in context_ must
    // stay unchanged and in place as long as the icon is in use.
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
  // The handlers get the record's address, which stays the same when its unique_ptr is moved into
  // windows_ below.
  g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete_cb), rec.get());
  g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy_cb), rec.get());
  g_signal_connect(widget, "notify::is-active", G_CALLBACK(on_active_cb), rec.get());
  g_signal_connect(widget, "window-state-event", G_CALLBACK(on_window_state_cb), rec.get());
  g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure_cb), rec.get());
  g_signal_connect(widget, "map-event", G_CALLBACK(on_map_cb), rec.get());
  g_signal_connect(widget, "key-press-event", G_CALLBACK(on_key_press_cb), rec.get());

  // Taken before the move, after which `rec` is null.
  WindowRec& w = *rec;
  windows_.push_back(std::move(rec));
  {
    // The handle list is changed under its mutex here and in on_destroy(). The handle is added
    // before the view exists, so events from the page can already find the window.
    std::lock_guard lock(handles_mutex_);
    handles_.emplace_back(w.label, std::make_shared<ShellWindow>(weak_from_this(), w.label));
  }
  auto view = make_webview(w, w.label, true);
  std::string url = page_url(config.url);
  // The replacement address goes through page_url() too, so it may be a bare path, and it applies
  // only to the first window of a test build.
  if (first && options_.main_url && test_build()) url = page_url(*options_.main_url);
  // the interface stays on its own origin: a dropped file or link, or a
  // page's script, must not replace it
  view->origin = url_origin(url);
  if (view->origin) {
    // Connected before the load below, so that the first navigation is already covered.
    g_signal_connect(view->view, "decide-policy", G_CALLBACK(on_decide_policy_cb), view.get());
    g_signal_connect(view->view, "load-failed", G_CALLBACK(on_load_failed_cb), view.get());
  } else {
    log(fmt::format("[vantory] WARN shell.navigation_unguarded webview={} scheme={}", log_safe(view->label),
                    log_safe(url_scheme(url))));
  }
  if (config.label != "main" && keeps_state(config.label)) {
    // other windows get their saved geometry back at once; "main" only when the setup asks
    auto it = states_.find(config.label);
    // Visibility is left out of the mask, so config.visible decides whether the window appears,
    // even if it was saved hidden.
    if (it != states_.end()) apply_state(w, it->second, api::kStateAll & ~api::kStateVisible);
  }
  webkit_web_view_load_uri(view->view, url.c_str());
  if (config.visible) gtk_widget_show(GTK_WIDGET(w.window));
}

// Adds a further view to an existing window. It must run on the main thread, as it returns an
// error elsewhere instead of hopping there.
api::Result<api::NativeWebview> GtkShell::add_webview(std::string_view window, const WebviewOptions& options) {
  if (!is_main_thread()) return std::unexpected("web views are added on the main thread");
  WindowRec* w = find_window(window);
  if (!w) return std::unexpected(fmt::format("window {} is gone", window));
  // An empty label is refused with the same message as one already in use.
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
  // The address follows the rules of page_url(), so a bare path loads from the local origin.
  webkit_web_view_load_uri(v->view, page_url(url).c_str());
  return {};
}

WebKitWebView* GtkShell::automation_view() {
  WindowRec* w = find_window("main");
  if (!w || w->webviews.empty()) return nullptr;
  return w->webviews.front()->view;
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
  // GTK can emit "destroy" more than once for a widget; the second time there is nothing left to
  // release.
  if (rec.destroyed) return;
  if (builder_.on_window_event) {
    // Sent while the record is unmarked and the handle still listed, so the handler can still look
    // the window up by label.
    if (auto handle = window(rec.label)) builder_.on_window_event(*this, *handle, api::WindowEvent::Destroyed);
  }
  rec.destroyed = true;
  for (auto& v : rec.webviews) {
    listeners_.remove(v->id);
    v->drop.reset();  // while its web view is still alive
    // Removes every handler connected with this record as its data, including the navigation
    // guards from create_window(). A later signal would otherwise reach a freed record.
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
  // The property notification does not say which way focus went, so the current value is read.
  builder_.on_window_event(*this, *handle,
                           gtk_window_is_active(rec.window) ? api::WindowEvent::Focused : api::WindowEvent::Unfocused);
}

// These flags tell on_configure() when to stop recording geometry, and tell capture_state() when
// to use what was recorded.
void GtkShell::on_window_state(WindowRec& rec, GdkEventWindowState* event) {
  rec.maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  rec.fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

// Remembers the last geometry from before maximising. A window of 800 by 600 maximised to 1920 by
// 1080 keeps 800 by 600 in rec.normal.
void GtkShell::on_configure(WindowRec& rec) {
  if (rec.maximized || rec.fullscreen) return;
  rec.normal = capture_state(rec);
}

void GtkShell::on_window_removed() {
  // exchange() returns the old value, so the event is sent only if no exit was requested before.
  if (gtk_application_get_windows(impl_->app) == nullptr && !exit_requested_.exchange(true)) {
    run_event(api::RunEvent::ExitRequested);  // the last window closed; the application ends by itself
  }
}

// Sizes and positions are stored in physical pixels, and apply_state() divides by the scale in
// force when they are restored.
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
  // Saves the normal geometry together with the maximised flag, so that leaving the maximised
  // state after a restart returns to the earlier size. If none was recorded, the current geometry
  // stays.
  if ((s.maximized || s.fullscreen) && rec.normal) {
    s.width = rec.normal->width;
    s.height = rec.normal->height;
    s.x = rec.normal->x;
    s.y = rec.normal->y;
  }
  return s;
}

// Applies only the parts named in `flags`. Size and position come before maximising and
// fullscreen, so that they become the geometry the window returns to.
void GtkShell::apply_state(WindowRec& rec, const WindowState& s, unsigned flags) {
  int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(rec.window)));
  if (flags & api::kStateDecorations) gtk_window_set_decorated(rec.window, s.decorated);
  // A zero width or height means there is no usable size, and the window keeps the one it has.
  if ((flags & api::kStateSize) && s.width > 0 && s.height > 0) {
    // The default size matters only before the window is first shown; the resize also covers one
    // already on screen. A saved width of 1601 at scale 2 gives 800.
    gtk_window_set_default_size(rec.window, static_cast<int>(s.width) / scale, static_cast<int>(s.height) / scale);
    gtk_window_resize(rec.window, static_cast<int>(s.width) / scale, static_cast<int>(s.height) / scale);
  }
  if (flags & api::kStatePosition) {
    // Clears the centring that create_window() may have set, which would compete with the move.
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
  // The job owns copies of the file object and the states, so the main thread can go on changing
  // states_ while it writes.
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

}  // namespace platform
