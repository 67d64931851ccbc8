// The tailnet refresh as the application runs it: the workspace's hosts, the
// hosts' engine clients and the page's events, behind the refresh loop and
// the tailnet status command.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/hosts_and_terminals/tailnet/refresh.hpp"

namespace agents_plugin {
class AppState;
}

namespace tailnet {

// (host id, alias) of every host record, in workspace order, copied under
// the workspace mutex.
std::vector<HostEntry> workspace_hosts(agents_plugin::AppState& state);

class AppSurroundings final : public Surroundings {
 public:
  explicit AppSurroundings(agents_plugin::AppState& state) : state_(state) {}
  std::vector<HostEntry> hosts() override;
  // Visits the hosts' engine clients in host id order, each locked only to
  // read its link and status.
  bool reconnect_needed() override;
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;
  void wake(std::string_view host_id, std::string_view reason) override;

 private:
  agents_plugin::AppState& state_;
};

// The refresh loop over the application's state, until `stop`.
void run_app_refresh_loop(agents_plugin::AppState& state, std::stop_token stop, const LoopParams& params = {});

// The tailnet status command's body over the application's state.
std::string app_tailnet_status(agents_plugin::AppState& state);

}  // namespace tailnet
