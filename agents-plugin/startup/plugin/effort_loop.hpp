// The start-up's effort defaults loop: the feed's table held by the plug-in's
// state, its cache file in the data folder, and each change announced to the
// page as "agents:effort-defaults-changed". The body of the start-up hook
// `effort_defaults_refresh`, on a thread the state owns.
#pragma once

#include <stop_token>

#include "app/api/app.hpp"

namespace agents_plugin {

class AppState;

// Runs until `stop` is requested: loads the cache, then fetches every six hours.
void effort_defaults_refresh(api::App& app, AppState& state, std::stop_token stop);

}  // namespace agents_plugin
