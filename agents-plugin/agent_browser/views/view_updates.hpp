// The agent browser's updates of a view on its navigation and title changes,
// called by the handlers under the lock of the browser state that holds the
// view. A true result makes the handler rebuild the view's state record and
// emit it when it differs from the last one emitted. Each leaves a copy of the
// view's URL, as it stands after the call, in `out`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agent_browser/views/view_state.hpp"

namespace browser {

// False for identical URLs; otherwise true when they are equal up to their
// own first "#" (or their end).
bool only_fragment_differs(std::string_view a, std::string_view b);

// A change of the fragment alone replaces the view's URL (true); any other
// URL, the same one included, leaves the view as it is (false).
bool update_view_url(std::string_view url, std::optional<std::string>& out, ViewState& view);

// Records the navigation in the view with the view's own
// `record_navigation(view, kind, url)` and answers what it answers.
template <class View>
bool note_view_navigation(bool kind, std::string_view url, std::optional<std::string>& out, View& view) {
  const bool recorded = record_navigation(view, kind, url);
  out = view.url;
  return recorded;
}

// A title other than the view's replaces it (true); the same one changes
// nothing (false). The handler shortens the title before the call.
bool update_view_title(std::string_view title, std::optional<std::string>& out, ViewState& view);

}  // namespace browser
