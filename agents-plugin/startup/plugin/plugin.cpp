#include "agents-plugin/startup/plugin/plugin.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/agents/creation/agent_creation/creation.hpp"
#include "agents-plugin/agents/state/agent_ownership/coordination.hpp"
#include "agents-plugin/agents/hosts/app_cleanup_env/app_cleanups.hpp"
#include "agents-plugin/agents/state/app_state/app_state.hpp"
#include "agents-plugin/agents/state/command_adapters/adapters.hpp"
#include "agents-plugin/agents/launch/new_thread_routines/shared_routines.hpp"
#include "agents-plugin/agents/launch/new_thread_settle/settle_thread.hpp"
#include "agents-plugin/agents/sessions/spawn_wiring/admission_sessions.hpp"
#include "agents-plugin/agents/hosts/state_poll/bridge.hpp"
#include "agents-plugin/agents/hosts/state_poll/poll.hpp"
#include "agents-plugin/agents/hosts/state_poll/tarnhook.hpp"
#include "agents-plugin/agents/hosts/stray_agents/sweep.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/agents/state/host_cleanup/operation.hpp"
#include "agents-plugin/agents/hosts/host_links/clients.hpp"
#include "agents-plugin/agents/hosts/host_links/forwards.hpp"
#include "agents-plugin/agents/hosts/host_sweep/host_sweep.hpp"
#include "agents-plugin/agents/creation/launch_prep/claude_hooks_installer.hpp"
#include "agents-plugin/agents/creation/launch_prep/claude_trust.hpp"
#include "agents-plugin/agents/creation/launch_plan/browser_mcp_config.hpp"
#include "agents-plugin/agents/sessions/session_hydrate/hydrate.hpp"
#include "agents-plugin/agents/creation/session_resume/host_transcripts.hpp"
#include "agents-plugin/agents/sessions/session_mcp/mcp_service.hpp"
#include "agents-plugin/agents/creation/session_resume/session_resume.hpp"
#include "agents-plugin/agents/creation/session_slots/session_slots.hpp"
#include "agents-plugin/agents/launch/spawn_admission/spawn_admission.hpp"
#include "agents-plugin/agents/hosts/tailnet_link/link.hpp"
#include "agents-plugin/agents/launch/cli_sync/app_ops.hpp"
#include "agents-plugin/agents/launch/cli_sync/converge_ops.hpp"
#include "agents-plugin/providers/harnesses/local_claude/installers.hpp"
#include "names/names.hpp"
#include "agents-plugin/agents/state/thread_audit/audit.hpp"
#include "agents-plugin/agents/creation/thread_requests/watch.hpp"
#include "agents-plugin/agents/hosts/remote_launch/remote_launch.hpp"
#include "agents-plugin/agents/hosts/shell_dock/app_dock.hpp"
#include "agents-plugin/agents/hosts/spares/app_spares.hpp"
#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "agents-plugin/history_and_disk/attachments/sweep.hpp"
#include "agents-plugin/clones/seeding/clone_jobs/jobs.hpp"
#include "agents-plugin/engine_link/engine_install/engines_dir.hpp"
#include "agents-plugin/history_and_disk/disk/store.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/server.hpp"
#include "agents-plugin/hosts_and_terminals/transport/master.hpp"
#include "agents-plugin/agent_browser/browser/nav_guard.hpp"
#include "agents-plugin/agent_browser/browser_mcp/app_server.hpp"
#include "agents-plugin/agent_browser/browser_mcp/ops.hpp"
#include "agents-plugin/agent_browser/html_serve/app_places.hpp"
#include "agents-plugin/agent_browser/html_serve/html_serve.hpp"
#include "agents-plugin/page_commands/content/browser_commands/commands.hpp"
#include "agents-plugin/page_commands/sign_ins/claude_sign_in/sign_in.hpp"
#include "agents-plugin/page_commands/content/commands/task_services.hpp"
#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "agents-plugin/page_commands/dispatch/gui/window_commands.hpp"
#include "agents-plugin/page_commands/hosts/pty/commands.hpp"
#include "agents-plugin/providers/claude/login_expiry/login_expiry.hpp"
#include "agents-plugin/hosts_and_terminals/wsl_forwards/wsl_forwards.hpp"
#include "agents-plugin/startup/maintenance/maintenance.hpp"
#include "agents-plugin/startup/plugin/effort_loop.hpp"
#include "agents-plugin/startup/reap_schedule/schedule.hpp"
#include "agents-plugin/startup/restart_gate/restart_gate.hpp"
#include "agents-plugin/startup/plugin/thread_host_routines.hpp"
#include "engine/owners/claims.hpp"
#include "kit/capture.hpp"

namespace agents_plugin {

namespace {

// The start-up's declaring: the ownership state keeps the locked file; the
// state's declaration record names it (its descriptor stays with the
// ownership state, so the record holds none).
void pl_declare_instance(api::App&, AppState& state) {
  if (!agent_ownership::declare_instance(state.ownership, state.dirs())) return;
  auto path = state.ownership.declaration_path();
  auto id = state.ownership.instance_id();
  if (path && id) state.set_declaration(InstanceDeclaration{std::move(*path), -1, std::move(*id)});
}

// The label the local engine writes into the owner files of the agents it
// runs, "Vantory engine (<its directory's name>)": an agent held under it is
// this instance's, through its engine. Without it every agent the engine has
// spawned reads as another's, and its first send is refused. Left unset when
// the directory is unknown or its name is not valid text.
void pl_engine_label(AppState& state) {
  if (state.ownership.owners.engine_label()) return;
  const auto dir = corrald_client::engine_dir(state.dirs());
  if (!dir) return;
  auto label = owners::engine_label(*dir);
  if (!label) return;
  state.ownership.owners.set_engine_label(std::move(*label));
}

// The page's state poll: every "vantory-" session here and on the hosts,
// with the hosts' back-off; each poll also tells the marker bridge's thread
// that the page polls, and the fresh rows go to the marker files.
class PlStatePoll final : public gui::StatePollService {
 public:
  std::expected<gui::StateRows, std::string> poll_states(api::App&, AppState& state) override {
    state_poll::note_ui_poll(state.poll);
    return state_poll::poll_states(state);
  }
  void tarnhook_tick(AppState& state, const gui::StateRows& rows, std::chrono::steady_clock::time_point now) override {
    (void)tarnhook::tarnhook_tick(state, rows, now);
  }
};

// The passes the maintenance runs besides its own sweep: the idle reap and
// the clone-cache eviction.
maintenance::Passes pl_maintenance_passes() {
  reap_schedule::Passes passes = reap_schedule::app_passes();
  return maintenance::Passes{std::move(passes.reap), std::move(passes.evict)};
}

// The start's removal of the browser MCP folders of earlier runs that ended
// without their exit, and the exit's removal of this run's.
void pl_sweep_browser_mcp_dirs() {
  const auto swept = gui::sweep_browser_mcp_dirs();
  if (!swept) applog::warn("browser.mcp_dirs", "outcome=sweep_failed err=" + kit::describe(swept.error()));
  else if (*swept > 0) applog::info("browser.mcp_dirs", fmt::format("outcome=swept count={}", *swept));
}

void pl_remove_browser_mcp_dir(api::App&) {
  if (const auto removed = gui::remove_browser_mcp_dir(); !removed)
    applog::warn("browser.mcp_dirs", "outcome=remove_failed err=" + kit::describe(removed.error()));
}

}  // namespace

std::size_t restore_disk_snapshot(AppState& state, const std::filesystem::path& file, std::chrono::seconds max_age,
                                  const disk::SnapshotDoc* doc) {
  const auto store = state.app().state<disk::DiskSnapshotStore>();
  if (!store) return 0;
  store->point_at(file, static_cast<std::uint64_t>(max_age.count()));
  return doc ? store->restore(*doc) : 0;
}

void startup_maintenance(AppState& state, MaintenanceInputs inputs, std::filesystem::path projects_dir) {
  maintenance::run_startup_maintenance(state, inputs, projects_dir, pl_maintenance_passes());
}

void periodic_maintenance(api::App&, AppState& state, std::stop_token stop) {
  reap_schedule::spawn_periodic_maintenance(state, std::move(stop));
}

std::shared_ptr<gui::BrowserMcpServer> app_browser_mcp(api::App& app, AppState& state) {
  browser_mcp::AppBrowserMcp::Parts parts;
  parts.ops = [app = &app, weak = state.weak_from_this()]() -> std::shared_ptr<browser_mcp::tools::BrowserOps> {
    const auto s = weak.lock();
    if (!s) return nullptr;
    auto browser = gui::app_browser(*app, *s);
    auto cursors = app->state<browser_mcp::ops::LogCursors>();
    if (!browser || !cursors) return nullptr;
    struct Held {
      std::shared_ptr<browser::Browser> browser;
      std::shared_ptr<browser_mcp::ops::LogCursors> cursors;
      browser_mcp::ops::AppOps ops;
    };
    auto held = std::make_shared<Held>(Held{browser, cursors, browser_mcp::ops::AppOps(*browser, *cursors)});
    return std::shared_ptr<browser_mcp::tools::BrowserOps>(held, &held->ops);
  };
  parts.locks = [weak = state.weak_from_this()](std::string_view agent) {
    if (const auto s = weak.lock()) return s->browser.transition_lock(agent);
    return std::make_shared<std::mutex>();
  };
  parts.browser = [app = &app] { return app->state<browser::Browser>(); };
  parts.forget_agent = [app = &app, weak = state.weak_from_this()](std::string_view agent) {
    if (const auto s = weak.lock()) s->browser.forget(agent);
    if (const auto cursors = app->state<browser_mcp::ops::LogCursors>()) cursors->forget_agent(agent);
  };
  return std::make_shared<browser_mcp::AppBrowserMcp>(std::move(parts));
}

void fill_reap_hooks(StartupHooks& hooks) {
  hooks.startup_reap = [](api::App&, AppState& state, std::stop_token stop) {
    reap_schedule::spawn_startup_reap(state, std::move(stop));
  };
  hooks.stray_agents = [](api::App&, AppState& state, std::stop_token stop) {
    (void)stray_agents::end_unlisted_agent_processes(state, {}, std::move(stop));
  };
  hooks.stray_spare = [](AppState& state) { (void)stray_agents::spare_unlisted_agent_processes(state); };
  hooks.dogfood_reap = [](AppState& state, std::uint64_t secs, std::stop_token stop) {
    reap_schedule::spawn_dogfood_reap_loop(state, secs, std::move(stop));
  };
}

void fill_sweep_hooks(PluginOptions& o) {
  // Remote agents' states become marker files for the outside marker reader:
  // the files left by an earlier run go at start and at exit; the bridge
  // thread polls while an agent is remote and the page does not poll.
  o.hooks.tarnhook_sweep = [](AppState&) { return tarnhook::sweep(tarnhook::dir()); };
  o.hooks.tarnhook_bridge = [](api::App&, AppState& state, std::stop_token stop) {
    state_poll::run_tarnhook_bridge(state, std::move(stop));
  };
  o.exit.last_tarnhook_sweep = [](api::App&) {
    if (auto swept = tarnhook::sweep(tarnhook::dir()); !swept)
      applog::warn("tarnhook.sweep", "exit failed err=" + swept.error());
  };
  // The browser MCP folder of the run goes at its exit; the start removes
  // those of earlier runs that ended without one.
  o.hooks.browser_mcp_sweep = pl_sweep_browser_mcp_dirs;
  o.exit.remove_browser_mcp_dir = pl_remove_browser_mcp_dir;
  // Once per start the clone area is swept of debris and its orphans listed;
  // every six hours after, idle agents are reaped and caches evicted.
  o.hooks.maintenance = startup_maintenance;
  o.hooks.periodic_maintenance = periodic_maintenance;
  // At the exit the WSL forwards are asked to end, and killed after 2 s.
  o.exit.close_port_forwards = [](api::App&) { (void)wsl_forwards::close_all(wsl_forwards::registry()); };
  // At the exit every host's control master is told to go, the table's and
  // those an ssh call opened by itself at a host's control path: a master
  // left behind holds its connection for ControlPersist's ten minutes.
  o.exit.reap_control_masters = [](api::App& app) {
    if (const auto state = app.state<AppState>()) host_links::reap_all_host_masters(*state);
  };
}

api::Plugin init() {
  PluginOptions options;
  options.hooks.declare_instance = pl_declare_instance;
  options.hooks.ensure_browser_listener = [](api::App&, AppState& state, const std::string& agent_id) {
    if (const std::shared_ptr<gui::BrowserMcpServer> server = state.services.browser_mcp)
      (void)server->ensure_listener(agent_id);
  };
  options.hooks.disk_snapshot = restore_disk_snapshot;
  // A "preflight" marker counts too: its owner may have died during its
  // checks, and resume clears it once it knows.
  options.hooks.has_cleanup_marker = [](const workspace::Workspace& ws, std::string_view host) {
    return cleanup::has_marker_to_resume(ws.settings.extra, host);
  };
  options.hooks.resume_cleanups = [](api::App&, AppState& state, store::Backend& store, std::string_view host,
                                     std::stop_token) { cleanup::resume_app_cleanups(state, store, host); };
  // At start-up origin's default branch is fetched into each available
  // project's folder in turn.
  options.hooks.base_refresh = [](std::vector<std::string> project_paths) {
    agents::clone::spawn_startup_base_refresh(project_paths);
  };
  // The tailnet is read while the page looks or an engine client reconnects;
  // hosts that come online get their engine clients woken.
  options.hooks.tailnet_refresh = [](api::App&, AppState& state, std::stop_token stop) {
    tailnet::run_app_refresh_loop(state, std::move(stop));
  };
  // A successful Claude Code sign-in makes the cached login expiries stale.
  claude_login::set_login_expiry_reset([] { login_expiry::clear_after_sign_in(); });
  // The effort defaults: the cached table at start, the feed every six hours.
  options.hooks.effort_defaults_refresh = effort_defaults_refresh;
  // Each start records which agent threads could be resumed, in
  // thread-audit.json of the log directory.
  options.hooks.thread_audit = [](api::App& app, workspace::Workspace snapshot, std::stop_token stop) {
    const auto state = app.state<AppState>();
    thread_audit::run_audit(snapshot, thread_audit::system_env(state ? state->dirs() : kit::AppHandle{}),
                            std::move(stop));
  };
  // Requests other programs drop into the thread-requests directory open agents.
  options.hooks.thread_requests = [](api::App& app, AppState& state, std::stop_token stop) {
    thread_requests::spawn(app, state, std::move(stop));
  };
  // Claude Code is brought to one version on every device now and every six
  // hours after.
  options.hooks.claude_sync = [](api::App&, AppState& state, std::stop_token stop) {
    claude_cli::sync_loop(state, std::move(stop));
  };
  // Codex and Muse likewise, one loop each.
  options.hooks.cli_sync = [](api::App&, AppState& state, workspace::AgentKind harness, std::stop_token stop) {
    cli_converge::spawn_sync_loop(state, harness, std::move(stop));
  };
  // A missing Claude Code, and a missing Muse that agents use, are installed
  // in the background; the outcome is only logged.
  options.hooks.install_claude = [](std::filesystem::path home) { local_claude::spawn_local_claude_install(home); };
  options.hooks.orphan_attachments = [](AppState& state, auto started, std::stop_token) { attachments::run_orphan_sweep(state, started); };
  options.hooks.install_muse = [](api::App&, AppState&, std::stop_token) {
    std::optional<std::string> home;
    {
      std::lock_guard lock(vantory_names::env::environment_lock());
      if (const char* value = ::getenv("HOME")) home = value;
    }
    if (!home || home->empty()) return;
    local_claude::start_muse_install_if_used(local_claude::run_install_script(*local_claude::installer_for("muse"), *home),
                                             command_adapters::log_line);
  };
  fill_reap_hooks(options.hooks);
  fill_sweep_hooks(options);
  return init(std::move(options));
}

api::Plugin init(PluginOptions options) {
  api::Plugin plugin;
  plugin.name = "agents";
  // The application the setup ran in: the shell calls the handler only after it.
  auto app_of = std::make_shared<std::atomic<api::App*>>(nullptr);
  // The local engine's legacy migration and peer attach, after the caller's
  // own adjustments (which they then take over, shortened waits and all).
  options.hooks.configure_engine = [app_of, configure = std::move(options.hooks.configure_engine)](
                                       corrald_client::LocalEngineServices& services) {
    if (configure) configure(services);
    api::App* app = app_of->load(std::memory_order_acquire);
    if (const auto state = app ? app->state<AppState>() : nullptr) new_thread::install_engine_routines(*state, services);
  };
  auto shared = std::make_shared<const PluginOptions>(std::move(options));
  plugin.invoke = [app_of](api::Invocation& invocation) {
    api::App* app = app_of->load(std::memory_order_acquire);
    if (!app) return false;
    return gui::dispatch(*app, invocation);
  };
  plugin.setup = [shared, app_of](api::App& app) -> api::Result<> {
    app_of->store(&app, std::memory_order_release);
    // The first registration of each type stays; a second setup works on it.
    app.manage(AppState::make(app, shared->dirs));
    app.manage(std::make_shared<command_run::CommandRuns>());
    app.manage(std::make_shared<disk::DiskSnapshotStore>());
    AppState& state = *app.state<AppState>();
    // The interface plays the agents' videos from the HTML server: the page's
    // media policy names the server's port, so it listens before the windows
    // load their pages.
    if (const auto port = html_serve::app_html_server(app, state)->listen())
      (void)app.allow_media_origin(fmt::format("http://127.0.0.1:{}", *port));
    // The agents' shells, as the shell commands and the command runs reach them.
    app.manage(std::shared_ptr<gui::ShellDock>(std::make_shared<gui::AppShellDock>(app.state<AppState>())));
    // A test's own creation, put there before a second setup, stays.
    if (!state.services.creation) state.services.creation = std::make_shared<agent_creation::Creation>();
    if (!state.services.tasks) state.services.tasks = commands::task_services();
    if (!state.life_cycle.slots) state.life_cycle.slots = std::make_shared<gui::AppSlotReserver>();
    if (!state.life_cycle.remote) state.life_cycle.remote = std::make_shared<remote_launch::RemoteLaunchService>();
    if (!state.life_cycle.settle) state.life_cycle.settle = std::make_shared<new_thread::SettleThreads>();
    if (!state.life_cycle.cleanup) state.life_cycle.cleanup = std::make_shared<thread_gate::MarkerAdmission>();
    if (!state.life_cycle.trust) state.life_cycle.trust = std::make_shared<launch_prep::ClaudeFolderTrust>();
    if (!state.life_cycle.resume)
      state.life_cycle.resume = std::make_shared<gui::TranscriptSessionResume>(state.weak_from_this());
    if (!state.life_cycle.hooks) state.life_cycle.hooks = std::make_shared<launch_prep::ClaudeHooksInstaller>(state.dirs());
    if (!state.life_cycle.spares) state.life_cycle.spares = std::make_shared<spares::AppSpares>(state.weak_from_this());
    if (!state.services.hosts)
      state.services.hosts = std::make_shared<host_links::AppHostClients>(host_links::system_client_starter());
    // A host's orphaned sessions, clones and projects go once its master is set up.
    if (!state.masters.on_set_up) host_sweep::sweep_on_master_set_up(state);
    if (!state.services.latches)
      state.services.latches = std::make_shared<new_thread::StateSettleLatches>(state.weak_from_this());
    // The hydrate is the plug-in sessions' own; spawns (and sends) go through the admission.
    if (!state.services.sessions)
      state.services.sessions =
          std::make_shared<gui::PluginSessions>(std::make_shared<gui::AdmissionSessions>(gui::plugin_spawn_seams()),
                                                std::make_shared<gui::HostTranscriptLister>());
    if (!state.services.mcp) state.services.mcp = std::make_shared<gui::EngineMcp>();
    app.manage(std::make_shared<browser_mcp::ops::LogCursors>());
    if (!state.services.browser_mcp) state.services.browser_mcp = app_browser_mcp(app, state);
    if (!state.services.thread_host) state.services.thread_host = app_thread_host_routines(app, state);
    // A reload of tmux.conf into a running server pushes the theme again.
    if (!state.tmux_conf_reload.repush_theme)
      state.tmux_conf_reload.repush_theme = pty_commands::theme_repush(state.weak_from_this());
    if (!pty::launch_conf_reload().repush_theme)
      pty::launch_conf_reload().repush_theme = pty_commands::theme_repush(state.weak_from_this());
    gui::set_state_poll_service(std::make_shared<PlStatePoll>());
    // The page's answer to a quit the restart gate holds.
    gui::set_restart_gate_hooks(gui::RestartGateHooks{
        [] {
          restart_gate::Marks& marks = restart_gate::marks();
          marks.power_off.store(false, std::memory_order_release);
          return marks.pending.exchange(false, std::memory_order_acq_rel);
        },
        [](api::App& held, bool allow) { restart_gate::reply_should_terminate(held, allow); }});
    pl_engine_label(state);
    continue_startup(app, state, shared->hooks, shared->timings);
    return {};
  };
  // A web link that would take the interface away opens in the user's browser.
  plugin.navigation = [](api::App&, std::string_view label, std::string_view url) {
    return browser::on_main_window_navigation(label, url, browser::system_open);
  };
  plugin.on_run_event = [shared](api::App& app, api::RunEvent event) {
    if (event != api::RunEvent::Exit) return;
    if (const std::size_t groups = subprocess::end_in_flight_groups(); groups > 0)
      applog::info("subprocess.exit_ended", "groups=" + std::to_string(groups));
    for (const auto* hook : {&shared->exit.close_port_forwards, &shared->exit.reap_control_masters,
                             &shared->exit.last_tarnhook_sweep, &shared->exit.remove_browser_mcp_dir}) {
      if (*hook) (*hook)(app);
    }
  };
  return plugin;
}

}  // namespace agents_plugin
