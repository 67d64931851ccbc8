// Reports the local files dropped on one web view, beside WebKit's own
// handling of the drop (the page's DOM drop events still fire). Main thread
// only.
//
// WebKit asks for a drag's data while the pointer moves over the view, not
// at the drop, so a URI list that arrives means nothing by itself: the
// watch keeps the latest list of the drag over the view and reports it when
// "drag-drop" comes for that same drag. A drop that comes before its list
// is reported when the list arrives. A drop without local files is not
// reported.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class DropWatch {
 public:
  // Called with the event's payload (drop.hpp), once per drop.
  using Report = std::function<void(std::string payload)>;

  // Connects to `view`'s drag signals; `view` outlives the watch or is
  // destroyed after it.
  DropWatch(WebKitWebView* view, Report report);
  ~DropWatch();
  DropWatch(const DropWatch&) = delete;
  DropWatch& operator=(const DropWatch&) = delete;

  void on_data(GdkDragContext* context, GtkSelectionData* data);
  void on_drop(GdkDragContext* context, int x, int y);

 private:
  struct Point {
    int x = 0;
    int y = 0;
  };

  // Makes `context` the drag the state below is about.
  void follow(GdkDragContext* context);
  void report(const std::vector<std::string>& uris, Point at);

  WebKitWebView* view_;
  Report report_;
  GdkDragContext* context_ = nullptr;                // one reference of ours: the drag followed
  std::optional<std::vector<std::string>> uris_;     // its URI list, once it came
  std::optional<Point> dropped_;                     // where it was dropped before its list came
};

}  // namespace platform
