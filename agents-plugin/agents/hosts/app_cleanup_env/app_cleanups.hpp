// The host cleanups as the rest of the application starts them, over the
// application's environment: a footprint built from a sweep's request, the
// resume of a host's recorded cleanups, and the marker test before it.
//
// Contract: all of it blocks (the store, the host's commands): blocking
// workers and plain threads only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/agents/creation/seed_plans/seed_plans.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"

namespace agents_plugin {
class AppState;
}

namespace cleanup {

// A sweep's cleanup: `begin`, then `run`; none once it completed, otherwise
// the code of its refusal or failure.
class AppHostCleanup final : public seed_plans::HostCleanup {
 public:
  std::optional<std::string> run(agents_plugin::AppState& state, const seed_plans::CleanupRequest& request) override;
};

// `resume` of the host over the application's environment.
void resume_app_cleanups(agents_plugin::AppState& state, store::Backend& store, std::string_view host_id);

// Whether the stored markers hold one for `resume` of the host to look at
// (`has_marker_to_resume` on a snapshot of the user's workspace): the
// marker test behind a sweep's `has_host_marker`.
bool app_has_marker_to_resume(agents_plugin::AppState& state, std::string_view host_id);

}  // namespace cleanup
