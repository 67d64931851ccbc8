// Test versions of the client's two seams: an AppHandle that records every
// event it is asked to emit, and FrameEffects that record every call as one
// line of text. Both may be used from any thread.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"

namespace corrald_client::recorders {

// Stands in for the application and for the frame handler's effects, so tests can read back what
// the client asked for. RecordingApp keeps events as name and payload and answers ownership and
// client lookups from values the test sets beforehand. RecordingEffects turns calls into text
// lines in the order they arrive, and answers thread_route from a table. The two share no state,
// but meet in note_status, which goes through the client to whatever app that client was created
// with. Each has its own mutex, held just for the access to its members, and the readers return
// copies.
class RecordingApp : public AppHandle {
 public:
  struct Emitted {
    std::string event;
    std::string payload;
    // Compares name and payload text exactly, so the order of keys within the JSON counts too.
    bool operator==(const Emitted&) const = default;
  };

  // A refused event returns before it is recorded, so emitted() shows only what was accepted. Both
  // views are copied, since callers such as emit_agent_event pass a payload that dies when they
  // return.
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    std::lock_guard lock(mutex_);
    if (fail_emits_) return std::unexpected(std::string("emit refused"));
    emitted_.push_back({std::string(event), std::string(payload)});
    return {};
  }
  // Empty when no primary was set or when the test has already let go of it.
  ClientPtr local_primary() override {
    std::lock_guard lock(mutex_);
    return primary_.lock();
  }
  std::vector<ClientPtr> all_clients() override {
    std::lock_guard lock(mutex_);
    std::vector<ClientPtr> out;
    for (auto& w : clients_) {
      // Clients that no longer exist are left out, so the result can be shorter than the list
      // given to set_clients; the rest keep their order.
      if (auto c = w.lock()) out.push_back(std::move(c));
    }
    return out;
  }
  // The agent is recorded whatever the answer is. An empty result means there is no managed state,
  // which is the default, and differs from a result holding false: set_managed(true, false) gives
  // the latter.
  std::optional<bool> release_ownership(std::string_view agent) override {
    std::lock_guard lock(mutex_);
    released_.emplace_back(agent);
    return managed_ ? std::optional<bool>(owns_) : std::nullopt;
  }
  void adopt_spawn_token(std::string_view agent, bool reused, std::optional<std::string_view> token) override {
    std::lock_guard lock(mutex_);
    // A missing token is written as "-", for example "a1 reused=true token=-".
    tokens_.push_back(fmt::format("{} reused={} token={}", agent, reused, token ? *token : "-"));
  }

  // Setup. Clients are held weakly: the test owns them.
  void set_primary(const ClientPtr& c) {
    std::lock_guard lock(mutex_);
    primary_ = c;
  }
  void set_clients(const std::vector<ClientPtr>& cs) {
    std::lock_guard lock(mutex_);
    // Replaces the earlier list as a whole and takes no ownership.
    clients_.assign(cs.begin(), cs.end());
  }
  void set_fail_emits(bool fail) {
    std::lock_guard lock(mutex_);
    fail_emits_ = fail;
  }
  // With managed state, release_ownership answers `owns`.
  void set_managed(bool managed, bool owns) {
    std::lock_guard lock(mutex_);
    managed_ = managed;
    owns_ = owns;
  }

  // Leaves the record in place, unlike take_emitted_text, so it can be called repeatedly.
  std::vector<Emitted> emitted() const {
    std::lock_guard lock(mutex_);
    return emitted_;
  }
  // The payloads of one event, in order.
  std::vector<std::string> payloads(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Emitted& e : emitted_) {
      if (e.event == event) out.push_back(e.payload);
    }
    return out;
  }
  // Gives each event as its name, a space and its payload, then empties the record. A later call
  // returns only newer events, and emitted() and payloads() lose the old ones as well.
  std::vector<std::string> take_emitted_text() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Emitted& e : emitted_) out.push_back(e.event + " " + e.payload);
    emitted_.clear();
    return out;
  }
  std::vector<std::string> released() const {
    std::lock_guard lock(mutex_);
    return released_;
  }
  std::vector<std::string> tokens() const {
    std::lock_guard lock(mutex_);
    return tokens_;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;  // guards everything below
  std::vector<Emitted> emitted_;
  std::weak_ptr<CorraldClient> primary_;
  std::vector<std::weak_ptr<CorraldClient>> clients_;
  std::vector<std::string> released_;
  std::vector<std::string> tokens_;
  bool fail_emits_ = false;
  bool managed_ = false;
  bool owns_ = false;
};

// Records "op arg ..." per call. note_status also does what the real effect
// does (set_agent_status through the client's app).
class RecordingEffects : public FrameEffects {
 public:
  void emit_frame(std::string_view agent, const protocol::ServerMsg& frame) override {
    std::string text;
    protocol::write_server_msg(frame, text);  // all of it, so a test sees what the handler stripped
    add(fmt::format("emit_frame {} {}", agent, text));
  }
  void turn_started(std::string_view agent) override { add(fmt::format("turn_started {}", agent)); }
  void turn_ended(std::string_view agent) override { add(fmt::format("turn_ended {}", agent)); }
  // Without a route the line has no fourth word, so "send_accepted a1 m1" and "send_accepted a1 m1
  // local" tell the two cases apart.
  void send_accepted(std::string_view agent, std::string_view message_id,
                     std::optional<std::string_view> route) override {
    add(route ? fmt::format("send_accepted {} {} {}", agent, message_id, *route)
              : fmt::format("send_accepted {} {}", agent, message_id));
  }
  void send_refused(const ClientPtr&, std::string_view agent, std::string_view message_id,
                    std::string_view reason) override {
    add(fmt::format("send_refused {} {} {}", agent, message_id, reason));
  }
  void note_status(CorraldClient& client, std::string_view agent, std::string_view word) override {
    // Records the word as it was asked for, which may differ from the one stored: with a control
    // request pending, "busy" is recorded while the client keeps "attention". The mutex is free
    // again before set_agent_status runs, so the client is never called with it held.
    add(fmt::format("note_status {} {}", agent, word));
    (void)set_agent_status(client, agent, word);
  }
  void warn(std::string_view text) override { add(fmt::format("warn {}", text)); }
  void record_session(std::string_view agent, std::string_view session_id) override {
    add(fmt::format("record_session {} {}", agent, session_id));
  }
  void emit_session(std::string_view agent, std::string_view session_id) override {
    add(fmt::format("emit_session {} {}", agent, session_id));
  }
  // A question rather than an action, so it adds no line to calls(). Agents without a route of
  // their own get the default, which is local until set_default_route changes it.
  ThreadRoute thread_route(std::string_view agent) override {
    std::lock_guard lock(mutex_);
    auto it = routes_.find(std::string(agent));
    return it == routes_.end() ? default_route_ : it->second;
  }
  void watch_take(const ClientPtr&, std::string_view agent) override { add(fmt::format("watch_take {}", agent)); }
  void mod_spawned(std::string_view agent, bool reused) override {
    add(fmt::format("mod_spawned {} {}", agent, reused));
  }
  void peer_idle(std::string_view agent) override { add(fmt::format("peer_idle {}", agent)); }
  void browser_call(const ClientPtr&, std::string_view agent, std::string_view call_id,
                    const json::Value&) override {
    add(fmt::format("browser_call {} {}", agent, call_id));
  }
  void browser_driver(std::string_view agent, std::string_view label, bool self) override {
    add(fmt::format("browser_driver {} {} {}", agent, label, self));
  }

  void set_route(std::string agent, ThreadRoute route) {
    std::lock_guard lock(mutex_);
    routes_[std::move(agent)] = std::move(route);
  }
  void set_default_route(ThreadRoute route) {
    std::lock_guard lock(mutex_);
    default_route_ = std::move(route);
  }
  // Keeps the lines, where take() hands them over and starts an empty list.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }

 private:
  // Takes the lock itself, and the mutex is not recursive, so a caller must not already hold it.
  // The line is formatted before the call, which keeps the locked part to a single push.
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(line));
  }
  mutable std::mutex mutex_;  // guards everything below
  std::vector<std::string> calls_;
  std::map<std::string, ThreadRoute> routes_;
  ThreadRoute default_route_ = ThreadRoute::local();
};

}  // namespace corrald_client::recorders
