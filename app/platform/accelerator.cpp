/*
 * Turns the shell's accelerator notation into GTK's, and finds the Latin key value for a press on
 * a non-Latin layout. gtk_accelerator splits the text at each plus sign, maps all parts but the
 * last to modifiers and the last to a key, and fails on the first part it doesn't know.
 * latin_chord_keyval is independent of it and works on a keymap's entries alone.
 */
#include "app/platform/accelerator.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace platform {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The left names are lower case because the key is lowered before the lookup. The plus key needs a
// name here, since the sign itself separates parts.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kNamed{{
    {"enter", "Return"},     {"return", "Return"},     {"escape", "Escape"}, {"esc", "Escape"},
    {"space", "space"},      {"tab", "Tab"},           {"backspace", "BackSpace"}, {"delete", "Delete"},
    {"insert", "Insert"},    {"home", "Home"},         {"end", "End"},       {"pageup", "Page_Up"},
    {"pagedown", "Page_Down"}, {"up", "Up"},           {"down", "Down"},     {"left", "Left"},
    {"right", "Right"},      {"plus", "plus"},         {"minus", "minus"},
}};

}  // namespace

api::Result<std::string> gtk_accelerator(std::string_view accelerator) {
  std::string mods;
  std::string key;
  std::size_t start = 0;
  std::vector<std::string_view> parts;
  // With <= a trailing plus still yields a last, empty part: "Ctrl+" gives "Ctrl" and "", which
  // the check below refuses.
  while (start <= accelerator.size()) {
    std::size_t plus = accelerator.find('+', start);
    if (plus == std::string_view::npos) plus = accelerator.size();
    parts.push_back(accelerator.substr(start, plus - start));
    start = plus + 1;
  }
  if (parts.empty() || parts.back().empty()) return std::unexpected(fmt::format("accelerator `{}` has no key", accelerator));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = lower(parts[i]);
    if (m == "cmdorctrl" || m == "commandorcontrol") {
      mods += "<Primary>";
    } else if (m == "ctrl" || m == "control") {
      mods += "<Control>";
    } else if (m == "shift") {
      mods += "<Shift>";
    } else if (m == "alt" || m == "option") {
      mods += "<Alt>";
    } else if (m == "super" || m == "cmd" || m == "command" || m == "meta") {
      mods += "<Super>";
    } else {
      // An empty part ends here too: "+W" splits into "" and "W".
      return std::unexpected(fmt::format("accelerator `{}` has an unknown modifier `{}`", accelerator, parts[i]));
    }
  }
  std::string k = lower(parts.back());
  if (k.size() == 1 && ((k[0] >= 'a' && k[0] <= 'z') || (k[0] >= '0' && k[0] <= '9'))) {
    key = k;
  } else if (k == "comma" || k == ",") {
    key = "comma";
  } else if (k == "period" || k == ".") {
    key = "period";
  } else if (k.size() >= 2 && k[0] == 'f' && k.find_first_not_of("0123456789", 1) == std::string::npos && k.size() <= 3) {
    // At most two digits get this far, so stoi can't overflow. "F05" becomes "F5", while "F0" and
    // "F25" fail the range check.
    int n = std::stoi(k.substr(1));
    if (n < 1 || n > 24) return std::unexpected(fmt::format("accelerator `{}` has an unknown key", accelerator));
    key = fmt::format("F{}", n);
  } else {
    for (const auto& [name, gtk] : kNamed) {
      if (k == name) key = gtk;
    }
    if (key.empty()) return std::unexpected(fmt::format("accelerator `{}` has an unknown key", accelerator));
  }
  return mods + key;
}

std::optional<unsigned> latin_chord_keyval(unsigned keyval, int level, std::span<const KeyEntry> entries) {
  // keyvals below 0x100 are Latin-1's characters themselves; 0 is none
  constexpr auto latin = [](unsigned k) { return k > 0 && k < 0x100; };
  if (latin(keyval)) return std::nullopt;
  const KeyEntry* found = nullptr;
  for (const KeyEntry& e : entries) {
    // The entries need no order. With y in group 2 listed before z in group 1, y is taken first
    // and z then replaces it.
    if (e.level == level && latin(e.keyval) && (!found || e.group < found->group)) found = &e;
  }
  if (!found) return std::nullopt;
  return found->keyval;
}

}  // namespace platform
