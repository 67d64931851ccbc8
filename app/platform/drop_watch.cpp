/*
 * Feeds GTK's drag signals to the tracker and hands a finished payload to the report callback,
 * synchronously within the signal. Both handlers go through DropWatch::follow before they touch
 * the tracker, so the context is referenced by the time the tracker relies on its address.
 */
#include "app/platform/drop_watch.hpp"

#include <vector>

namespace platform {

namespace {

void on_data_cb(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                gpointer self) {
  static_cast<DropWatch*>(self)->on_data(context, data);
}

gboolean on_drop_cb(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer self) {
  static_cast<DropWatch*>(self)->on_drop(context, x, y);
  return FALSE;  // WebKit's own handler takes the drop
}

}  // namespace

DropWatch::DropWatch(WebKitWebView* view, Report report) : view_(view), report_(std::move(report)) {
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_data_cb), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drop_cb), this);
}

DropWatch::~DropWatch() {
  // The handlers carry `this` as their data, so they have to go before the object does.
  g_signal_handlers_disconnect_by_data(view_, this);
  if (context_) g_object_unref(context_);
}

void DropWatch::follow(GdkDragContext* context) {
  // The old context is still referenced during this comparison, so a new drag cannot have been
  // allocated at the same address and pass for the old one.
  if (!tracker_.follow(context)) return;
  if (context_) g_object_unref(context_);
  context_ = GDK_DRAG_CONTEXT(g_object_ref(context));
}

void DropWatch::on_data(GdkDragContext* context, GtkSelectionData* data) {
  static const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  if (gtk_selection_data_get_target(data) != uri_list) return;
  follow(context);
  std::vector<std::string> uris;
  if (gchar** list = gtk_selection_data_get_uris(data)) {
    for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  // An empty list is passed on as well: it uses up a drop that was waiting, without a report.
  send(tracker_.list(context, std::move(uris)));
}

void DropWatch::on_drop(GdkDragContext* context, int x, int y) {
  follow(context);
  send(tracker_.drop(context, x, y));
}

void DropWatch::send(std::optional<std::string> payload) {
  if (payload) report_(std::move(*payload));
}

}  // namespace platform
