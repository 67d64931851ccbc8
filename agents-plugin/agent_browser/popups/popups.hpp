// The process-wide registry of open popup windows: which window label
// belongs to which browser profile. The new-window handler adds an entry
// when it builds a popup, and takes it out again when the build fails or the
// window is destroyed; profile removal takes a profile's popups out of it.
//
// One mutex guards the list, a leaf held only for the change or the copy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace browser {

struct PopupEntry {
  std::string label;     // the popup window's label ("popup-<n>")
  std::string profile_id;  // the browser profile of the view that opened it
  friend bool operator==(const PopupEntry&, const PopupEntry&) = default;
};

// Appends an entry.
void remember_popup(std::string_view label, std::string_view profile_id);
// Removes every entry with `label`, keeping the order of the others.
void forget_popup_label(std::string_view label);
// A copy of the entries, oldest first.
std::vector<PopupEntry> popup_entries();
// Takes out every entry of `profile_id` and answers their labels in order.
std::vector<std::string> take_profile_popups(std::string_view profile_id);

}  // namespace browser
