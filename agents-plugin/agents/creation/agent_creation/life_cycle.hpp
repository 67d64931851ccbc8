// The clone jobs' view of the agent life cycle over the plug-in's state, one
// object per job and project: the agents' clone guards, the pending eager
// clones and spare resets, the project's managed base under its base guard,
// its cold-build count, the restore claims, and the spares service of the
// state (`life_cycle.spares`; without one no spare is built).
//
// The object keeps the state alive while it lives; make it on the job's own
// thread. Every member may block as agents::clone::LifeCycle says.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/seeding/clone_life_cycle/life_cycle.hpp"

namespace agents_plugin {
class AppState;
}

namespace agent_creation {

class AppLifeCycle final : public agents::clone::LifeCycle {
 public:
  AppLifeCycle(std::shared_ptr<agents_plugin::AppState> state, std::string project_id);

  std::shared_ptr<std::mutex> clone_guard(std::string_view agent_id) override;
  bool take_pending_eager_clone(std::string_view agent_id) override;
  bool take_pending_spare_reset(std::string_view agent_id) override;
  void seed_managed_base_if_needed(bool managed_base, bool clone_missing, const std::filesystem::path& project_folder,
                                   const std::vector<std::filesystem::path>& sibling_clone_paths) override;
  std::unique_ptr<Held> cold_build(std::string_view project_id) override;
  bool try_claim_restore(std::string_view key) override;
  void release_restore(std::string_view key) override;
  void maybe_build_spare_at(bool managed_base, std::string_view project_id,
                            const std::filesystem::path& project_folder,
                            const std::optional<std::filesystem::path>& spare_dir) override;
  void remote_spare_pass(std::string_view host_id, std::string_view project_id) override;

 private:
  std::shared_ptr<agents_plugin::AppState> state_;  // never null
  std::string project_id_;                          // whose base guard the managed base is seeded under
};

}  // namespace agent_creation
