// Helpers for the Muse driver's library tests: one Muse child without a
// process (its slots, its session, a subscriber on its broadcast), the lines
// the driver queued on its stdin read back as the child would read them, the
// engine messages it broadcast, and a signal filter that records and declines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "engine/child/child_test_support.hpp"
#include "engine/child/commands.hpp"
#include "engine/child/events.hpp"
#include "engine/child/handle.hpp"
#include "engine/child/muse/session.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/protocol/client_msg.hpp"
#include "engine/protocol/server_msg.hpp"
#include "json/value.hpp"

namespace child::muse_test {

using testing_support::LogCapture;

inline constexpr std::uint32_t kPid = 4242;
inline constexpr std::string_view kAgent = "agent-1";

using child_test::RecordingFilter;

// The spawn settings the tests start from: profile "trusted", house rules set.
inline protocol::MuseMsp test_spawn() {
  protocol::MuseMsp s;
  s.model_id = "muse-large";
  s.reasoning_effort = "medium";
  s.approval_mode = "ask";
  s.workspace_root = "/w";
  s.permission_profile = "trusted";
  s.house_rules = "be kind";
  return s;
}

// The timing values shortened for tests; `stdin_line_budget` as given.
inline ChildConfig test_config(std::uint64_t line_budget = 1'024) {
  ChildConfig c;
  c.stdin_line_budget = line_budget;
  c.muse_probe_tick = std::chrono::milliseconds{50};
  c.muse_silence = std::chrono::milliseconds{200};
  c.muse_usage_poll = std::chrono::milliseconds{200};
  c.muse_start_deadline = std::chrono::milliseconds{300};
  c.muse_mirror_period = std::chrono::milliseconds{20};
  return c;
}

// Parses one line (a test's own literal: duplicate keys do not matter).
inline json::Value parse(std::string_view line) { return boost::json::parse(line); }
inline std::shared_ptr<const json::Value> parse_shared(std::string_view line) {
  return std::make_shared<const json::Value>(boost::json::parse(line));
}
inline std::string text(const json::Value& v) { return boost::json::serialize(v); }

// Turns the engine's debug switch on for the object's lifetime.
class DebugLogging {
 public:
  DebugLogging() : was_(enginelog::debug_enabled()) { enginelog::set_debug_enabled(true); }
  DebugLogging(const DebugLogging&) = delete;
  DebugLogging& operator=(const DebugLogging&) = delete;
  ~DebugLogging() { enginelog::set_debug_enabled(was_); }

 private:
  bool was_;
};

// What a harness is made from; the defaults are the tests' usual child.
struct HarnessOptions {
  protocol::MuseMsp spawn = test_spawn();
  std::optional<std::string> resume{};
  ChildConfig config = test_config();
  std::optional<std::filesystem::path> data_root{};  // none: no journal mirror, tail or seed
  bool bypass_launch = true;
  bool allow_signals = false;
};

// One Muse child without a process: a handle with every slot made (pid kPid,
// agent kAgent, its driver the session), its session (made by
// make_muse_session with a RecordingFilter as the settings' signal filter) and
// a subscriber that sees every broadcast made after construction.
struct Harness {
  explicit Harness(HarnessOptions o = {})
      : options(std::move(o)),
        filter(std::make_shared<RecordingFilter>(options.allow_signals)),
        config(with_filter(options.config, filter)),
        child(make_child(config)),
        rx(child.events->subscribe()),
        session(make_muse_session(std::string(kAgent), options.spawn, options.resume, child, config, kPid,
                                  options.bypass_launch, options.data_root)) {
    child.driver = Muse{session};
  }

  // Every line queued on stdin since the last call, taken as the stdin writer
  // takes them (the queue's counters go down, so the budgets free up again).
  std::vector<std::string> stdin_lines() {
    std::vector<std::string> out;
    while (auto line = child.stdin_queue.channel->try_recv()) {
      note_written(child.stdin_queue, line->size());
      out.push_back(std::move(*line));
    }
    return out;
  }
  // The same, parsed.
  std::vector<json::Value> stdin_json() {
    std::vector<json::Value> out;
    for (const std::string& line : stdin_lines()) out.push_back(parse(line));
    return out;
  }
  // The "method" of each line queued since the last call ("" for a line without one).
  std::vector<std::string> stdin_methods() {
    std::vector<std::string> out;
    for (const json::Value& v : stdin_json()) {
      const json::Object* o = v.if_object();
      const json::Value* m = o != nullptr ? o->if_contains("method") : nullptr;
      out.emplace_back(m != nullptr && m->is_string() ? std::string(m->as_string()) : std::string());
    }
    return out;
  }

  // Every message broadcast since the last call.
  std::vector<protocol::ServerMsg> messages() {
    std::vector<protocol::ServerMsg> out;
    for (;;) {
      auto got = rx.try_recv();
      if (auto* e = std::get_if<EventPtr>(&got)) {
        out.push_back((*e)->msg);
        continue;
      }
      if (std::holds_alternative<runtime::Lagged>(got)) continue;
      return out;
    }
  }
  // The same, each as the JSON text the application would receive.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const protocol::ServerMsg& m : messages()) out.push_back(protocol::to_json(m));
    return out;
  }

  MusePhase phase() const {
    return session->state.with([](const MuseState& s) { return s.phase; });
  }
  std::map<std::string, PendingKind> requests() const {
    return session->state.with([](const MuseState& s) { return s.requests; });
  }
  std::optional<std::string> session_id() const { return child.session_id->copy(); }
  // Closes stdin as the writer does when it stops: later pushes fail.
  void close_stdin() { close_queue(child.stdin_queue); }

  HarnessOptions options;
  std::shared_ptr<RecordingFilter> filter;
  ChildConfig config;
  ChildHandle child;
  EventReceiver rx;
  MuseSessionPtr session;

 private:
  static ChildHandle make_child(const ChildConfig& c) {
    ChildHandle h;
    static_cast<ChildState&>(h) = ChildState::make(c);
    h.pid = kPid;
    h.agent_id = std::string(kAgent);
    return h;
  }
  static ChildConfig with_filter(ChildConfig c, std::shared_ptr<RecordingFilter> f) {
    c.signal_filter = std::move(f);
    return c;
  }
};

// Hands one stdout line to the receipt dispatcher as the stdout task does
// (mirrored false, the line as its raw text). The caller includes
// "engine/child/muse/dispatch.hpp"; the call is resolved where it is used.
template <class H>
void feed(H& h, std::string_view line, bool mirrored = false) {
  muse_dispatch(*h.session, parse_shared(line), mirrored, std::make_shared<const std::string>(line));
}

// A canonical session id (its first 48 bits are a day in 2024), so the
// journal lookup can place it.
inline constexpr std::string_view kSession = "0190f3a2-1b2c-7d3e-8f40-123456789abc";

// A Muse child whose session kSession runs, without a hand-shake.
struct Running : Harness {
  explicit Running(HarnessOptions o = {}) : Harness(std::move(o)) {
    child.session_id->set(std::string(kSession));
    session->state.with([](MuseState& s) { s.phase = MusePhase::Started; });
  }
  // Files a request of the driver's own under `id`, as if it had been written.
  void file(std::string id, PendingKind kind) {
    session->state.with([&](MuseState& s) { s.requests.emplace(std::move(id), std::move(kind)); });
  }
  // A turn runs, opened at 1000 ms.
  void open_turn() {
    session->state.with([](MuseState& s) { s.turn_active = true; });
    child.turn->set(1000u);
  }
  // The request ids of the child's pending requests, in order.
  std::vector<std::string> pending_keys() const {
    std::vector<std::string> out;
    for (const PendingRequest& p : child.pending_requests->copy()) out.push_back(p.request_id);
    return out;
  }
  bool unloaded() const { return session->state.with([](const MuseState& s) { return s.unloaded; }); }
  bool stopping() const { return session->state.with([](const MuseState& s) { return s.stopping; }); }
  // A copy of the members of the session's state the tests read.
  MuseState state() const {
    return session->state.with([](const MuseState& s) {
      MuseState copy;
      copy.turn_active = s.turn_active;
      copy.activity = s.activity;
      copy.stopping = s.stopping;
      copy.rules_reason = s.rules_reason;
      copy.workflow = s.workflow;
      copy.requests = s.requests;
      return copy;
    });
  }
};

// The event a forwarded line becomes: the line's own bytes.
inline std::string forwarded(std::string_view line) {
  return R"({"type":"event","payload":)" + std::string(line) + "}";
}
// The event a value the driver made (or rebuilt) becomes.
inline std::string event_of(std::string_view json_text) {
  return protocol::to_json(protocol::Event{parse_shared(json_text)});
}
// The JSON text of a `turnIdle` engine message.
inline std::string turn_idle() { return protocol::to_json(protocol::TurnIdle{}); }

// The initialize reply of a current `muse serve`.
inline constexpr std::string_view kInitializeOk =
    R"({"jsonrpc":"2.0","id":"vantory-0","result":{"schema":{"version":1},"sessionDurability":"durable"}})";

// The string at `path` in `v` (a non-string as its JSON text), "<missing>" when absent.
inline std::string member_text(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* at = &v;
  for (std::string_view key : path) {
    const json::Object* o = at->if_object();
    at = o != nullptr ? o->if_contains(key) : nullptr;
    if (at == nullptr) return "<missing>";
  }
  return at->is_string() ? std::string(at->as_string()) : text(*at);
}

// Runs the hand-shake of a new session through the dispatcher: initialize,
// its reply, session/start and its reply with the id the engine made, which
// it returns. Every line written and every message broadcast are taken, so
// the test starts from a quiet running session. The caller includes
// "engine/child/muse/driver.hpp" and "engine/child/muse/dispatch.hpp".
template <class H>
std::string start_session(H& h) {
  if (!muse_send_initialize(*h.session)) return {};
  feed(h, kInitializeOk);
  const std::vector<json::Value> lines = h.stdin_json();
  if (lines.empty()) return {};
  const std::string sid = member_text(lines.back(), {"params", "sessionId"});
  const std::string reply = R"({"jsonrpc":"2.0","id":")" + member_text(lines.back(), {"id"}) +
                            R"(","result":{"session":{"sessionId":")" + sid + R"("}}})";
  feed(h, reply);
  h.stdin_lines();
  h.messages();
  return sid;
}

// A command's result as one text: the text it returned, "childBusy", or
// "error: " and the error's display text.
inline std::string outcome(const CommandResult<std::string>& result) {
  if (result) return *result;
  return is_child_busy(result.error()) ? "childBusy" : "error: " + display_text(result.error());
}

// The JSON text of an `error` engine message.
inline std::string error_event(std::string_view code, std::string_view message) {
  return protocol::to_json(protocol::Error{.code = std::string(code), .message = std::string(message)});
}

}  // namespace child::muse_test
