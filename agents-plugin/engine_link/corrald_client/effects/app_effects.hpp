// The application side of the engine client's frame effects: `EffectsApp`,
// the one interface through which the effects reach the rest of the
// application (the plug-in's send and browser books, the workspace store,
// session control, the browser relay, the modification status, peer
// engines, thread starts), and `AppFrameEffects`, the `FrameEffects` the
// frame loop builds for every frame. Also the small helpers the effects
// share: emitting an interface event under the shell's name rule, the send
// outcome event, the accepted-send clean-up and the take watch.
//
// Contract: the effects run on a link's serving thread. They never wait there
// for a lock that user commands also hold: the permission gate and the
// browser transition lock are only tried, and the work moves to a one-shot
// thread when they are busy. Only `record_session` writes the store on the
// calling thread. Every `EffectsApp` member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "json/value.hpp"

namespace store {
class AppHandle;
class Store;
}  // namespace store

namespace corrald_client {

// One unanswered user send batch of an agent, kept by the send command.
struct PendingSend {
  std::vector<std::string> message_ids;     // sends not yet answered, in order
  std::optional<std::string> status_word;   // the agent's status word before the send
  bool bound_for_send = false;              // that send bound the agent's target
  bool operator==(const PendingSend&) const = default;
};

// The plug-in state of sends: per-agent permission gates (shared with the
// permission-mode switch and with sends) and the pending-send records.
// Lock order: an agent's gate before `pending_mutex`; `gates_mutex_` is a leaf.
class SendBook {
 public:
  // The agent's gate, created on first use.
  std::shared_ptr<std::mutex> gate(std::string_view agent);

  std::mutex pending_mutex;  // guards pending; taken after an agent's gate
  std::map<std::string, PendingSend, std::less<>> pending;

 private:
  std::mutex gates_mutex_;  // a leaf; guards gates_
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> gates_;
};

// The browser's per-agent turn transition locks and the hold table's turn
// counters. Lock order: an agent's transition lock before `holds_mutex`;
// `locks_mutex_` is a leaf.
class BrowserBook {
 public:
  std::shared_ptr<std::mutex> transition_lock(std::string_view agent);
  // The closed agent's lock and turn counter go (a call holding the lock
  // keeps its copy).
  void forget(std::string_view agent);

  std::mutex holds_mutex;  // guards turn_counters
  std::map<std::string, std::uint32_t, std::less<>> turn_counters;

 private:
  std::mutex locks_mutex_;  // a leaf; guards locks_
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks_;
};

// The agent's project path and whether its target binding may be undone.
struct SendTarget {
  std::string project_path;
  bool may_unbind = false;
};

// One relayed browser tool call: the reply goes back through `client`.
struct RelayJob {
  ClientPtr client;
  std::string agent_id;
  std::string call_id;
  json::Value request;
};

// Whether the engine at `endpoint` serves an agent whose hostId is
// `agent_host`: a host's engine that host's agents, an engine on this
// computer the agents without a host (an empty hostId counts as none).
inline bool serves_agent(const Endpoint& endpoint, const std::optional<std::string>& agent_host) {
  const bool here = !agent_host || agent_host->empty();
  const auto* remote = std::get_if<Endpoint::Remote>(&endpoint.where);
  return remote != nullptr ? !here && *agent_host == remote->host_id : here;
}

// The application as the frame effects and the engine client's threads see
// it. The defaults are an application without managed state; the real one
// comes with the plug-in, tests record.
class EffectsApp : public AppHandle {
 public:
  // Keeps what store_app(), send_book() and browser_book() point into while
  // the value is held: a caller on a thread the exit does not join (the
  // frame loop, the threads below) takes it first and holds it as long as it
  // uses those pointers. Null when the application's own lifetime covers them.
  virtual std::shared_ptr<const void> hold() { return nullptr; }
  // The store's handle (its AppState holds the workspace); null without managed state.
  virtual store::AppHandle* store_app() { return nullptr; }
  // The send book of the plug-in state; null without it.
  virtual SendBook* send_book() { return nullptr; }
  // The browser's book; null without it.
  virtual BrowserBook* browser_book() { return nullptr; }

  // Session control.
  virtual std::optional<SendTarget> agent_send_target(std::string_view /*agent*/) { return std::nullopt; }
  // Undoes the agent's target binding; the error's text when it could not.
  virtual std::expected<void, std::string> unbind_send_target(store::Store& /*store*/, const SendTarget& /*target*/,
                                                              std::string_view /*agent*/,
                                                              std::string_view /*reason*/) {
    return {};
  }
  // Starts (or resumes) the agent's session through the engine.
  virtual std::expected<void, std::string> spawn_session(std::string_view /*agent*/) {
    return std::unexpected(std::string("session control unavailable"));
  }
  // Sends `text` to the agent on behalf of the application.
  virtual std::expected<void, std::string> send_from_request(std::string_view /*agent*/, std::string_view /*text*/) {
    return std::unexpected(std::string("session control unavailable"));
  }

  // Browser: the turn transitions and the relay of one tool call (which
  // answers the engine with the call's browserResult).
  virtual void browser_takeover_transition(std::string_view /*agent*/) {}
  virtual void browser_release_holds(std::uint32_t /*turn_counter*/, std::string_view /*agent*/) {}
  virtual void browser_relay_call(RelayJob /*job*/) {}

  // Modification status: the agent's plug-in directories, and the spawn check
  // (a thread body: it waits, then records plug-ins that did not load).
  virtual std::vector<std::string> agent_mod_dirs(std::string_view /*agent*/) { return {}; }
  virtual void mod_spawn_check(std::string /*agent*/, std::vector<std::string> /*dirs*/,
                               std::vector<std::string> /*plugins*/, std::int64_t /*spawn_time*/) {}

  // Peer engines: attach to, or start, the peer engine and refresh the live
  // children of every ready peer.
  virtual void refresh_peers(const ClientPtr& /*client*/) {}

  // Starts a detached thread under `name` (empty: unnamed); false when it
  // could not be started.
  virtual bool start_thread(std::string name, std::function<void()> body);
};

// Starts a detached thread; false when the system refused one.
bool start_detached_thread(std::string name, std::function<void()> body);

// The error for a name that breaks the shell's rule (api::valid_event_name).
std::string invalid_event_name_error(std::string_view name);
// Checks the name by the shell's rule, then emits; the error's text on failure.
std::expected<void, std::string> emit_event(AppHandle& app, std::string_view name, std::string_view payload);

// Milliseconds with at most two decimals in the shortest form ("1.5", "12", "0").
std::string millis_text(std::chrono::nanoseconds elapsed);

// "gui:send-outcome" {"agentId","messageId","outcome"[,"sendRoute"]}; a failure is logged.
void emit_send_outcome(AppHandle& app, std::string_view agent, std::string_view message_id, std::string_view outcome,
                       std::optional<std::string_view> route = std::nullopt);

// Removes the agent's whole pending-send record when it lists `message_id`.
void forget_accepted_send(SendBook& book, std::string_view agent, std::string_view message_id);

// The refused-send restore (body of "gui-send-refused"); `reason` is the
// engine's refusal code, which its log lines and the target's unbinding name.
void restore_refused_send(const std::shared_ptr<EffectsApp>& app, const ClientPtr& client, const std::string& agent,
                          const std::string& message_id, const std::string& reason);

// The take watch's rounds; the defaults are the system's.
struct TakeWatchTimings {
  std::uint32_t rounds = 20;
  std::chrono::milliseconds pause{500};
  std::chrono::milliseconds roster_timeout{1500};
};
// Follows the agent's child to a peer engine (body of the take-watch thread):
// the first peer whose roster shows the child ends it with "corrald.take_follow"
// and a "noChild" error frame on gui:event:<agent>.
void watch_for_take(AppHandle& app, const std::vector<std::pair<ClientPtr, std::uint16_t>>& peers,
                    const std::string& agent, const TakeWatchTimings& timings);

// The frame effects of one frame. Holds a reference to the application's
// shared handle, which must outlive it (the frame loop's services own it).
class AppFrameEffects final : public FrameEffects {
 public:
  AppFrameEffects(const std::shared_ptr<EffectsApp>& app, std::chrono::nanoseconds decode_elapsed,
                  const TakeWatchTimings& take_timings = {})
      : app_(app), decode_elapsed_(decode_elapsed), take_timings_(take_timings) {}
  // A temporary handle would not outlive the effects.
  AppFrameEffects(std::shared_ptr<EffectsApp>&&, std::chrono::nanoseconds, const TakeWatchTimings& = {}) = delete;

  void emit_frame(std::string_view agent, const protocol::ServerMsg& frame) override;
  void turn_started(std::string_view agent) override;
  void turn_ended(std::string_view agent) override;
  void send_accepted(std::string_view agent, std::string_view message_id,
                     std::optional<std::string_view> route) override;
  void send_refused(const ClientPtr& client, std::string_view agent, std::string_view message_id,
                    std::string_view reason) override;
  void note_status(CorraldClient& client, std::string_view agent, std::string_view word) override;
  void warn(std::string_view text) override;
  void record_session(std::string_view agent, std::string_view session_id) override;
  void emit_session(std::string_view agent, std::string_view session_id) override;
  ThreadRoute thread_route(std::string_view agent) override;
  void watch_take(const ClientPtr& client, std::string_view agent) override;
  void mod_spawned(std::string_view agent, bool reused) override;
  void peer_idle(std::string_view agent) override;
  void browser_call(const ClientPtr& client, std::string_view agent, std::string_view call_id,
                    const json::Value& request) override;
  void browser_driver(std::string_view agent, std::string_view label, bool self) override;

 private:
  const std::shared_ptr<EffectsApp>& app_;  // the services' handle; outlives the frame
  std::chrono::nanoseconds decode_elapsed_;  // decoding this frame's envelope took
  TakeWatchTimings take_timings_;
};

}  // namespace corrald_client
