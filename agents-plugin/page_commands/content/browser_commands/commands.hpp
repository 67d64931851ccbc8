// The page's browser commands over the agents' tab views: browser_open,
// browser_stop, browser_reload, browser_unload, browser_history,
// browser_load_state, browser_set_bounds, browser_tabs_sync,
// browser_tabs_snapshot, browser_close_all, browser_unload_orphan, and
// gui_set_browser_profile (an agent's choice of browser profile). The
// view work of the asynchronous ones runs on the blocking pool; the others
// answer at once.
//
// The run's browser (browser::Browser) is made on first use and managed by
// type: its views on the WebKitGTK host of the main window, its data under
// <data dir>/WebKit, its workspace reads from the plug-in's state.
#pragma once

#include <memory>
#include <span>

#include "agents-plugin/agent_browser/browser/state.hpp"
#include "agents-plugin/page_commands/frame/gui_frame/command_row.hpp"

namespace agents_plugin {
class AppState;
}

namespace gui {

// The application's browser, made the first time it is asked for.
std::shared_ptr<browser::Browser> app_browser(api::App& app, agents_plugin::AppState& state);
// The services of the application's browser over `host` (tests give the recording one).
browser::Services browser_services(api::App& app, agents_plugin::AppState& state,
                                   std::shared_ptr<browser::WebviewHost> host);

std::span<const CommandRow> browser_rows();

}  // namespace gui
