#include "agents-plugin/agents/creation/agent_creation/life_cycle.hpp"

#include <utility>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/managed_base/managed_base.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"

namespace agent_creation {

namespace {

// A cold build counted for as long as the mark lives.
class LcColdMark final : public agents::clone::LifeCycle::Held {
 public:
  explicit LcColdMark(thread_gate::ColdBuildGuard guard) : guard_(std::move(guard)) {}

 private:
  thread_gate::ColdBuildGuard guard_;
};

}  // namespace

AppLifeCycle::AppLifeCycle(std::shared_ptr<agents_plugin::AppState> state, std::string project_id)
    : state_(std::move(state)), project_id_(std::move(project_id)) {}

std::shared_ptr<std::mutex> AppLifeCycle::clone_guard(std::string_view agent_id) {
  return thread_gate::clone_guard_for(state_->gates, agent_id);
}

bool AppLifeCycle::take_pending_eager_clone(std::string_view agent_id) {
  return thread_gate::take_pending_spare_reset(state_->gates.eager_clone_pending, agent_id);
}

bool AppLifeCycle::take_pending_spare_reset(std::string_view agent_id) {
  return thread_gate::take_pending_spare_reset(state_->gates.pending_spare_reset, agent_id);
}

void AppLifeCycle::seed_managed_base_if_needed(bool managed_base, bool clone_missing,
                                               const std::filesystem::path& project_folder,
                                               const std::vector<std::filesystem::path>& sibling_clone_paths) {
  const auto base_guard = thread_gate::base_guard_for(state_->gates, project_id_);
  managed_base::seed_managed_base_if_needed(*state_, base_guard, managed_base, clone_missing, project_folder,
                                            sibling_clone_paths);
}

std::unique_ptr<agents::clone::LifeCycle::Held> AppLifeCycle::cold_build(std::string_view project_id) {
  return std::make_unique<LcColdMark>(thread_gate::ColdBuildGuard(state_->gates.cold_builds, std::string(project_id)));
}

bool AppLifeCycle::try_claim_restore(std::string_view key) {
  return thread_gate::try_claim_restore(state_->gates.restore_claims, key);
}

void AppLifeCycle::release_restore(std::string_view key) {
  thread_gate::release_restore(state_->gates.restore_claims, key);
}

void AppLifeCycle::maybe_build_spare_at(bool managed_base, std::string_view project_id,
                                        const std::filesystem::path& project_folder,
                                        const std::optional<std::filesystem::path>& spare_dir) {
  if (const auto spares = state_->life_cycle.spares) {
    spares->maybe_build_spare_at(managed_base, project_id, project_folder, spare_dir);
  }
}

void AppLifeCycle::remote_spare_pass(std::string_view host_id, std::string_view project_id) {
  if (const auto spares = state_->life_cycle.spares) spares->remote_spare_pass(host_id, project_id);
}

}  // namespace agent_creation
