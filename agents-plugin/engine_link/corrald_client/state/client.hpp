// The application's client of one engine (`CorraldClient`): its per-field
// guarded state, the snapshots and small writers the rest of the client uses,
// its life cycle (stop, wake_reconnect), the frame handler, agent activity,
// the engine update state and the status and link-loss handling. Also the two
// seams the client is given from outside: `AppHandle` (event delivery to the
// web interface and the application's managed state) and `FrameEffects` (what
// one engine frame changes outside the client).
//
// Contract: a client is always held by a std::shared_ptr (made by `create`).
// Every member may be called from any thread. Each field has its own mutex;
// an operation holds at most one of a client's mutexes at a time, with these
// fixed exceptions: a gate map (history_gates, path_gates, cancel_gates) is
// locked before the gate it holds; `subscribe`, `resubscribe_all` and
// `drop_subscription` hold `subscribed` while they read `link` or claim the
// agent's entry in `subscribe_sent` (always in that order: subscribed, link,
// subscribe_sent); `note_agent_status` writes its attention line while it
// holds `agent_status`; a new peer is appended to `peers` and given the
// primary's maps while the primary's `attached_views` is held
// (peer_attach.hpp). No mutex of a client is held while a message is sent,
// a gate is awaited, an effect or event runs, or another client is called.
// A mutex whose holder threw is used as it stands (std::mutex is not poisoned).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/link/link.hpp"
#include "agents-plugin/engine_link/corrald_client/state/child_control.hpp"
#include "agents-plugin/engine_link/corrald_client/state/request_gates.hpp"
#include "agents-plugin/engine_link/corrald_client/state/status.hpp"
#include "agents-plugin/engine_link/corrald_update/progress.hpp"
#include "engine/protocol/client_msg.hpp"
#include "engine/protocol/read_server_msg.hpp"
#include "engine/protocol/server_msg.hpp"
#include "json/value.hpp"
#include "runtime/guarded.hpp"

namespace corrald_client {

class CorraldClient;
using ClientPtr = std::shared_ptr<CorraldClient>;
using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// ---- Small vocabulary -----------------------------------------------------

enum class ClientRole : std::uint8_t { Primary = 0, Legacy = 1, Peer = 2 };
// "Primary", "Legacy", "Peer": the role word of the log lines.
std::string_view role_word(ClientRole role);

// The three-valued bypassLaunch byte of `bypass_launch` and `pending_spawns`.
inline constexpr std::uint8_t kBypassFalse = 0;
inline constexpr std::uint8_t kBypassTrue = 1;
inline constexpr std::uint8_t kBypassUnreported = 2;
inline std::uint8_t bypass_byte(std::optional<bool> v) {
  return !v ? kBypassUnreported : (*v ? kBypassTrue : kBypassFalse);
}

// The kind word of a status: "idle", "connecting", "ready", "versionSkew",
// "staleBinary", "unavailable".
std::string_view status_kind(const CorraldStatus& status);
// Same kind and equal fields.
bool same_status(const CorraldStatus& a, const CorraldStatus& b);
// The event a host's engine client publishes its status on, and its payload:
// the status object with "hostId" first ({"hostId":"h1","kind":"connecting"}).
inline constexpr std::string_view kHostStatusEvent = "corrald:host-status";
std::string host_status_json(std::string_view host_id, const CorraldStatus& status);
// The kind word of an update state: "current", "unknown", "waiting",
// "manual", "stopping", "updated".
std::string_view update_kind(const corrald_update::UpdateProgress& update);
// The blockers of a waiting or manual state; empty for the other kinds.
std::vector<corrald_update::CorraldUpdateBlocker> update_blockers(const corrald_update::UpdateProgress& update);
// Same kind and equal fields (blocker lists element by element).
bool same_update(const corrald_update::UpdateProgress& a, const corrald_update::UpdateProgress& b);

// True exactly for "spawnFailed", "shuttingDown", "capacity" and "pressure".
bool is_spawn_refusal_code(std::string_view code);

// ---- Guarded fields -------------------------------------------------------

// One field with the mutex that guards it (and nothing else); fns run under
// its lock must not send, wait, log or call out.
using runtime::Guarded;
using runtime::Locked;

// Hash of agent ids that also takes string_view keys.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using IdSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
template <class V>
using IdMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Adds `id` unless present (no allocation when it is); true when added.
inline bool insert_id(IdSet& set, std::string_view id) {
  if (set.contains(id)) return false;
  set.emplace(id);
  return true;
}
// Sets `id`'s value, allocating the key only for a new entry.
template <class V>
void upsert(IdMap<V>& map, std::string_view id, V value) {
  if (auto it = map.find(id); it != map.end()) {
    it->second = std::move(value);
  } else {
    map.emplace(std::string(id), std::move(value));
  }
}

using AgentSet = Guarded<IdSet>;
template <class V>
using AgentMap = Guarded<IdMap<V>>;

// ---- Records held by the client -------------------------------------------

// A child release the engine has still to confirm.
struct ReleaseGate {
  std::mutex mutex;  // guards released; taken after release_gates is released
  bool released = false;
  std::condition_variable cv;

  // Waits until released or `timeout` (from the call, monotonic clock) has
  // passed; true when released. A released gate answers true at once.
  bool wait(std::chrono::milliseconds timeout);
  // Sets the flag and wakes every waiter.
  void open();
};

// A take-over hand-off's answer: the engine released the child, or refused.
struct TakeReleased {
  bool had_child = false;
  bool operator==(const TakeReleased&) const = default;
};
struct TakeBusy {
  std::string reason;
  bool operator==(const TakeBusy&) const = default;
};
using TakeOutcome = std::variant<TakeReleased, TakeBusy>;
struct TakeGate : SlotGate<TakeOutcome> {};

// A history query or reopen preparation's answer: the whole historyResults,
// historyAck or historyReopenReady frame.
struct HistoryGate : SlotGate<protocol::ServerMsg> {};

// An upload announced with uploadBegin whose bytes the engine still owes.
struct OwedUpload {
  std::string agent_id;
  std::string upload_id;
  bool operator==(const OwedUpload&) const = default;
};
using OwedUploads = std::shared_ptr<Guarded<std::vector<OwedUpload>>>;

// A user message waiting for the engine's acceptance (pong) or refusal.
struct SendBarrier {
  std::string agent_id;
  std::string message_id;
  std::uint64_t generation = 0;  // link_generation when it was sent
  bool refused = false;
  bool operator==(const SendBarrier&) const = default;
};
inline constexpr std::size_t kMaxSendBarriers = 256;
using SendBarriers = std::shared_ptr<Guarded<std::deque<SendBarrier>>>;

// An open permission prompt of an agent.
struct PendingControl {
  std::string request_id;
  std::optional<std::string> tool_use_id;
  bool operator==(const PendingControl&) const = default;
};

// A recent tool use that may start background shells the turn waits for.
struct AwaitedToolUse {
  std::string id;
  std::vector<std::string> task_ids;  // referenced ids, no repeats
  bool operator==(const AwaitedToolUse&) const = default;
};
inline constexpr std::size_t kMaxAwaitedToolUses = 32;
// The shells an agent's turn waits for.
struct AwaitedShells {
  std::deque<AwaitedToolUse> recent;  // oldest first, at most 32
  std::set<std::string> awaited;      // background task ids the turn waits on
};

// A background task (not a shell) the engine reports for an agent.
struct TaskMark {
  bool started = false;
  bool listed = false;
  bool operator==(const TaskMark&) const = default;
};

struct StopProgress {
  bool stopping = false;
  std::uint32_t remaining = 0;
};

// The supervisor's reconnect wait.
struct ReconnectWait {
  std::mutex mutex;  // guards waiting and woken
  bool waiting = false;
  bool woken = false;
  std::condition_variable cv;
};

// What an agent's child is doing (agent_activity).
struct ActivityFacts {
  std::optional<std::uint64_t> since_output;  // whole seconds since its last output
  bool live = false;
  bool busy = false;  // a turn, a background task or a workflow runs
  bool attention = false;
  bool shell = false;
  bool operator==(const ActivityFacts&) const = default;
};
// One live child's flags (activity_snapshot).
struct ActivityFlags {
  bool live = true;
  bool turn = false;
  bool attention = false;
  bool other = false;  // a task, workflow or shell runs
  bool operator==(const ActivityFlags&) const = default;
};
using ActivitySnapshot = std::vector<std::pair<std::string, ActivityFlags>>;  // by agent id
struct LinkLossSnapshot {
  ActivitySnapshot activity;
  Instant at{};
};

// What the last live/busy recount found (recount_live_busy).
struct LiveBusy {
  std::uint32_t live = 0;                // live children, here and on the legacy engines
  std::uint32_t busy = 0;                // of those, with a turn, a background task or a workflow running
  std::vector<std::string> busy_agents;  // the busy ones, byte order
};

// Background shells of an agent, for gui:background.
struct BackgroundState {
  bool running = false;
  bool awaited = false;
  bool operator==(const BackgroundState&) const = default;
};
// What one event payload changed (apply_event_activity).
struct EventActivity {
  std::optional<std::string_view> word;         // the status word to show now
  std::optional<BackgroundState> background;    // when the background state changed
};

// ---- Seams given from outside ---------------------------------------------

// The application as the client sees it. The real one comes with the
// plug-in's managed state; tests use a recording one.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Emits one event with its compact JSON payload to every window and view;
  // the error's text when it could not.
  virtual std::expected<void, std::string> emit(std::string_view event, std::string_view payload_json) = 0;
  // The application's local primary engine client; null without managed state.
  virtual ClientPtr local_primary() { return nullptr; }
  // Every engine client the application holds, in its order (the local
  // primary first, then one per remote host).
  virtual std::vector<ClientPtr> all_clients() { return {}; }
  // Releases the agent's ownership claim: true when a claim was released,
  // none without managed state.
  virtual std::optional<bool> release_ownership(std::string_view /*agent*/) { return std::nullopt; }
  // Hands a spawn's browser tool token to the browser relay (managed state
  // only; a no-op without it).
  virtual void adopt_spawn_token(std::string_view /*agent*/, bool /*reused*/,
                                 std::optional<std::string_view> /*token*/) {}
};

// Where the application routes an agent's thread.
struct ThreadRoute {
  enum class Kind : std::uint8_t { Unknown, Local, Host };
  Kind kind = Kind::Unknown;
  std::string host_id;  // for Host
  static ThreadRoute unknown() { return {}; }
  static ThreadRoute local() { return {Kind::Local, {}}; }
  static ThreadRoute host(std::string id) { return {Kind::Host, std::move(id)}; }
};

// Which effects of a frame may act on its agent.
enum class FrameAuthority : std::uint8_t { Route, Observer, Unrouted, Foreign };
// "Route", "Observer", "Unrouted", "Foreign".
std::string_view authority_word(FrameAuthority a);

// Everything one engine frame changes outside the client. No operation
// fails: each handles and logs its own failures. The frame loop builds one
// per frame; the frame handler calls it with no client mutex held.
class FrameEffects {
 public:
  virtual ~FrameEffects() = default;
  // The frame to the interface views of the agent (gui:event:<agent>).
  virtual void emit_frame(std::string_view agent, const protocol::ServerMsg& frame) = 0;
  virtual void turn_started(std::string_view agent) = 0;
  virtual void turn_ended(std::string_view agent) = 0;
  // `route`: where the engine says the message went ("turn", "newTurn",
  // "queued"), when its acceptance said.
  virtual void send_accepted(std::string_view agent, std::string_view message_id,
                             std::optional<std::string_view> route) = 0;
  // `reason`: the engine's refusal code ("childBusy", "noChild").
  virtual void send_refused(const ClientPtr& client, std::string_view agent, std::string_view message_id,
                            std::string_view reason) = 0;
  // Records the word (note_agent_status) and emits gui:status on a change.
  virtual void note_status(CorraldClient& client, std::string_view agent, std::string_view word) = 0;
  // An already formatted event text ("frame_rejected agent=... ").
  virtual void warn(std::string_view text) = 0;
  virtual void record_session(std::string_view agent, std::string_view session_id) = 0;
  virtual void emit_session(std::string_view agent, std::string_view session_id) = 0;
  virtual ThreadRoute thread_route(std::string_view agent) = 0;
  virtual void watch_take(const ClientPtr& client, std::string_view agent) = 0;
  virtual void mod_spawned(std::string_view agent, bool reused) = 0;
  virtual void peer_idle(std::string_view agent) = 0;
  virtual void browser_call(const ClientPtr& client, std::string_view agent, std::string_view call_id,
                            const json::Value& request) = 0;
  virtual void browser_driver(std::string_view agent, std::string_view label, bool self) = 0;
};

// The label the application sends as clientLabel; a browser driver with this
// label is this application.
inline constexpr std::string_view kClientLabel = "Vantory";

// ---- The client -----------------------------------------------------------

// Fields in declaration order (also the order of destruction). "set" is a
// guarded set of agent ids, "map" a guarded map keyed by agent id. Every
// mutex guards its own field only.
struct ClientState {
  explicit ClientState(Endpoint ep, ClientRole r) : endpoint(std::move(ep)), role(r) {}

  const Endpoint endpoint;
  // The current threaded link; empty while not connected. link_generation is
  // raised under this mutex whenever the link changes.
  Guarded<std::shared_ptr<CorraldIo>> link;
  AgentSet quiet_switches;          // relaunched internally: spawned/procExit/released are quiet
  Guarded<CorraldStatus> status;    // connection status
  AgentMap<std::string_view> agent_status;  // last recorded status word (static texts)
  AgentMap<Instant> last_output;    // when the child last produced output
  AgentMap<IdMap<TaskMark>> tasks;  // background tasks (not shells) by task id
  AgentSet turns;                   // a turn in progress
  AgentSet usage_limited;           // held by a provider usage limit
  AgentSet auto_continue;           // the engine continues it after the limit
  AgentMap<std::set<std::string>> workflows;             // running workflow run ids
  AgentMap<std::vector<PendingControl>> control_requests;  // open permission prompts, in arrival order
  AgentMap<std::set<std::string>> shells;                // running background shell ids
  AgentMap<AwaitedShells> awaited_shells;
  AgentMap<std::shared_ptr<ReleaseGate>> release_gates;
  Guarded<std::unordered_map<std::string, std::shared_ptr<PathGate>>> path_gates;  // by path text
  Guarded<std::unordered_map<std::string, std::shared_ptr<HistoryGate>>> history_gates;  // by request id
  std::atomic<std::uint64_t> history_seq{0};
  AgentMap<std::shared_ptr<TakeGate>> take_gates;
  AgentMap<std::shared_ptr<CancelGate>> cancel_gates;
  Guarded<std::unordered_map<std::string, std::shared_ptr<CodexConfigGate>>> codex_gates;  // by request id
  std::atomic<std::uint64_t> codex_seq{0};
  const OwedUploads owed_uploads = std::make_shared<Guarded<std::vector<OwedUpload>>>();  // announce order
  const SendBarriers send_barriers = std::make_shared<Guarded<std::deque<SendBarrier>>>();  // oldest first
  std::atomic<std::uint64_t> link_generation{0};
  AgentSet live_children;
  AgentMap<std::uint32_t> child_pids;       // pid of the last spawned
  AgentMap<std::uint8_t> bypass_launch;     // kBypass* of the current child
  AgentMap<std::uint8_t> pending_spawns;    // kBypass* the spawn request carried
  AgentMap<std::optional<std::string>> spawn_effort;  // CLAUDE_CODE_EFFORT_LEVEL of the last spawn
  AgentSet effort_live;                     // the child takes a live effort switch
  AgentSet subscribed;
  // The link_generation of the link each agent's subscribe last went out on:
  // a subscribe goes out once per link, whether `subscribe` or the pass after
  // a welcome sends it.
  AgentMap<std::uint64_t> subscribe_sent;
  // The link_generation of the last link whose welcome was handled; before
  // it, `subscribe` leaves the sending to the pass after the welcome (a
  // message ahead of the hello would be refused).
  std::atomic<std::uint64_t> welcomed_generation{0};
  AgentMap<std::uint32_t> attached_views;   // interface views attached to the agent
  Guarded<LiveBusy> live_busy;              // the last live/busy recount
  Guarded<std::optional<std::string_view>> retire_reason;  // static words
  Guarded<corrald_update::UpdateProgress> update{
      corrald_update::UpdateProgress{corrald_update::UpdateProgress::Unknown{}}};
  Guarded<std::optional<std::string>> engine_commit;
  Guarded<std::vector<std::string>> features;
  Guarded<std::optional<std::string>> engine_id;
  Guarded<std::optional<json::Value>> ready_doc;  // the engine's last /ready document
  Guarded<StopProgress> stop_progress;
  Guarded<std::string> engine_build_id;  // empty when not reported
  Guarded<std::optional<Instant>> updated_at;
  Guarded<std::optional<std::uint16_t>> port;
  Guarded<std::optional<LinkLossSnapshot>> link_loss_snapshot;
  Guarded<std::vector<ClientPtr>> legacy;
  Guarded<std::vector<ClientPtr>> peers;
  Guarded<std::optional<std::string_view>> peer_skip_reason;  // static words
  Guarded<std::optional<std::uint32_t>> migration_total;
  ReconnectWait reconnect;
  const ClientRole role;
  std::atomic<bool> started{false};
  std::atomic<bool> stopped{false};
  std::atomic<bool> foreign_engine{false};
  std::atomic<bool> on_slot{false};
  std::atomic<bool> update_pending{false};
  std::atomic<bool> update_running{false};
  std::atomic<bool> unverified_engine{false};
  std::atomic<bool> slots_exhausted{false};
  std::atomic<bool> migration_armed{false};
  std::atomic<bool> migration_started{false};
  // The frame loop's: the stale path neither sets the status nor arms retirement.
  std::atomic<bool> hold_stale{false};
  // A legacy client whose children move to the primary.
  std::atomic<bool> superseded{false};
  // The housekeeping tick's retirement of a superseded engine: the
  // shutdownWhenIdle rounds sent, whether the last one went out, and the
  // reason of the last "stale_drain_held" line (static words).
  std::atomic<std::uint32_t> retire_rounds{0};
  std::atomic<bool> retire_requested{false};
  Guarded<std::optional<std::string_view>> held_drain;
  // Its engine takes agents' owner lock files itself when it spawns their children.
  std::atomic<bool> owner_claims{false};
};

class CorraldClient : public ClientState,
                      public ChildControl,
                      public std::enable_shared_from_this<CorraldClient> {
 public:
  // Use `create`. `app` may be null: events are then dropped and the
  // managed-state steps skipped.
  CorraldClient(Endpoint endpoint, ClientRole role, std::shared_ptr<AppHandle> app);
  static ClientPtr create(Endpoint endpoint, ClientRole role = ClientRole::Primary,
                          std::shared_ptr<AppHandle> app = nullptr);
  CorraldClient(const CorraldClient&) = delete;
  CorraldClient& operator=(const CorraldClient&) = delete;

  // The application handle given at creation (may be null).
  const std::shared_ptr<AppHandle>& app() const { return app_; }

  // ---- Snapshots (one lock each) ----
  CorraldStatus status_now() const { return status.copy(); }
  corrald_update::UpdateProgress update_now() const { return update.copy(); }
  std::vector<std::string> features_now() const { return features.copy(); }
  // The features, only while is_ready.
  std::optional<std::vector<std::string>> ready_features() const;
  bool has_feature(std::string_view feature) const;
  std::vector<ClientPtr> legacy_clients() const { return legacy.copy(); }
  std::vector<ClientPtr> peer_clients() const { return peers.copy(); }
  std::shared_ptr<CorraldIo> current_link() const { return link.copy(); }
  // The link and the generation it carries, read together.
  std::pair<std::shared_ptr<CorraldIo>, std::uint64_t> current_link_and_generation() const;
  std::vector<std::string> live_child_ids() const;  // byte order
  std::optional<std::string_view> agent_status_word(std::string_view agent) const;
  bool workflow_running(std::string_view agent) const;
  bool task_running(std::string_view agent) const;
  bool shell_running(std::string_view agent) const;
  bool awaiting_control_response(std::string_view agent) const;
  bool auto_continue_pending(std::string_view agent) const;
  bool is_quiet_switch(std::string_view agent) const;
  std::vector<std::string> running_workflows(std::string_view agent) const;  // byte order
  Locked<IdSet> lock_usage_limited() { return usage_limited.lock(); }
  Locked<IdMap<std::set<std::string>>> lock_workflows() { return workflows.lock(); }
  Locked<IdMap<AwaitedShells>> lock_awaited_shells() { return awaited_shells.lock(); }
  bool child_live_here(std::string_view agent) const;
  bool has_attached_view(std::string_view agent) const;
  // The agent is watched for a take-over: a view of the interface is
  // attached to it (it has an entry in attached_views).
  bool is_watched(std::string_view agent) const { return has_attached_view(agent); }
  // A link, and status ready or staleBinary.
  bool is_ready() const;
  // The first legacy (peer) client, in list order, whose engine runs the agent's child.
  ClientPtr legacy_holding_child(std::string_view agent) const;
  ClientPtr peer_holding_child(std::string_view agent) const;
  // The pid the engine's last /ready document gives for the agent.
  std::optional<std::uint32_t> ready_child_pid(std::string_view agent) const;

  // ---- Link swap ----
  // Replaces the link and raises link_generation under the link mutex, then
  // empties send_barriers (they belong to the link they were sent on).
  void set_link(std::shared_ptr<CorraldIo> new_link);

  // ---- Small writers (one lock each) ----
  bool set_retire_reason(std::optional<std::string_view> reason);  // true when changed
  void set_shells(std::string_view agent, std::set<std::string> ids);
  void clear_pending_spawn(std::string_view agent);
  bool clear_auto_continue(std::string_view agent);  // true when it was there
  void forget_workflows(std::string_view agent);
  bool drop_subscription(std::string_view agent);  // true when it was subscribed
  // A new legacy or peer client takes over the primary's subscribed agents
  // and `views` (the primary's attached views, which its caller holds).
  void inherit_subscriptions(const CorraldClient& primary, const IdMap<std::uint32_t>& views);
  void attach_view(std::string_view agent);
  void detach_view(std::string_view agent);
  void clear_agent_tasks(std::string_view agent);
  void clear_control_requests(std::string_view agent);
  void clear_turn(std::string_view agent);
  bool clear_shells(std::string_view agent);  // true when it had shells
  void note_spawn_outcome(std::string_view agent, bool reused, std::optional<bool> bypass_launch);
  void record_child_pid(std::string_view agent, std::uint32_t pid);

  // ---- Child bookkeeping (the frame handler's, also used by sending) ----
  void note_child_live(std::string_view agent);  // live, then touch_output
  void touch_output(std::string_view agent);
  // Out of live_children, child_pids, bypass_launch, effort_live.
  void forget_child(std::string_view agent);
  // A pid is given, one is recorded, and they differ.
  bool pid_changed(std::string_view agent, std::optional<std::uint32_t> pid) const;
  // Removes the agent's release gate and opens it.
  void resolve_release(std::string_view agent);
  // The agent's gate in release_gates, or a new closed one registered there.
  std::shared_ptr<ReleaseGate> arm_release(std::string_view agent);
  // Settles effort_live from the spawn's recorded effort and the reported env.
  void note_spawn_effort(std::string_view agent, bool reused, const std::map<std::string, std::string>* env);
  // Removes the agent's take gate and fills it; true when one was there.
  bool answer_take(std::string_view agent, TakeOutcome outcome);
  // Logs corrald.agent_migrated for a Legacy client once shutdownWhenIdle went out.
  void note_agent_migrated(std::string_view agent, std::string_view via);

  // ---- Sending (defined by the sending part, send.cpp) ----
  // Sends on this client's own current link only: "corrald not connected",
  // "encode corrald envelope", "corrald send timed out", "corrald send: ...".
  std::expected<void, std::string> send_here(std::optional<std::string_view> agent, const protocol::ClientMsg& msg);
  // ChildControl (send.cpp): `send` with its error text, and
  // gui::release_child_for_relaunch with this client.
  std::expected<void, std::string> send_control(std::string_view agent, const protocol::ClientMsg& msg) override;
  std::uint8_t release_for_relaunch(std::string_view agent) override;
  // The same on `io`, a link the caller read from `link` (null: "corrald not
  // connected").
  std::expected<void, std::string> send_on(const std::shared_ptr<CorraldIo>& io, std::optional<std::string_view> agent,
                                           const protocol::ClientMsg& msg);
  // Records that the agent's subscribe goes out on the link of `generation`;
  // false when it already went out on that link. The caller holds
  // `subscribed` (see the lock order above).
  bool claim_subscribe(std::string_view agent, std::uint64_t generation);

  // ---- Life cycle ----
  // Stops legacy then peer clients, sets stopped, wakes the reconnect wait,
  // closes the link and clears it.
  void stop();
  // Cuts the supervisor's reconnect wait short; false when stopped, not
  // waiting or already woken.
  bool wake_reconnect(std::string_view reason);

  // ---- Activity and update state ----
  ActivityFacts agent_activity(std::string_view agent) const;
  ActivitySnapshot activity_snapshot() const;
  // Records a turn change; the word to show, if any.
  std::optional<std::string_view> note_turn_state(std::string_view agent, bool busy);
  void clear_usage_limit(std::string_view agent);
  // From this client's own sets, agents of live_child_ids in byte order.
  std::vector<corrald_update::CorraldUpdateBlocker> blockers_of() const;
  // Updates the agent's activity records from one event payload.
  EventActivity apply_event_activity(std::string_view agent, const json::Value& payload);
  // (running, awaited) of the agent's background shells.
  BackgroundState background_snapshot(std::string_view agent) const;
  // The live/busy refresh: recount_live_busy, then the update state
  // recomputed and published (folding in every engine). One thread at a time
  // works it out: a refresh asked for while another runs makes that one run
  // again once more and returns, so the state published last is never one
  // worked out before the last change a caller made.
  void refresh_update();
  // Recounts the live and busy agents (this client's and, for a primary,
  // its legacy clients') into live_busy. On a peer client an agent counted
  // busy last time and not now went idle without a frame that said so (its
  // link was lost, its child left the roster): gui:peer-idle for it.
  void recount_live_busy();
  // The frame handler told the interface the agent is idle on this peer: a
  // later recount does not tell it again.
  void note_peer_idle_told(std::string_view agent);
  // Stores, logs and (local primary) emits corrald:update when it changed.
  void publish_update(corrald_update::UpdateProgress progress);
  // Stores, logs by role and (local primary) emits corrald:status when it
  // changed, then refreshes the update state.
  void set_status(CorraldStatus status);

  // ---- Frames, status words, link loss ----
  // One decoded engine frame other than welcome; on the link's serving
  // thread, one at a time, in arrival order.
  void handle_frame(FrameEffects& effects, const protocol::ServerEnvelope& envelope);
  // Reports uploads lost, records the link-loss snapshot, empties the turn,
  // task, workflow and shell records and settles busy agents to done.
  void handle_link_loss();
  // The current link's welcome is being handled (the frame loop, before
  // anything else of the welcome).
  void note_welcomed();
  // Sends subscribe again for every subscribed agent whose subscribe has not
  // gone out on the current link yet (after a new welcome).
  void resubscribe_all();

 private:
  void refresh_update_once();

  std::shared_ptr<AppHandle> app_;  // event delivery and managed state; may be null
  // refresh_update's runner: whether a thread is working the state out, and
  // whether a refresh was asked for since it began its last pass.
  std::mutex refresh_mutex_;
  bool refresh_running_ = false;
  bool refresh_again_ = false;
};

// The word now recorded when it changed, else none. "busy" and "limited"
// become "attention" while a permission prompt is open. `word` must be a
// static text of the program (the map keeps the view): "busy", "attention",
// "limited", "done", "idle" or another literal.
std::optional<std::string_view> note_agent_status(CorraldClient& client, std::string_view agent,
                                                  std::string_view word);
// gui:status {"agentId","status"}; a failure is logged.
void emit_gui_status(AppHandle* app, std::string_view agent, std::string_view word);
// Records the word (note_agent_status) and, when that changed it, emits
// gui:status through `app`: the word now shown, or none when nothing changed.
std::optional<std::string_view> set_agent_status(CorraldClient& client, AppHandle* app, std::string_view agent,
                                                 std::string_view word);
// The same through the client's own application.
std::optional<std::string_view> set_agent_status(CorraldClient& client, std::string_view agent,
                                                 std::string_view word);
// Puts back the word an agent had before a send that did not go out or that
// the engine refused: `prior` is recorded and shown again (a missing or
// unknown word counts as "idle"), and unless it says a turn is still on
// ("attention", "limited", "busy") the agent leaves the turn-active set.
void restore_agent_status(CorraldClient& client, AppHandle* app, std::string_view agent,
                          std::optional<std::string_view> prior);
// The gui.background line, then gui:background {"agentId","running","awaited"}.
void emit_gui_background(AppHandle* app, std::string_view agent, bool running, bool awaited);
// gui:peer-idle {"agentId"}; a failure is logged.
void emit_gui_peer_idle(AppHandle* app, std::string_view agent);

// The document's "busyAgents" is a non-negative integer.
bool ready_busy_known(const json::Value& doc);

}  // namespace corrald_client

namespace corrald_update {
// The blockers of a /ready document's busy children, sorted by agent id;
// none unless it has "features" and "children" arrays.
std::optional<std::vector<CorraldUpdateBlocker>> parse_ready_blockers(const json::Value& doc);
}  // namespace corrald_update
