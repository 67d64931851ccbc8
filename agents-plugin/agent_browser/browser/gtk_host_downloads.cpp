// A view's downloads: their destination asked of the view's handler (none:
// cancelled), and their one completion, which reaches the handler even when
// the view is gone by then.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agent_browser/browser/gtk_host_parts.hpp"

namespace browser {

namespace host_parts {

// Each download carries its own context from the destination decision to its completion. When
// WebKit asks for a destination, the label, the request URL and a weak reference to the view table
// are stored on the download object, and only then is the view's handler asked for a path. A
// failure just sets a mark there. The finish step reads it all back, looks the label up in the
// table and reports the outcome, without touching the view.
static gboolean on_destination(WebKitDownload* download, gchar* suggested, gpointer);
static void on_download_failed(WebKitDownload* download, GError*, gpointer);
static void on_download_finished(WebKitDownload* download, gpointer);

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_destination), nullptr);
}

static gboolean on_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  Entry* e = view ? entry_of(view) : nullptr;
  // This cancel comes before the completion signals are connected, so a download without a handler
  // ends unreported.
  if (!e || !e->handlers.download) {
    webkit_download_cancel(download);
    return TRUE;
  }
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // the completion (a refused one too) reaches the view's handler even when the view is gone by then
  g_object_set_data_full(G_OBJECT(download), "vantory-label", g_strdup(e->label.c_str()), g_free);
  g_object_set_data_full(G_OBJECT(download), "vantory-url", g_strdup(uri ? uri : ""), g_free);
  // The copy is weak, so a long download does not keep the table alive; the finish step must lock
  // it first.
  if (auto* weak = static_cast<std::weak_ptr<Table>*>(g_object_get_data(G_OBJECT(view), "vantory-table"))) {
    g_object_set_data_full(G_OBJECT(download), "vantory-table", new std::weak_ptr<Table>(*weak), drop_weak_table);
  }
  // Connected before the handler is asked, so that cancelling on its refusal still reports a
  // completion, with success false.
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
  auto path = e->handlers.download(e->label, uri ? uri : "", suggested ? suggested : "");
  if (!path) {
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_destination(download, path->c_str());
  return TRUE;
}

static void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  g_object_set_data(G_OBJECT(download), "vantory-failed", GINT_TO_POINTER(1));
}

// "finished" follows "failed" too: one completion either way.
static void on_download_finished(WebKitDownload* download, gpointer) {
  auto* weak = static_cast<std::weak_ptr<Table>*>(g_object_get_data(G_OBJECT(download), "vantory-table"));
  auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(download), "vantory-label"));
  auto* url = static_cast<const char*>(g_object_get_data(G_OBJECT(download), "vantory-url"));
  auto table = weak ? weak->lock() : nullptr;
  if (!table || !label || !url) return;
  std::function<void(const std::string&, const std::string&, const std::optional<std::string>&, bool)> done;
  {
    // The callback is copied under the lock and called after its release, so it may take the
    // table's mutex itself without deadlock.
    std::lock_guard lock(table->mutex);
    auto it = table->entries.find(std::string_view(label));
    if (it != table->entries.end()) done = it->second->handlers.download_done;
  }
  if (!done) return;
  const bool failed = g_object_get_data(G_OBJECT(download), "vantory-failed") != nullptr;
  std::optional<std::string> path;
  if (const char* dest = webkit_download_get_destination(download); dest && *dest) {
    if (gchar* file = g_filename_from_uri(dest, nullptr, nullptr)) {
      path = file;
      g_free(file);
    } else {
      path = dest;
    }
  }
  done(label, url, path, !failed);
}

}  // namespace host_parts

}  // namespace browser
