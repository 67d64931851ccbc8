/*
 * Builds the plug-in's shared state, connects it to the engine client, owns its threads and takes
 * it all down in order. Calls from the client come back through a handle that holds the state
 * weakly, and are answered from the workspace or passed to the services. Threads are handed in
 * through own_thread and kept in lists under one mutex. end_with_app signals stop, then joins
 * them, and the destructor collects those that arrived later. Workspace reads copy what they need
 * under the store's lock, while changes go through the store's write guard and are saved before it
 * is let go.
 */
#include "agents-plugin/agents/state/app_state/app_state.hpp"

#include <unistd.h>

#include <utility>

#include <boost/json/serialize.hpp>

#include "agents-plugin/agents/state/app_state/lookups.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/engine_install/engines_dir.hpp"
#include "agents-plugin/engine_link/engine_install/token.hpp"
#include "agents-plugin/engine_link/store_hooks/client_hooks.hpp"
#include "agents-plugin/engine_link/store_hooks/store_conn.hpp"
#include "agents-plugin/providers/harnesses/harness/matrix.hpp"
#include "agents-plugin/providers/harnesses/harness/modes.hpp"
#include "agents-plugin/providers/shared/mod_status/mods.hpp"
#include "agents-plugin/providers/shared/mod_status/note.hpp"
#include "agents-plugin/workspace_store/app_store/file_backend.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"

namespace agents_plugin {

namespace {

namespace cc = corrald_client;

// The engine client's handle on the state: every call goes to the state
// while it lives and is a no-op (the interface's defaults) after. The client
// holds this, not the state, so the two do not own each other. The books and
// the store handle it gives are the state's own: they stay valid while the
// caller keeps what hold() gave (the client's threads outlive the shell's
// hold on the state).
class ClientHandle final : public cc::EffectsApp {
 public:
  // Takes the weak reference only; make() calls this once the state is already in a shared_ptr.
  explicit ClientHandle(std::weak_ptr<AppState> state) : state_(std::move(state)) {}

  std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) override {
    // lock() gives a strong reference for the length of the call, so the state cannot go away
    // halfway through. If that reference turns out to be the last one, the destructor runs on the
    // calling thread.
    if (auto s = state_.lock()) return s->emit(event, payload_json);
    return std::unexpected(std::string("the plug-in's state is gone"));
  }
  cc::ClientPtr local_primary() override {
    auto s = state_.lock();
    return s ? s->local_primary() : nullptr;
  }
  std::vector<cc::ClientPtr> all_clients() override {
    auto s = state_.lock();
    return s ? s->all_clients() : std::vector<cc::ClientPtr>{};
  }
  // None when the state is gone, which a caller can tell apart from an answer of false.
  std::optional<bool> release_ownership(std::string_view agent) override {
    auto s = state_.lock();
    return s ? s->release_ownership(agent) : std::nullopt;
  }
  void adopt_spawn_token(std::string_view agent, bool reused, std::optional<std::string_view> token) override {
    if (auto s = state_.lock()) s->adopt_spawn_token(agent, reused, token);
  }
  // Null once the state is gone. Otherwise the result keeps the whole state alive without showing
  // its type.
  std::shared_ptr<const void> hold() override { return state_.lock(); }
  // The strong reference taken here ends on return, so the raw pointer lasts only as long as
  // something else keeps the state. Call hold() first and keep its result while using it; the same
  // goes for the two books below.
  store::AppHandle* store_app() override {
    auto s = state_.lock();
    return s ? s->store_app() : nullptr;
  }
  cc::SendBook* send_book() override {
    auto s = state_.lock();
    return s ? s->send_book() : nullptr;
  }
  cc::BrowserBook* browser_book() override {
    auto s = state_.lock();
    return s ? s->browser_book() : nullptr;
  }
  std::optional<cc::SendTarget> agent_send_target(std::string_view agent) override {
    auto s = state_.lock();
    return s ? s->agent_send_target(agent) : std::nullopt;
  }
  std::expected<void, std::string> unbind_send_target(store::Store& store, const cc::SendTarget& target,
                                                      std::string_view agent, std::string_view reason) override {
    // Once the state is gone this reports success, unlike emit, which returns an error.
    if (auto s = state_.lock()) return s->unbind_send_target(store, target, agent, reason);
    return {};
  }
  std::expected<void, std::string> spawn_session(std::string_view agent) override {
    if (auto s = state_.lock()) return s->spawn_session(agent);
    // The qualified name calls the interface's own version directly. An unqualified call would
    // come back to this override without end.
    return cc::EffectsApp::spawn_session(agent);
  }
  std::expected<void, std::string> send_from_request(std::string_view agent, std::string_view text) override {
    if (auto s = state_.lock()) return s->send_from_request(agent, text);
    return cc::EffectsApp::send_from_request(agent, text);
  }
  void browser_takeover_transition(std::string_view agent) override {
    if (auto s = state_.lock()) s->browser_takeover_transition(agent);
  }
  void browser_release_holds(std::uint32_t turn_counter, std::string_view agent) override {
    if (auto s = state_.lock()) s->browser_release_holds(turn_counter, agent);
  }
  void browser_relay_call(cc::RelayJob job) override {
    if (auto s = state_.lock()) s->browser_relay_call(std::move(job));
  }
  std::vector<std::string> agent_mod_dirs(std::string_view agent) override {
    auto s = state_.lock();
    return s ? s->agent_mod_dirs(agent) : std::vector<std::string>{};
  }
  void mod_spawn_check(std::string agent, std::vector<std::string> dirs, std::vector<std::string> plugins,
                       std::int64_t spawn_time) override {
    if (auto s = state_.lock()) s->mod_spawn_check(std::move(agent), std::move(dirs), std::move(plugins), spawn_time);
  }
  void refresh_peers(const cc::ClientPtr& client) override {
    if (auto s = state_.lock()) s->refresh_peers(client);
  }
  bool start_thread(std::string name, std::function<void()> body) override {
    // The arguments are moved in this branch only, so they are still whole when the line below
    // passes them on.
    if (auto s = state_.lock()) return s->start_thread(std::move(name), std::move(body));
    return cc::EffectsApp::start_thread(std::move(name), std::move(body));
  }

 private:
  std::weak_ptr<AppState> state_;
};

// Joins an owned thread, unless it is the calling one (the state's last
// holder can be one of its own threads): that one ends by itself.
template <class Thread>
void as_join(Thread& t) {
  // Skips a thread that was already joined or moved from.
  if (!t.joinable()) return;
  // A thread that joins itself would deadlock or throw. Detaching also leaves the object no longer
  // joinable, so its destructor has nothing to wait for or terminate over.
  if (t.get_id() == std::this_thread::get_id())
    t.detach();
  else
    t.join();
}

}  // namespace

// Sets up the parts that need no reference back to the state. The client does need one, and no
// shared_ptr to the state exists while the constructor runs, so make() adds it afterwards.
AppState::AppState(api::App& app, kit::AppHandle dirs)
    : app_(app),
      presence_(app.presence()),
      dirs_(std::move(dirs)),
      store_(std::make_unique<store::AppState>()),
      store_events_(std::make_shared<shell_events::Emitter>(app)),
      client_events_(app),
      cutover_(std::make_unique<store::cutover::CutoverState>()) {
  // every workspace read back lowers the modes that do not survive a restart
  store_->mode_after_restart = harness::mode_after_restart;
  // Receives a plain pointer to the store state, which therefore has to exist already and has to
  // outlive its use.
  store_app_ = store::SystemApp::make(dirs_, store_.get(), store_events_);
}

// The only complete way to build the state: the constructor alone leaves the local client null,
// and other methods use it without a check. The order is fixed, since the handle needs the shared
// state and the client needs the handle.
std::shared_ptr<AppState> AppState::make(api::App& app, kit::AppHandle dirs) {
  std::shared_ptr<AppState> state(new AppState(app, std::move(dirs)));
  state->client_handle_ = std::make_shared<ClientHandle>(state);
  state->local_client_ =
      cc::CorraldClient::create(cc::Endpoint::local(cc::kSlotPortA), cc::ClientRole::Primary, state->client_handle_);
  // The engine's port is known once the supervisor's plan has chosen it.
  state->local_client_->port.set(std::nullopt);
  // The keeper always starts the local engine with --owner-claims.
  state->local_client_->owner_claims = true;
  // A new master clears the host's poll back-off unless it counts failures.
  state->masters.backoff = std::make_shared<state_poll::HealthBackoff>(state->poll);
  return state;
}

// Runs the ending if nobody has, then joins what was handed in since. It may run on one of the
// owned threads, which is why each join goes through as_join.
AppState::~AppState() {
  end_with_app();
  // Threads owned after the end, asked to stop when they came.
  std::vector<std::jthread> stoppable;
  std::vector<std::thread> bounded;
  std::vector<Job> jobs;
  {
    // The lists are emptied under the mutex and joined without it, so a thread that is still
    // finishing can take the mutex itself.
    std::lock_guard lock(threads_mutex_);
    stoppable.swap(stoppable_);
    bounded.swap(bounded_);
    jobs.swap(jobs_);
  }
  for (auto& t : stoppable) as_join(t);
  for (auto& t : bounded) as_join(t);
  for (auto& j : jobs) as_join(j.thread);
  std::lock_guard lock(declaration_mutex_);
  // The state owns this descriptor. It is closed after the joins, when no owned thread that was
  // joined can still be using it; a negative value means there is none.
  if (declaration_ && declaration_->fd >= 0) ::close(declaration_->fd);
}

void AppState::end_with_app() {
  // The application's end holds the state while it calls this, so the
  // destructor's call never runs beside it.
  {
    std::lock_guard lock(threads_mutex_);
    // A second call returns at once. It does not wait for the first one to finish.
    if (ended_) return;
    // Set under the mutex that guards the lists, which leaves no gap: a thread added earlier is in
    // the lists taken below, and one added later sees the flag and is asked to stop.
    ended_ = true;
  }
  // All the stop signals go out before the first join, so no thread is waited for while something
  // it depends on has not yet been told to stop.
  store_->stopping.store(true);
  local_client_->stop();
  {
    std::lock_guard lock(host_clients_mutex);
    for (const auto& [host, client] : host_clients) client->stop();
  }
  // Reaches the holders of the token that cutover_env() hands out.
  decisions_stop_.request_stop();
  // A thread owned while these are joined is asked to stop in own_thread and
  // waits for the destructor.
  std::vector<std::jthread> stoppable;
  std::vector<std::thread> bounded;
  std::vector<Job> jobs;
  {
    std::lock_guard lock(threads_mutex_);
    // Moved to locals so that the joins run without the mutex. A thread that calls own_thread on
    // its way out would otherwise block on it while being waited for here.
    stoppable.swap(stoppable_);
    bounded.swap(bounded_);
    jobs.swap(jobs_);
  }
  // Every thread is asked before any is joined, so they wind down side by side and the wait is
  // about that of the slowest, not the sum.
  for (auto& t : stoppable) t.request_stop();
  for (auto& j : jobs) j.thread.request_stop();
  for (auto& t : stoppable) as_join(t);
  // These have no stop token; the join simply lasts until they return.
  for (auto& t : bounded) as_join(t);
  for (auto& j : jobs) as_join(j.thread);
  // A re-decision and the engine store's follow loops reach the store's part
  // of this state: they end with the application, before any member goes.
  cutover_->end();
}

std::shared_ptr<workspace_lock::Announce> AppState::announcer() const { return store_app_->announcer(); }
void AppState::workspace_changed() { store_app_->workspace_changed(); }
void AppState::compat(std::uint32_t found) { store_app_->compat(found); }

std::expected<void, std::string> AppState::emit(std::string_view event, std::string_view payload_json) {
  return client_events_.emit(event, payload_json);
}

std::vector<cc::ClientPtr> AppState::all_clients() {
  // The local client is always first in the answer.
  std::vector<cc::ClientPtr> out{local_client_};
  for (auto& client : all_corrald_clients(*this)) out.push_back(std::move(client));
  return out;
}

// Kept until the state ends, even if the thread finishes early. For short work that comes up again
// and again, the overload taking a body clears finished threads away.
void AppState::own_thread(std::jthread thread) {
  std::lock_guard lock(threads_mutex_);
  // After the end the thread is still stored, so the destructor joins it, but it is told to stop
  // right away.
  if (ended_) thread.request_stop();
  stoppable_.push_back(std::move(thread));
}

// A plain thread cannot be asked to stop, so it must finish by itself within a short time: the
// application's end waits for it.
void AppState::own_thread(std::thread thread) {
  std::lock_guard lock(threads_mutex_);
  bounded_.push_back(std::move(thread));
}

// Starts `body` on a thread of its own and uses the occasion to clear out jobs that have finished.
// With A finished and B running, adding C leaves B and C in the list and joins A.
void AppState::own_thread(std::move_only_function<void(std::stop_token)> body) {
  // Shared between the thread and its list entry, not stored in the state alone: if the body drops
  // the last reference to the state, the thread still sets the mark after the state is gone.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The body and what it holds go before the mark: a marked thread has only
  // its own exit left, so joining it does not wait on work.
  std::jthread thread([body = std::move(body), done](std::stop_token stop) mutable {
    {
      // Moved into the inner scope so that its captures are destroyed at the closing brace, before
      // the mark is set.
      auto run = std::move(body);
      run(std::move(stop));
    }
    // Pairs with the acquire load in the sweep below: whoever sees the mark also sees everything
    // the body did.
    done->store(true, std::memory_order_release);
  });
  std::vector<Job> ended;
  {
    std::lock_guard lock(threads_mutex_);
    // The thread is already running here, so a body that checks its token may do some work before
    // it sees this request.
    if (ended_) thread.request_stop();
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        // Moved out first, then erased. Joining inside the loop would hold the mutex and keep
        // other callers waiting.
        ended.push_back(std::move(*it));
        it = jobs_.erase(it);
      } else {
        ++it;
      }
    }
    jobs_.push_back(Job{std::move(thread), std::move(done)});
  }
  for (auto& j : ended) as_join(j.thread);
}

// Includes jobs that have finished but were not cleared yet, and leaves out threads that an ending
// has already taken out of the lists to join.
std::size_t AppState::owned_threads() {
  std::lock_guard lock(threads_mutex_);
  return stoppable_.size() + bounded_.size() + jobs_.size();
}

// Empty when the private directory cannot be had, so callers must check before opening it.
std::filesystem::path AppState::workspace_file() const {
  const auto dir = kit::app_private_dir(dirs_, "agents");
  return dir ? *dir / store::kWorkspaceFileName : std::filesystem::path();
}

// Gathers what a cutover needs from this state. `app` and `state` are plain pointers into it, so
// the result must not be used after the state is gone.
store::cutover::CutoverEnv AppState::cutover_env() {
  store::cutover::CutoverEnv env;
  env.app = this;
  // Still owned by the state; end_with_app ends it after the threads are joined.
  env.state = cutover_.get();
  env.engine = std::make_shared<store::client_hooks::ClientStatus>(local_client_);
  // The engine's port once the supervisor's plan has chosen it, and its token.
  env.endpoint = [client = std::weak_ptr<cc::CorraldClient>(local_client_),
                  dirs = dirs_]() -> std::optional<store::engine_backend::LinkEndpoint> {
    const auto c = client.lock();
    if (!c) return std::nullopt;
    // Port and token are read again on each call, so a port chosen after this environment was made
    // is picked up. Until both are there the answer is none.
    const auto port = c->port.copy();
    if (!port) return std::nullopt;
    auto token = cc::local_token(dirs);
    if (!token) return std::nullopt;
    return store::engine_backend::LinkEndpoint{store::engine_backend::EngineAddress::local(*port), std::move(*token)};
  };
  env.link.open = store::client_hooks::open_store_conn;
  env.link.pin = engine_pin_;
  env.workspace = workspace_file();
  env.engine_dir = cc::engine_dir(dirs_);
  // Fires when end_with_app requests the stop; a token taken after that is already stopped.
  env.stop = decisions_stop_.get_token();
  return env;
}

std::vector<std::string> AppState::agent_mod_dirs(std::string_view agent) {
  std::optional<std::filesystem::path> dir;
  {
    // Locked for the lookup only. `dir` is declared outside the block so that the result outlives
    // the lock.
    auto ws = store_->workspace.lock();
    dir = mod_status::agent_mod_dir(*ws, agent, [](workspace::AgentKind kind) {
      return harness::matrix::is_supported(kind, "projectMods");
    });
  }
  // No directory gives an empty list, not a list with an empty path in it.
  if (!dir) return {};
  return {dir->string()};
}

void AppState::mod_spawn_check(std::string agent, std::vector<std::string> dirs, std::vector<std::string> plugins,
                               std::int64_t spawn_time) {
  // Holds the state weakly, so a check that runs later does not keep it alive; once the state is
  // gone the lookup finds no directories.
  const auto lookup = [self = weak_from_this()](std::string_view id) -> std::vector<std::string> {
    auto s = self.lock();
    return s ? s->agent_mod_dirs(id) : std::vector<std::string>{};
  };
  mod_status::note_spawned(dirs_, lookup,
                           mod_status::NoteRequest{std::move(agent), std::move(dirs), std::move(plugins), spawn_time});
}

void AppState::browser_takeover_transition(std::string_view agent) {
  // The local copy keeps the server alive for the call even if the service is replaced meanwhile.
  // Without a server nothing happens, and the other browser calls below work the same way.
  if (const std::shared_ptr<gui::BrowserMcpServer> server = services.browser_mcp) server->takeover_transition(agent);
}

void AppState::browser_release_holds(std::uint32_t turn_counter, std::string_view agent) {
  if (const std::shared_ptr<gui::BrowserMcpServer> server = services.browser_mcp)
    server->release_holds(turn_counter, agent);
}

void AppState::adopt_spawn_token(std::string_view agent, bool reused, std::optional<std::string_view> token) {
  if (const std::shared_ptr<gui::BrowserMcpServer> server = services.browser_mcp)
    server->adopt_spawn_token(agent, reused, token);
}

void AppState::browser_relay_call(cc::RelayJob job) {
  const std::shared_ptr<gui::BrowserMcpServer> server = services.browser_mcp;
  if (!server) return;
  // Worked out before the job is moved from, because it reads the job's client and agent id. A job
  // without a client counts as not served. relay_served has let go of the workspace lock by the
  // time the server is called.
  const bool served = job.client && relay_served(job.client->endpoint, job.agent_id);
  server->relay_call(std::move(job), served);
}

// Whether the client at `endpoint` is the right one for the agent, judged by the host the
// workspace has for it now. An unknown agent gives false.
bool AppState::relay_served(const cc::Endpoint& endpoint, std::string_view agent) {
  auto ws = store_->workspace.lock();
  for (const workspace::Project& p : ws->projects) {
    for (const workspace::Agent& a : p.agents) {
      if (a.id == agent) return cc::serves_agent(endpoint, a.host_id);
    }
  }
  return false;
}

std::optional<cc::SendTarget> AppState::agent_send_target(std::string_view agent) {
  auto ws = store_->workspace.lock();
  for (const workspace::Project& p : ws->projects) {
    for (const workspace::Agent& a : p.agents) {
      // The project path and the flag are returned by value, since the lock on the workspace ends
      // with this function.
      if (a.id == agent) return cc::SendTarget{p.path, a.target_locked};
    }
  }
  return std::nullopt;
}

// Clears the agent's target lock and saves the workspace. The target passed in is not compared, so
// whatever the agent is bound to at this moment is unlocked.
std::expected<void, std::string> AppState::unbind_send_target(store::Store& store, const cc::SendTarget& /*target*/,
                                                              std::string_view agent, std::string_view /*reason*/) {
  // The guard is held from the search through the save, so no other writer can come between the
  // change and the file.
  auto guard = store.lock_for_write();
  if (!guard) return std::unexpected(guard.error().text());
  for (workspace::Project& p : guard->workspace().projects) {
    for (workspace::Agent& a : p.agents) {
      if (a.id != agent) continue;
      // Keeps the old value for the way back. The save runs even if the flag was already false.
      const bool before = std::exchange(a.target_locked, false);
      if (auto saved = store::save(*guard); !saved) {
        // A failed save puts the flag back, so memory does not claim a change that was never
        // stored.
        a.target_locked = before;
        return std::unexpected(saved.error().text());
      }
      return {};
    }
  }
  return std::unexpected(std::string("agent not found"));
}

// Sends text that arrived as a request through the same session service as other sends. The steps
// that can fail come first, each with its own error text: no service, then no store.
std::expected<void, std::string> AppState::send_from_request(std::string_view agent, std::string_view text) {
  const std::shared_ptr<gui::SessionServices> sessions = services.sessions;
  if (!sessions) return std::unexpected(std::string(gui::kNotBuilt));
  auto store = store::Store::for_app(*this, *store_);
  if (!store) return std::unexpected(store.error().text());
  // The service takes JSON, so the text becomes a JSON string with its quotes and escapes: say
  // "hi" turns into "say \"hi\"".
  gui::JsonArg content{boost::json::serialize(json::Value(json::String(text)))};
  return sessions->send_in(app_, *this, *store, agent, std::move(content), std::nullopt);
}

// Takes over the descriptor in `declaration`; the caller must not close it afterwards.
void AppState::set_declaration(InstanceDeclaration declaration) {
  std::lock_guard lock(declaration_mutex_);
  // The old descriptor is closed unless the new declaration carries the same one. Without that
  // comparison, storing an updated declaration for the same open file would close the file it
  // still needs.
  if (declaration_ && declaration_->fd >= 0 && declaration_->fd != declaration.fd) ::close(declaration_->fd);
  declaration_ = std::move(declaration);
}

std::optional<InstanceDeclaration> AppState::declaration() const {
  std::lock_guard lock(declaration_mutex_);
  // A copy, but its descriptor number still belongs to the state: do not close it, and expect it
  // to become invalid when another declaration replaces this one.
  return declaration_;
}

std::uint64_t AppState::spare_generation(std::string_view project_key) const {
  std::lock_guard lock(spares_mutex_);
  auto it = spares_.find(project_key);
  // A key that was never bumped reads as 0 and is not added to the map.
  return it == spares_.end() ? 0 : it->second;
}

std::uint64_t AppState::bump_spare_generation(std::string_view project_key) {
  std::lock_guard lock(spares_mutex_);
  auto it = spares_.find(project_key);
  // A new key starts at 0 and is raised on the next line, so the first bump answers 1 and the
  // second 2. No bump therefore returns the 0 that stands for never bumped, short of the counter
  // wrapping.
  if (it == spares_.end()) it = spares_.emplace(std::string(project_key), 0).first;
  return ++it->second;
}

}  // namespace agents_plugin

// Enters the key in the state's own `launches` through the other overload, so callers that have
// the state need not reach into it.
cleanup::LaunchInFlight cleanup::LaunchInFlight::enter(agents_plugin::AppState& state, std::string key) {
  return enter(state.launches, std::move(key));
}
