// The "event" command group: a page's listen and unlisten (kept per web view
// and page generation in the listener registry) and its emit and emit_to,
// which go through App::emit like every other event.
#pragma once

#include "app/api/app.hpp"
#include "app/platform/events.hpp"

namespace platform {

// `app` and `registry` outlive the plug-in. Its handler runs on vantory-ipc
// and reads the call's page from current_call().
api::Plugin event_group(api::App& app, ListenerRegistry& registry);

}  // namespace platform
