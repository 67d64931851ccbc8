// Helpers for the Codex driver's library tests: one Codex child without a
// process (its handle, its thread, a subscriber on its broadcast), the lines
// the driver queued on its stdin read back as the child would read them, the
// engine messages it broadcast, and a signal filter that records and declines.
#pragma once

#include <cstdint>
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
#include "engine/child/codex/dispatch.hpp"
#include "engine/child/codex/driver.hpp"
#include "engine/child/events.hpp"
#include "engine/child/handle.hpp"
#include "engine/child/queries.hpp"
#include "engine/child/stdin_queue.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/protocol/server_msg.hpp"
#include "json/value.hpp"

namespace child::codex_test {

using testing_support::LogCapture;

// The handle child_test::make_handle makes: pid 4242, agent "agent-1".
inline constexpr std::uint32_t kPid = 4242;
inline constexpr std::string_view kAgent = "agent-1";

using child_test::RecordingFilter;

// The spawn settings the tests start from: they show in thread/start and thread/resume.
inline protocol::CodexWireSpawn test_spawn() {
  protocol::CodexWireSpawn s;
  s.approval_policy = "on-request";
  s.sandbox = "workspace-write";
  s.cwd = "/w";
  s.house_rules = "be kind";
  s.model = "gpt-x";
  return s;
}

// Parses one line (a test's own literal: duplicate keys do not matter).
inline json::Value parse(std::string_view line) { return boost::json::parse(line); }
inline std::shared_ptr<const json::Value> parse_shared(std::string_view line) {
  return std::make_shared<const json::Value>(boost::json::parse(line));
}

// What a harness is made from; the defaults are the tests' usual child.
struct HarnessOptions {
  protocol::CodexWireSpawn spawn = test_spawn();
  std::optional<std::string> resume{};
  std::uint64_t line_budget = 1'024;
  bool bypass_launch = true;
  bool allow_signals = false;
};

// One Codex child without a process: a handle with every slot made (its
// driver the thread), the thread (made by make_codex_thread with a
// RecordingFilter), and a subscriber that sees every broadcast made after
// construction. The thread starts in phase Starting; run() makes it run.
struct Harness {
  explicit Harness(HarnessOptions o = {})
      : options(std::move(o)),
        filter(std::make_shared<RecordingFilter>(options.allow_signals)),
        child(child_test::make_handle(StreamJson{}, options.line_budget)),
        rx(child.events->subscribe()),
        thread(make_codex_thread(options.spawn, options.resume, child, std::string(kAgent), kPid,
                                 options.bypass_launch, filter)) {
    child.driver = Codex{thread};
  }

  // The thread runs as `thread_id`, without a hand-shake.
  void run(const std::string& thread_id = "thr-1") {
    child.session_id->set(thread_id);
    thread->state.with([](CodexState& s) { s.phase = CodexPhase::Started; });
    thread->phase_watch.set(CodexPhase::Started);
  }

  // Hands one stdout line to the record dispatch as the stdout task does:
  // parsed, with its own text.
  void feed(std::string_view line) {
    codex_dispatch(*thread, child.pending_requests, parse_shared(line), std::make_shared<const std::string>(line));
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

  // Every message broadcast since the last call, as the JSON text the
  // application would receive.
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (;;) {
      auto got = rx.try_recv();
      if (auto* e = std::get_if<EventPtr>(&got)) {
        out.push_back(protocol::to_json((*e)->msg));
        continue;
      }
      if (std::holds_alternative<runtime::Lagged>(got)) continue;
      return out;
    }
  }
  // The same, shorter: an event as its payload's text, an error as
  // "error <code>: <message>" (and " [<messageId>]" when it names one),
  // anything else as "other".
  std::vector<std::string> payloads() {
    std::vector<std::string> out;
    for (;;) {
      auto got = rx.try_recv();
      if (std::holds_alternative<runtime::Lagged>(got)) continue;
      auto* msg = std::get_if<EventPtr>(&got);
      if (msg == nullptr) return out;
      if (const auto* e = std::get_if<protocol::Event>(&(*msg)->msg)) {
        out.push_back(e->raw ? *e->raw : boost::json::serialize(*e->payload));
      } else if (const auto* err = std::get_if<protocol::Error>(&(*msg)->msg)) {
        out.push_back("error " + err->code + ": " + err->message +
                      (err->message_id ? " [" + *err->message_id + "]" : std::string()));
      } else {
        out.push_back("other");
      }
    }
  }

  CodexPhase phase() const {
    return thread->state.with([](const CodexState& s) { return s.phase; });
  }
  std::map<std::string, PendingKind> requests() const {
    return thread->state.with([](const CodexState& s) { return s.requests; });
  }
  std::size_t steers() const {
    return thread->state.with([](const CodexState& s) { return s.steers.size(); });
  }
  std::map<std::string, AppRequestKind> app_requests() const { return thread->app_requests.copy(); }
  // The request ids of the child's pending requests, in order.
  std::vector<std::string> pending_keys() const {
    std::vector<std::string> out;
    for (const PendingRequest& p : child.pending_requests->copy()) out.push_back(p.request_id);
    return out;
  }
  // Files a request of the driver's own under `id`, as if it had been written.
  void request(std::string id, PendingKind kind) {
    thread->state.with([&](CodexState& s) { s.requests.emplace(std::move(id), std::move(kind)); });
  }
  // A history read waiting under `id`.
  HistoryReadReceiver read(std::string id) {
    HistoryReadSender sender(std::nullopt);
    HistoryReadReceiver waiter = sender.subscribe();
    thread->state.with([&](CodexState& s) { s.thread_reads.emplace(std::move(id), std::move(sender)); });
    return waiter;
  }

  HarnessOptions options;
  std::shared_ptr<RecordingFilter> filter;
  ChildHandle child;
  EventReceiver rx;
  CodexThreadPtr thread;
};

// A Codex child whose thread "thr-1" runs.
struct Running : Harness {
  explicit Running(HarnessOptions o = {}) : Harness(std::move(o)) { run(); }
};

// The event a forwarded line becomes: the line's own bytes.
inline std::string forwarded(std::string_view line) {
  return R"({"type":"event","payload":)" + std::string(line) + "}";
}

// The JSON text of an `error` engine message.
inline std::string error_event(std::string_view code, std::string_view message) {
  return protocol::to_json(protocol::Error{.code = std::string(code), .message = std::string(message)});
}

}  // namespace child::codex_test
