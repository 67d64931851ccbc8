#include "agents-plugin/agents/threads/removal/routines.hpp"

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/threads/removal/removal.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/this_pc/this_pc.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "engine/enginelog/escape.hpp"

namespace removal {

void fill_host_routines(thread_gate::HostRoutines& routines, agents_plugin::AppState& state) {
  agents_plugin::AppState* app = &state;
  routines.roster_on_disk = [](store::Backend& backend, std::string_view project_id) {
    return project_roster_on_disk(backend, project_id);
  };
  routines.teardown_project = [app](thread_gate::ProjectFacts facts) -> TextResult {
    auto store = store::Store::for_app(*app, app->store());
    if (!store) return std::unexpected(store.error().text());
    TeardownHooks hooks;
    if (const auto& registered = app->services.thread_host) {
      hooks.unload_live = registered->unload_live;
      hooks.delete_attachments = registered->delete_attachments;
    }
    return teardown_project(*app, *store, hooks, std::move(facts));
  };
  routines.remove_this_pc_clone = [](std::string_view agent_id, const std::filesystem::path& clone,
                                     std::string_view label) {
    const transport::Transport distro = transport::Transport::wsl(this_pc::distro_name());
    this_pc_io::WslExec exec(distro);
    remove_this_pc_clone(exec, agent_id, clone.string(), label);
  };
  routines.mark_session_orphaned = [app](std::string_view host_id, std::string_view session) {
    auto store = store::Store::for_app(*app, app->store());
    if (!store) {
      applog::warn("mark_session_orphaned:", fmt::format("store unavailable host_id={}: {}", enginelog::value(host_id),
                                                         enginelog::escaped(store.error().text())));
      return;
    }
    mark_session_orphaned(*store, host_id, session);
  };
}

}  // namespace removal
