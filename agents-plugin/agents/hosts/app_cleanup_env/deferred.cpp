/*
 * Adds a clone path to a host's orphaned clones and then reports how much is waiting there. The
 * write lock covers the lookup, the save and the count, and is released before the deferred line
 * is logged. A failed lock or save ends the call early with a warning and no count.
 */
#include "agents-plugin/agents/hosts/app_cleanup_env/deferred.hpp"

#include <algorithm>
#include <string>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/host_cleanup/operation.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/path_within.hpp"

namespace cleanup {

void defer_host_cleanup_on_remove(agents_plugin::AppState& state, std::string_view host_id,
                                  std::string_view clone_path) {
  constexpr std::string_view kOp = "mark_clone_orphaned:";
  const std::string host = "host_id=" + enginelog::value(host_id);
  std::uint64_t entries = 0;
  {
    auto guard = store::lock_for_write(state.store(), state);
    if (!guard) {
      applog::warn(kOp, "workspace mutex poisoned " + host);
      return;
    }
    auto& hosts = guard->workspace().hosts;
    const auto it = std::find_if(hosts.begin(), hosts.end(), [&](const workspace::Host& h) { return h.id == host_id; });
    if (it == hosts.end()) return;
    const auto same = [&](const std::string& p) {
      return kit::same_path_as_written(p, clone_path);
    };
    if (std::none_of(it->orphaned_clones.begin(), it->orphaned_clones.end(), same)) {
      // The edit goes into a copy that replaces the live workspace only once it is saved, so a
      // failed save leaves the path unrecorded in memory too.
      workspace::Workspace edited = guard->workspace();
      auto& record = edited.hosts[static_cast<std::size_t>(it - hosts.begin())];
      record.orphaned_clones.emplace_back(clone_path);
      if (auto saved = store::save_copy(*guard, edited); !saved) {
        applog::warn(kOp, "save failed " + host + ": " + enginelog::value(saved.error().text()));
        return;
      }
      guard->workspace() = std::move(edited);
      applog::info("agent_remove.clone_orphaned", host + " (deferred to reconnect sweep)");
    }
    // Looked up again because replacing the workspace above invalidates `it`.
    const workspace::Host& now = *std::find_if(guard->workspace().hosts.begin(), guard->workspace().hosts.end(),
                                               [&](const workspace::Host& h) { return h.id == host_id; });
    // One orphaned clone and one orphaned project give 2; orphaned sessions are left out.
    entries = now.orphaned_clones.size() + now.orphaned_projects.size();
  }
  log_deferred(host_id, entries);
}

}  // namespace cleanup
