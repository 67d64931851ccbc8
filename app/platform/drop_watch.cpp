#include "app/platform/drop_watch.hpp"

#include "app/platform/drop.hpp"

namespace platform {

namespace {

void on_data_cb(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                gpointer self) {
  static_cast<DropWatch*>(self)->on_data(context, data);
}

gboolean on_drop_cb(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer self) {
  static_cast<DropWatch*>(self)->on_drop(context, x, y);
  return FALSE;  // WebKit's own handler (connected after) takes the drop
}

}  // namespace

DropWatch::DropWatch(WebKitWebView* view, Report report) : view_(view), report_(std::move(report)) {
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_data_cb), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drop_cb), this);
}

DropWatch::~DropWatch() {
  g_signal_handlers_disconnect_by_data(view_, this);
  if (context_) g_object_unref(context_);
}

void DropWatch::follow(GdkDragContext* context) {
  if (context == context_) return;
  if (context_) g_object_unref(context_);
  context_ = GDK_DRAG_CONTEXT(g_object_ref(context));
  uris_.reset();
  dropped_.reset();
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
  if (dropped_) {
    Point at = *dropped_;
    dropped_.reset();
    uris_.reset();
    report(uris, at);
    return;
  }
  uris_ = std::move(uris);
}

void DropWatch::on_drop(GdkDragContext* context, int x, int y) {
  follow(context);
  if (!uris_) {
    dropped_ = Point{x, y};
    return;
  }
  std::vector<std::string> uris = std::move(*uris_);
  uris_.reset();
  report(uris, Point{x, y});
}

void DropWatch::report(const std::vector<std::string>& uris, Point at) {
  std::vector<std::string> paths = local_paths(uris);
  if (paths.empty()) return;
  report_(drag_drop_payload(paths, at.x, at.y));
}

}  // namespace platform
