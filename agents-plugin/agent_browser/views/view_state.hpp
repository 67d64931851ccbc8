// What the agent browser keeps of one view for its navigation and title
// handlers: the current URL, the title and the navigation history. Only the
// fields the view updates (view_updates.hpp) use; the views' own record
// replaces this once the views are built.
#pragma once

#include <string>
#include <vector>

namespace browser {

// The back and forward lists, most recent last.
struct NavLists {
  std::vector<std::string> back;
  std::vector<std::string> forward;
};

struct ViewState {
  std::string url;  // the current URL
  std::string title;
  NavLists history;
};

}  // namespace browser
