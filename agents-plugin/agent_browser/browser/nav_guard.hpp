// The main window's navigation guard, and the fullscreen flag the web
// interface sends to the page of the agent's live view.
//
// The guard decides for the webview labelled "main" alone: the interface's
// own scheme stays, web pages go to the user's default browser (the system
// opener, detached) and are refused, anything else is refused.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "agents-plugin/agent_browser/browser/state.hpp"

namespace browser {

// Starts the user's default browser on a URL, not waited for; the error text on failure.
using Opener = std::function<std::expected<void, std::string>(std::string_view url)>;
// "xdg-open" with the URL as its one argument, reaped on a thread of its own.
std::expected<void, std::string> system_open(std::string_view url);

// True lets the navigation proceed.
bool on_main_window_navigation(std::string_view webview_label, std::string_view url, const Opener& opener);

// The page script's own setter called in the world (kFullscreenSetter and the
// token), where one is: no event of the page's can set the flag.
std::string fullscreen_flag_script(std::string_view token, bool on);
// Tells the live view's page whether the pane is in full screen; nothing
// when the tab is not the live view or its webview is gone.
void browser_fullscreen_flag(Browser& browser, std::string_view agent_id, std::string_view tab_id, bool on);

}  // namespace browser
