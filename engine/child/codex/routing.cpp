#include "engine/child/codex/routing.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/child/codex/driver.hpp"
#include "engine/child/queries.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/wire/codex.hpp"
#include "engine/wire/jsonrpc.hpp"

namespace child {

namespace {

CommandError from_outcome(PushOutcome outcome) {
  if (outcome == PushOutcome::Refused) return ChildBusy{};
  return PlainError{std::string(kStdinClosedText)};
}

std::uint64_t line_budget(const CodexThread& thread) {
  auto& counters = *thread.child.stdin_queue.counters;
  std::lock_guard lock(counters.mutex);
  return counters.line_budget;
}

// The thread id, or none while the child's session id is unset or empty.
std::optional<std::string> thread_id(const CodexThread& thread) {
  auto id = session_id(thread.child);
  if (id && id->empty()) return std::nullopt;
  return id;
}

// The next turn/start takes every remembered setting out.
wire::codex::TurnSettings take_next(CodexState& s) {
  wire::codex::TurnSettings t;
  t.model = std::exchange(s.next_model, std::nullopt);
  t.effort = std::exchange(s.next_effort, std::nullopt);
  t.approval_policy = std::exchange(s.next_approval_policy, std::nullopt);
  t.sandbox_policy = std::exchange(s.next_sandbox_policy, std::nullopt);
  t.approvals_reviewer = std::exchange(s.next_approvals_reviewer, std::nullopt);
  return t;
}

// A turn/start that never reached the child gives its settings back, so the
// user's model or posture change still applies to the next turn. A change made
// since wins; a permission change always sets its policies together.
void put_back(CodexState& s, wire::codex::TurnSettings t) {
  if (!s.next_model) s.next_model = std::move(t.model);
  if (!s.next_effort) s.next_effort = std::move(t.effort);
  if (!s.next_approval_policy && !s.next_sandbox_policy) {
    s.next_approval_policy = std::move(t.approval_policy);
    s.next_sandbox_policy = std::move(t.sandbox_policy);
    s.next_approvals_reviewer = std::move(t.approvals_reviewer);
  }
}

// Writes a turn/start for `input` with the remembered settings under a new id
// recorded as Turn; on failure the id is forgotten and the settings restored.
std::expected<std::string, PushOutcome> start_turn(CodexThread& thread, CodexState& s, const std::string& tid,
                                                   const json::Value& input) {
  std::string id = wire::jsonrpc::next_id(*thread.child.request_seq);
  wire::codex::TurnSettings settings = take_next(s);
  std::string line = wire::codex::turn_start(id, tid, input, settings);
  s.requests.insert_or_assign(id, PendingKind{PendingKind::Tag::Turn});
  auto written = write_stdin_line(*thread.child.stream_ctl, *thread.child.turn, thread.child.stdin_queue,
                                  std::move(line));
  if (!written) {
    s.requests.erase(id);
    put_back(s, std::move(settings));
    return std::unexpected(written.error());
  }
  return id;
}

// A message during a turn steers it; else it starts one. `route` says which.
CommandResult<std::string> send_user_message(CodexThread& thread, CodexState& s, const std::string& tid,
                                             codex_cmd::UserMessage message, SendRoute& route) {
  const json::Value& input = message.input;
  route = SendRoute::new_turn;
  if (s.turn_active && s.turn_id) {
    std::string id = wire::jsonrpc::next_id(*thread.child.request_seq);
    std::string line = wire::codex::turn_steer(id, tid, *s.turn_id, input);
    s.requests.insert_or_assign(id, PendingKind{PendingKind::Tag::Turn});
    s.steers.insert_or_assign(id, std::move(message));
    auto written = write_stdin_line(*thread.child.stream_ctl, *thread.child.turn, thread.child.stdin_queue,
                                    std::move(line));
    if (!written) {
      s.requests.erase(id);
      s.steers.erase(id);
      return std::unexpected(from_outcome(written.error()));
    }
    route = SendRoute::into_turn;
    return id;
  }
  auto started = start_turn(thread, s, tid, input);
  if (!started) return std::unexpected(from_outcome(started.error()));
  return std::move(*started);
}

// A budgeted request recorded as Command; the id is forgotten when refused.
CommandResult<std::string> send_command(CodexThread& thread, CodexState& s, std::string id, std::string line,
                                        std::string method, bool shown) {
  s.requests.insert_or_assign(id, PendingKind{PendingKind::Tag::Command, std::move(method), shown});
  auto pushed = push_stdin_line(thread.child.stdin_queue, std::move(line));
  if (!pushed) {
    s.requests.erase(id);
    return std::unexpected(std::move(pushed).error());
  }
  return id;
}

// codex_send's body; a user message sets `route`.
CommandResult<std::string> send_routed(CodexThread& thread, CodexState& s, CodexCommand command, SendRoute& route) {
  const std::optional<std::string> tid = thread_id(thread);
  if (!tid) return plain_error("codex thread has no id");

  if (auto* m = std::get_if<codex_cmd::UserMessage>(&command))
    return send_user_message(thread, s, *tid, std::move(*m), route);

  if (std::holds_alternative<codex_cmd::Interrupt>(command)) {
    if (!s.turn_id) {
      enginelog::info("codex_interrupt_idle", log_agent(thread));
      return std::string("idle");
    }
    enginelog::info("child_interrupt", log_agent_pid(thread) + " wire=codex");
    std::string id = wire::jsonrpc::next_id(*thread.child.request_seq);
    std::string line = wire::codex::turn_interrupt(id, *tid, *s.turn_id);
    return send_command(thread, s, std::move(id), std::move(line), "turn/interrupt", /*shown=*/true);
  }

  if (auto* m = std::get_if<codex_cmd::SetModel>(&command)) {
    enginelog::info("child_model", fmt::format("{} model={}", log_agent_pid(thread), enginelog::value(m->model)));
    s.next_model = std::move(m->model);
    return std::string("pending");
  }

  if (auto* m = std::get_if<codex_cmd::SetEffort>(&command)) {
    enginelog::info("child_effort", fmt::format("{} level={}", log_agent_pid(thread), enginelog::value(m->effort)));
    s.next_effort = std::move(m->effort);
    return std::string("pending");
  }

  if (auto* m = std::get_if<codex_cmd::SetPermissionMode>(&command)) {
    enginelog::info("child_permission_mode", log_agent_pid(thread) + " wire=codex");
    s.next_approval_policy = std::move(m->approval_policy);
    s.next_sandbox_policy = std::move(m->sandbox_policy);
    s.next_approvals_reviewer = std::move(m->approvals_reviewer);
    return std::string("pending");
  }

  auto& rename = std::get<codex_cmd::Rename>(command);
  std::string id = wire::jsonrpc::next_id(*thread.child.request_seq);
  std::string line = wire::codex::thread_name_set(id, *tid, rename.name);
  return send_command(thread, s, std::move(id), std::move(line), "thread/name/set", /*shown=*/false);
}

// codex_command's body; a user message sets `route` (one queued while the
// thread starts opens a turn of its own once it goes).
CommandResult<std::string> command_routed(CodexThread& thread, CodexCommand command, SendRoute& route) {
  // Fixed at spawn: read it before taking the driver lock.
  const std::uint64_t budget = line_budget(thread);
  return thread.state.with([&](CodexState& s) -> CommandResult<std::string> {
    switch (s.phase) {
      case CodexPhase::Starting:
        if (s.queued_commands.size() >= budget) return std::unexpected(CommandError{ChildBusy{}});
        s.queued_commands.push_back(std::move(command));
        route = SendRoute::new_turn;
        return std::string("queued");
      case CodexPhase::Failed:
        return plain_error("codex thread never started");
      case CodexPhase::Started:
      case CodexPhase::Resumed:
        break;
    }
    return send_routed(thread, s, std::move(command), route);
  });
}

}  // namespace

CommandResult<std::string> codex_command(CodexThread& thread, CodexCommand command) {
  SendRoute route = SendRoute::new_turn;
  return command_routed(thread, std::move(command), route);
}

CommandResult<SendRoute> codex_user_message(CodexThread& thread, codex_cmd::UserMessage message) {
  SendRoute route = SendRoute::new_turn;
  auto sent = command_routed(thread, std::move(message), route);
  if (!sent) return std::unexpected(std::move(sent).error());
  return route;
}

CommandResult<std::string> codex_send(CodexThread& thread, CodexState& s, CodexCommand command) {
  SendRoute route = SendRoute::new_turn;
  return send_routed(thread, s, std::move(command), route);
}

void codex_turn_reply(CodexThread& thread, const std::string& request_id, const json::Value& reply) {
  codex_turn_reply(thread, request_id, std::make_shared<const json::Value>(reply), nullptr);
}

void codex_turn_reply(CodexThread& thread, const std::string& request_id, std::shared_ptr<const json::Value> value,
                      std::shared_ptr<const std::string> raw) {
  if (!value) return;
  const json::Value& reply = *value;
  std::optional<codex_cmd::UserMessage> steer = thread.state.with([&](CodexState& s) -> std::optional<codex_cmd::UserMessage> {
    auto node = s.steers.extract(request_id);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  });

  if (steer) {
    if (wire::codex::is_no_active_turn(reply)) {
      // The turn ended before the steer arrived: the same input opens a new turn.
      const std::optional<std::string> tid = thread_id(thread);
      if (!tid) {
        enginelog::debug("codex_steer_retry_unsent", log_agent(thread));
        return;
      }
      auto started = thread.state.with([&](CodexState& s) { return start_turn(thread, s, *tid, steer->input); });
      if (started) {
        enginelog::info("codex_steer_fallback", log_agent(thread));
        // Its sender was told it went into the turn: it opened a new one.
        if (steer->message_id) {
          json::Object params;
          params["messageId"] = *steer->message_id;
          params["sendRoute"] = send_route_word(SendRoute::new_turn);
          codex_publish(thread, protocol::Event{std::make_shared<const json::Value>(wire::jsonrpc::notification(
                                    "vantory/sendRoute", json::Value(std::move(params)))),
                                nullptr});
        }
        return;
      }
      // Nobody waits for this answer: the message would be lost without a word.
      const CommandError error = from_outcome(started.error());
      const std::string code = is_child_busy(error) ? "childBusy" : "noChild";
      const std::string text = display_text(error);
      enginelog::warn("codex_steer_retry_unsent",
                      fmt::format("{} code={} err={}", log_agent(thread), code, enginelog::value(text)));
      codex_publish(thread, protocol::Error{.code = code, .message = text, .message_id = steer->message_id});
      return;
    }
    // Any other refusal: the message never reached the turn, and its sender
    // is told so by the message's id, in Codex's words.
    if (wire::jsonrpc::error_code(reply)) {
      const std::optional<std::string_view> words = wire::codex::refusal_message(reply);
      enginelog::warn("codex_steer_refused", fmt::format("{} err={}", log_agent(thread),
                                                        enginelog::value(words.value_or("-"))));
      codex_publish(thread, protocol::Error{.code = "steerRefused",
                                            .message = words && !words->empty() ? std::string(*words)
                                                                                : std::string("Codex refused the message"),
                                            .message_id = steer->message_id});
    }
    return;
  }

  if (!wire::jsonrpc::error_code(reply)) return;
  const bool active = thread.state.with([](const CodexState& s) { return s.turn_active; });
  // The requested turn never started: the child no longer counts as busy with it.
  if (!active) thread.child.turn->set(std::nullopt);
  codex_publish(thread, protocol::Event{std::move(value), std::move(raw)});
}

}  // namespace child
