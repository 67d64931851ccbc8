/*
 * Records a verified Muse sign-in on the matching host. The write guard is held from the look-up
 * through the save, so no other holder of it can change the hosts in between, and each way out
 * logs exactly one line.
 */
#include "agents-plugin/agents/hosts/host_sign_ins/host_sign_ins.hpp"

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/escape.hpp"

namespace host {

void mark_muse_authed(agents_plugin::AppState& state, std::string_view host_id) {
  // The escaped form is for the log lines only; hosts are matched against the raw `host_id`.
  const std::string id = enginelog::value(host_id);
  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) {
    applog::warn("host.muse_login.verified",
                 fmt::format("host_id={} persisted=false err={}", id, enginelog::value(guard.error().text())));
    return;
  }
  for (workspace::Host& h : (*guard)->hosts) {
    if (h.id == host_id) h.muse_authed = true;
  }
  if (auto saved = store::save(*guard); !saved) {
    applog::warn("host.muse_login.verified",
                 fmt::format("host_id={} persisted=false err={}", id, enginelog::value(saved.error().text())));
    return;
  }
  applog::info("host.muse_login.verified", "host_id=" + id);
}

}  // namespace host
