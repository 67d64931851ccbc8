#include "engine/child/codex/driver.hpp"

#include <csignal>

#include <fmt/format.h>

#include <map>
#include <utility>
#include <vector>

#include "engine/child/codex/routing.hpp"
#include "engine/child/commands.hpp"
#include "engine/child/events.hpp"
#include "engine/child/queries.hpp"
#include "engine/child/stdin_queue.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/wire/codex.hpp"
#include "engine/wire/jsonrpc.hpp"
#include "json/writer.hpp"

namespace child {

namespace {

using Tag = PendingKind::Tag;

std::string_view thread_method(Tag kind) { return kind == Tag::ThreadResume ? "thread/resume" : "thread/start"; }

// Records `kind` under a new id and queues the line that `build` makes for it,
// without the budgets; the caller holds the driver lock and passes its state.
// False (and nothing recorded) when the line could not be queued.
template <class Build>
bool send_request(CodexThread& thread, CodexState& state, PendingKind kind, Build&& build) {
  std::string id = codex_next_request_id(thread);
  std::string line = std::forward<Build>(build)(std::string_view(id));
  auto [it, inserted] = state.requests.insert_or_assign(id, std::move(kind));
  (void)inserted;
  if (push_stdin_line_unbudgeted(thread.child.stdin_queue, std::move(line)) == PushOutcome::Sent) return true;
  state.requests.erase(it);
  return false;
}

// A thread request refused by the app-server: the error's message, or the
// error's JSON text when it carries none (an error without a message is still
// a refusal: taking it for success would report a resume that never happened).
std::optional<std::string> thread_refusal(const json::Value& reply) {
  const json::Object* o = reply.if_object();
  if (o == nullptr) return std::nullopt;
  const auto it = o->find("error");
  if (it == o->end() || it->value().is_null()) return std::nullopt;
  if (auto message = wire::codex::refusal_message(reply)) return std::string(*message);
  return json::compact(it->value());
}

// Sends thread/resume for the spawn's resume id (ThreadResume), or thread/start.
void send_thread_request(CodexThread& thread, Tag kind) {
  const wire::codex::ThreadSettings settings = wire::codex::thread_settings(thread.spawn);
  const bool sent = thread.state.with([&](CodexState& s) {
    // A failed hand-shake asks for no thread.
    if (s.phase != CodexPhase::Starting) return false;
    if (kind == Tag::ThreadResume) {
      const std::string& resume = *thread.resume_thread_id;
      return send_request(thread, s, PendingKind{.tag = Tag::ThreadResume}, [&](std::string_view id) {
        return wire::codex::thread_resume(id, resume, settings);
      });
    }
    return send_request(thread, s, PendingKind{.tag = Tag::ThreadStart},
                        [&](std::string_view id) { return wire::codex::thread_start(id, settings); });
  });
  if (!sent) enginelog::debug(kind == Tag::ThreadResume ? "codex_resume_unsent" : "codex_start_unsent", log_agent(thread));
}

void log_late_reply(const CodexThread& thread, std::string_view method, CodexPhase phase) {
  enginelog::info("codex_handshake_reply_late",
                  fmt::format("{} method={} phase={}", log_agent(thread), method,
                              phase == CodexPhase::Failed ? "failed" : "running"));
}

}  // namespace

CodexThreadPtr make_codex_thread(const protocol::CodexWireSpawn& spawn, std::optional<std::string> resume_thread_id,
                                 const ChildState& child, std::string agent_id, std::uint32_t pid,
                                 bool bypass_launch, std::shared_ptr<SignalFilter> signal_filter) {
  auto thread = std::make_shared<CodexThread>();
  thread->spawn = spawn;
  thread->resume_thread_id = std::move(resume_thread_id);
  thread->child = child;
  thread->agent_id = std::move(agent_id);
  thread->pid = pid;
  thread->bypass_launch = bypass_launch;
  thread->signal_filter = std::move(signal_filter);
  return thread;
}

bool codex_send_initialize(CodexThread& thread) {
  const bool sent = thread.state.with([&](CodexState& s) {
    return send_request(thread, s, PendingKind{.tag = Tag::Initialize}, [](std::string_view id) {
      return wire::codex::initialize(id, wire::codex::kClientVersion);
    });
  });
  if (!sent) {
    enginelog::debug("child_initialize_unsent", fmt::format("{} pid={} wire=codex", log_agent(thread), thread.pid));
  }
  return sent;
}

void codex_initialize_reply(CodexThread& thread, const json::Value& reply) {
  if (auto refused = wire::codex::refusal_message(reply)) {
    codex_fail(thread, "codexHandshakeFailed", fmt::format("codex app-server refused initialize: {}", *refused));
    return;
  }
  const auto user_agent = wire::codex::user_agent(reply);
  const auto version = user_agent ? wire::codex::user_agent_version(*user_agent) : std::nullopt;
  const std::string text = wire::codex::version_text(version);
  if (!version) enginelog::info("codex_version_unparsed", log_agent(thread));
  if (version && *version < wire::codex::kMinVersion) {
    const auto& min = wire::codex::kMinVersion;
    codex_fail(thread, "codexVersionUnsupported",
               fmt::format("codex app-server {} is older than {}.{}.{}", text, min.major, min.minor, min.patch));
    return;
  }
  enginelog::info("codex_handshake",
                  fmt::format("{} pid={} version={}", log_agent(thread), thread.pid, enginelog::value(text)));
  if (push_stdin_line_unbudgeted(thread.child.stdin_queue, wire::codex::initialized()) != PushOutcome::Sent) {
    // No thread request follows: the start deadline fails the stalled hand-shake.
    enginelog::debug("codex_initialized_unsent", log_agent(thread));
    return;
  }
  if (thread.resume_thread_id) {
    send_thread_request(thread, Tag::ThreadResume);
  } else {
    codex_start_thread(thread);
  }
}

void codex_start_thread(CodexThread& thread) { send_thread_request(thread, Tag::ThreadStart); }

void codex_thread_reply(CodexThread& thread, PendingKind::Tag kind, const json::Value& reply) {
  const bool resumed = kind == Tag::ThreadResume;
  const std::string_view method = thread_method(kind);
  if (const CodexPhase phase = thread.state.with([](const CodexState& s) { return s.phase; });
      phase != CodexPhase::Starting) {
    log_late_reply(thread, method, phase);
    return;
  }

  if (auto refused = thread_refusal(reply)) {
    if (resumed && wire::codex::is_no_rollout(reply)) {
      enginelog::info("codex_resume_missing",
                      fmt::format("{} thread={}", log_agent(thread),
                                  enginelog::value(thread.resume_thread_id.value_or(""))));
      codex_start_thread(thread);
      return;
    }
    codex_fail(thread, "codexHandshakeFailed", fmt::format("codex app-server refused {}: {}", method, *refused));
    return;
  }

  std::string thread_id;
  if (auto id = wire::codex::reply_thread_id(reply)) {
    thread_id = std::string(*id);
  } else if (resumed && thread.resume_thread_id) {
    thread_id = *thread.resume_thread_id;
  } else {
    codex_fail(thread, "codexHandshakeFailed", "codex app-server started a thread without an id");
    return;
  }

  const json::Object* reply_object = reply.if_object();
  const json::Value* result = nullptr;
  if (reply_object != nullptr) {
    if (const auto it = reply_object->find("result"); it != reply_object->end()) result = &it->value();
  }
  auto started = std::make_shared<const json::Value>(
      wire::jsonrpc::notification("vantory/sessionStarted", result != nullptr ? *result : json::Value(nullptr)));

  // The phase leaves Starting once: the test, the session, the phase and the
  // drain happen in one hold of the driver lock, so a failure racing this reply
  // either comes first (and this reply is only logged) or finds the thread running.
  const CodexPhase running = resumed ? CodexPhase::Resumed : CodexPhase::Started;
  std::vector<CommandError> unsent;
  const bool won = thread.state.with([&](CodexState& s) {
    if (s.phase != CodexPhase::Starting) return false;
    thread.child.session_id->set(thread_id);
    thread.child.init_record->set(started);
    s.phase = running;
    thread.phase_watch.set(running);
    std::vector<CodexCommand> queued = std::exchange(s.queued_commands, {});
    for (CodexCommand& command : queued) {
      auto sent = codex_send(thread, s, std::move(command));
      if (!sent) unsent.push_back(std::move(sent.error()));
    }
    if (!send_request(thread, s, PendingKind{.tag = Tag::RateLimits}, [](std::string_view id) {
          return wire::codex::request(id, "account/rateLimits/read", json::Object{});
        })) {
      enginelog::debug("codex_rate_limits_unsent", log_agent(thread));
    }
    return true;
  });
  if (!won) {
    log_late_reply(thread, method, thread.state.with([](const CodexState& s) { return s.phase; }));
    return;
  }

  enginelog::info("codex_session", fmt::format("{} thread={} resumed={}", log_agent(thread),
                                               enginelog::value(thread_id), resumed));
  publish_handshake_outcome(thread.child, {protocol::Session{thread_id},
                                           protocol::Spawned{.pid = thread.pid,
                                                             .reused = false,
                                                             .resumed = resumed,
                                                             .env = {},
                                                             .bypass_launch = thread.bypass_launch},
                                           protocol::Event{std::move(started)}});
  // The callers of the queued commands were answered "queued": tell the
  // application what became of the ones that could not be written.
  for (const CommandError& error : unsent) {
    const std::string code = is_child_busy(error) ? "childBusy" : "noChild";
    const std::string text = display_text(error);
    enginelog::warn("codex_queued_unsent",
                    fmt::format("{} code={} err={}", log_agent(thread), code, enginelog::value(text)));
    codex_publish(thread, protocol::Error{.code = code, .message = text});
  }
}

void codex_fail(CodexThread& thread, std::string_view code, std::string_view message) {
  std::map<std::string, HistoryReadSender> reads;
  std::vector<CodexCommand> dropped;
  const bool failed = thread.state.with([&](CodexState& s) {
    // Only a starting hand-shake can fail; the first failure wins, and a
    // thread that runs already stays running.
    if (s.phase != CodexPhase::Starting) return false;
    s.phase = CodexPhase::Failed;
    dropped = std::exchange(s.queued_commands, {});
    reads = std::exchange(s.thread_reads, {});
    s.deprecation_logged = false;
    return true;
  });
  if (!failed) return;
  // The waiting history reads see their channels close here, outside the lock.
  reads.clear();
  dropped.clear();
  thread.phase_watch.set(CodexPhase::Failed);
  enginelog::warn("codex_handshake_failed", fmt::format("{} pid={} code={}", log_agent(thread), thread.pid,
                                                        enginelog::value(code)));
  // The kill goes first: once the child is marked gone its input closes, and
  // a child that reads the end of its input could exit on its own first.
  signal_child(thread.agent_id, thread.pid, thread.child.reaped, thread.signal_filter.get(), SIGKILL);
  mark_gone(thread.child.gone);
  publish_handshake_outcome(thread.child,
                            {protocol::Error{.code = std::string(code), .message = std::string(message)}});
}

std::optional<std::string> codex_thread_id(const CodexThread& thread) { return thread.child.session_id->copy(); }

std::string codex_next_request_id(const CodexThread& thread) {
  return wire::jsonrpc::next_id(*thread.child.request_seq);
}

void codex_publish(const CodexThread& thread, protocol::ServerMsg msg) { emit(*thread.child.events, std::move(msg)); }

}  // namespace child
