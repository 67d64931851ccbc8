// Menu accelerators in the shell's notation ("CmdOrCtrl+Shift+W") as GTK
// accelerator texts ("<Primary><Shift>w"). GTK-free.
#pragma once

#include <string>
#include <string_view>

#include "app/api/result.hpp"

namespace platform {

// Modifiers (case-insensitive): CmdOrCtrl / CommandOrControl (the primary
// modifier), Ctrl / Control, Shift, Alt / Option, Super / Cmd / Command /
// Meta; then one key: a letter or digit, F1..F24, or a named key (Enter,
// Escape, Space, Tab, Backspace, Delete, Insert, Home, End, PageUp, PageDown,
// Up, Down, Left, Right, Plus, Minus, Comma, Period). Fails with the reason.
api::Result<std::string> gtk_accelerator(std::string_view accelerator);

}  // namespace platform
