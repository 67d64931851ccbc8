// The window and webview groups: queries and actions on the calling window
// (or the one an argument `label` names), run on the main thread.
#include <cmath>
#include <functional>
#include <map>
#include <memory>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/platform/modules/args.hpp"
#include "app/platform/modules/groups.hpp"
#include "app/platform/modules/on_main.hpp"
#include "kit/utf8.hpp"

namespace platform::modules {

namespace {

namespace json = boost::json;

using Query = std::function<api::Result<json::value>(api::App&, const GtkTarget&, const Args&)>;

// Rounds to the nearest whole number, halves away from zero, so the page receives integers rather
// than fractions.
json::object size_json(double width, double height) {
  return {{"width", static_cast<std::int64_t>(std::lround(width))},
          {"height", static_cast<std::int64_t>(std::lround(height))}};
}

json::object position_json(double x, double y) {
  return {{"x", static_cast<std::int64_t>(std::lround(x))}, {"y", static_cast<std::int64_t>(std::lround(y))}};
}

// GDK reports geometry in logical units, and the answer is in device pixels: a monitor of 1920 by
// 1080 with scale 2 is reported as 3840 by 2160. The work area is scaled the same way. A null
// monitor becomes JSON null, so callers can pass on whatever GDK returned.
json::value monitor_json(GdkMonitor* monitor) {
  if (monitor == nullptr) return nullptr;
  const int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  json::object out;
  out["name"] = model != nullptr ? json::value(kit::lossy_utf8(model)) : json::value(nullptr);
  out["size"] = size_json(geometry.width * scale, geometry.height * scale);
  out["position"] = position_json(geometry.x * scale, geometry.y * scale);
  out["workArea"] = json::object{{"size", size_json(work.width * scale, work.height * scale)},
                                 {"position", position_json(work.x * scale, work.y * scale)}};
  out["scaleFactor"] = static_cast<double>(scale);
  return out;
}

GdkDisplay* display_of(const GtkTarget& t) { return gtk_widget_get_display(GTK_WIDGET(t.toplevel)); }

// A toplevel that is not realized has no GdkWindow yet. It then counts as having no state bits, so
// the state queries built on this answer false instead of failing.
GdkWindowState state_of(const GtkTarget& t) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(t.toplevel));
  return gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
}

// May return null, as a display can lack a seat or a seat a pointer; callers turn that into an
// error.
GdkDevice* pointer_of(GdkDisplay* display) {
  GdkSeat* seat = gdk_display_get_default_seat(display);
  return seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
}

api::Result<json::value> flag(bool value) { return json::value(value); }

api::Result<json::value> done() { return json::value(nullptr); }

// Once the window is realized, the extents include the window manager's frame. Before that, GTK's
// own position and size stand in, which know nothing of that frame. Both are logical units and are
// scaled to device pixels at the end.
api::Result<json::value> outer_rect(const GtkTarget& t, bool position) {
  const int scale = scale_of(t.toplevel);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(t.toplevel));
  GdkRectangle frame{};
  if (gdk != nullptr) {
    gdk_window_get_frame_extents(gdk, &frame);
  } else {
    gtk_window_get_position(t.toplevel, &frame.x, &frame.y);
    gtk_window_get_size(t.toplevel, &frame.width, &frame.height);
  }
  if (position) return position_json(frame.x * scale, frame.y * scale);
  return size_json(frame.width * scale, frame.height * scale);
}

void toggle_maximize(GtkWindow* window) {
  // GTK learns the maximized state from the window system, so the choice rests on the last state
  // reported, not on the last request made.
  if (gtk_window_is_maximized(window)) {
    gtk_window_unmaximize(window);
  } else {
    gtk_window_maximize(window);
  }
}

std::string theme_name() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return "light";
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  // The name arrives as a newly allocated copy that must be freed here, and g_free accepts null.
  // The closing nullptr ends the variable argument list.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string theme = name != nullptr ? name : "";
  g_free(name);
  // A theme such as "Adwaita-dark" counts as dark by its suffix even when the preference flag is
  // off; either sign alone is enough.
  const bool dark_theme = theme.size() >= 5 && (theme.ends_with("-dark") || theme.ends_with(":dark"));
  return prefer_dark || dark_theme ? "dark" : "light";
}

// Maps a command name to the function that answers it. The table is built once on first use and
// only read afterwards, so run_query may search it on the calling thread; the functions themselves
// call GTK and must run on the main thread. Actions sit here beside the queries and answer null
// through done(). A function reports failure by returning an error, never by touching the
// resolver.
const std::map<std::string, Query, std::less<>>& window_queries() {
  static const std::map<std::string, Query, std::less<>> table = {
      {"available_monitors",
       [](api::App&, const GtkTarget& t, const Args&) -> api::Result<json::value> {
         json::array out;
         GdkDisplay* display = display_of(t);
         for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
           out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
         }
         return out;
       }},
      {"current_monitor",
       [](api::App&, const GtkTarget& t, const Args&) -> api::Result<json::value> {
         GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(t.toplevel));
         // An unrealized window is on no monitor yet, which is answered with null rather than an
         // error.
         if (gdk == nullptr) return json::value(nullptr);
         return monitor_json(gdk_display_get_monitor_at_window(display_of(t), gdk));
       }},
      {"primary_monitor",
       [](api::App&, const GtkTarget& t, const Args&) -> api::Result<json::value> {
         GdkDisplay* display = display_of(t);
         GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
         // X servers without a marked primary output (Xvfb) count the first.
         if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) {
           monitor = gdk_display_get_monitor(display, 0);
         }
         return monitor_json(monitor);
       }},
      {"monitor_from_point",
       [](api::App&, const GtkTarget& t, const Args& args) -> api::Result<json::value> {
         auto x = args.number("x");
         if (!x) return std::unexpected(x.error());
         auto y = args.number("y");
         if (!y) return std::unexpected(y.error());
         GdkDisplay* display = display_of(t);
         for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
           GdkMonitor* monitor = gdk_display_get_monitor(display, i);
           const double scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
           GdkRectangle g{};
           gdk_monitor_get_geometry(monitor, &g);
           // The point is compared in device pixels, so the logical bounds are scaled first. The
           // right and lower edges are excluded: with two monitors 1920 wide side by side at scale
           // 1, x = 1920 belongs to the second only. A point outside every monitor gives null.
           if (*x >= g.x * scale && *x < (g.x + g.width) * scale && *y >= g.y * scale &&
               *y < (g.y + g.height) * scale) {
             return monitor_json(monitor);
           }
         }
         return json::value(nullptr);
       }},
      {"cursor_position",
       [](api::App&, const GtkTarget& t, const Args&) -> api::Result<json::value> {
         GdkDevice* pointer = pointer_of(display_of(t));
         if (pointer == nullptr) return std::unexpected(std::string("no pointer device"));
         int x = 0;
         int y = 0;
         gdk_device_get_position(pointer, nullptr, &x, &y);
         // The pointer position is in logical units, so it is scaled like the other positions,
         // using the factor of the target window.
         const int scale = scale_of(t.toplevel);
         return position_json(x * scale, y * scale);
       }},
      {"inner_position",
       [](api::App&, const GtkTarget& t, const Args&) -> api::Result<json::value> {
         int x = 0;
         int y = 0;
         GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(t.toplevel));
         if (gdk != nullptr) {
           // The origin is that of the window's own area in root coordinates, without the window
           // manager's frame that outer_rect includes.
           gdk_window_get_origin(gdk, &x, &y);
         } else {
           gtk_window_get_position(t.toplevel, &x, &y);
         }
         const int scale = scale_of(t.toplevel);
         return position_json(x * scale, y * scale);
       }},
      {"inner_size",
       [](api::App&, const GtkTarget& t, const Args&) -> api::Result<json::value> {
         int width = 0;
         int height = 0;
         // Logical size without the window manager's frame, then scaled to device pixels;
         // outer_size starts from the frame extents instead.
         gtk_window_get_size(t.toplevel, &width, &height);
         const int scale = scale_of(t.toplevel);
         return size_json(width * scale, height * scale);
       }},
      {"outer_position",
       [](api::App&, const GtkTarget& t, const Args&) { return outer_rect(t, true); }},
      {"outer_size", [](api::App&, const GtkTarget& t, const Args&) { return outer_rect(t, false); }},
      {"scale_factor",
       [](api::App&, const GtkTarget& t, const Args&) -> api::Result<json::value> {
         // Sent as a floating-point number although the factor is whole, the same type
         // monitor_json uses for "scaleFactor".
         return json::value(static_cast<double>(scale_of(t.toplevel)));
       }},
      {"is_always_on_top",
       [](api::App&, const GtkTarget& t, const Args&) { return flag(state_of(t) & GDK_WINDOW_STATE_ABOVE); }},
      {"is_closable",
       [](api::App&, const GtkTarget& t, const Args&) { return flag(gtk_window_get_deletable(t.toplevel)); }},
      {"is_decorated",
       [](api::App&, const GtkTarget& t, const Args&) { return flag(gtk_window_get_decorated(t.toplevel)); }},
      {"is_enabled",
       [](api::App&, const GtkTarget& t, const Args&) {
         return flag(gtk_widget_get_sensitive(GTK_WIDGET(t.toplevel)));
       }},
      {"is_focused",
       [](api::App&, const GtkTarget& t, const Args&) -> api::Result<json::value> {
         // Asks the window object instead of GTK, so this can fail, and its error is handed on to
         // the caller.
         auto focused = t.window->is_focused();
         if (!focused) return std::unexpected(focused.error());
         return json::value(*focused);
       }},
      {"is_fullscreen",
       [](api::App&, const GtkTarget& t, const Args&) { return flag(state_of(t) & GDK_WINDOW_STATE_FULLSCREEN); }},
      // GTK maximizes only a resizable window.
      {"is_maximizable",
       [](api::App&, const GtkTarget& t, const Args&) { return flag(gtk_window_get_resizable(t.toplevel)); }},
      {"is_maximized",
       [](api::App&, const GtkTarget& t, const Args&) { return flag(gtk_window_is_maximized(t.toplevel)); }},
      // A window of this platform can always be minimized.
      {"is_minimizable", [](api::App&, const GtkTarget&, const Args&) { return flag(true); }},
      {"is_minimized",
       [](api::App&, const GtkTarget& t, const Args&) { return flag(state_of(t) & GDK_WINDOW_STATE_ICONIFIED); }},
      {"is_resizable",
       [](api::App&, const GtkTarget& t, const Args&) { return flag(gtk_window_get_resizable(t.toplevel)); }},
      {"is_visible",
       [](api::App&, const GtkTarget& t, const Args&) -> api::Result<json::value> {
         auto visible = t.window->is_visible();
         if (!visible) return std::unexpected(visible.error());
         return json::value(*visible);
       }},
      {"title",
       [](api::App&, const GtkTarget& t, const Args&) -> api::Result<json::value> {
         auto title = t.window->title();
         if (!title) return std::unexpected(title.error());
         // The title is made valid UTF-8 before it goes into the JSON answer.
         return json::value(kit::lossy_utf8(*title));
       }},
      {"theme", [](api::App&, const GtkTarget&, const Args&) -> api::Result<json::value> { return json::value(theme_name()); }},
      {"show",
       [](api::App&, const GtkTarget& t, const Args&) -> api::Result<json::value> {
         if (auto ok = t.window->show(); !ok) return std::unexpected(ok.error());
         return done();
       }},
      {"set_focus",
       [](api::App&, const GtkTarget& t, const Args&) -> api::Result<json::value> {
         if (auto ok = t.window->set_focus(); !ok) return std::unexpected(ok.error());
         return done();
       }},
      {"close",
       [](api::App&, const GtkTarget& t, const Args&) -> api::Result<json::value> {
         if (auto ok = t.window->close(); !ok) return std::unexpected(ok.error());
         return done();
       }},
      {"minimize",
       [](api::App&, const GtkTarget& t, const Args&) {
         // This is a request to the window manager, so the null answer means it was sent. An
         // "is_minimized" call straight afterwards may still see the old state.
         gtk_window_iconify(t.toplevel);
         return done();
       }},
      {"toggle_maximize",
       [](api::App&, const GtkTarget& t, const Args&) {
         toggle_maximize(t.toplevel);
         return done();
       }},
      // The title bar's double click: nothing for a window that cannot be maximized.
      {"internal_toggle_maximize",
       [](api::App&, const GtkTarget& t, const Args&) {
         // A window that is not resizable still gets the normal null answer, so the page sees no
         // error. The plain "toggle_maximize" command has no such check.
         if (gtk_window_get_resizable(t.toplevel)) toggle_maximize(t.toplevel);
         return done();
       }},
      {"start_dragging",
       [](api::App&, const GtkTarget& t, const Args&) -> api::Result<json::value> {
         GdkDevice* pointer = pointer_of(display_of(t));
         if (pointer == nullptr) return std::unexpected(std::string("no pointer device"));
         int x = 0;
         int y = 0;
         gdk_device_get_position(pointer, nullptr, &x, &y);
         // Hands the move over to the window manager as a drag with button 1. The coordinates stay
         // in logical root units here, so they must not be scaled as "cursor_position" does. No
         // input event is at hand to take a timestamp from, hence GDK_CURRENT_TIME.
         gtk_window_begin_move_drag(t.toplevel, 1, x, y, GDK_CURRENT_TIME);
         return done();
       }},
  };
  return table;
}

// The counterpart of window_queries() for the web view widget inside the window, with the same
// rules: built once, read from any thread, its functions run on the main thread.
const std::map<std::string, Query, std::less<>>& webview_queries() {
  static const std::map<std::string, Query, std::less<>> table = {
      {"webview_position",
       [](api::App&, const GtkTarget& t, const Args&) -> api::Result<json::value> {
         int x = 0;
         int y = 0;
         // The translation fails when the widgets are not realized or share no toplevel; the
         // position then reads as 0, 0. Otherwise it is the web view's upper left corner relative
         // to the toplevel, not to the screen.
         if (!gtk_widget_translate_coordinates(t.webview, GTK_WIDGET(t.toplevel), 0, 0, &x, &y)) x = y = 0;
         const int scale = scale_of(t.toplevel);
         return position_json(x * scale, y * scale);
       }},
      {"webview_size",
       [](api::App&, const GtkTarget& t, const Args&) -> api::Result<json::value> {
         GtkAllocation allocation{};
         gtk_widget_get_allocation(t.webview, &allocation);
         const int scale = scale_of(t.toplevel);
         // Negative sizes are raised to 0 before scaling, so the page never receives one.
         return size_json(std::max(0, allocation.width) * scale, std::max(0, allocation.height) * scale);
       }},
      {"set_webview_focus",
       [](api::App&, const GtkTarget& t, const Args&) {
         gtk_widget_grab_focus(t.webview);
         return done();
       }},
      // Only where the shell let the web view have developer tools.
      {"internal_toggle_devtools",
       [](api::App&, const GtkTarget& t, const Args&) {
         // The target holds its web view as a plain widget, so the type is checked before the
         // cast. When it is another widget, or developer extras are off, nothing happens and the
         // answer is still null.
         if (WEBKIT_IS_WEB_VIEW(t.webview)) {
           WebKitWebView* view = WEBKIT_WEB_VIEW(t.webview);
           if (webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(view))) {
             WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
             // The inspector has a view of its own only while it is loaded, so a non-null one is
             // taken to mean it is open and should be closed.
             if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
               webkit_web_inspector_close(inspector);
             } else {
               webkit_web_inspector_show(inspector);
             }
           }
         }
         return done();
       }},
  };
  return table;
}

// Runs the table's query for the call on the main thread.
bool run_query(api::App& app, const std::map<std::string, Query, std::less<>>& table, api::Invocation& inv) {
  auto it = table.find(inv.command);
  // False tells the caller that the command is not in this table; nothing has been answered and
  // the resolver is still in place.
  if (it == table.end()) return false;
  auto args = Args::parse(inv);
  if (!args) return refused(inv, args.error());
  auto label = args->opt_string("label");
  if (!label) return refused(inv, label.error());
  // Without a `label` argument the call is aimed at the window it came from.
  std::string target_label = label->value_or(inv.window_label);
  // Arguments are checked first because the resolver is moved away here, after which `inv` can no
  // longer answer. The closure owns copies of the query, label and arguments, so it does not
  // depend on `inv` when it runs later. The app is held by reference and must outlive the queued
  // work.
  on_main(app, std::move(inv.resolver),
          [&app, query = it->second, target_label, args = std::move(*args)](api::Resolver& resolver) {
            // The window is looked up when the work runs, not when it is queued, so one that
            // closed in between gives an error instead of a stale pointer.
            auto target = gtk_target(app, target_label);
            if (!target) return resolver.error(target.error());
            auto answer = query(app, *target, args);
            if (!answer) return resolver.error(answer.error());
            resolver.json(to_text(*answer));
          });
  // True means the call was accepted; the answer, or an error from the query, comes through the
  // resolver.
  return true;
}

}  // namespace

api::Plugin window_group() {
  return make_group("window", [](api::App& app, api::Invocation& inv) {
    // The mobile activity and scene of a window: none on this platform.
    if (inv.command == "activity_name" || inv.command == "scene_identifier") {
      inv.resolver.null();
      return true;
    }
    // The list is answered directly from the app's windows, without a target window or a trip
    // through on_main.
    if (inv.command == "get_all_windows") {
      json::array labels;
      for (const auto& window : app.windows()) labels.emplace_back(kit::lossy_utf8(window->label()));
      inv.resolver.json(to_text(labels));
      return true;
    }
    return run_query(app, window_queries(), inv);
  });
}

api::Plugin webview_group() {
  return make_group("webview", [](api::App& app, api::Invocation& inv) {
    if (inv.command == "get_all_webviews") {
      // One web view a window, labelled as its window.
      json::array views;
      for (const auto& window : app.windows()) {
        // Windows without a web view are left out, so this list can be shorter than that of
        // "get_all_windows".
        if (!window->is_webview_window()) continue;
        std::string label = kit::lossy_utf8(window->label());
        views.push_back(json::object{{"label", label}, {"windowLabel", label}});
      }
      inv.resolver.json(to_text(views));
      return true;
    }
    return run_query(app, webview_queries(), inv);
  });
}

}  // namespace platform::modules
