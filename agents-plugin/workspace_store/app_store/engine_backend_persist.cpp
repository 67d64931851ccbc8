#include "agents-plugin/workspace_store/app_store/engine_backend_persist.hpp"

#include <utility>

namespace store {

Result<> persist(AppState& state, const AppHandle& app, const workspace::Workspace& copy) {
  auto guard = lock_for_write(state, app);
  if (!guard) return std::unexpected(std::move(guard.error()));
  // The runtime part of the record stays the in-memory copy's.
  auto decay = std::move(guard->workspace().permission_decay);
  guard->workspace() = copy;
  guard->workspace().permission_decay = std::move(decay);
  return save(*guard);
}

}  // namespace store
