// The application menu and the shell's two listeners: the Close Window item
// (in File and Window) and the close request of window "main".
#pragma once

#include <string_view>

#include "app/api/builder.hpp"
#include "app/settings_hooks.hpp"

namespace shell {

// The shell's own Close Window item.
inline constexpr std::string_view kCloseWindowId = "shell:close-window";
inline constexpr std::string_view kCloseWindowTitle = "Close Window";
inline constexpr std::string_view kCloseWindowAccelerator = "CmdOrCtrl+Shift+W";

// The menu: <product> (About, -, Services, -, Hide, Hide Others, -, Quit),
// File (Close Window), Edit (Undo, Redo, -, Cut, Copy, Paste, Select All),
// View (Fullscreen), Window (Minimize, Maximize, -, Close Window; the
// platform's window menu), Help (empty; the platform's help menu). Every item
// but Close Window is the platform's own; a platform without Services, Hide
// or Hide Others leaves those out.
api::Menu app_menu(std::string_view product_name);

// The menu listener (main thread): for "shell:close-window" closes the first
// web view window that has the keyboard focus (a failed question counts as
// no), else window "main" when there is one; a failed close logs
// "shell.close-window-failed err=<e>". Other items are ignored.
void close_window_from_menu(api::App& app, std::string_view id);

// The window listener (main thread): a close request of window "main" lets
// the settings take the shell state's lock for a moment. Never refuses a close.
void main_close_listener(api::App& app, api::Window& window, api::WindowEvent event, SettingsHooks& hooks);

}  // namespace shell
