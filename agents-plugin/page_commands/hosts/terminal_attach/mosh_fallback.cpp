#include "agents-plugin/page_commands/hosts/terminal_attach/mosh_fallback.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/host_links/attach.hpp"
#include "agents-plugin/agents/creation/spawn_timeline/spawn_timeline.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/base/applog/applog.hpp"

namespace pty {

namespace {

// Takes the watchdog's own session out of the registry (its live flag
// cleared) under the spawn guard, the spawn path's order; none when the
// agent's entry holds another session (a newer attach) or none.
std::shared_ptr<PtySession> mf_evict(agents_plugin::AppState& state, const MoshWatchdog& watchdog) {
  const std::string& agent_id = watchdog.agent_id;
  const std::shared_ptr<const PtySession> own = watchdog.session.lock();
  const std::shared_ptr<thread_gate::Guard> guard = thread_gate::spawn_guard_for(state.gates, agent_id);
  std::lock_guard spawn(*guard);
  std::lock_guard sessions(state.sessions_mutex);
  const auto it = state.sessions.find(agent_id);
  if (!own || it == state.sessions.end() || !it->second || *it->second != own) return nullptr;
  return spawn_timeline::take_session(state.sessions, agent_id);
}

}  // namespace

void mosh_fallback(agents_plugin::AppState& state, const std::shared_ptr<MoshWatchdog>& watchdog,
                   std::string_view reason) {
  if (!watchdog || watchdog->disarmed->load() || watchdog->fired->exchange(true)) return;
  applog::info("mosh.watchdog", fmt::format("fallback reason={}", reason));
  const std::string& agent = watchdog->agent_id;
  auto meta = host_links::resolve_attach_meta(state, agent);
  if (!meta) {
    applog::warn("mosh.watchdog", fmt::format("agent={} could not resolve attach meta: {}", agent, meta.error()));
  } else if (meta->host) {
    const std::string host_id = meta->host->host_id;
    host_links::persist_mosh_reachable(state, host_id, false);
    const std::shared_ptr<PtySession> evicted = mf_evict(state, *watchdog);
    if (evicted) evicted->retire();
    {
      std::lock_guard lock(state.host_links.watchdog_tripped.mutex);
      state.host_links.watchdog_tripped.ids.insert(host_id);
    }
    applog::info("mosh.watchdog",
                 fmt::format("agent={} flipped mosh_reachable=false, evicted hung session", agent));
  }
  (void)state.emit("pty:mosh-fallback:" + agent, "null");
}

}  // namespace pty

namespace terminal_attach {

pty::MoshHooks mosh_hooks(const std::shared_ptr<agents_plugin::AppState>& state) {
  const std::weak_ptr<agents_plugin::AppState> weak = state;
  pty::MoshHooks hooks;
  hooks.output = [weak](const std::shared_ptr<pty::MoshWatchdog>& watchdog, std::string_view text) {
    if (!watchdog->udp_giveup_seen(text, std::chrono::steady_clock::now())) return;
    if (const auto held = weak.lock()) pty::mosh_fallback(*held, watchdog, "udp-giveup");
  };
  hooks.fallback = [weak](const std::shared_ptr<pty::MoshWatchdog>& watchdog, std::string_view reason) {
    if (const auto held = weak.lock()) pty::mosh_fallback(*held, watchdog, reason);
  };
  return hooks;
}

}  // namespace terminal_attach
