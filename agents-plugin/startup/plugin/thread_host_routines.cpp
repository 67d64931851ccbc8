#include "agents-plugin/startup/plugin/thread_host_routines.hpp"

#include <span>
#include <string>
#include <string_view>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agents/app_state/app_state.hpp"
#include "agents-plugin/agents/removal/routines.hpp"
#include "agents-plugin/history_and_disk/attachments/roots.hpp"

namespace agents_plugin {

std::shared_ptr<thread_gate::HostRoutines> app_thread_host_routines(api::App& app, AppState& state) {
  auto routines = std::make_shared<thread_gate::HostRoutines>();
  removal::fill_host_routines(*routines, state);
  routines->unload_live = [app = &app](std::string_view agent_id, std::string_view reason) {
    if (auto browser = app->state<browser::Browser>()) browser::unload_live(*browser, agent_id, reason);
  };
  routines->delete_attachments = [weak = state.weak_from_this()](std::span<const std::string> paths) {
    if (auto held = weak.lock()) attachments::delete_task_attachments(held->dirs(), paths);
  };
  return routines;
}

}  // namespace agents_plugin
