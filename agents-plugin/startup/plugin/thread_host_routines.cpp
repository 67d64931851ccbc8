#include "agents-plugin/startup/plugin/thread_host_routines.hpp"

#include <future>
#include <span>
#include <system_error>
#include <thread>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "agents-plugin/agent_browser/browser/browser.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/launch_plan/browser_mcp_config.hpp"
#include "agents-plugin/agents/state/session_services/browser_mcp_server.hpp"
#include "agents-plugin/agents/threads/removal/routines.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/history_and_disk/attachments/roots.hpp"

namespace agents_plugin {

namespace {

// The unload runs on a thread of its own and the teardown waits for it at
// most 2 s (a main thread that does not answer holds no removal); a late
// unload finishes on its own.
void unload_with_deadline(std::shared_ptr<browser::Browser> browser, std::string_view agent_id,
                          std::string_view reason) {
  auto done = std::make_shared<std::promise<bool>>();
  std::future<bool> reply = done->get_future();
  try {
    std::thread([browser, done, agent = std::string(agent_id), why = std::string(reason)] {
      browser::unload_live(*browser, agent, why);
      done->set_value(true);
    }).detach();
  } catch (const std::system_error&) {
    browser::unload_live(*browser, agent_id, reason);  // no thread to be had: here, without the deadline
    return;
  }
  if (!browser::await_unload_reply(reply)) {
    applog::warn("browser.unload_late", fmt::format("agent={} reason={}", agent_id, reason));
  }
}

}  // namespace

std::shared_ptr<thread_gate::HostRoutines> app_thread_host_routines(api::App& app, AppState& state) {
  auto routines = std::make_shared<thread_gate::HostRoutines>();
  removal::fill_host_routines(*routines, state);
  // A closed agent's views go first, then what the browser MCP server and
  // the launch kept for it: its token, call lock, log cursors, its place on
  // the listener, and its registration file.
  routines->unload_live = [app = &app, weak = state.weak_from_this()](std::string_view agent_id,
                                                                      std::string_view reason) {
    if (auto browser = app->state<browser::Browser>()) unload_with_deadline(std::move(browser), agent_id, reason);
    if (reason != "agentClosed") return;
    if (const auto held = weak.lock()) {
      if (const std::shared_ptr<gui::BrowserMcpServer> server = held->services.browser_mcp) server->agent_closed(agent_id);
    }
    gui::remove_browser_mcp_configs(agent_id);
  };
  routines->delete_attachments = [weak = state.weak_from_this()](std::span<const std::string> paths) {
    if (auto held = weak.lock()) attachments::delete_task_attachments(held->dirs(), paths);
  };
  return routines;
}

}  // namespace agents_plugin
