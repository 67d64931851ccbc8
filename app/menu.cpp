/*
 * Builds the menu as a value and answers the two window events the shell cares about. Close Window
 * is the one item with an id instead of a platform kind, so close_window_from_menu can recognise
 * it by that id and pick a window to close. The close listener does no closing itself and just
 * passes the request on to the settings hooks.
 */
#include "app/menu.hpp"

#include "kit/spawn_gate.hpp"

namespace shell {
namespace {

using Kind = api::MenuItem::Kind;

api::MenuItem item(Kind kind) {
  api::MenuItem out;
  out.kind = kind;
  return out;
}

api::MenuItem close_window() {
  api::MenuItem out;
  out.kind = Kind::Custom;
  out.id = kCloseWindowId;
  out.title = kCloseWindowTitle;
  out.accelerator = kCloseWindowAccelerator;
  return out;
}

}  // namespace

api::Menu app_menu(std::string_view product_name) {
  api::Menu menu;
  menu.submenus.push_back(api::Submenu{
      std::string(product_name),
      {item(Kind::About), item(Kind::Separator), item(Kind::Services), item(Kind::Separator), item(Kind::Hide),
       item(Kind::HideOthers), item(Kind::Separator), item(Kind::Quit)},
      api::Submenu::Role::None});
  menu.submenus.push_back(api::Submenu{"File", {close_window()}, api::Submenu::Role::None});
  menu.submenus.push_back(api::Submenu{"Edit",
                                       {item(Kind::Undo), item(Kind::Redo), item(Kind::Separator), item(Kind::Cut),
                                        item(Kind::Copy), item(Kind::Paste), item(Kind::SelectAll)},
                                       api::Submenu::Role::None});
  menu.submenus.push_back(api::Submenu{"View", {item(Kind::Fullscreen)}, api::Submenu::Role::None});
  // close_window() gives this item the same id as the one in File, so a single check serves both.
  menu.submenus.push_back(api::Submenu{
      "Window", {item(Kind::Minimize), item(Kind::Maximize), item(Kind::Separator), close_window()},
      api::Submenu::Role::Window});
  menu.submenus.push_back(api::Submenu{"Help", {}, api::Submenu::Role::Help});
  return menu;
}

void close_window_from_menu(api::App& app, std::string_view id) {
  if (id != kCloseWindowId) return;
  std::shared_ptr<api::Window> target;
  for (const std::shared_ptr<api::Window>& window : app.windows()) {
    // A null entry or a window without a web view can't be the target, even with the focus.
    if (!window || !window->is_webview_window()) continue;
    const api::Result<bool> focused = window->is_focused();
    // The first test asks whether the question was answered, the second what the answer was.
    if (focused && *focused) {
      target = window;
      break;
    }
  }
  // There may be no window "main" either, so the pointer is tested again before use.
  if (!target) target = app.window("main");
  if (!target) return;
  if (auto closed = target->close(); !closed) {
    spawn_gate::log_line("[vantory] WARN shell.close-window-failed err=" + closed.error());
  }
}

void main_close_listener(api::App& app, api::Window& window, api::WindowEvent event, SettingsHooks& hooks) {
  if (event != api::WindowEvent::CloseRequested || window.label() != "main") return;
  hooks.main_close_requested(app);
}

}  // namespace shell
