// The plug-in's spares service (`AppState::life_cycle.spares`): a local
// project's spare kept ready under the project's spare guard and with the
// state's cold-build counts, and the pass over a host's spare.
//
// Holds the state weakly (the state holds the service); every call blocks as
// spares::maybe_build_spare_at does and does nothing once the state is gone.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "agents-plugin/agents/state/launch_services/services.hpp"
#include "agents-plugin/agents/hosts/spares/local_spare.hpp"

namespace agents_plugin {
class AppState;
}

namespace spares {

class AppSpares final : public launch_prep::Spares {
 public:
  explicit AppSpares(std::weak_ptr<agents_plugin::AppState> state, SpareOptions options = {});

  void maybe_build_spare_at(bool managed_base, std::string_view project_id, const std::filesystem::path& project_folder,
                            const std::optional<std::filesystem::path>& spare_dir) override;
  void remote_spare_pass(std::string_view host_id, std::string_view project_id) override;

 private:
  std::weak_ptr<agents_plugin::AppState> state_;
  SpareOptions options_;
};

}  // namespace spares
