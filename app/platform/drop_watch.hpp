// Reports the local files dropped on one web view, beside WebKit's own
// handling of the drop (the page's DOM drop events still fire): GTK's drag
// signals fed to a DropTracker (drop.hpp). Main thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>

#include "app/platform/drop.hpp"

namespace platform {

class DropWatch {
 public:
  // Called with the event's payload, once per drop.
  using Report = std::function<void(std::string payload)>;

  // Connects to `view`'s drag signals ahead of WebKit's own (which it
  // connects after the defaults); `view` is alive when the watch is
  // destroyed.
  DropWatch(WebKitWebView* view, Report report);
  ~DropWatch();
  DropWatch(const DropWatch&) = delete;
  DropWatch& operator=(const DropWatch&) = delete;

  void on_data(GdkDragContext* context, GtkSelectionData* data);
  void on_drop(GdkDragContext* context, int x, int y);

 private:
  void follow(GdkDragContext* context);
  void send(std::optional<std::string> payload);

  WebKitWebView* view_;
  Report report_;
  DropTracker tracker_;
  GdkDragContext* context_ = nullptr;  // one reference of ours: the drag the tracker follows stays unique
};

}  // namespace platform
