// What a view's page tells the host: its navigations and link targets (the
// new-window policy), the page script's messages through its world's own
// handler (and the view each document is told it is in), loads, titles,
// and the ends of the view and of its web process.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/gtk_host_parts.hpp"
#include "agents-plugin/agent_browser/browser/messages.hpp"
#include "agents-plugin/agent_browser/browser/page_script.hpp"
#include "agents-plugin/base/applog/applog.hpp"

namespace browser {

namespace host_parts {

bool is_marker_url(std::string_view url) {
  return !std::holds_alternative<marker::NotMarker>(classify_navigation(url));
}

// The view's web process ended under it (a crash, the memory limit): the
// view shows nothing until it loads again.
void on_web_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), "vantory-label"));
  const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED               ? "crashed"
                    : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory"
                                                                         : "terminated";
  applog::warn("browser.web_process_ended", fmt::format("label={} reason={}", label ? label : "", why));
}

gboolean on_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                   gpointer) {
  Entry* e = entry_of(view);
  if (!e) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    webkit_policy_decision_ignore(decision);
    const std::string u = uri ? uri : "";
    const bool marker = is_marker_url(u);
    // a page's own marker URL, whatever its scheme or port: its script
    // speaks through the world
    if (marker && e->in_world) return TRUE;
    if (!marker && e->handlers.admit_window && !e->handlers.admit_window(e->label, u)) return TRUE;
    run_new_window(view, *e, u, WindowFeatures{});  // a link's target: no features
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (e->in_world && is_marker_url(uri ? uri : "")) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (!e->handlers.navigation) return FALSE;
  if (!e->handlers.navigation(e->label, uri ? uri : "")) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The page script of the view's document learns which view it is in: a
// view made for a window.open shares its opener's scripts and their message
// handler, so each message names its view.
static void tell_view(WebKitWebView* view, const std::string& label) {
  std::string script = "window.vantoryView = \"";
  for (const char c : label) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || c == '_') {
      script += c;
    } else {
      script += fmt::format("\\x{:02x}", u);
    }
  }
  script += "\"; 0";
  const std::string world(kScriptWorld);
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), world.c_str(),
                                      nullptr, nullptr, nullptr, nullptr);
}

// A real press in the view: the display's, never an event a page makes.
gboolean on_press(GtkWidget* widget, GdkEvent*, gpointer) {
  if (Entry* e = entry_of(WEBKIT_WEB_VIEW(widget))) e->pressed_at = std::chrono::steady_clock::now();
  return FALSE;
}

// A message of a page script (its world's own handler, which no page
// reaches): the marker goes to the view it names, which must share the
// handler's scripts. One that names none (a frame of another origin, which
// cannot read its top's) goes to the one view that runs them; where several
// do (an opener and the tab or popup it opened), to the one the person
// pressed in within kPressWindow, whose press the message follows; else
// nowhere.
void on_script_message(WebKitUserContentManager* ucm, WebKitJavascriptResult* result, gpointer data) {
  auto table = static_cast<std::weak_ptr<Table>*>(data)->lock();
  if (!table) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_object(value)) return;
  auto field = [value](const char* name) -> std::optional<std::string> {
    JSCValue* v = jsc_value_object_get_property(value, name);
    std::optional<std::string> out;
    if (v && jsc_value_is_string(v)) {
      if (char* t = jsc_value_to_string(v)) {
        out = t;
        g_free(t);
      }
    }
    if (v) g_object_unref(v);
    return out;
  };
  const auto view = field("view");
  const auto url = field("url");
  if (!view || !url || !is_marker_url(*url)) return;
  Entry* to = nullptr;
  {
    std::lock_guard lock(table->mutex);
    int sharing = 0;
    Entry* pressed = nullptr;
    for (const auto& [label, e] : table->entries) {
      if (webkit_web_view_get_user_content_manager(e->view) != ucm) continue;
      ++sharing;
      if (view->empty() || label == *view) to = e.get();
      if (!pressed || e->pressed_at > pressed->pressed_at) pressed = e.get();
    }
    if (view->empty() && sharing != 1) {
      const bool recent = pressed && pressed->pressed_at != std::chrono::steady_clock::time_point{} &&
                          std::chrono::steady_clock::now() - pressed->pressed_at <= kPressWindow;
      to = recent ? pressed : nullptr;
    }
  }
  if (!to) {
    applog::debug("browser.page_message", "outcome=refused reason=unknownView");
    return;
  }
  run_new_window(to->view, *to, *url, WindowFeatures{});
}

void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  Entry* e = entry_of(view);
  if (e && (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED)) tell_view(view, e->label);
  if (!e || !e->handlers.load) return;
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  e->handlers.load(e->label, event == WEBKIT_LOAD_FINISHED, uri ? uri : "");
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer) {
  Entry* e = entry_of(view);
  if (!e || !e->handlers.title) return;
  const char* title = webkit_web_view_get_title(view);
  e->handlers.title(e->label, title ? title : "");
}

void on_destroyed(GtkWidget* widget, gpointer) {
  auto* weak = static_cast<std::weak_ptr<Table>*>(g_object_get_data(G_OBJECT(widget), "vantory-table"));
  auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "vantory-label"));
  auto table = weak ? weak->lock() : nullptr;
  if (!table || !label) return;
  std::lock_guard lock(table->mutex);
  auto it = table->entries.find(std::string_view(label));
  if (it != table->entries.end() && GTK_WIDGET(it->second->view) == widget) table->entries.erase(it);
}

}  // namespace host_parts

}  // namespace browser
