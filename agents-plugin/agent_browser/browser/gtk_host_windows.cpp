// A page's new windows: the view a window.open gets (a stand-in that loads
// nothing until WebKit has read its features at "ready-to-show", when the
// opener's new-window handler decides), the request a popup takes its view
// from, and a popup's own window on the desktop: its place within the work
// area, its title naming the host it shows, its close.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/gtk_host_parts.hpp"
#include "agents-plugin/agent_browser/browser/url.hpp"
#include "agents-plugin/agent_browser/popups/popups.hpp"
#include "agents-plugin/base/applog/applog.hpp"

namespace browser {

namespace host_parts {

// The views whose new-window handler is running; main thread.
std::set<WebKitWebView*>& in_handler() {
  static std::set<WebKitWebView*> views;
  return views;
}

// The handler runs on copies: it may close the view and its entry.
void run_new_window(WebKitWebView* view, const Entry& e, std::string url, const WindowFeatures& features) {
  auto handler = e.handlers.new_window;
  if (!handler) return;
  const std::string label = e.label;
  in_handler().insert(view);
  handler(label, url, features);
  in_handler().erase(view);
}

// What window.open asked for, as WebKit read it from its features. WebKit
// always fills the geometry, with the opener's window where the features
// name no size (its bar flags are the same either way): a size other than
// the opener window's was asked for.
static WindowFeatures features_of(WebKitWebView* related, WebKitWebView* opener) {
  WindowFeatures f;
  WebKitWindowProperties* props = webkit_web_view_get_window_properties(related);
  if (!props) return f;
  GdkRectangle g{};
  webkit_window_properties_get_geometry(props, &g);
  if (g.width <= 0 || g.height <= 0) return f;
  if (opener) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(opener));
    int w = 0, h = 0;
    if (GTK_IS_WINDOW(top)) gtk_window_get_size(GTK_WINDOW(top), &w, &h);
    if (w == g.width && h == g.height) return f;
  }
  f.size = std::pair<std::int64_t, std::int64_t>{g.width, g.height};
  f.position = std::pair<std::int64_t, std::int64_t>{g.x, g.y};
  return f;
}

// The view WebKit made for a window.open, waiting for its features: WebKit
// fills them in before "ready-to-show", when the view's new-window handler
// decides. Until then it loads nothing (its navigations are held); it
// goes at the handler's refusal, with its opener, or at its deadline,
// whichever comes first (the view's "vantory-stand-in" while it waits;
// main thread).
struct StandIn {
  WebKitWebView* opener = nullptr;  // none once the opener went
  std::string url;
  guint timer = 0;  // the deadline's source; 0 once it fired
  std::vector<WebKitPolicyDecision*> held;  // navigations held until the handler decided, one reference each
};

WindowRequest*& window_request() {
  static WindowRequest* running = nullptr;
  return running;
}

gboolean hold_until_shown(WebKitWebView* related, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  auto* waiting = static_cast<StandIn*>(g_object_get_data(G_OBJECT(related), "vantory-stand-in"));
  if (waiting && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    waiting->held.push_back(WEBKIT_POLICY_DECISION(g_object_ref(decision)));
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

static void on_opener_destroyed(GtkWidget*, gpointer related);
static void on_opener_finalized(gpointer related, GObject*);
static void on_ready_to_show(WebKitWebView* related, gpointer);

// The stand-in's record, taken off it with its watches ended; the view
// stays. None when it went already.
static std::unique_ptr<StandIn> detach_stand_in(WebKitWebView* related) {
  auto* waiting = static_cast<StandIn*>(g_object_get_data(G_OBJECT(related), "vantory-stand-in"));
  if (!waiting) return nullptr;
  std::unique_ptr<StandIn> s(waiting);
  g_object_set_data(G_OBJECT(related), "vantory-stand-in", nullptr);
  if (s->timer) g_source_remove(s->timer);
  if (s->opener) {
    g_signal_handlers_disconnect_by_func(s->opener, reinterpret_cast<gpointer>(on_opener_destroyed), related);
    g_object_weak_unref(G_OBJECT(s->opener), on_opener_finalized, related);
  }
  g_signal_handlers_disconnect_by_func(related, reinterpret_cast<gpointer>(on_ready_to_show), nullptr);
  return s;
}

// A stand-in nobody takes: its held navigations are refused and the view
// is destroyed (with the reference taken at "create") once WebKit's
// signal has returned.
static void discard(WebKitWebView* related, StandIn& s) {
  for (WebKitPolicyDecision* d : std::exchange(s.held, {})) {
    webkit_policy_decision_ignore(d);
    g_object_unref(d);
  }
  g_idle_add(
      [](gpointer data) -> gboolean {
        gtk_widget_destroy(GTK_WIDGET(data));
        g_object_unref(data);
        return G_SOURCE_REMOVE;
      },
      related);
}

// A stand-in that will never be shown goes.
static void drop_stand_in(WebKitWebView* related, std::string_view reason) {
  auto s = detach_stand_in(related);
  if (!s) return;
  discard(related, *s);
  applog::info("browser.popup_stand_in", fmt::format("outcome=dropped reason={}", reason));
}

static void on_opener_destroyed(GtkWidget*, gpointer related) {
  drop_stand_in(WEBKIT_WEB_VIEW(related), "openerClosed");
}

static void on_opener_finalized(gpointer related, GObject*) {
  // the opener is gone without its "destroy": nothing of it may be touched
  auto* s = static_cast<StandIn*>(g_object_get_data(G_OBJECT(related), "vantory-stand-in"));
  if (!s) return;
  g_signal_handlers_disconnect_by_func(s->opener, reinterpret_cast<gpointer>(on_opener_destroyed), related);
  s->opener = nullptr;
  drop_stand_in(WEBKIT_WEB_VIEW(related), "openerClosed");
}

static gboolean on_stand_in_deadline(gpointer related) {
  if (auto* s = static_cast<StandIn*>(g_object_get_data(G_OBJECT(related), "vantory-stand-in"))) s->timer = 0;
  drop_stand_in(WEBKIT_WEB_VIEW(related), "deadline");
  return G_SOURCE_REMOVE;
}

static void on_ready_to_show(WebKitWebView* related, gpointer) {
  auto* waiting = static_cast<StandIn*>(g_object_get_data(G_OBJECT(related), "vantory-stand-in"));
  if (!waiting) return;
  const WindowFeatures features = features_of(related, waiting->opener);
  std::unique_ptr<StandIn> s = detach_stand_in(related);
  WindowRequest request{related, s->opener, false};
  if (s->opener) {
    if (Entry* e = entry_of(s->opener)) {
      WindowRequest* outer = std::exchange(window_request(), &request);
      run_new_window(s->opener, *e, s->url, features);
      window_request() = outer;
    }
  }
  if (!request.taken) {
    discard(related, *s);
    return;
  }
  // a popup's window holds the view now; what it held goes to its own policy
  for (WebKitPolicyDecision* d : std::exchange(s->held, {})) {
    if (!on_policy(related, d, WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION, nullptr)) webkit_policy_decision_use(d);
    g_object_unref(d);
  }
  g_object_unref(related);
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer) {
  Entry* e = entry_of(view);
  if (!e) return nullptr;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string uri = request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  // window.open('') opens the empty document the page then writes into
  if (uri.empty()) uri = "about:blank";
  // a page's own marker URL, whatever its scheme or port, opens nothing and
  // says nothing: the page script speaks through its world's message handler
  const bool marker = is_marker_url(uri);
  if (marker && e->in_world) return nullptr;
  // the shield page's messages are answered at once
  if (marker || !e->handlers.new_window) {
    run_new_window(view, *e, uri, WindowFeatures{});
    return nullptr;
  }
  // past the view's budget nothing is made for it
  if (e->handlers.admit_window && !e->handlers.admit_window(e->label, uri)) return nullptr;
  // window.open's size and place come only on a view WebKit may fill in:
  // a stand-in of the opener's web process, read at "ready-to-show"; the
  // handler then decides (a tab, a popup window that takes this view, nothing)
  auto* weak = static_cast<std::weak_ptr<Table>*>(g_object_get_data(G_OBJECT(view), "vantory-table"));
  auto table = weak ? weak->lock() : nullptr;
  if (!table) return nullptr;
  auto* related = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view));
  g_object_ref_sink(related);
  auto* s = new StandIn{view, uri, 0, {}};
  g_object_set_data(G_OBJECT(related), "vantory-stand-in", s);
  g_object_weak_ref(G_OBJECT(view), on_opener_finalized, related);
  g_signal_connect(view, "destroy", G_CALLBACK(on_opener_destroyed), related);
  s->timer = g_timeout_add(static_cast<guint>(table->stand_in_deadline.count()), on_stand_in_deadline, related);
  g_signal_connect(related, "decide-policy", G_CALLBACK(hold_until_shown), nullptr);
  g_signal_connect(related, "ready-to-show", G_CALLBACK(on_ready_to_show), nullptr);
  return GTK_WIDGET(related);
}

// The work area of the monitor `widget` shows on (the display's first
// when it shows on none yet).
GdkRectangle work_area_near(GtkWidget* widget) {
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkMonitor* monitor = nullptr;
  if (GdkWindow* shown = gtk_widget_get_window(gtk_widget_get_toplevel(widget))) {
    monitor = gdk_display_get_monitor_at_window(display, shown);
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  GdkRectangle area{0, 0, 900, 700};
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// The host of `uri`, or `otherwise` when it has none.
std::string host_or(std::string_view uri, std::string_view otherwise) {
  const auto parsed = parse_url(uri);
  return parsed && !parsed->host.empty() ? parsed->host : std::string(otherwise);
}

// A popup's window names the host it shows (its opener's while it shows
// a document of no host, such as one the opener writes): a page's own
// title could claim to be anything.
void show_popup_host(WebKitWebView* view) {
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(view));
  if (!GTK_IS_WINDOW(window)) return;
  auto* opener_host = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "vantory-popup-opener-host"));
  const char* uri = webkit_web_view_get_uri(view);
  gtk_window_set_title(GTK_WINDOW(window), host_or(uri ? uri : "", opener_host ? opener_host : "about:blank").c_str());
}

void on_popup_uri(WebKitWebView* view, GParamSpec*, gpointer) { show_popup_host(view); }

// window.close(): a popup's window closes; an agent's view stays.
void on_close(WebKitWebView* view, gpointer) {
  Entry* e = entry_of(view);
  if (!e) return;
  if (!e->window) {
    applog::debug("browser.popup_close", "outcome=ignored reason=notPopup");
    if (e->handlers.close) e->handlers.close(e->label);
    return;
  }
  applog::info("browser.popup_close", fmt::format("label={} reason=page", e->label));
  // destroyed once WebKit's handler has returned
  struct Later {
    std::weak_ptr<Table> table;
    std::string label;
  };
  auto* weak = static_cast<std::weak_ptr<Table>*>(g_object_get_data(G_OBJECT(view), "vantory-table"));
  if (!weak) return;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        std::unique_ptr<Entry> gone;
        if (auto table = later->table.lock()) {
          std::lock_guard lock(table->mutex);
          auto it = table->entries.find(later->label);
          if (it != table->entries.end() && it->second->window) {
            gone = std::move(it->second);
            table->entries.erase(it);
          }
        }
        if (gone) gtk_widget_destroy(gone->window);
        return G_SOURCE_REMOVE;
      },
      new Later{*weak, e->label}, [](gpointer data) { delete static_cast<Later*>(data); });
}

// A popup's window went (closed by its page, by the user, or with its profile).
void on_popup_window_destroyed(GtkWidget* window, gpointer) {
  auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "vantory-popup-label"));
  if (!label) return;
  forget_popup_label(label);
  applog::info("browser.popup_closed", fmt::format("label={}", label));
}

}  // namespace host_parts

}  // namespace browser
