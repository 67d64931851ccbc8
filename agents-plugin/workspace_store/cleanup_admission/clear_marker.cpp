/*
 * Finds, removes and saves under one hold of the write lock, so no other holder can change the
 * markers in between.
 */
#include "agents-plugin/workspace_store/cleanup_admission/clear_marker.hpp"

#include "agents-plugin/clones/removal/cleanup/markers.hpp"

namespace cleanup {

std::expected<bool, std::string> clear_marker(store::Backend& store, std::string_view key,
                                              std::string_view operation_id) {
  auto guard = store.lock_for_write();
  if (!guard) return std::unexpected(guard.error().text());
  bool found = false;
  // Both must match, since a later operation with the same first root reuses the key. Entries that
  // read_markers skips count as not found.
  for (const KeyedMarker& m : read_markers(guard->workspace().settings.extra))
    found = found || (m.key == key && m.marker.operation_id == operation_id);
  if (!found) return false;
  // A failed save leaves the held record as it was, marker included.
  workspace::Workspace edited = guard->workspace();
  remove_marker(edited.settings.extra, key);
  if (auto saved = store::save_copy(*guard, edited); !saved) return std::unexpected(saved.error().text());
  // The held record takes the edit only once it is saved.
  guard->workspace() = std::move(edited);
  return true;
}

}  // namespace cleanup
