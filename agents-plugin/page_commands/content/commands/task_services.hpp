// The task service the page's inline `task_start` hands its work to
// (`AppState::services.tasks`), installed by the plug-in's setup.
#pragma once

#include <memory>

#include "agents-plugin/agents/state/session_services/services.hpp"

namespace commands {

// Marks a project's task as in progress by an agent and saves it. Blocks
// (the store's write lock and save): not for a runtime thread.
std::shared_ptr<gui::TaskServices> task_services();

}  // namespace commands
