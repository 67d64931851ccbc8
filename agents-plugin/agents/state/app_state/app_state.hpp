// The agents plug-in's managed state: one record per application run, built
// by the plug-in's setup and registered with the shell by type, reachable
// from every command, thread and hook through the application handle
// (`api::App::state<AppState>()`). It is also the application as the store
// (`store::AppHandle`) and the engine client (`corrald_client::EffectsApp`)
// see it; its events reach the pages through shell_events.
//
// Lifetime: the shell keeps the record until the application ends; threads
// the exit does not join may hold it longer, so the record's own threads
// end with the application (end_with_app), and a late holder reaches the
// application only through app_state() or presence(). Members that
// background threads keep are shared handles. The local engine client reaches the record
// through a handle that does not own it, so the record and its client do not
// keep each other alive.
//
// Lock order: every mutex below is a leaf (taken alone, for a short copy or
// change), except the store's, whose order is in store/state.hpp, and the
// per-agent and per-project locks handed out by `gates`, whose order is in
// thread_gate/guards.hpp: an agent's lifecycle lock, then its spawn guard,
// clone guard, the project's base and spare guards, then the workspace mutex
// for short snapshots only, ownership decisions last.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agents-plugin/agents/state/agent_ownership/launches.hpp"
#include "agents-plugin/agents/state/agent_ownership/state.hpp"
#include "agents-plugin/agents/state/app_state/attachment_holds.hpp"
#include "agents-plugin/agents/state/app_state/history_state.hpp"
#include "agents-plugin/agents/state/app_state/host_link_tables.hpp"
#include "agents-plugin/agents/state/app_state/permission_session.hpp"
#include "agents-plugin/agents/state/app_state/poll_tables.hpp"
#include "agents-plugin/agents/state/app_state/seed_plan_cache.hpp"
#include "agents-plugin/agents/state/app_state/slot_claims.hpp"
#include "agents-plugin/agents/state/app_state/spawn_timelines.hpp"
#include "agents-plugin/agents/state/launch_services/services.hpp"
#include "agents-plugin/agents/state/new_thread/peer_engines.hpp"
#include "agents-plugin/agents/state/new_thread/settle.hpp"
#include "agents-plugin/agents/state/session_services/services.hpp"
#include "agents-plugin/agents/state/shell_events/shell_events.hpp"
#include "agents-plugin/agents/state/thread_gate/guards.hpp"
#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "agents-plugin/hosts_and_terminals/command_run/registry.hpp"
#include "agents-plugin/hosts_and_terminals/host/login_session.hpp"
#include "agents-plugin/hosts_and_terminals/pty/session.hpp"
#include "agents-plugin/hosts_and_terminals/tailnet/state.hpp"
#include "agents-plugin/hosts_and_terminals/tmux/reattach_flight.hpp"
#include "agents-plugin/hosts_and_terminals/transport/master.hpp"
#include "agents-plugin/providers/claude/claude_cli/restarts.hpp"
#include "agents-plugin/providers/claude/claude_cli/status.hpp"
#include "agents-plugin/providers/claude/claude_login/session.hpp"
#include "agents-plugin/providers/claude/effort_defaults/feed.hpp"
#include "agents-plugin/providers/harnesses/harness/probe_caches.hpp"
#include "agents-plugin/providers/muse/muse_permission/auto_review.hpp"
#include "agents-plugin/workspace_store/app_store/cutover.hpp"
#include "agents-plugin/workspace_store/app_store/state.hpp"
#include "app/api/app.hpp"
#include "engine/fleet/scans.hpp"
#include "kit/dirs.hpp"

namespace agents_plugin {

// This instance's declaration: the open, locked file under
// runtime/instances, held until the process ends.
struct InstanceDeclaration {
  std::filesystem::path path;
  int fd = -1;  // owned by the state once stored; never closed while the application runs
  std::string instance_id;
};

class AppState final : public store::AppHandle,
                       public corrald_client::EffectsApp,
                       public api::EndsWithApp,
                       public std::enable_shared_from_this<AppState> {
 public:
  // Every member at its initial value; the local engine client is created
  // with its empty state, nothing connected or started. No files, no threads.
  static std::shared_ptr<AppState> make(api::App& app, kit::AppHandle dirs = {});
  ~AppState() override;
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  // The application; a holder that may outlive it (a thread the exit does
  // not join) reaches it through app_state() or presence() instead.
  api::App& app() const { return app_; }
  // The application's managed value of type T, null when none is or once
  // the application has let go of its values.
  template <class T>
  std::shared_ptr<T> app_state() const {
    std::shared_ptr<T> found;
    (void)presence_->with([&] { found = app_.state<T>(); });
    return found;
  }
  // Ends once the application has let go of its managed values.
  const std::shared_ptr<const api::AppPresence>& presence() const { return presence_; }

  // ---- api::EndsWithApp ----
  // The application lets go of the state: the local and host engine clients
  // stop, and every owned thread is asked to stop and joined, even while a
  // holder elsewhere keeps the state (those threads were given the
  // application). Runs once; the destructor does it for a state no
  // application managed.
  void end_with_app() override;

  // ---- store::AppHandle ----
  const kit::AppHandle& dirs() const override { return dirs_; }
  store::AppState* state() const override { return store_.get(); }
  std::shared_ptr<workspace_lock::Announce> announcer() const override;
  void workspace_changed() override;
  void compat(std::uint32_t found) override;

  // ---- corrald_client::EffectsApp ----
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override;
  corrald_client::ClientPtr local_primary() override { return local_client_; }
  // The local client first, then the clients by host in host id order.
  std::vector<corrald_client::ClientPtr> all_clients() override;
  store::AppHandle* store_app() override { return this; }
  corrald_client::SendBook* send_book() override { return &sends; }
  corrald_client::BrowserBook* browser_book() override { return &browser; }
  // The agent's project path, and whether its target lock may be undone (it
  // is locked); none for an unknown agent.
  std::optional<corrald_client::SendTarget> agent_send_target(std::string_view agent) override;
  // Clears the agent's targetLocked through the store's write guard.
  std::expected<void, std::string> unbind_send_target(store::Store& store, const corrald_client::SendTarget& target,
                                                      std::string_view agent, std::string_view reason) override;
  // The send road (`services.sessions->send_in`) with the text as a JSON
  // string and no message id; "notBuilt" without session services.
  std::expected<void, std::string> send_from_request(std::string_view agent, std::string_view text) override;
  // The agent's project mods directory (its working folder) when it runs
  // here and its provider supports project mods; none otherwise.
  std::vector<std::string> agent_mod_dirs(std::string_view agent) override;
  // Waits, then writes "notLoaded" for the mods that did not report.
  void mod_spawn_check(std::string agent, std::vector<std::string> dirs, std::vector<std::string> plugins,
                       std::int64_t spawn_time) override;
  // The browser's turn transitions and the spawned child's bearer token go
  // to the browser MCP server (services.browser_mcp); nothing without one.
  void browser_takeover_transition(std::string_view agent) override;
  void browser_release_holds(std::uint32_t turn_counter, std::string_view agent) override;
  void adopt_spawn_token(std::string_view agent, bool reused, std::optional<std::string_view> token) override;
  // A relayed browser call goes to the browser MCP server, served only when
  // the job's engine serves the agent (see relay_served); nothing without a
  // server.
  void browser_relay_call(corrald_client::RelayJob job) override;
  // The engine at `endpoint` serves the agent: the agent is in the workspace
  // and its hostId is that engine's host (a local engine: no hostId).
  bool relay_served(const corrald_client::Endpoint& endpoint, std::string_view agent);

  // ---- members ----
  // The store's part: the in-memory workspace under the workspace mutex, the
  // backend decision gate and engine slot, `newer_schema`
  // (workspace_newer_schema: while not 0 the workspace is read-only).
  store::AppState& store() const { return *store_; }
  const corrald_client::ClientPtr& local_client() const { return local_client_; }
  // The engine client's handle on this state (it holds the state weakly).
  const std::shared_ptr<corrald_client::EffectsApp>& client_handle() const { return client_handle_; }

  // The backend decision's own state (last outcome, fingerprint, followers),
  // and the environment every decision of this application runs in: this
  // state, the local client's readiness, its endpoint and token, agents.json
  // and the local engine's directory.
  store::cutover::CutoverState& cutover() const { return *cutover_; }
  store::cutover::CutoverEnv cutover_env();
  // Where agents.json lives; empty when the directory cannot be resolved.
  std::filesystem::path workspace_file() const;
  // The store's announcements to the pages ("agents:workspace-changed" and the like).
  const std::shared_ptr<shell_events::Emitter>& events() const { return store_events_; }

  // Threads whose bodies reach this state or the application. When the
  // application lets go of the state (or the state goes, if no application
  // managed it), the local client is stopped, every owned jthread is asked
  // to stop, and all of them are joined before the application's end goes
  // on and before any member goes; their bodies must end on that request or
  // within their own bounded waits. A jthread owned after that end is asked
  // to stop at once and joined when the state goes.
  void own_thread(std::jthread thread);
  void own_thread(std::thread thread);
  // Starts `body` on a thread owned as above. Once `body` has returned the
  // thread is joined and let go at the next own_thread call, so short jobs
  // (a degraded master's reap, a removal's sweep) do not pile up over a long
  // run. Throws std::system_error when no thread can be started.
  void own_thread(std::move_only_function<void(std::stop_token)> body);
  // The owned threads not yet let go.
  std::size_t owned_threads();

  // Replaces the declaration (closing a replaced one's descriptor).
  void set_declaration(InstanceDeclaration declaration);
  std::optional<InstanceDeclaration> declaration() const;

  // The other owners' services the page commands hand work to; set before
  // the page can call (the setup, or a test right after it), then only read.
  gui::Services services;

  mutable std::mutex host_clients_mutex;  // a leaf; guards host_clients
  std::map<std::string, corrald_client::ClientPtr, std::less<>> host_clients;  // host id -> engine client

  // The tailnet: the refresh kick and lock, the state polls' record and the
  // facts kept between refreshes (tailnet/state.hpp gives their lock order).
  tailnet::TailnetState tailnet;

  // The hosts' SSH control masters and the agents' port forwards over them
  // (their mutexes are leaves; a master's own is held across its ssh runs).
  // The exit ends every master.
  transport::HostMasters masters;

  // ---- thread gate and new threads ----
  // The agents' lifecycle locks (writer-preferring), the spawn, clone, base
  // and spare guards, the key sets and the cold-build counts; their lock
  // order is in thread_gate/guards.hpp. The settle latches of new threads.
  thread_gate::Gates gates;
  new_thread::SettleLatches settle_latches;
  // How the other installation's engines are attached as peers (set with the
  // local engine's services at start-up).
  new_thread::PeerEngines peer_engines;

  // Owner claims and this instance's declaration (agent_ownership/state.hpp):
  // ownership decisions come last in the lock order above.
  agent_ownership::State ownership;
  // The launches in flight per agent (their mutex is a leaf); cleanups only copy it.
  cleanup::LaunchesInFlight launches;
  // The agents whose model or effort the user set since start: their launch
  // keeps the stored choice over the resumed transcript's. Memory only.
  struct ModelChoices {
    mutable std::mutex mutex;  // a leaf; guards ids
    std::set<std::string, std::less<>> ids;
    void add(std::string_view agent) {
      const std::lock_guard lock(mutex);
      ids.emplace(agent);
    }
    bool has(std::string_view agent) const {
      const std::lock_guard lock(mutex);
      return ids.contains(agent);
    }
  } model_changed;

  // ---- creation and launch preparation ----
  // The spawn timelines of agents on their way to a first session; the
  // in-flight claims on port slots; the cached seed plans with their
  // per-project seed locks (a project's seed lock before the cache mutex);
  // the other owners' services and the waits creation and preparation use.
  spawn_timeline::Timelines spawn_timelines;
  gui::SlotClaims slot_claims;
  seed_plans::State seed_plans;
  launch_prep::Services life_cycle;

  // Sends (the permission gates and pending sends) and the browser's turn locks.
  corrald_client::SendBook sends;
  corrald_client::BrowserBook browser;
  // The permission gates (those of `sends`) and the pending permission changes.
  gui::PermissionSession permissions{sends};

  // Spare generations by project key; a missing key reads 0.
  std::uint64_t spare_generation(std::string_view project_key) const;
  // Adds one to the key's generation and gives the new one.
  std::uint64_t bump_spare_generation(std::string_view project_key);

  std::mutex local_claude_mutex;  // "local claude setup"; guards local_claude_missing
  bool local_claude_missing = false;

  // ---- provider program versions ----
  // A Claude Code sync run is under way (one at a time; later triggers are
  // dropped); the status it published last; the restart targets of Claude
  // Code's and the other providers' restart workers (leaf mutexes each).
  std::atomic<bool> claude_cli_syncing{false};
  std::mutex claude_cli_status_mutex;  // a leaf; guards claude_cli_last_status
  claude_cli::CliStatus claude_cli_last_status;
  claude_cli::RestartTargets claude_cli_restarts;
  cli_converge::RestartTargets cli_converge_restarts;
  // The harnesses (Codex, Muse) whose convergence run is under way; a name
  // is in the set for exactly the length of its run.
  std::mutex cli_converge_mutex;  // a leaf; guards cli_converge_syncing
  std::set<std::string, std::less<>> cli_converge_syncing;

  std::mutex focused_agent_mutex;  // guards focused_agent
  std::optional<std::string> focused_agent;

  std::mutex split_ratios_mutex;  // guards split_ratios
  std::unordered_map<std::string, double> split_ratios;  // agent id -> captured split ratio

  // ---- terminals ----
  // Lock order among these: pty_subscribers_mutex, then sessions_mutex, then
  // a session's replay lock; the agent's spawn guard comes before all three.
  // Output subscription counts by session key.
  std::mutex pty_subscribers_mutex;  // guards pty_subscribers
  std::unordered_map<std::string, std::uint32_t> pty_subscribers;
  // The terminal sessions by key: agents' terminals by agent id, raw ones by
  // their own keys ("host-login:<host id>", ...). Removing an entry
  // (spawn_timeline::take_session) clears the session's live flag.
  std::mutex sessions_mutex;  // "sessions mutex"; guards sessions
  std::unordered_map<std::string, std::optional<std::shared_ptr<pty::PtySession>>> sessions;
  // The Claude theme flag: true for the dark theme; light at start.
  std::mutex theme_dark_mutex;  // a leaf; guards theme_dark, held only for one read or write
  bool theme_dark = false;
  // The once-per-launch reload of tmux.conf into a running server.
  pty::ConfReload tmux_conf_reload;
  // The agents whose reconnect probe runs (agent_probe_session; a leaf mutex).
  tmux::ReattachSet reattach_flights;

  // The state poll's per-host cache, back-off and master reaps, the marker
  // bridge's view of the remote agents and the page's last poll
  // (app_state/poll_tables.hpp gives their lock order).
  state_poll::PollTables poll;

  std::mutex rtt_samples_mutex;  // guards rtt_samples
  std::unordered_map<std::string, std::uint64_t> rtt_samples;  // host id -> latest round trip, ms

  // Port-slot reservations, mosh-tripped hosts and the once-per-run host
  // sets of the host links (app_state/host_link_tables.hpp; leaf mutexes).
  host_links::Tables host_links;

  // The sign-ins in progress by sign-in key (an agent id, or "provider:" and
  // the provider's name), one map per provider; their mutexes are leaves.
  claude_login::SessionMap claude_logins{"claude", "Claude"};
  claude_login::SessionMap codex_logins{"codex", "Codex"};
  claude_login::SessionMap muse_logins{"muse", "Muse"};
  // The link sign-ins waiting on hosts, by host id ("login sessions lock", a leaf).
  host::HostLogins host_logins;

  // The Codex model catalog and sandbox verdicts, kept for the whole run.
  harness::ProbeCaches probe_caches;
  // Whether Muse's auto-review works, by (box key, Muse version), kept for
  // the whole run (its mutex is a leaf).
  muse_permission::VerdictCache muse_auto_review_cache;

  // The effort defaults table (its mutex a leaf): the feed's loop writes it,
  // `effort_defaults_get` copies it.
  effort_defaults::Held effort_defaults;

  // The past-session search's answers per source, and the reopens' state.
  history::HistoryCache history_cache;
  history_reopen::ReopenState history_reopens;

  // The host cleanups under way in this instance, by operation id (a leaf:
  // held for one lookup, insertion or removal; after the store's write lock).
  std::mutex cleanups_in_flight_mutex;
  std::set<std::string, std::less<>> cleanups_in_flight;

  // Marked processes a start spared that the record of spared providers
  // could not take (another instance held its lock past the wait): the next
  // sweep adds them to it, and spares them meanwhile (stray_agents).
  std::mutex unrecorded_spares_mutex;  // a leaf; guards unrecorded_spares
  std::vector<fleet::MarkedRun> unrecorded_spares;

  std::mutex orphan_clones_mutex;  // guards orphan_clones
  std::vector<std::string> orphan_clones;  // orphan clone paths, replaced whole by the start-up maintenance

  // Saved task images no saved task references yet (empty at start).
  attachments::HoldsRegistry attachment_holds;

 private:
  AppState(api::App& app, kit::AppHandle dirs);

  api::App& app_;                                        // not owned; see app()
  const std::shared_ptr<const api::AppPresence> presence_;  // the application's, taken in make
  const kit::AppHandle dirs_;                            // where the install's files are
  std::unique_ptr<store::AppState> store_;               // never null
  std::shared_ptr<shell_events::Emitter> store_events_;  // the store's announcements to the pages
  std::shared_ptr<store::SystemApp> store_app_;          // announcements over store_events_, for the backends
  shell_events::ClientApp client_events_;                // the engine client's events to the pages
  corrald_client::ClientPtr local_client_;               // set once in make
  std::shared_ptr<corrald_client::EffectsApp> client_handle_;  // set once in make

  mutable std::mutex declaration_mutex_;  // a leaf; guards declaration_
  std::optional<InstanceDeclaration> declaration_;

  mutable std::mutex spares_mutex_;  // a leaf; guards spares_
  std::map<std::string, std::uint64_t, std::less<>> spares_;

  // The engine the store's links to the local engine are pinned to, shared
  // by every link the decisions make (the links hold it too).
  std::shared_ptr<store::engine_backend::EnginePin> engine_pin_ = std::make_shared<store::engine_backend::EnginePin>();

  // Declared last so it goes first: its follow loops use the store's state.
  std::unique_ptr<store::cutover::CutoverState> cutover_;  // never null

  std::stop_source decisions_stop_;  // ends the decisions' readiness waits when the state goes
  // A thread started from a body, and whether that body has returned.
  struct Job {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex threads_mutex_;  // a leaf; guards the three lists and ended_
  std::vector<std::jthread> stoppable_;
  std::vector<std::thread> bounded_;
  std::vector<Job> jobs_;
  bool ended_ = false;  // end_with_app has begun
};

namespace command_run {

// The registry of command runs started from the web interface, by run id.
struct CommandRuns : ::command_run::Registry {};

}  // namespace command_run

}  // namespace agents_plugin
