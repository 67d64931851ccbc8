// What the shell's entry hands the platform before the run loop starts: the
// app menu, the menu and window listeners, the plug-ins, the setup hook and
// the shell's own command handler.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/app.hpp"

namespace api {

// A menu item: one of the platform's predefined items, a separator, or an
// item of the shell's own (`id`, `title`, `accelerator` as
// "CmdOrCtrl+Shift+W").
struct MenuItem {
  enum class Kind : std::uint8_t {
    Custom, Separator, About, Services, Hide, HideOthers, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll,
    Fullscreen, Minimize, Maximize,
  };
  Kind kind = Kind::Custom;
  std::string id;
  std::string title;
  std::string accelerator;
  bool enabled = true;
};

struct Submenu {
  enum class Role : std::uint8_t { None, Window, Help };
  std::string title;
  std::vector<MenuItem> items;
  Role role = Role::None;
};

struct Menu {
  std::vector<Submenu> submenus;
};

enum class WindowEvent : std::uint8_t { CloseRequested, Destroyed, Focused, Unfocused };

struct Builder {
  std::function<Result<Menu>(App&)> menu;                              // built once, main thread
  std::function<void(App&, std::string_view id)> on_menu_event;        // main thread
  std::function<void(App&, Window&, WindowEvent)> on_window_event;     // main thread; never vetoes a close
  std::vector<Plugin> plugins;                                         // registered before setup, in order
  std::function<void(App&)> setup;                                     // once, main thread, after the windows exist
  std::function<bool(Invocation&)> invoke;                             // the shell's commands (no "plugin:" prefix)
};

}  // namespace api
