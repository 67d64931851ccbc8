// The removal's steps as the application's thread host reaches them
// (`thread_gate::HostRoutines`): the roster on disk, the project teardown,
// the clone removal inside the application's own Linux distribution and the
// orphaned-session record, each over the application's workspace store.
#pragma once

#include "agents-plugin/agents/threads/app_thread_host/app_thread_host.hpp"

namespace agents_plugin {
class AppState;
}

namespace removal {

// Sets those four routines of `routines` (the others stay as they are). The
// teardown unloads browser views and deletes attachment files through the
// `unload_live` and `delete_attachments` routines registered on `state` when
// it runs. `state` must outlive the routines.
void fill_host_routines(thread_gate::HostRoutines& routines, agents_plugin::AppState& state);

}  // namespace removal
