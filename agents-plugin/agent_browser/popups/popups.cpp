/*
 * Holds the popups in one list, in the order they were remembered. Each function locks the mutex
 * for its whole body and hands out copies, so no caller keeps a reference into the list.
 */
#include "agents-plugin/agent_browser/popups/popups.hpp"

#include <algorithm>
#include <mutex>

namespace browser {

namespace {

struct PopupRegistry {
  std::mutex mutex;  // a leaf; guards entries
  std::vector<PopupEntry> entries;
};

// Never destroyed: a window's destroy handler may still run while statics go.
PopupRegistry& popup_registry() {
  static PopupRegistry& registry = *new PopupRegistry;
  return registry;
}

}  // namespace

void remember_popup(std::string_view label, std::string_view profile_id) {
  PopupRegistry& r = popup_registry();
  std::lock_guard lock(r.mutex);
  r.entries.push_back(PopupEntry{std::string(label), std::string(profile_id)});
}

void forget_popup_label(std::string_view label) {
  PopupRegistry& r = popup_registry();
  std::lock_guard lock(r.mutex);
  std::erase_if(r.entries, [&](const PopupEntry& e) { return e.label == label; });
}

std::vector<PopupEntry> popup_entries() {
  PopupRegistry& r = popup_registry();
  std::lock_guard lock(r.mutex);
  return r.entries;
}

std::vector<std::string> take_profile_popups(std::string_view profile_id) {
  PopupRegistry& r = popup_registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> labels;
  // The predicate also collects: it sees each entry once, in order. With popup-1 of a, popup-2 of
  // b and popup-3 of a, taking a answers popup-1 and popup-3 and keeps popup-2, all under one
  // lock.
  std::erase_if(r.entries, [&](const PopupEntry& e) {
    if (e.profile_id != profile_id) return false;
    labels.push_back(e.label);
    return true;
  });
  return labels;
}

}  // namespace browser
