#include "agents-plugin/agents/hosts/pty_app/pty_app.hpp"

#include <mutex>

#include <boost/json.hpp>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/creation/launch_plan/launch_plan.hpp"
#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"

namespace pty_app {

namespace {

spawn_timeline::Timeline& pa_entry(spawn_timeline::Timelines& timelines, std::string_view agent_id, bool remote) {
  auto it = timelines.entries.find(agent_id);
  if (it == timelines.entries.end()) {
    spawn_timeline::Timeline fresh;
    fresh.agent_id = std::string(agent_id);
    fresh.remote = remote;
    it = timelines.entries.emplace(std::string(agent_id), std::move(fresh)).first;
  }
  return it->second;
}

}  // namespace

std::expected<void, std::string> emit_pty_data(agents_plugin::AppState& state, std::string_view event,
                                               std::string_view text) {
  const boost::json::object payload{{"chunk", boost::json::string_view(text.data(), text.size())}};
  return state.emit(event, boost::json::serialize(payload));
}

bool theme_dark(agents_plugin::AppState& state) {
  std::lock_guard lock(state.theme_dark_mutex);
  return state.theme_dark;
}

pty::SessionHost session_host(const std::shared_ptr<agents_plugin::AppState>& state, pty::MoshHooks mosh) {
  const std::weak_ptr<agents_plugin::AppState> weak = state;
  pty::SessionHost host;
  host.emit_data = [weak](std::string_view event, std::string_view chunk) {
    const auto held = weak.lock();
    return held && emit_pty_data(*held, event, chunk).has_value();
  };
  host.emit_exit = [weak](std::string_view event, std::optional<int> code) {
    const auto held = weak.lock();
    if (!held) return;
    boost::json::object payload;
    if (code) {
      payload["code"] = *code;
    } else {
      payload["code"] = nullptr;
    }
    (void)held->emit(event, boost::json::serialize(payload));
  };
  host.theme_dark = [weak] {
    const auto held = weak.lock();
    return held ? theme_dark(*held) : false;
  };
  host.session_env = [](std::string_view agent, std::string_view project, std::uint16_t port, bool dark) {
    return gui::session_env(agent, project, port, dark);
  };
  host.ensure_conf = [weak]() -> std::expected<std::filesystem::path, std::string> {
    const auto held = weak.lock();
    if (!held) return std::unexpected("the application is closing");
    return pty::ensure_tmux_conf(held->dirs(), held->tmux_conf_reload);
  };
  host.mosh = std::move(mosh);
  return host;
}

pty::SpawnMarks spawn_marks(const spawn_timeline::Timeline& t) {
  pty::SpawnMarks marks;
  marks.agent_id = t.agent_id;
  marks.created = t.start;
  marks.attach_begin = t.attach_begin;
  marks.spawn_start = t.spawn_start;
  marks.session_up = t.session_spawned;
  marks.remote_io_ms = t.remote_io_ms;
  marks.plan = t.plan;
  marks.plan_ms = t.plan_ms;
  marks.transport = t.transport;
  marks.via = t.via;
  marks.remote = t.remote;
  marks.first_launch = t.first_launch;
  return marks;
}

void mark_spawn_start(agents_plugin::AppState& state, std::string_view agent_id, bool remote, bool launched_before) {
  std::lock_guard lock(state.spawn_timelines.mutex);
  spawn_timeline::Timeline& t = pa_entry(state.spawn_timelines, agent_id, remote);
  t.spawn_start = spawn_timeline::Clock::now();
  t.first_launch = !launched_before;
}

void mark_transport(agents_plugin::AppState& state, std::string_view agent_id, std::string_view transport,
                    std::optional<std::string> via) {
  std::lock_guard lock(state.spawn_timelines.mutex);
  spawn_timeline::Timeline& t = pa_entry(state.spawn_timelines, agent_id, true);
  t.transport = std::string(transport);
  if (transport != "wsl") t.via = std::move(via);
}

void drop_active_if_owned_by_agents(agents_plugin::AppState& state, const std::vector<std::string>& agent_ids) {
  if (agent_ids.empty()) return;
  {
    const std::lock_guard lock(state.pty_subscribers_mutex);
    for (const std::string& id : agent_ids) state.pty_subscribers.erase(id);
  }
  std::vector<std::shared_ptr<pty::PtySession>> taken;
  for (const std::string& id : agent_ids) {
    const auto guard = thread_gate::spawn_guard_for(state.gates, id);
    const std::lock_guard spawn(*guard);
    const std::lock_guard lock(state.sessions_mutex);
    if (auto session = spawn_timeline::take_session(state.sessions, id)) taken.push_back(std::move(session));
  }
  // Retire outside every lock: a kill may block.
  for (const auto& session : taken) session->retire();
}

}  // namespace pty_app
