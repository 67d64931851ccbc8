// The shell's built-in command groups and plug-ins other than the event
// group (which the shell core keeps with its event delivery): app, path,
// window, webview, menu, tray, image, resources, clipboard-manager, dialog,
// opener. Each is an api::Plugin whose handler takes the commands of its
// group; handlers that touch GTK do so on the main thread.
#pragma once

#include <vector>

#include "app/api/app.hpp"

namespace platform::modules {

// The built-in groups the shell registers itself, in this order: app, path,
// window, webview, menu, tray, image, resources.
std::vector<api::Plugin> builtin_groups();

// The plug-ins the shell's entry registers on its builder.
api::Plugin opener();
api::Plugin dialog();
api::Plugin clipboard_manager();

}  // namespace platform::modules
