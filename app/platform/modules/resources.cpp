// The resource table, the resources group (close) and the tray group, which
// has no tray host to talk to on this platform.
#include "app/platform/modules/resources.hpp"

#include <fmt/format.h>

#include "app/platform/modules/args.hpp"
#include "app/platform/modules/groups.hpp"

namespace platform::modules {

std::string_view menu_kind_name(MenuKind kind) {
  switch (kind) {
    case MenuKind::Menu: return "Menu";
    case MenuKind::Submenu: return "Submenu";
    case MenuKind::Item: return "MenuItem";
    case MenuKind::Check: return "Check";
    case MenuKind::Icon: return "Icon";
    case MenuKind::Predefined: return "Predefined";
  }
  // Reached only by a value outside the enumeration, for instance one made by a cast.
  return "MenuItem";
}

// Compares against menu_kind_name, so both directions share one spelling and a new kind must be
// added to this list as well. The match is exact and case-sensitive.
std::optional<MenuKind> menu_kind_from(std::string_view name) {
  for (MenuKind kind : {MenuKind::Menu, MenuKind::Submenu, MenuKind::Item, MenuKind::Check, MenuKind::Icon,
                        MenuKind::Predefined}) {
    if (menu_kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

// Taking the number and storing the entry happen under one lock, so two threads cannot receive the
// same id.
std::uint32_t ResourceTable::add(Resource resource) {
  std::lock_guard lock(mutex_);
  const std::uint32_t rid = next_++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

// Returns a copy of the shared pointer, so the object stays alive for the caller even if another
// thread closes the id right afterwards.
std::optional<Resource> ResourceTable::get(std::uint32_t rid) const {
  std::lock_guard lock(mutex_);
  auto it = resources_.find(rid);
  if (it == resources_.end()) return std::nullopt;
  return it->second;
}

bool ResourceTable::close(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  return resources_.erase(rid) > 0;
}

// Finds the node by identity, not by equal content, with a walk over the whole table. The inner
// block releases the mutex before add(), which locks it again; holding it across that call would
// deadlock.
std::uint32_t ResourceTable::id_of(const std::shared_ptr<MenuNode>& node) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& [rid, resource] : resources_) {
      const auto* held = std::get_if<std::shared_ptr<MenuNode>>(&resource);
      if (held != nullptr && *held == node) return rid;
    }
  }
  return add(node);
}

ResourceTable& resource_table(api::App& app) {
  if (auto table = app.state<ResourceTable>()) return *table;
  app.manage(std::make_shared<ResourceTable>());  // the first of two racing callers wins
  // Asks the app again instead of returning the table just made, because that one is not the app's
  // table when another caller won.
  return *app.state<ResourceTable>();
}

std::string bad_resource(std::uint32_t rid) { return fmt::format("resource id {} is not valid", rid); }

api::Plugin resources_group() {
  return make_group("resources", [](api::App& app, api::Invocation& inv) {
    if (inv.command != "close") return false;
    auto args = Args::parse(inv);
    if (!args) return refused(inv, args.error());
    auto rid = args->rid("rid");
    if (!rid) return refused(inv, rid.error());
    // Closing the same id twice is refused the second time, as the first call already erased it.
    if (!resource_table(app).close(*rid)) return refused(inv, bad_resource(*rid));
    inv.resolver.null();
    return true;
  });
}

api::Plugin tray_group() {
  return make_group("tray", [](api::App&, api::Invocation& inv) {
    static constexpr std::string_view kCommands[] = {
        "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
    for (std::string_view name : kCommands) {
      // Known tray commands are refused with a reason, while any other name returns false as not
      // belonging to this group.
      if (inv.command == name) return refused(inv, std::string(kNoTray));
    }
    return false;
  });
}

}  // namespace platform::modules
