/*
 * Sorts parsed records by their method and id and passes them to the notification, server request
 * or reply path. Notifications update the turn and network-wait state before they are published;
 * server requests are either filed in the pending list and forwarded, or refused on stdin. Replies
 * are looked up by id in three tables in turn (history reads, application requests, the driver's
 * own requests), so a request has to be filed before its reply is dispatched, and a match removes
 * the entry. Records travel as shared pointers next to their raw text, which lets views into a
 * record stay valid while codex_dispatch holds it.
 */
#include "engine/child/codex/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "engine/child/codex/driver.hpp"
#include "engine/child/codex/routing.hpp"
#include "engine/child/stdin_queue.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/wire/codex.hpp"
#include "engine/wire/jsonrpc.hpp"
#include "json/members.hpp"
#include "kit/clock.hpp"

namespace child {

namespace {

using Tag = PendingKind::Tag;

// Codex repeats its network notice every 30-50 s while it waits: a longer
// silence means the network came back in between.
constexpr std::chrono::minutes kNetworkWaitGap{2};
using ValuePtr = std::shared_ptr<const json::Value>;

std::string agent_field(const CodexThread& thread) { return "agent=" + enginelog::value(thread.agent_id); }

using json::string_member;

// The value exactly as received, as an `event`.
void forward(const CodexThread& thread, ValuePtr value, std::shared_ptr<const std::string> raw) {
  codex_publish(thread, protocol::Event{std::move(value), std::move(raw)});
}

// A notification as received, as an `event`, and what it does to the reply
// being written.
void forward_notification(const CodexThread& thread, std::string_view method, ValuePtr value,
                          std::shared_ptr<const std::string> raw) {
  std::optional<std::string_view> item_type;
  // The step down to params.item.type checks each level, because params may be missing or not an
  // object; item_type then stays empty and the method alone decides the step.
  if (const json::Object* o = value->if_object()) {
    const json::Value* params = o->if_contains("params");
    const json::Value* item = params != nullptr && params->is_object() ? params->get_object().if_contains("item") : nullptr;
    if (item != nullptr && item->is_object()) item_type = string_member(item->get_object(), "type");
  }
  // item_type is a view into the record, so the step is worked out before value is moved into the
  // event.
  const ReplyStep step = codex_reply_step(method, item_type);
  codex_publish_reply(thread, step, std::make_shared<const Published>(protocol::Event{std::move(value), std::move(raw)}));
}

// The methods this acts on are listed in the stdout seam as well
// (engine/child/ops/seam.cpp, kCodexHandled): the pump relays every other
// notification itself, read at its top level only, without coming here.
void on_notification(CodexThread& thread, std::string_view method, const ValuePtr& value,
                     std::shared_ptr<const std::string> raw, const Slot<std::vector<PendingRequest>>& pending) {
  // Codex's retries while it cannot reach its service (counted ones and the
  // network notice) are errors; anything else is the turn at work.
  if (method != "error") codex_end_network_wait(thread);
  if (method == "turn/started") {
    // A turn the user's message opened keeps the time it was requested.
    thread.child.turn->with([](std::optional<std::uint64_t>& turn) {
      // An empty slot means no user message opened this turn, so the time of the notification
      // stands in for it.
      if (!turn) turn = kit::now_ms();
    });
    const auto turn_id = wire::codex::started_turn_id(*value);
    // The state changes before the notification is published, so whoever reacts to the event
    // already finds the turn active. A start without an id clears the former id instead of leaving
    // the last turn's in place.
    thread.state.with([&](CodexState& s) {
      s.turn_active = true;
      s.turn_id = turn_id ? std::optional<std::string>(std::string(*turn_id)) : std::nullopt;
    });
    forward_notification(thread, method, value, std::move(raw));
    return;
  }
  if (method == "turn/completed") {
    // The id in the notification is not compared with the stored one: a completion closes whatever
    // turn is recorded, and does no harm when none was.
    thread.state.with([](CodexState& s) {
      s.turn_active = false;
      s.turn_id.reset();
    });
    thread.child.turn->set(std::nullopt);
    forward_notification(thread, method, value, std::move(raw));
    return;
  }
  if (method == "error") {
    // Offline, Codex retries its model for ever ("Reconnecting... waiting for
    // network") and the turn never ends by itself. The wait is said (the
    // notice goes to the conversation) and waited out for a grace time, since
    // Codex goes on once the network is back; a turn that still only waits
    // after it is stopped and the conversation told why.
    if (const auto words = wire::codex::network_wait_words(*value)) {
      const std::string details(*words);
      // Published ahead of the wait logic, so subscribers get the notice before the
      // providerOffline error it may lead to.
      forward_notification(thread, method, value, std::move(raw));
      enum class Wait : std::uint8_t { none, began, waiting, stop };
      const auto now = std::chrono::steady_clock::now();
      // The decision is taken under the state lock and returned as a Wait, so that the info line,
      // the warning and the error event below happen after the lock is released. The interrupt
      // goes out inside the lock, so the turn it was decided for cannot change in between.
      const Wait wait = thread.state.with([&](CodexState& s) {
        // Without an active turn with a known id there is nothing to stop. offline_stopped holds
        // the id of the turn already stopped, so its later notices are forwarded but cause no
        // second interrupt or error.
        if (!s.turn_active || !s.turn_id || s.offline_stopped == s.turn_id) return Wait::none;
        // A notice long after the last one is a new outage, not the same wait.
        const bool fresh = s.network_wait_turn != s.turn_id || now - s.network_wait_last > kNetworkWaitGap;
        // network_wait_since is set here alone and marks the start of the wait. With a grace of 60
        // s, notices at 0, 40 and 80 s give began, waiting (40 < 60) and stop (80 >= 60).
        if (fresh) {
          s.network_wait_turn = s.turn_id;
          s.network_wait_since = now;
          thread.network_waiting.store(true, std::memory_order_relaxed);
        }
        // Moved on by every notice that gets this far, so the gap is measured between neighbouring
        // notices and a long wait with regular notices remains one wait.
        s.network_wait_last = now;
        if (fresh) return Wait::began;
        if (now - s.network_wait_since < thread.offline_grace) return Wait::waiting;
        // Marked before the send, which limits each turn to one stop.
        s.offline_stopped = s.turn_id;
        if (auto sent = codex_send(thread, s, codex_cmd::Interrupt{}); !sent) {
          enginelog::warn("codex_offline_stop_unsent", agent_field(thread));
        }
        return Wait::stop;
      });
      if (wait == Wait::began) {
        enginelog::info("codex_network_wait",
                        fmt::format("{} grace_ms={}", agent_field(thread), thread.offline_grace.count()));
      } else if (wait == Wait::stop) {
        enginelog::warn("codex_turn_offline", fmt::format("{} err={}", agent_field(thread), enginelog::value(details)));
        codex_publish(thread, protocol::Error{.code = "providerOffline",
                                              .message = "Codex cannot reach its service (" + details +
                                                         "); the turn was stopped."});
      }
      return;
    }
  }
  if (method == "deprecationNotice") {
    // Logged at most once while history reads are outstanding; on_reply clears the flag once the
    // read table is empty. The notice itself is still forwarded below.
    const bool log = thread.state.with([](CodexState& s) {
      if (s.thread_reads.empty() || s.deprecation_logged) return false;
      s.deprecation_logged = true;
      return true;
    });
    if (log) enginelog::info("codex_deprecation", agent_field(thread));
  }
  // Keys have the form the pending list was filed with, so the number 5 and the text "5" both give
  // request/5. An unknown key removes nothing and is not logged.
  if (auto key = wire::codex::resolved_request_key(*value)) {
    const std::size_t removed = pending->with([&](std::vector<PendingRequest>& list) {
      return std::erase_if(list, [&](const PendingRequest& p) { return p.request_id == *key; });
    });
    if (removed > 0) {
      enginelog::info("codex_request_resolved", fmt::format("{} id={}", agent_field(thread), enginelog::value(*key)));
    }
  }
  // The status frame is replaced before the event goes out, so it is never older than what
  // subscribers have just been sent.
  codex_remember_status(thread, value);
  forward_notification(thread, method, value, std::move(raw));
}

}  // namespace

void codex_end_network_wait(CodexThread& thread) {
  // The exchange lets the common case, no open wait, return without taking the state lock.
  // Clearing network_wait_turn below makes the next network notice count as fresh, with a full
  // grace time.
  if (!thread.network_waiting.exchange(false, std::memory_order_relaxed)) return;
  thread.state.with([](CodexState& s) { s.network_wait_turn.reset(); });
}

namespace {

void on_server_request(CodexThread& thread, std::string_view method, const json::Value& id, const ValuePtr& value,
                       std::shared_ptr<const std::string> raw, const Slot<std::vector<PendingRequest>>& pending) {
  // Forwarded requests are left for the application to answer, so nothing is written to stdin
  // here.
  if (wire::codex::is_forwarded_request(*value)) {
    if (auto key = wire::codex::server_request_key(*value)) {
      pending->with([&](std::vector<PendingRequest>& list) {
        // A repeated request keeps its first entry, since a second one under the same key would
        // show the same question twice to a reader of the list. The repeat is still logged and
        // forwarded.
        const bool known =
            std::any_of(list.begin(), list.end(), [&](const PendingRequest& p) { return p.request_id == *key; });
        if (!known) list.push_back(PendingRequest{.request_id = *key, .record = value});
      });
    }
    const auto id_text = wire::jsonrpc::id_key(id);
    enginelog::info("codex_request_forwarded",
                    fmt::format("{} method={} id={}", agent_field(thread), enginelog::value(method),
                                enginelog::value(id_text.value_or("-"))));
    forward(thread, value, std::move(raw));
    return;
  }
  // Any other method is refused at once with an error that carries the request's own id, number or
  // text, and the application never sees it. A failed push is only logged.
  if (push_stdin_line_unbudgeted(thread.child.stdin_queue, wire::codex::unsupported_reply(id)) != PushOutcome::Sent) {
    enginelog::debug("codex_refusal_unsent", fmt::format("{} method={}", agent_field(thread), enginelog::value(method)));
  }
  enginelog::info("codex_request_unsupported",
                  fmt::format("{} method={}", agent_field(thread), enginelog::value(method)));
}

// The answer to a thread/read of the transcript history.
HistoryReadOutcome thread_read_outcome(const json::Value& reply) {
  // This test has to come before the refusal test: the reply is itself an error, and would
  // otherwise be handed to the waiter as HistoryRefused instead of an empty history.
  if (wire::codex::is_list_turns_unsupported(reply)) return HistoryItems{};
  if (auto refused = wire::codex::refusal_message(reply)) return HistoryRefused{std::string(*refused)};
  return HistoryItems{.items = wire::codex::thread_turns(reply)};
}

// A reply without a result counts as a success with a JSON null, so the application still gets an
// answer to its request.
json::Value result_or_null(const json::Object& reply) {
  const json::Value* result = reply.if_contains("result");
  return result != nullptr ? *result : json::Value(nullptr);
}

void on_app_answer(const CodexThread& thread, const std::string& id, AppRequestKind kind, const json::Object& reply,
                   const json::Value& value) {
  // A placeholder that one of the three branches below always replaces. The refusal is tested
  // first, so an error reply is never read as a result of its kind.
  std::expected<json::Value, std::string> outcome = std::unexpected(std::string());
  if (auto refused = wire::codex::refusal_message(value)) {
    outcome = std::unexpected(std::string(*refused));
  } else if (kind == AppRequestKind::mcp_status) {
    outcome = wire::codex::mcp_status_result(result_or_null(reply));
  } else {
    outcome = result_or_null(reply);
  }
  const std::string_view name = app_request_kind_name(kind);
  const std::string fields = fmt::format("{} kind={} ok={}", agent_field(thread), name, outcome.has_value());
  if (outcome) {
    enginelog::info("codex_app_answer", fields);
  } else {
    enginelog::warn("codex_app_answer", fields);
  }
  emit_event(*thread.child.events, wire::codex::control_response(id, name, outcome));
}

void on_reply(CodexThread& thread, const std::string& id, const json::Object& reply, const ValuePtr& value,
              std::shared_ptr<const std::string> raw) {
  // 1. A history read's answer goes to its waiter only.
  auto reader = thread.state.with([&](CodexState& s) {
    auto node = s.thread_reads.extract(id);
    if (s.thread_reads.empty()) s.deprecation_logged = false;
    return node;
  });
  if (reader) {
    reader.mapped().set(thread_read_outcome(*value));
    return;  // a waiter that has gone never looks
  }

  // 2. An answer to a request made for the application.
  std::optional<AppRequestKind> app_kind;
  // Extraction makes an id good for one answer: a second reply with it finds no table entry and is
  // forwarded as an unknown value.
  thread.app_requests.with([&](std::map<std::string, AppRequestKind>& table) {
    if (auto node = table.extract(id)) app_kind = node.mapped();
  });
  if (app_kind) {
    on_app_answer(thread, id, *app_kind, reply, *value);
    return;
  }

  // 3. An answer to one of the driver's own requests.
  std::optional<PendingKind> kind;
  // The kind is moved out of the table so that the handlers below run without the state lock held
  // by this function.
  thread.state.with([&](CodexState& s) {
    if (auto node = s.requests.extract(id)) kind.emplace(std::move(node.mapped()));
  });
  if (!kind) {
    forward(thread, value, std::move(raw));
    return;
  }
  switch (kind->tag) {
    case Tag::Initialize:
      codex_initialize_reply(thread, *value);
      return;
    case Tag::ThreadStart:
    case Tag::ThreadResume:
      codex_thread_reply(thread, kind->tag, *value);
      return;
    // The result is reshaped into an account/rateLimits/updated notification, so subscribers and
    // the status frame see one form for both pushed and requested limits. It is sent without raw,
    // whose text is the reply and not the new frame. A result that cannot be reshaped is forwarded
    // as received and leaves the frame alone.
    case Tag::RateLimits: {
      if (auto notification = wire::codex::rate_limits_notification(result_or_null(reply))) {
        auto frame = std::make_shared<const json::Value>(std::move(*notification));
        codex_remember_status(thread, frame);
        forward(thread, std::move(frame), nullptr);
      } else {
        forward(thread, value, std::move(raw));
      }
      return;
    }
    case Tag::Turn:
      codex_turn_reply(thread, id, value, std::move(raw));
      return;
    // A command's success needs no event, and an error without a code is dropped as well. With a
    // code the failure is always logged, while shown decides whether the application gets it.
    case Tag::Command: {
      const auto code = wire::jsonrpc::error_code(*value);
      if (!code) return;
      enginelog::warn("codex_command_failed",
                      fmt::format("{} method={} code={} shown={}", agent_field(thread),
                                  enginelog::value(kind->method), *code, kind->shown));
      if (kind->shown) forward(thread, value, std::move(raw));
      return;
    }
    case Tag::ModelList:
    case Tag::UsageRead:
    case Tag::UsagePoll:
    case Tag::TurnProbe:
    case Tag::WorkflowCancel:
      // Kinds only the Muse driver files.
      break;
  }
  forward(thread, value, std::move(raw));
}

}  // namespace

void codex_dispatch(CodexThread& thread, const Slot<std::vector<PendingRequest>>& pending,
                    std::shared_ptr<const json::Value> value, std::shared_ptr<const std::string> raw) {
  if (!value) return;
  // o, method and id all point into value, so value is passed on by reference and moved only where
  // they are no longer used.
  const json::Object* o = value->if_object();
  if (o == nullptr) {
    forward(thread, std::move(value), std::move(raw));
    return;
  }
  const json::Value* id = o->if_contains("id");
  if (auto method = string_member(*o, "method")) {
    // A method with a null or missing id is a notification. The number 0 is a valid id and makes
    // it a request.
    if (id != nullptr && !id->is_null()) {
      on_server_request(thread, *method, *id, value, std::move(raw), pending);
    } else {
      on_notification(thread, *method, value, std::move(raw), pending);
    }
    return;
  }
  // Reached also by a record whose method is not a string, which is then judged by its id alone.
  if (id != nullptr && id->is_string()) {
    on_reply(thread, std::string(id->get_string()), *o, value, std::move(raw));
    return;
  }
  // The engine's own ids are strings: a reply under any other id is not ours.
  forward(thread, std::move(value), std::move(raw));
}

ReplyStep codex_reply_step(std::string_view method, std::optional<std::string_view> item_type) {
  return jsonrpc_reply_step("item/agentMessage/delta", method, item_type);
}

void codex_publish_reply(const CodexThread& thread, ReplyStep step, EventPtr msg) {
  publish_reply_step(thread.child.in_flight.get(), *thread.child.events, step, std::move(msg));
}

void codex_remember_status(CodexThread& thread, std::shared_ptr<const json::Value> notification) {
  if (!notification) return;
  const json::Object* o = notification->if_object();
  if (o == nullptr) return;
  const auto method = string_member(*o, "method");
  if (!method) return;
  // The newest frame replaces the former one whole; nothing is merged, and the pointer is moved so
  // the record is not copied.
  if (*method == "account/rateLimits/updated") {
    thread.status_frames.with([&](CodexStatusFrames& f) { f.rate_limits = std::move(notification); });
  } else if (*method == "thread/tokenUsage/updated") {
    thread.status_frames.with([&](CodexStatusFrames& f) { f.token_usage = std::move(notification); });
  }
}

void codex_app_request_insert(CodexThread& thread, const std::string& request_id, AppRequestKind kind) {
  // Filing an id again replaces its kind, so the latest request decides how the reply is shaped.
  thread.app_requests.with([&](std::map<std::string, AppRequestKind>& table) { table.insert_or_assign(request_id, kind); });
}

void codex_app_request_remove(CodexThread& thread, const std::string& request_id) {
  // Removing an unknown id does nothing. A reply that comes after the removal matches no
  // application request and takes the path of any other reply.
  thread.app_requests.with([&](std::map<std::string, AppRequestKind>& table) { table.erase(request_id); });
}

}  // namespace child
