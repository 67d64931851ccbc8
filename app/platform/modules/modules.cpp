#include "app/platform/modules/modules.hpp"

#include "app/platform/modules/groups.hpp"

namespace platform::modules {

std::vector<api::Plugin> builtin_groups() {
  std::vector<api::Plugin> groups;
  groups.push_back(app_group());
  groups.push_back(path_group());
  groups.push_back(window_group());
  groups.push_back(webview_group());
  groups.push_back(menu_group());
  groups.push_back(tray_group());
  groups.push_back(image_group());
  groups.push_back(resources_group());
  return groups;
}

}  // namespace platform::modules
