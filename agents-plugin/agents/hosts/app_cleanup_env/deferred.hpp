// A remote clone whose host cleanup was refused or interrupted is not
// forgotten: it is recorded in the host's "orphanedClones", from which the
// host's reconnect sweep deletes it later.
//
// Contract: takes the store's write lock (blocks); nothing runs on the host.
// Every outcome is logged only.
#pragma once

#include <string_view>

namespace agents_plugin {
class AppState;
}

namespace cleanup {

// Appends `clone_path` to the host's "orphanedClones" unless a path equal
// component by component is there already, then logs "cleanup.deferred"
// with the host's orphaned clones and projects counted. An unknown host id
// changes and logs nothing.
void defer_host_cleanup_on_remove(agents_plugin::AppState& state, std::string_view host_id,
                                  std::string_view clone_path);

}  // namespace cleanup
