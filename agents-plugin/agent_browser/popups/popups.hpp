// The process-wide registry of open popup windows: which window label
// belongs to which agent. The new-window handler adds an entry when it
// builds a popup, and takes it out again when the build fails or the window
// is destroyed; profile removal reads it to find an agent's popups.
//
// One mutex guards the list, a leaf held only for the change or the copy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace browser {

struct PopupEntry {
  std::string label;     // the popup window's label ("popup-<n>")
  std::string agent_id;  // the agent whose view opened it
  friend bool operator==(const PopupEntry&, const PopupEntry&) = default;
};

// Appends an entry.
void remember_popup(std::string_view label, std::string_view agent_id);
// Removes every entry with `label`, keeping the order of the others.
void forget_popup_label(std::string_view label);
// A copy of the entries, oldest first.
std::vector<PopupEntry> popup_entries();

}  // namespace browser
