// Test services for the serving threads: a fixed token, frame effects that
// all go to one recorder, a cycle a test may script, counted ticks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client_recorders.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/engine_services.hpp"

namespace sv_test {

using namespace corrald_client;

// Hands every call of one frame to the test's recorder.
class ForwardEffects : public FrameEffects {
 public:
  // TestServices::frame_effects builds a new forwarder on each call. All of them share ownership
  // of one recorder, so what was recorded stays readable after a forwarder is destroyed.
  explicit ForwardEffects(std::shared_ptr<FrameEffects> to) : to_(std::move(to)) {}
  void emit_frame(std::string_view a, const protocol::ServerMsg& f) override { to_->emit_frame(a, f); }
  void turn_started(std::string_view a) override { to_->turn_started(a); }
  void turn_ended(std::string_view a) override { to_->turn_ended(a); }
  void send_accepted(std::string_view a, std::string_view m, std::optional<std::string_view> r) override {
    to_->send_accepted(a, m, r);
  }
  void send_refused(const ClientPtr& c, std::string_view a, std::string_view m, std::string_view r) override {
    to_->send_refused(c, a, m, r);
  }
  void note_status(CorraldClient& c, std::string_view a, std::string_view w) override { to_->note_status(c, a, w); }
  void warn(std::string_view t) override { to_->warn(t); }
  void record_session(std::string_view a, std::string_view s) override { to_->record_session(a, s); }
  void emit_session(std::string_view a, std::string_view s) override { to_->emit_session(a, s); }
  ThreadRoute thread_route(std::string_view a) override { return to_->thread_route(a); }
  void watch_take(const ClientPtr& c, std::string_view a) override { to_->watch_take(c, a); }
  void mod_spawned(std::string_view a, bool r) override { to_->mod_spawned(a, r); }
  void peer_idle(std::string_view a) override { to_->peer_idle(a); }
  void browser_call(const ClientPtr& c, std::string_view a, std::string_view id, const json::Value& r) override {
    to_->browser_call(c, a, id, r);
  }
  void browser_driver(std::string_view a, std::string_view l, bool s) override { to_->browser_driver(a, l, s); }

 private:
  std::shared_ptr<FrameEffects> to_;
};

class TestServices : public EngineServices {
 public:
  explicit TestServices(std::string token_text = {}) : token(std::move(token_text)) {
    // open_link passes these options to CorraldIo::connect, so they bound how long a test's link
    // attempt may take.
    link_options.connect_timeout = std::chrono::milliseconds(1500);
    link_options.handshake_timeout = std::chrono::milliseconds(5000);
  }

  std::expected<std::string, std::string> load_token() override {
    std::lock_guard lock(mutex);
    // A set token_error wins over token. connect_and_serve then fails the cycle before any link is
    // opened, which lets a test reach that path without an engine.
    if (token_error) return std::unexpected(*token_error);
    return token;
  }
  std::unique_ptr<FrameEffects> frame_effects(const ClientPtr&, std::chrono::nanoseconds) override {
    frames.fetch_add(1);
    return std::make_unique<ForwardEffects>(effects);
  }
  void tick(const ClientPtr&) override { ticks.fetch_add(1); }
  CycleResult run_cycle(const ClientPtr& client) override {
    // The script is copied under the lock and run after it is released. The default cycle calls
    // load_token, which locks the same non-recursive mutex, so holding it across the call would
    // deadlock; a long script would also block a test that wants to replace `cycle`.
    std::function<CycleResult(const ClientPtr&)> scripted;
    {
      std::lock_guard lock(mutex);
      scripted = cycle;
    }
    // Counted before the cycle runs, so a test can see that a cycle has begun while it is still
    // blocked inside.
    cycles.fetch_add(1);
    // With no script set, the base class makes a real link to the client's endpoint, using the
    // token above.
    return scripted ? scripted(client) : EngineServices::run_cycle(client);
  }
  void start_legacy_migration(const ClientPtr&) override { migrations.fetch_add(1); }
  void redecide_store() override { redecisions.fetch_add(1); }
  // Replaces the process-wide spawn gate, so a test can pause and resume run_supervisor by
  // flipping `ending`.
  bool session_ending() override { return ending.load(); }

  std::mutex mutex;  // guards token, token_error and cycle
  std::string token;
  std::optional<std::string> token_error;
  std::function<CycleResult(const ClientPtr&)> cycle;
  // The mutex does not cover this pointer, and frame_effects reads it without a lock: replace it
  // only before the serving threads start.
  std::shared_ptr<recorders::RecordingEffects> effects = std::make_shared<recorders::RecordingEffects>();
  // The counters are atomic because the serving threads raise them while the test thread reads
  // them.
  std::atomic<int> frames{0};
  std::atomic<int> ticks{0};
  std::atomic<int> cycles{0};
  std::atomic<int> migrations{0};
  std::atomic<int> redecisions{0};
  std::atomic<bool> ending{false};
};

}  // namespace sv_test
