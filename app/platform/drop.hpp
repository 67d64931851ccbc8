// Files dropped on an interface web view, without GTK: which items of a
// drop's URI list are local files, and the payload of the event that reports
// the drop to the page ("vantory://drag-drop", see shell.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr std::string_view kDragDropEvent = "vantory://drag-drop";

// The absolute paths of the local files among `uris`, in their order: file:
// URIs without a host, with "localhost" or with this machine's name. Other
// URIs, malformed ones and paths that are not UTF-8 (a page cannot be given
// them unchanged) are left out.
std::vector<std::string> local_paths(const std::vector<std::string>& uris);

// {"paths":[...],"position":{"x":x,"y":y}}
std::string drag_drop_payload(const std::vector<std::string>& paths, int x, int y);

// Tells a drop from the motion before it, for one web view. WebKit asks for
// a drag's data while the pointer moves over the view, not at the drop, so a
// URI list that arrives means nothing by itself: the tracker keeps the latest
// list of the drag it follows and answers the payload to report when that
// drag is dropped. A drop that comes before its list is answered when the
// list arrives. A drop without local files answers nothing. A drag is named
// by an identity its caller keeps unique while it is followed (a reference to
// GTK's drag context); a new one replaces what was kept of the old.
class DropTracker {
 public:
  // The drag's URI list arrived.
  std::optional<std::string> list(const void* drag, std::vector<std::string> uris);
  // The drag was dropped at (x, y) of the web view.
  std::optional<std::string> drop(const void* drag, int x, int y);
  // The drag followed; a new one resets the rest. Answers whether it changed.
  bool follow(const void* drag);

 private:
  struct Point {
    int x = 0;
    int y = 0;
  };
  static std::optional<std::string> payload(const std::vector<std::string>& uris, Point at);

  const void* drag_ = nullptr;                    // the drag followed
  std::optional<std::vector<std::string>> uris_;  // its URI list, once it came
  std::optional<Point> dropped_;                  // where it was dropped before its list came
};

}  // namespace platform
