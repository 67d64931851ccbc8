// What the agent views' handlers do with ordinary navigations, page loads
// and title changes: the view's own history and load flags, its title, the
// URL and title remembered for its label, and `browser:state` for the web
// interface; and what a page's request for a new window becomes (a page
// message, a tab of the agent's browser, a popup window, or nothing).
// Downloads come with their own handlers.
//
// The handlers run on the main thread; each takes the slot locks one at a
// time and emits after they are released.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agent_browser/browser/state.hpp"

namespace browser {

// A load of the view started (finished false) or finished at `url`. True:
// the record changed.
bool record_navigation(ViewRecord& record, bool finished, std::string_view url);
// The schemes a view may load: https, http, blob, data; about:blank and about:srcdoc.
bool is_loadable_url(std::string_view url);
// Whether `url` has the scheme, host and port (the scheme's default when
// absent) of the web interface's own URL; false without one.
bool is_app_origin(const std::optional<std::string>& app_url, std::string_view url);

// A view's page gets this many answers to its requests for new windows in
// each budget window (and as many log lines for those refused for want of a
// gesture); the rest are counted in one line.
inline constexpr std::uint32_t kPopupBudget = 3;
inline constexpr auto kPopupBudgetWindow = std::chrono::seconds(10);
// A popup window asking for less opens at this size.
inline constexpr std::int64_t kPopupMinWidth = 200;
inline constexpr std::int64_t kPopupMinHeight = 150;

// Titles are kept to this many characters.
inline constexpr std::size_t kMaxTitle = 200;
// The first kMaxTitle characters (Unicode scalar values) of a UTF-8 title.
std::string cut_title(std::string_view title);

// The handlers of a view the user sees (opened from the page): navigations
// are refused with a log line, new windows follow the popup policy.
ViewHandlers view_handlers(Browser& browser, std::string agent_id, std::string profile_id);
// The handlers of a view an agent's browser tool opened: the same without
// log lines on refused navigations; a new window of a web page becomes a tab
// request to the web interface.
ViewHandlers tool_view_handlers(Browser& browser, std::string agent_id);

}  // namespace browser
