// The check task: asks the feed for the release it offers, decides whether it
// is a newer stable version, downloads and verifies its archive, and reports
// every step to the manager. Started on the application's runtime by the
// manager, at most one at a time.
#pragma once

#include <memory>

namespace app_update {

class UpdateManager;

// Spawns the task on the manager's application runtime; returns at once.
void spawn_check_and_download(std::shared_ptr<UpdateManager> manager);

}  // namespace app_update
