// What the application records about a host's sign-ins: that Muse is signed
// in there, on the host's record, saved.
#pragma once

#include <string_view>

namespace agents_plugin {
class AppState;
}

namespace host {

// Sets the host's `museAuthed` under the store's write guard and saves;
// logs "host.muse_login.verified host_id=<id>", or the same as a warning
// with persisted=false and the error when the guard or the save fails. An
// unknown host changes nothing.
void mark_muse_authed(agents_plugin::AppState& state, std::string_view host_id);

}  // namespace host
