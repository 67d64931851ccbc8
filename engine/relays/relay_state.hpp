// The browser relay's state (browser_relay::BrowserRelay), one per engine
// process inside server::Shared: the admission permits of the MCP route, the
// agents' bearer tokens, the pending and recently timed-out tool calls, the
// per-agent call locks, the driving window of each agent, the call time-out
// and counter, and where the agents' MCP configuration files go.
//
// Contract: every operation is quick, thread-safe and never awaits; each takes
// only the lock it names, never across a wait or a file operation. The one
// lock order is pending before recent. Configuration files are deleted through
// the file remover (on the blocking pool unless a test sets another), never
// under a lock; a failure to delete is ignored.
#pragma once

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
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "json/value.hpp"
#include "runtime/watch.hpp"

namespace server {
class Shared;
}

namespace browser_relay {

class CallLock;

// MCP requests in progress at once; the next one gets the bare 503.
inline constexpr std::size_t kPermits = 32;
// Timed-out calls remembered so that a late answer can be named.
inline constexpr std::size_t kRecentCalls = 64;
// How long a relayed call waits for its answer, unless
// VANTORY_CORRALD_BROWSER_CALL_TIMEOUT_MS (whole milliseconds, at least 1)
// names another time; read by make_relay.
inline constexpr std::chrono::milliseconds kCallTimeout{120'000};

// 32 lower-case hexadecimal digits of a fresh random version-4 UUID (122
// random bits from libsodium).
std::string random_uuid_hex();
// A new bearer token: random_uuid_hex().
inline std::string new_token() { return random_uuid_hex(); }

// What a relay-enabled spawn was given before its child started: the token
// for its environment and the configuration file written for it.
struct Grant {
  std::string token;
  std::filesystem::path config_file;
};

// One entry of the token table.
struct TokenEntry {
  std::string token;
  std::filesystem::path config_file;
  std::uint32_t pid = 0;          // the child the token was minted for
  std::uint64_t generation = 0;   // unique per mint, for the life of the process
};

// The answer slot of one pending call: set once with the window's response;
// destroying the sender (the pending entry) closes it without an answer.
using AnswerSender = std::unique_ptr<runtime::Watch<std::optional<json::Value>>>;
using AnswerReceiver = runtime::WatchReceiver<std::optional<json::Value>>;

struct PendingCall {
  std::string agent;
  std::string tool;          // the tool's name, or "unknown"
  std::uint64_t conn_id = 0; // the window the call was sent to
  AnswerSender answer;
};

struct RecentCall {
  std::string call_id;
  std::string agent;
  std::string tool;
};

// The window that drove an agent's last call, for the run it drove.
struct DriverRecord {
  std::optional<std::uint64_t> run;  // the child's run identity; compared for equality only
  std::uint64_t conn_id = 0;
};

// What became of a browserResult (complete_call).
struct Delivered {};
struct NotDriver {
  std::string agent;
  std::string tool;
};
struct Late {
  std::optional<std::string> agent;  // both set when the call was a remembered time-out
  std::optional<std::string> tool;
};
using Completion = std::variant<Delivered, NotDriver, Late>;

// Where the agents' configuration files go and how they reach the engine
// (the configuration writer's business; kept here because the relay owns it).
struct ConfigTarget {
  std::optional<std::filesystem::path> dir;     // the configuration directory
  std::optional<std::uint16_t> port;            // the TCP port the engine listens on
  std::optional<std::filesystem::path> socket;  // the unix socket path, absolute; set at most once
};

using FileRemover = std::function<void(std::filesystem::path)>;

class BrowserRelay : public std::enable_shared_from_this<BrowserRelay> {
 public:
  // Holds one admission permit; dropping it gives the permit back.
  class Permit {
   public:
    Permit(Permit&& other) noexcept : relay_(std::exchange(other.relay_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

   private:
    friend class BrowserRelay;
    explicit Permit(BrowserRelay* relay) : relay_(relay) {}
    BrowserRelay* relay_;  // the relay outlives its permits; null when moved from
  };

  // Every table empty, kPermits permits, the counter at 1, removal on the
  // blocking pool.
  explicit BrowserRelay(std::chrono::milliseconds call_timeout = kCallTimeout);
  BrowserRelay(const BrowserRelay&) = delete;
  BrowserRelay& operator=(const BrowserRelay&) = delete;

  // ---- Admission -------------------------------------------------------------------

  // A permit, or none when all kPermits are out; never waits.
  std::optional<Permit> try_admit();
  std::size_t permits_in_use() const { return in_use_.load(); }

  // ---- Tokens (token lock) -----------------------------------------------------------

  // Records the agent's token for the child `pid`, replacing any entry the
  // agent had (whose file is then deleted), and logs
  // "browser_relay_token agent=<id> outcome=minted". The entry's generation.
  std::uint64_t mint_token(const std::string& agent, std::string token, std::uint32_t pid,
                           std::filesystem::path config_file);
  // The agent's token only when `pid` is given and is the entry's child.
  std::optional<std::string> token_for_agent(std::string_view agent, std::optional<std::uint32_t> pid) const;
  // Removes the agent's entry only when it still carries `generation`; then
  // deletes its file, removes the agent's driver record and logs
  // "browser_relay_token agent=<id> outcome=dropped". Otherwise nothing at all.
  void drop_token(const std::string& agent, std::uint64_t generation);
  // A copy of the agent's entry (for tests and the configuration writer).
  std::optional<TokenEntry> token_entry(std::string_view agent) const;

  // ---- Calls (pending and recent locks) ---------------------------------------------------

  // A new call id "bc-<n>-<8 hex>" and its answer receiver; the call is
  // pending for `conn_id` from now on.
  std::pair<std::string, AnswerReceiver> register_call(const std::string& agent, const std::string& tool,
                                                       std::uint64_t conn_id);
  // Removes the call (closing its answer slot); with `remember` the call
  // joins the recent ring, of which the newest kRecentCalls are kept.
  void finish_call(const std::string& call_id, bool remember);
  // A window's answer, from the connection `conn_id`: delivered when the call
  // is pending for that connection; NotDriver (left pending) when it was sent
  // to another one; otherwise Late, naming the call when it is a remembered
  // time-out.
  Completion complete_call(std::uint64_t conn_id, const std::string& call_id, json::Value response);
  std::size_t pending_count() const;

  // ---- Call locks and drivers ----------------------------------------------------------------

  // The agent's call lock, made on first use and kept for the engine's life.
  std::shared_ptr<CallLock> call_lock(const std::string& agent);
  // True (and the record replaced) when the agent has no driver record or it
  // differs in run or connection; false when both are the same.
  bool note_driver(const std::string& agent, std::optional<std::uint64_t> run, std::uint64_t conn_id);
  std::optional<DriverRecord> driver_record(std::string_view agent) const;

  // ---- Settings ---------------------------------------------------------------------------------

  std::chrono::milliseconds call_timeout() const;
  void set_call_timeout(std::chrono::milliseconds timeout);

  ConfigTarget config_target() const;
  // Changes the target under its lock (the configuration writer's setters).
  void update_config_target(const std::function<void(ConfigTarget&)>& change);

  // How configuration files are deleted; tests set a synchronous one.
  void set_file_remover(FileRemover remover);
  void remove_file(std::filesystem::path path) const;

 private:
  std::atomic<std::size_t> in_use_{0};

  mutable std::mutex tokens_mutex_;  // guards tokens_ and next_generation_
  std::unordered_map<std::string, TokenEntry> tokens_;
  std::uint64_t next_generation_ = 1;

  mutable std::mutex pending_mutex_;  // guards pending_; taken before recent_mutex_
  std::unordered_map<std::string, PendingCall> pending_;
  mutable std::mutex recent_mutex_;  // guards recent_
  std::deque<RecentCall> recent_;    // oldest first

  mutable std::mutex locks_mutex_;  // guards call_locks_
  std::unordered_map<std::string, std::shared_ptr<CallLock>> call_locks_;

  mutable std::mutex drivers_mutex_;  // guards drivers_
  std::unordered_map<std::string, DriverRecord> drivers_;

  mutable std::mutex timeout_mutex_;  // guards call_timeout_
  std::chrono::milliseconds call_timeout_;

  std::atomic<std::uint64_t> next_call_{1};

  mutable std::mutex config_mutex_;  // guards config_
  ConfigTarget config_;

  mutable std::mutex remover_mutex_;  // guards remover_
  FileRemover remover_;
};

// The engine's relay: the call time-out from VANTORY_CORRALD_BROWSER_CALL_TIMEOUT_MS
// when it holds a whole number of milliseconds of at least 1, else kCallTimeout.
std::shared_ptr<BrowserRelay> make_relay();

// The relay of the server state.
BrowserRelay& relay_of(const server::Shared& shared);

// After the child has started: mints the grant's token for the child's pid
// and starts the token's drop task, which drops it (by its generation) once
// the child is gone, at once when it is gone already.
struct ChildFacts {
  std::uint32_t pid = 0;
  std::shared_ptr<runtime::Watch<bool>> gone;  // the child's gone watch (child::GoneWatch)
};
void record_grant(server::Shared& shared, const std::string& agent, const ChildFacts& child, Grant grant);

}  // namespace browser_relay
