// An agent's navigation: the tab a navigate call addresses (a synced one,
// the active one, or a new one), the synced list kept in step, and the
// tab's view reached: navigated in place when live or in the background,
// adopted from the parked list, or opened anew as a hidden background view.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agent_browser/browser/state.hpp"
#include "agents-plugin/agent_browser/browser/url.hpp"

namespace browser_mcp::ops {

// The tab the page now lives in, or "Unknown tab", "Refused: only http and
// https URLs", "Tab taken over by the user" or the open's failure code.
std::expected<std::string, std::string> open_or_navigate(browser::Browser& browser, std::string_view agent,
                                                         std::optional<std::string_view> tab, std::string_view url,
                                                         bool new_tab);

// Opens a view on the agent's behalf, hidden, as the background view. The
// caller holds the view-operations lock; `url` is http, https or exactly
// "about:blank". Failures: "profilesUnsupported", "profileUnknown",
// "noMainWindow", "createFailed".
std::expected<void, std::string> open_for_agent(browser::Browser& browser, std::string_view agent,
                                                std::string_view tab, std::string_view profile,
                                                const browser::Url& url, browser::Clock::time_point start);

// The agent's effective profile: its own, else its project's default, else
// "default" (also when the agent's project is not known).
std::string agent_profile(browser::Browser& browser, std::string_view agent);

}  // namespace browser_mcp::ops
