/*
 * Builds the check that asks an agent's host whether Codex or Muse is signed in there. The
 * returned function filters out missing host ids and other agent kinds, copies the host's record
 * to form an SSH transport, and runs the provider's probe over it. A yes is recorded before true
 * is returned; a no leaves the record as it was. The store's write guard is taken only after the
 * Codex probe has ended, so a slow host does not hold up other writers.
 */
#include "agents-plugin/agents/hosts/host_sign_ins/remote_login.hpp"

#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/hosts/host_sign_ins/host_sign_ins.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/hosts_and_terminals/host/sign_in_probe.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/lookup.hpp"
#include "engine/enginelog/escape.hpp"

namespace gui {
namespace {

// The host's transport over its control socket; none for an unknown host or
// one whose socket folder cannot be made.
std::optional<transport::Transport> rl_host_box(agents_plugin::AppState& state, std::string_view host_id) {
  std::optional<workspace::Host> host;
  {
    // The host is copied out so that the workspace lock is released before the connection details
    // are worked out.
    auto ws = state.store().workspace.lock();
    if (const workspace::Host* h = workspace::find_host(std::as_const(ws->hosts), host_id)) host = *h;
  }
  if (!host || host->alias.empty()) return std::nullopt;
  auto conn = transport::host_conn(*host);
  if (!conn) return std::nullopt;
  return transport::Transport::ssh(conn->alias, conn->control_path);
}

// Records Codex's sign-in on the host's record; the answer stays yes when
// the save is refused.
void rl_mark_codex_authed(agents_plugin::AppState& state, std::string_view host_id) {
  const std::string id = enginelog::value(host_id);
  // A refused lock and a refused save log the same event name as a success, told apart by the
  // level and persisted=false.
  const auto refused = [&](const std::string& err) {
    applog::warn("host.codex_login.verified",
                 fmt::format("host_id={} persisted=false err={}", id, enginelog::value(err)));
  };
  auto guard = store::lock_for_write(state.store(), state);
  if (!guard) return refused(guard.error().text());
  // Changed on a copy put in place only once saved: memory holds what was written.
  workspace::Workspace copy = guard->workspace();
  for (workspace::Host& h : copy.hosts)
    if (h.id == host_id) h.codex_authed = true;
  if (auto saved = store::save_copy(*guard, copy); !saved) return refused(saved.error().text());
  guard->workspace() = std::move(copy);
  applog::info("host.codex_login.verified", "host_id=" + id);
}

}  // namespace

HostProbe::LoginCheck remote_login_recheck(agents_plugin::AppState& state, std::optional<std::string> host_id,
                                           std::chrono::milliseconds budget) {
  // The host id is moved into the function, which therefore does not depend on the caller's
  // string; the state is held by reference.
  return [&state, host_id = std::move(host_id), budget](workspace::AgentKind kind) {
    if (!host_id) return false;
    if (kind != workspace::AgentKind::codex && kind != workspace::AgentKind::muse) return false;
    const std::optional<transport::Transport> box = rl_host_box(state, *host_id);
    if (!box) return false;
    if (kind == workspace::AgentKind::codex) {
      if (!host::probe_codex_authed(*box, budget)) return false;
      rl_mark_codex_authed(state, *host_id);
      return true;
    }
    if (!host::probe_muse_authed(*box, budget)) return false;
    host::mark_muse_authed(state, *host_id);
    return true;
  };
}

}  // namespace gui
