/*
 * Ties the cleanup operations to the running application, with a fresh AppCleanupEnv over the
 * shared state for each run or resume, and reduces their outcomes to an error code, nothing or a
 * yes or no.
 */
#include "agents-plugin/agents/hosts/app_cleanup_env/app_cleanups.hpp"

#include "agents-plugin/agents/hosts/app_cleanup_env/app_env.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/host_cleanup/operation.hpp"

namespace cleanup {

std::optional<std::string> AppHostCleanup::run(agents_plugin::AppState& state,
                                               const seed_plans::CleanupRequest& request) {
  Footprint footprint{request.host_id, {}, std::nullopt, {}};
  for (const auto& root : request.roots) footprint.roots.push_back(Root{root.path, false});
  // An orphaned project's folders carry its id as their name.
  if (!request.project_name.empty()) footprint.project = request.project_name;
  auto handle = store::Store::for_app(state, state.store());
  // Nothing has begun at this point, so a store that cannot be opened leaves no cleanup behind.
  if (!handle) return std::string("workspaceUnavailable");
  AppCleanupEnv env(state);
  auto op = begin(env, *handle, std::move(footprint));
  if (!op) return std::string(op.error().code());
  // run is called on an rvalue: it uses the operation up, so op must not be touched afterwards.
  if (auto ran = std::move(*op).run(); !ran) return std::string(ran.error().code());
  return std::nullopt;
}

void resume_app_cleanups(agents_plugin::AppState& state, store::Backend& store, std::string_view host_id) {
  AppCleanupEnv env(state);
  resume(env, store, host_id);
}

bool app_has_marker_to_resume(agents_plugin::AppState& state, std::string_view host_id) {
  auto handle = store::Store::for_app(state, state.store());
  // An unopened store reads as "no marker": the caller cannot tell the two apart.
  if (!handle) return false;
  return has_marker_to_resume(handle->read_through().settings.extra, host_id);
}

}  // namespace cleanup
