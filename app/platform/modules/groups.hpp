// The built-in groups, one factory each (modules.cpp lists them in order).
// Internal to the modules.
#pragma once

#include "app/api/app.hpp"

namespace platform::modules {

api::Plugin app_group();
api::Plugin path_group();
api::Plugin window_group();
api::Plugin webview_group();
api::Plugin menu_group();
api::Plugin tray_group();
api::Plugin image_group();
api::Plugin resources_group();

}  // namespace platform::modules
