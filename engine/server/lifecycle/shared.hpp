// The engine's one record of engine-wide state (server::Shared): the agent
// table, the connected clients, the limits, the retire and exit state, and the
// one-time slots that start-up fills (identity, store, owner claims, keeper,
// transport, history). Built once at start-up, shared by reference counting
// with every task; also the start-up wiring that fills it, the client registry
// and the idle clock.
//
// Contract: every accessor here is quick, thread-safe and never awaits; each
// takes at most the one lock it names, only for the copy, count or change it
// makes. Lock order where two or more are held: agents -> pending ->
// releases_in_flight -> unconfirmed_releases (the owner-claim registry's
// mutex before any of them). The
// clients, settings, limits, last_session, last_driver, idle_since and
// exit_reason locks are never held together with another lock of this record;
// under the clients lock only a connection's own run-id lock is taken.
// One-time slots are filled at most once (a second fill keeps the first value)
// and read without locking.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/identity/identity.hpp"
#include "engine/keeper/keeper.hpp"
#include "engine/keeper/limits.hpp"
#include "engine/owners/claims.hpp"
#include "engine/child/handle.hpp"
#include "engine/server/lifecycle/shutdown.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/guarded.hpp"
#include "runtime/watch.hpp"

namespace store {
class Handle;
}
namespace history {
class HistoryIndex;
}
namespace reaper {
class ChildLedger;
}
namespace fleet {
struct MachineFacts;
}
namespace boost::asio {
class io_context;
}
namespace browser_relay {
class BrowserRelay;
std::shared_ptr<BrowserRelay> make_relay();
}  // namespace browser_relay

namespace server {

class Connection;

// ---- Small guarded holders -------------------------------------------------

using runtime::Guarded;

// A one-time slot: empty at construction, filled at most once, then read
// without locking. A second fill leaves the first value in place and drops
// the new one.
template <class T>
class OnceSlot {
 public:
  OnceSlot() = default;
  OnceSlot(const OnceSlot&) = delete;
  OnceSlot& operator=(const OnceSlot&) = delete;

  // True when this call filled the slot.
  bool fill(T value) {
    std::lock_guard lock(fill_mutex_);
    if (ready_.load(std::memory_order_acquire)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }
  // The value, or null while the slot is empty. The pointer stays valid for
  // the slot's life.
  const T* get() const { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  T* get() { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  bool filled() const { return ready_.load(std::memory_order_acquire); }

 private:
  std::mutex fill_mutex_;           // serialises fills; readers never take it
  std::optional<T> value_;          // written once, before ready_ is published
  std::atomic<bool> ready_{false};  // release-published after value_ is set
};

// ---- Companion records ----------------------------------------------------

// Spawn limits (max_claude_procs, min_mem_free_pct), read once from the
// environment by limits_from_env and never changed afterwards.
using Limits = engine::Limits;

// The tuning record. Built with every field absent (but claude_mark, which
// VANTORY_CORRALD_CLAUDE_MARK may set) and not changed afterwards, so every
// consumer runs with the default noted beside the field.
struct Settings {
  struct ChildIo {
    std::uint64_t stdout_record_cap = 33'554'432;
    std::uint64_t stderr_line_cap = 65'536;
    std::uint64_t spawn_size_a = 1'024;       // the child spawn's own two sizes
    std::uint64_t spawn_size_b = 67'174'400;
  };
  struct ChildTiming {
    std::chrono::milliseconds stdin_grace{3'000};
    std::chrono::milliseconds interrupt_grace{3'000};
    std::chrono::milliseconds kill_grace{3'000};
    std::chrono::milliseconds drain_timeout{2'000};
  };

  std::optional<ChildIo> child_io{};                                    // defaults above
  std::optional<std::size_t> retire_passes{};                           // 80
  std::optional<std::uint64_t> history_budget{};                        // 268,435,456
  std::optional<std::filesystem::path> transcripts_root{};              // $HOME/.claude/projects
  std::optional<std::chrono::milliseconds> fleet_snapshot_ttl{};        // 10 s
  std::optional<std::chrono::milliseconds> retire_wait_retry_every{};   // 5 s
  // Asked before each signal to a child (tests hold signals back); none: every signal is sent.
  std::shared_ptr<child::SignalFilter> signal_filter{};
  std::optional<ChildTiming> child_timing{};                            // defaults above
  // The word a command line holds to count against max_claude_procs; a test
  // gives one of its own, to count only the processes it started.
  std::optional<std::string> claude_mark{};                             // fleet::kAgentMark
};

// The percentage of free memory, or none when it cannot be read.
using MemSource = std::function<std::optional<std::uint8_t>()>;

// MemAvailable as a whole percentage (rounded down) of MemTotal in a
// /proc/meminfo text; none when either field is missing or MemTotal is 0.
std::optional<std::uint8_t> mem_free_pct_from(std::string_view meminfo);
// The same, read from /proc/meminfo now (a small blocking file read).
std::optional<std::uint8_t> mem_free_pct();
// The live source: mem_free_pct.
MemSource live_mem_source();

// The registry entry of one open connection (server::Connection, in
// connection.hpp, holds the run id, the browser-relay flag, the closed signal,
// the out-queue and the teardown signal).
struct ClientInfo {
  std::vector<std::string> capabilities{};  // from hello: at most 32, each at most 40 characters
  std::optional<std::string> label{};       // from hello: at most 120 characters
  std::weak_ptr<Connection> connection{};   // not owned: the registry never keeps a connection's out-queue open
  std::uint64_t conn_id = 0;
  std::int64_t connected_at = 0;  // milliseconds since the Unix epoch
};

// ---- The record -----------------------------------------------------------

using ChildPtr = std::shared_ptr<child::ChildHandle>;

// The value of an agent's `pending` entry: a spawn in flight (its claim is
// held, server/spawn_claim.hpp).
struct PendingSpawn {
  std::string cwd{};                  // the coming child's working directory
  runtime::WatchReceiver<bool> done;  // never set; closes when the claim ends
  bool admitted = false;              // counted against the limits (admit_spawn)
};

// One release ticket alive (server/release_tickets.hpp): the child and a
// receiver of the ticket's outcome (none while the release runs, then true
// for a confirmed exit, false for an unconfirmed one; closes with the ticket).
struct ReleaseInFlight {
  ChildPtr child;
  runtime::WatchReceiver<std::optional<bool>> outcome;
};

// The control-response ids already written to one agent's child.
struct AnsweredRequests {
  std::uint32_t pid = 0;             // the child the ids belong to
  std::deque<std::string> ids{};     // oldest first, at most 64
};

// The feature names every engine announces, in the order they are sent.
inline constexpr std::array<std::string_view, 12> kBaseFeatures = {
    "retireNow", "releaseIfIdle", "releaseConfirmsExit", "childrenByPath", "setEffort",      "mcp",
    "museMsp",   "museWorkflowControl", "codexAppServer", "codexConfig",    "autoResume", "browserRelay"};

class Shared : public std::enable_shared_from_this<Shared> {
 public:
  // Capacity of the respawn broadcast.
  static constexpr std::size_t kRespawnCapacity = 32;

  // Every map and list empty, counters 0, flags false, every slot empty;
  // `started` is now on the monotonic clock.
  Shared(std::string token, std::optional<std::string> launcher, std::optional<std::string> role,
         MemSource mem_source, Limits limits);
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  const MemSource mem_source;                       // free-memory percentage for the spawn limits and /ready
  const std::string token;                          // the bearer the WebSocket upgrade requires
  const std::optional<std::string> launcher;        // --launcher path
  const std::optional<std::string> role;            // VANTORY_CORRALD_ROLE
  const std::chrono::steady_clock::time_point started;  // base of every uptime and of the idle clock

  // An agent id each time a new child was registered for it; receivers come
  // from subscribe_respawns.
  runtime::Broadcast<std::string> respawns{kRespawnCapacity};

  Guarded<std::unordered_map<std::string, ChildPtr>> agents;       // the live child of each agent
  Guarded<std::unordered_map<std::string, PendingSpawn>> pending;  // spawns in flight, by agent
  Guarded<std::vector<ReleaseInFlight>> releases_in_flight;        // one entry per release ticket alive
  Guarded<std::unordered_map<std::string, AnsweredRequests>> answered_requests;  // by agent
  Guarded<std::shared_ptr<const fleet::MachineFacts>> fleet_snapshot;  // the cached machine scan; null until one
  OnceSlot<std::shared_ptr<reaper::ChildLedger>> child_ledger;     // child pids for the orphan sweep
  // Where child tasks, release tasks, retire tasks and timers run (the
  // engine's shared io_context); filled at start-up before the accept loop.
  OnceSlot<boost::asio::io_context*> io;
  Guarded<std::unordered_map<std::string, std::string>> last_session;  // agent -> provider session id
  Guarded<std::unordered_map<std::string, std::string>> last_driver;   // agent -> "muse" or "codex"
  std::atomic<std::uint64_t> releases_in_flight_count{0};

  // The shutdown wake-up: false until raised, then true for good, so a task
  // that starts waiting after the raise returns at once (see raise_shutdown).
  runtime::Watch<bool> wake{false};

  std::atomic<std::uint64_t> connections{0};  // open client connections, kept by the connection task
  Guarded<std::optional<std::chrono::steady_clock::time_point>> idle_since;  // last connection closed
  Guarded<Limits> limits;

  OnceSlot<::identity::EngineIdentity> identity;  // engine.json: engine_id and generation are read here
  OnceSlot<owners::Claims> owner_claims;
  Guarded<std::optional<ExitReason>> exit_reason;
  OnceSlot<::keeper::Keeper> keeper;  // the launchd keeper entry, when the engine runs under one
  OnceSlot<std::string_view> transport;  // static text "loopback" or "unix"
  OnceSlot<std::uint16_t> port;          // the TCP port really bound; empty on a unix socket
  Guarded<Settings> settings;
  std::atomic<std::uint64_t> release_attempts{0};
  Guarded<std::vector<ChildPtr>> unconfirmed_releases;  // last release ended unconfirmed
  OnceSlot<std::shared_ptr<history::HistoryIndex>> history;  // the opened history index
  Guarded<std::map<std::uint64_t, ClientInfo>> clients;  // by connection id
  OnceSlot<std::shared_ptr<store::Handle>> store;
  // The browser relay: MCP permits, agent tokens, pending calls, drivers
  // (engine/relays/relay_state.hpp); never replaced.
  const std::shared_ptr<browser_relay::BrowserRelay> relay = browser_relay::make_relay();

  std::atomic<bool> retiring{false};              // spawns refused; /ready says "retiring"
  std::atomic<bool> retire_now_started{false};
  std::atomic<bool> signalled{false};
  std::atomic<bool> fleet_refresh_running{false};
};

// ---- Start-up wiring --------------------------------------------------------

// Reads the role (role_from_env), the limits (limits_from_env, which may log
// "limits_malformed") and the claude mark (claude_mark_from_env) and builds
// the record with the live memory source.
std::shared_ptr<Shared> build_shared(std::string token, std::optional<std::string> launcher);

// Each fills its slot when empty and otherwise drops the value.
void set_identity(Shared& shared, identity::EngineIdentity identity);
inline void set_engine_identity(Shared& shared, identity::EngineIdentity identity) {
  set_identity(shared, std::move(identity));
}
void set_owner_claims(Shared& shared, owners::Claims claims);
void set_keeper(Shared& shared, keeper::Keeper keeper);
// "unix" for a unix-socket listener, else "loopback".
void set_transport(Shared& shared, bool unix_socket);

// True when the store is (now or already) enabled. Needs the identity (false,
// silently, without it); opens the store handle for `engine_dir` and logs
// "store_enabled dir=<engine_dir>/store".
bool enable_store(Shared& shared, const std::filesystem::path& engine_dir);

// True when the history index is (now or already) open. Opens it once over
// <cache_dir>/history with the projects root of the settings, else
// $HOME/.claude/projects, and the settings' byte cap, starts the indexer
// thread and logs "history_enabled"; without HOME, or when the directory is
// not writable, it logs "history_disabled" and history stays off for good.
bool start_history(Shared& shared, const std::filesystem::path& cache_dir);
// The opened history index, or null when history is off.
std::shared_ptr<history::HistoryIndex> history_index(const Shared& shared);

// The store handle, or null when the store is off.
std::shared_ptr<store::Handle> store_handle(const Shared& shared);
// The keeper entry, or null when the engine runs without one.
const keeper::Keeper* keeper_entry(const Shared& shared);

// ---- Accessors --------------------------------------------------------------

// Agents whose child is alive.
std::size_t live_agent_count(const Shared& shared);
// Agents whose child is alive and busy (the busy test runs only for those).
std::size_t busy_agent_count(const Shared& shared);
// The agent's child, or null.
ChildPtr lookup_agent(const Shared& shared, std::string_view agent_id);
// Every child of the agent table, in no defined order.
std::vector<ChildPtr> children_snapshot(const Shared& shared);
// A copy of the unconfirmed releases, in list order.
std::vector<ChildPtr> releasing_snapshot(const Shared& shared);
Settings settings_snapshot(const Shared& shared);
Limits limits(const Shared& shared);
// The word the machine's count of claude processes looks for:
// Settings::claude_mark, else fleet::kAgentMark.
std::string claude_mark(const Shared& shared);
// The base feature names, then "history" when the history slot is filled,
// then "engineStore" when the store slot is filled.
std::vector<std::string> features(const Shared& shared);
// A receiver of the respawn broadcast, positioned at the next message.
runtime::BroadcastReceiver<std::string> subscribe_respawns(const Shared& shared);

// ---- Shutdown wake-up -------------------------------------------------------

// Wakes every task waiting on `wake` and keeps the wake-up for tasks that
// start waiting later. May be raised any number of times.
void raise_shutdown(Shared& shared);
bool shutdown_raised(const Shared& shared);
// To wait in a coroutine: co_await wait_watch(shared.wake) (wait_watch.hpp).

// ---- Client registry --------------------------------------------------------

// Holds one connection's entry in `clients`; dropping it removes the entry
// (nothing happens when it is gone already) and lets go of the record.
class ClientRegistration {
 public:
  ClientRegistration(std::shared_ptr<Shared> shared, std::uint64_t conn_id)
      : shared_(std::move(shared)), conn_id_(conn_id) {}
  ClientRegistration(ClientRegistration&& other) noexcept
      : shared_(std::move(other.shared_)), conn_id_(other.conn_id_) {}
  ClientRegistration& operator=(ClientRegistration&& other) noexcept;
  ClientRegistration(const ClientRegistration&) = delete;
  ClientRegistration& operator=(const ClientRegistration&) = delete;
  ~ClientRegistration() { release(); }

  std::uint64_t conn_id() const { return conn_id_; }

 private:
  void release();

  std::shared_ptr<Shared> shared_;  // null once released or moved from
  std::uint64_t conn_id_ = 0;
};

// Enters the connection in `clients` under its id with empty capabilities
// and label and its connect time (ms since the Unix epoch; 0 before it,
// saturating). The connection reader keeps the guard for as long as it runs.
ClientRegistration register_client(std::shared_ptr<Shared> shared, const std::shared_ptr<Connection>& connection);

// ---- Event log lines ------------------------------------------------------------

// "[vantory] <ts> INFO corrald.<event>" (WARN for log_warn); the event text is
// formatted by the caller (outside values already escaped).
void log_info(const Shared& shared, std::string_view event);
void log_warn(const Shared& shared, std::string_view event);

// ---- Idle clock ---------------------------------------------------------------

// A connection opened: the engine is not idle.
void clear_idle(Shared& shared);
inline void note_client_connected(Shared& shared) { clear_idle(shared); }
// A connection closed; when none remains the idle clock starts now.
void mark_idle_if_last(Shared& shared, bool others_remain);
inline void note_client_gone(Shared& shared, std::uint64_t remaining) { mark_idle_if_last(shared, remaining != 0); }
// How long the engine has been without clients: none while a connection is
// open; else since the last close, or since `started` when none closed yet;
// zero when `now` is earlier than that instant.
std::optional<std::chrono::steady_clock::duration> idle_for(const Shared& shared);
std::optional<std::chrono::steady_clock::duration> idle_for(const Shared& shared,
                                                             std::chrono::steady_clock::time_point now);

}  // namespace server
