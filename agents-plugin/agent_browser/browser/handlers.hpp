// What the agent views' handlers do with ordinary navigations, page loads
// and title changes: the view's own history and load flags, its title, the
// URL and title remembered for its label, and `browser:state` for the web
// interface. Page messages, popups and downloads come with their own
// handlers; until then a view's new windows and downloads are refused.
#pragma once

#include <string_view>

#include "agents-plugin/agent_browser/browser/state.hpp"

namespace browser {

// A load of the view started (finished false) or finished at `url`. True:
// the record changed.
bool record_navigation(ViewRecord& record, bool finished, std::string_view url);
// The schemes a view may load: https, http, blob, data; about:blank and about:srcdoc.
bool is_loadable_url(std::string_view url);
// Whether two URLs differ in their fragment alone.
bool is_fragment_only_change(std::string_view a, std::string_view b);

// The handlers given to every new agent view.
ViewHandlers view_handlers(Browser& browser);

}  // namespace browser
