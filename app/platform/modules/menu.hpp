// Menus held in the resource table, and the pieces of the menu group that
// need no display. GTK-free.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/result.hpp"
#include "app/platform/modules/resources.hpp"

namespace platform::modules {

// The predefined items a menu may hold ("Separator", "Copy", ...).
bool known_predefined(std::string_view name);

// A parsed accelerator: "CmdOrCtrl+Shift+W" is control + shift + "W".
struct Accelerator {
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;  // "W", "F5", "Delete", ...
};
// None when a modifier is unknown or the key is missing.
std::optional<Accelerator> parse_accelerator(std::string_view text);

// A menu's tree copied out under the table's lock, for a popup on the main
// thread; `node` lets a check item's state be written back.
struct MenuSnapshot {
  MenuKind kind = MenuKind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;
  bool checked = false;
  std::shared_ptr<const Image> icon;
  std::string predefined;
  std::vector<MenuSnapshot> items;
  std::weak_ptr<MenuNode> node;
};
// Caller holds the table's menu lock.
MenuSnapshot snapshot(const std::shared_ptr<MenuNode>& node);

// Caller holds the table's menu lock. Whether `inner` is `outer` or lies
// anywhere below it.
bool contains(const MenuNode& outer, const MenuNode& inner);

// The event a popup's item sends to its window, with payload {"id": <item id>}.
inline constexpr std::string_view kMenuEvent = "vantory://menu-event";

// What the menu-bar setters answer: the shell builds the app menu itself.
inline constexpr std::string_view kAppMenuByShell = "the app menu is built by the shell";

}  // namespace platform::modules
