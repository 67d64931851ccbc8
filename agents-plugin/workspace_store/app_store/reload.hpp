// The reload of the user's workspace after agents.json changed on disk
// (another instance saved, the user edited it): the file's content is adopted
// and announced unless it is this process's own last write. Never takes the
// lock file. Called by the watcher of agents.json and by the cut-over.
#pragma once

#include <functional>

#include "agents-plugin/workspace_store/app_store/store.hpp"

namespace workspace_watch {

// Reloads through a file handle (or a pending one while the file backend is
// selected); an engine handle returns at once. `before_adopt`, when given,
// runs after the file was read and decoded and before the in-memory mutex is
// taken (a seam for tests of a save racing the reload).
void reload(const store::Store& handle, const std::function<void()>& before_adopt = {});

}  // namespace workspace_watch
