// Saving a copy of the user's workspace through the store's current backend:
// the engine backend commits it against a fresh write session; the file
// backend saves it under the lock file. Blocks; never on an Asio thread.
#pragma once

#include "agents-plugin/workspace_store/app_store/store.hpp"

namespace store {

Result<> persist(AppState& state, const AppHandle& app, const workspace::Workspace& copy);

}  // namespace store
