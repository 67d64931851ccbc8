// The agent browser's updates of a view's record on its navigation and title
// changes, called by the views' handlers (handlers.cpp) under the
// lock of the place that holds the record. A true result makes the handler
// rebuild the view's state record and emit it when it differs from the last
// one emitted. Each leaves a copy of the view's URL, as it stands after the
// call, in `out`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agent_browser/browser/handlers.hpp"
#include "agents-plugin/agent_browser/browser/state.hpp"

namespace browser {

// False for identical URLs; otherwise true when they are equal up to their
// own first "#" (or their end).
bool only_fragment_differs(std::string_view a, std::string_view b);

// A change of the fragment alone replaces the view's URL (true); any other
// URL, the same one included, leaves the view as it is (false).
bool update_view_url(std::string_view url, std::optional<std::string>& out, ViewRecord& view);

// Records a load of the view that started (finished false) or finished at
// `url` with `record_navigation` and answers what it answers.
inline bool note_view_navigation(bool finished, std::string_view url, std::optional<std::string>& out,
                                 ViewRecord& view) {
  const bool recorded = record_navigation(view, finished, url);
  out = view.history.current;
  return recorded;
}

// A title other than the view's replaces it (true); the same one changes
// nothing (false). The handler shortens the title before the call.
bool update_view_title(std::string_view title, std::optional<std::string>& out, ViewRecord& view);

}  // namespace browser
