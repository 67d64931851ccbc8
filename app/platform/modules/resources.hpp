// The one table of objects the pages hold by id: images and menus (with their
// items). GTK-free: the GTK objects of a menu are made from its snapshot when
// it pops up.
//
// Ids start at 1 and are never reused within a run. A menu holds its items
// itself, so closing an item's id leaves it in the menus it was added to.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "app/api/app.hpp"

namespace platform::modules {

// An image as RGBA bytes, row after row, 4 bytes a pixel. Never changed.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

enum class MenuKind : std::uint8_t { Menu, Submenu, Item, Check, Icon, Predefined };

// "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined".
std::string_view menu_kind_name(MenuKind kind);
std::optional<MenuKind> menu_kind_from(std::string_view name);

// A menu, a submenu or an item. Its members are guarded by the table's
// mutex (ResourceTable::lock()).
struct MenuNode {
  MenuKind kind = MenuKind::Item;
  std::string id;    // the id a menu event names
  std::string text;  // the title of a submenu or an item
  bool enabled = true;
  std::optional<std::string> accelerator;   // "CmdOrCtrl+Shift+W"
  bool checked = false;                     // a check item's state
  std::shared_ptr<const Image> icon;        // an icon item's image
  std::string predefined;                   // a predefined item's name ("Copy", "Separator", ...)
  std::vector<std::shared_ptr<MenuNode>> items;  // a menu's or submenu's entries, in order
};

using Resource = std::variant<std::shared_ptr<const Image>, std::shared_ptr<MenuNode>>;

class ResourceTable {
 public:
  std::uint32_t add(Resource resource);
  std::optional<Resource> get(std::uint32_t rid) const;
  // Frees the id; false when it was not held.
  bool close(std::uint32_t rid);
  // The id of `node`, added anew when no id holds it any more.
  std::uint32_t id_of(const std::shared_ptr<MenuNode>& node);

  // Guards every MenuNode's members; taken alone, never across a wait.
  std::unique_lock<std::mutex> lock_menus() const { return std::unique_lock(menu_mutex_); }

 private:
  mutable std::mutex mutex_;  // guards resources_ and next_; taken after menu_mutex_ when both are held
  std::unordered_map<std::uint32_t, Resource> resources_;
  std::uint32_t next_ = 1;
  mutable std::mutex menu_mutex_;
};

// The application's table (one per app, made on first use).
ResourceTable& resource_table(api::App& app);

// "resource id <rid> is not valid".
std::string bad_resource(std::uint32_t rid);

// What every tray command answers here.
inline constexpr std::string_view kNoTray = "tray icons are not available on this platform";

}  // namespace platform::modules
