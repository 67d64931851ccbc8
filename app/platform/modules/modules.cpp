#include "app/platform/modules/modules.hpp"

namespace platform::modules {

namespace {

api::Plugin empty(const char* name) {
  api::Plugin plugin;
  plugin.name = name;
  plugin.invoke = [](api::Invocation&) { return false; };
  return plugin;
}

}  // namespace

std::vector<api::Plugin> builtin_groups() {
  std::vector<api::Plugin> groups;
  for (const char* name : {"app", "path", "window", "webview", "menu", "tray", "image", "resources"}) {
    groups.push_back(empty(name));
  }
  return groups;
}

api::Plugin opener() { return empty("opener"); }
api::Plugin dialog() { return empty("dialog"); }
api::Plugin clipboard_manager() { return empty("clipboard-manager"); }

}  // namespace platform::modules
