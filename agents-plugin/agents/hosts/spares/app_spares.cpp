#include "agents-plugin/agents/hosts/spares/app_spares.hpp"

#include <utility>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/spares/remote_pass.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"

namespace spares {

AppSpares::AppSpares(std::weak_ptr<agents_plugin::AppState> state, SpareOptions options)
    : state_(std::move(state)), options_(std::move(options)) {}

void AppSpares::maybe_build_spare_at(bool managed_base, std::string_view project_id,
                                     const std::filesystem::path& project_folder,
                                     const std::optional<std::filesystem::path>& spare_dir) {
  const std::shared_ptr<agents_plugin::AppState> state = state_.lock();
  if (!state) return;
  const auto guard = thread_gate::spare_guard_for(state->gates, project_id);
  spares::maybe_build_spare_at(*guard, managed_base, project_id, project_folder, state->gates.cold_builds, spare_dir,
                               options_);
}

void AppSpares::remote_spare_pass(std::string_view host_id, std::string_view project_id) {
  const std::shared_ptr<agents_plugin::AppState> state = state_.lock();
  if (!state) return;
  spares::remote_spare_pass(*state, host_id, project_id);
}

}  // namespace spares
