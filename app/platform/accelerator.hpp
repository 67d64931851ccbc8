// Menu accelerators in the shell's notation ("CmdOrCtrl+Shift+W") as GTK
// accelerator texts ("<Primary><Shift>w"), and the key value a key press
// matches them by. GTK-free.
#pragma once

#include <optional>
#include <span>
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

// One key value of a key code as the keymap lists it, by group and level.
struct KeyEntry {
  unsigned keyval = 0;
  int group = 0;
  int level = 0;
};

// The key value a press also matches the window's chords by, besides its
// own. A key whose own gives no Latin character (a Cyrillic or Greek letter)
// is the Latin one the lowest group of its code gives at the press's level,
// whichever group is active, as GTK's accelerators match it: Ctrl+Й is
// Ctrl+Q on "ru,us" as on "us,ru". A key with a Latin character of its own
// (AZERTY's A on QWERTY's Q) is only that; so is one no group gives a Latin
// character for. `entries` are every key value of the press's code.
std::optional<unsigned> latin_chord_keyval(unsigned keyval, int level, std::span<const KeyEntry> entries);

}  // namespace platform
