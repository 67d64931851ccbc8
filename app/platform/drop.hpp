// Files dropped on an interface web view, without GTK: which items of a
// drop's URI list are local files, and the payload of the event that reports
// the drop to the page ("vantory://drag-drop", see shell.hpp).
#pragma once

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

}  // namespace platform
