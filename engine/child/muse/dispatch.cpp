/*
 * Sorts each message from a Muse child, whether live or replayed from the journal mirror, into
 * request, notification or reply, and applies it to the session before the application hears of
 * it. muse_dispatch tells the kinds apart by method and id. A reply is then matched by its id
 * against the history reads and the requests the session still has open, and the entry is taken
 * out as it is found. Handlers change shared state inside short with() calls and broadcast outside
 * them. Commentary found in the journal is published ahead of the live message that caused the
 * look, so the application gets the two in order.
 */
#include "engine/child/muse/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/child/muse/driver.hpp"
#include "engine/child/muse/handlers.hpp"
#include "engine/child/muse/journal_tail.hpp"
#include "engine/child/muse/routing.hpp"
#include "engine/child/muse/status.hpp"
#include "engine/child/stdin_queue.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/wire/jsonrpc.hpp"
#include "engine/wire/muse.hpp"
#include "json/members.hpp"
#include "json/writer.hpp"
#include "kit/clock.hpp"

namespace child {
// Its own namespace: the library's units may be compiled as one.
namespace muse_dispatch_impl {
namespace {

using Tag = PendingKind::Tag;
using ValuePtr = std::shared_ptr<const json::Value>;
using RawPtr = std::shared_ptr<const std::string>;

// The message exactly as received, as an `event`: its own text when the
// caller has it, never re-encoded.
void forward(const MuseSession& session, ValuePtr message, RawPtr raw) {
  muse_broadcast(session, protocol::Event{std::move(message), std::move(raw)});
}

// For payloads the engine builds itself: no received text exists for them, so the event carries
// only the value.
void publish_event(const MuseSession& session, json::Value payload) {
  muse_broadcast(session, protocol::Event{std::make_shared<const json::Value>(std::move(payload))});
}

// A live notification as received, as an `event`, and what it does to the
// reply being written.
void forward_notification(const MuseSession& session, std::string_view method, ValuePtr message, RawPtr raw) {
  // This view and method point into the message's JSON, which the shared pointer owns. Moving the
  // pointer into the event leaves the JSON where it is, so the order in which the arguments below
  // are evaluated does not matter.
  std::optional<std::string_view> item_kind;
  if (const json::Value* params = json::member(*message, "params")) {
    if (const json::Value* item = json::member(*params, "item")) item_kind = json::string_member(*item, "kind");
  }
  publish_reply_step(session.child.in_flight.get(), *session.child.events, muse_reply_step(method, item_kind),
                     std::make_shared<const Published>(protocol::Event{std::move(message), std::move(raw)}));
}

// A request id in a log line, as compact JSON: 7, "r1". A string's content
// gets the log's escapes, so an id cannot forge fields or lines.
std::string log_id(const json::Value& id) {
  if (id.is_string()) return "\"" + enginelog::value(std::string_view(id.get_string())) + "\"";
  if (id.is_number()) return json::compact(id);
  // An id of another kind, such as an array, may hold strings, so its compact text is escaped as a
  // whole.
  return enginelog::value(json::compact(id));
}

// result.status as a log word, "-" when it is no string.
std::string result_status(const json::Value& reply) {
  const json::Value* result = json::member(reply, "result");
  if (result == nullptr) return "-";
  const auto status = json::string_member(*result, "status");
  return status ? enginelog::value(*status) : "-";
}

// The live methods after which the journal mirror is no longer needed.
bool ends_mirror(std::string_view method) {
  // item/delta is not in this list: streamed text on its own leaves the mirror running.
  // muse_reads_files asks the same question, so a method added here changes its answer too.
  return method == "turn/started" || method == "item/started" || method == "item/updated" ||
         method == "turn/completed" || method == "item/completed";
}

// Only the flag is dropped. at_ms keeps its old value and means something only while requested is
// true.
void clear_turn_request(const MuseSession& session) {
  session.child.turn_request->with([](TurnRequest& r) { r.requested = false; });
}

void on_server_request(MuseSession& session, std::string_view method, const json::Value& id,
                       const ValuePtr& message, RawPtr raw) {
  // Commentary the child wrote before asking goes out first, so the application reads it before it
  // sees the request.
  muse_flush_commentary(session);
  const std::string id_text = log_id(id);
  // A receipt that cannot be queued does not hold the request back: it is still recorded and
  // forwarded below.
  if (push_stdin_line_unbudgeted(session.child.stdin_queue, wire::muse::receipt(id)) != PushOutcome::Sent &&
      enginelog::debug_enabled()) {
    enginelog::debug("muse_receipt_unsent", fmt::format("{} id={}", log_agent(session), id_text));
  }
  enginelog::info("muse_request_acked",
                  fmt::format("{} method={} id={}", log_agent(session), enginelog::value(method), id_text));
  if (auto key = wire::muse::server_request_key(*message)) {
    // The mirror may replay a request the child already wrote live: one entry.
    session.child.pending_requests->with([&](std::vector<PendingRequest>& list) {
      // The key is compared here and moved into the list only afterwards, when no entry has it.
      // The entry is added before the message is forwarded, so whoever reacts to the event can
      // already find the request.
      const bool known =
          std::any_of(list.begin(), list.end(), [&](const PendingRequest& p) { return p.request_id == *key; });
      if (!known) list.push_back(PendingRequest{.request_id = std::move(*key), .record = message});
    });
  }
  forward(session, message, std::move(raw));
}

// Keeps at most one workflow, the latest run seen in progress, with its last message. A message
// that is not about a workflow item leaves at once.
void track_workflow(MuseSession& session, const json::Value& message) {
  auto item = wire::muse::workflow_item(message);
  if (!item) return;
  const std::string run = enginelog::value(item->run_id);
  if (item->completed) {
    // Only the end of the tracked run clears it. If run "b" is tracked and "a" completes, or the
    // same end arrives a second time, this is false: the end is logged but no turn is expected
    // from it.
    const bool cleared = session.state.with([&](MuseState& s) {
      if (!s.workflow || s.workflow->run_id != item->run_id) return false;
      s.workflow.reset();
      return true;
    });
    enginelog::info("muse_workflow_ended",
                    fmt::format("{} run={} status={}", log_agent(session), run,
                                item->status.empty() ? std::string("-") : enginelog::value(item->status)));
    if (!cleared) return;
    const bool active = session.state.with([](const MuseState& s) { return s.turn_active; });
    // The workflow's end usually brings a turn of its own: count it as pending
    // until it starts.
    if (!active) {
      // The time is taken before the lock and stored together with the flag. turn/started or
      // turn/completed drops the flag again.
      const std::uint64_t now = kit::now_ms();
      session.child.turn_request->with([&](TurnRequest& r) {
        r.requested = true;
        r.at_ms = now;
      });
    }
    return;
  }
  // An item neither completed nor in progress neither starts the tracking of a run nor updates the
  // tracked one.
  if (item->status != "inProgress") return;
  // True only for a run not tracked until now, so a run that sends many updates is logged as seen
  // once.
  const bool seen = session.state.with([&](MuseState& s) {
    if (s.workflow && s.workflow->run_id == item->run_id) {
      const json::Value* old_item = json::member(s.workflow->message, "params");
      old_item = old_item != nullptr ? json::member(*old_item, "item") : nullptr;
      // The old children must be read before the message is overwritten, because old_item points
      // into the stored message and the assignment below ends its life.
      const muse_journal::ChildTable old_children =
          old_item != nullptr ? wire::muse::workflow_children(*old_item) : muse_journal::ChildTable{};
      s.workflow->message = message;
      // A later update may name its children without the labels and phases
      // an earlier one gave.
      json::Value* params = s.workflow->message.as_object().if_contains("params");
      json::Value* new_item = params != nullptr && params->is_object() ? params->as_object().if_contains("item") : nullptr;
      if (new_item != nullptr && !old_children.empty()) {
        // The merge changes the session's own copy only. The message published to the application
        // stays as it was received.
        muse_journal::merge_workflow_children(*new_item, old_children);
      }
      return false;
    }
    // A different run simply takes the place of the one before. first_seen_ms is set here and not
    // on updates, so it keeps the time the run was first seen.
    s.workflow = MuseWorkflow{.run_id = item->run_id, .message = message, .first_seen_ms = kit::now_ms()};
    return true;
  });
  if (seen) enginelog::info("muse_workflow_seen", fmt::format("{} run={}", log_agent(session), run));
}

void on_notification(MuseSession& session, std::string_view method, const ValuePtr& message, bool mirrored,
                     RawPtr raw) {
  // This comes before the flush because muse_mirror_off hands the mirror's tail over to the
  // commentary. The flush then publishes what the tail still holds, ahead of this message. A
  // mirrored message never turns the mirror off, or the replay would end itself.
  if (!mirrored && ends_mirror(method)) muse_mirror_off(session, method);
  // Streamed text is most of the output: it never reads the journal.
  if (method != "item/delta") muse_flush_commentary(session);
  // A replayed message goes out as a plain event; only a live one also moves the reply being
  // written.
  const auto publish = [&](const ValuePtr& value, RawPtr text) {
    if (mirrored) {
      forward(session, value, std::move(text));
    } else {
      forward_notification(session, method, value, std::move(text));
    }
  };

  if (method == "turn/started") {
    // A turn the user's message opened keeps the time it was asked for.
    const std::uint64_t now = kit::now_ms();
    session.child.turn->with([&](std::optional<std::uint64_t>& turn) {
      if (!turn) turn = now;
    });
    session.state.with([](MuseState& s) { s.turn_active = true; });
    // The turn that was asked for is now running, so it no longer counts as pending.
    clear_turn_request(session);
    publish(message, std::move(raw));
    return;
  }
  // Like turn/started, this returns early: the compaction, workflow, status and request checks
  // below do not see either method. The state is cleared before the event goes out, so a reader of
  // the event finds the child without a turn.
  if (method == "turn/completed") {
    session.state.with([](MuseState& s) { s.turn_active = false; });
    session.child.turn->set(std::nullopt);
    clear_turn_request(session);
    publish(message, std::move(raw));
    return;
  }
  // Without house rules there is nothing to send again, so a compaction then leaves no mark.
  if (!session.spawn.house_rules.empty() && wire::muse::is_compaction_item(*message)) {
    // The compacted context lost the house rules: the next message carries them.
    session.state.with([](MuseState& s) { s.rules_reason = "compaction"; });
  }
  if (method == "session/closed") muse_session_closed(session);
  track_workflow(session, *message);
  session.status.with([&](MuseStatus& status) { muse_remember_status(status, *message); });
  if (auto key = wire::muse::resolved_request_key(*message)) {
    // The count tells whether the request was still open. A second notice for the same key removes
    // nothing and is not logged, but it is published all the same.
    const std::size_t removed = session.child.pending_requests->with([&](std::vector<PendingRequest>& list) {
      return std::erase_if(list, [&](const PendingRequest& p) { return p.request_id == *key; });
    });
    if (removed > 0) {
      enginelog::info("muse_request_resolved", fmt::format("{} id={}", log_agent(session), enginelog::value(*key)));
    }
  }
  // Published last, after the state, the status and the list of pending requests have taken the
  // message in.
  publish(message, std::move(raw));
}

// The answer to a session/read of the transcript history.
HistoryReadOutcome session_read_outcome(const json::Value& reply) {
  if (const json::Value* error = json::member(reply, "error"); error != nullptr && error->is_object()) {
    // The text is copied because the view points into the reply, while the outcome goes to a
    // waiter that may read it later.
    if (auto text = json::string_member(*error, "message")) return HistoryRefused{std::string(*text)};
  }
  auto [mode, reason] = wire::muse::history_mode(reply);
  return HistoryItems{.items = wire::muse::history_items(reply), .mode = std::move(mode), .reason = std::move(reason)};
}

void on_model_list(MuseSession& session, const ValuePtr& reply, RawPtr raw) {
  const auto choices = wire::muse::model_choices(*reply);
  enginelog::info("child_models", fmt::format("{} families={}", log_agent(session), choices.size()));
  // An empty list leaves the models known so far in place and announces nothing.
  if (!choices.empty()) {
    std::vector<protocol::ModelChoice> models;
    models.reserve(choices.size());
    for (const auto& [id, label] : choices) models.push_back(protocol::ModelChoice{.family = id, .resolved = label});
    // The child's list is set from a copy before the broadcast takes the vector, so the stored
    // list is already new when the application hears of it.
    session.child.models->set(models);
    muse_broadcast(session, protocol::Models{std::move(models)});
  }
  if (const json::Value* result = json::member(*reply, "result")) {
    // The result goes out as a notification with a method of its own, so it can be recognised
    // without knowing the request's id. A reply with no result, such as an error, goes out as
    // received.
    publish_event(session, wire::jsonrpc::notification("vantory/modelList", *result));
  } else {
    forward(session, reply, std::move(raw));
  }
}

void on_usage_read(MuseSession& session, const ValuePtr& reply, RawPtr raw) {
  const json::Value* result = json::member(*reply, "result");
  if (result == nullptr) {
    forward(session, reply, std::move(raw));
    return;
  }
  // One value serves both uses: the status is remembered from it, and the same value is then
  // broadcast.
  auto usage = std::make_shared<const json::Value>(wire::jsonrpc::notification("vantory/usage", *result));
  session.status.with([&](MuseStatus& status) { muse_remember_status(status, *usage); });
  muse_broadcast(session, protocol::Event{std::move(usage)});
}

void on_turn_reply(MuseSession& session, const ValuePtr& reply, RawPtr raw) {
  // Success needs no action here, since turn/started is what marks the turn active.
  if (!wire::jsonrpc::error_code(*reply)) return;
  // A turn start sent to a busy session steers the running turn. If that is refused while a turn
  // is active, only the message failed, so the turn's mark stays and no idle is announced.
  const bool active = session.state.with([](const MuseState& s) { return s.turn_active; });
  if (!active) {
    // The asked-for turn never started.
    session.child.turn->set(std::nullopt);
    // When a repair begins, the application is not shown the error and is not told that the child
    // is idle.
    if (muse_begin_repair(session, *reply)) return;
  }
  forward(session, reply, std::move(raw));
  // The idle notice follows the error, so the application learns why before it is told that no
  // turn is running.
  if (!active) {
    enginelog::warn("muse_turn_refused", log_agent(session));
    muse_broadcast(session, protocol::TurnIdle{});
  }
}

void on_command_reply(MuseSession& session, const PendingKind& kind, const ValuePtr& reply, RawPtr raw) {
  if (const auto code = wire::jsonrpc::error_code(*reply)) {
    enginelog::warn("muse_command_failed",
                    fmt::format("{} method={} code={} shown={} reason={}", log_agent(session),
                                enginelog::value(kind.method), *code, kind.shown,
                                enginelog::value(wire::muse::error_code(*reply))));
    // An error of a command that is not to be shown stays in the log. A failed interrupt is the
    // exception, because the application must still learn that nothing is running.
    if (kind.shown) {
      forward(session, reply, std::move(raw));
    } else if (kind.method == "turn/interrupt") {
      // An interrupt Muse had no turn for leaves the application idle.
      muse_broadcast(session, protocol::TurnIdle{});
    }
    return;
  }
  enginelog::info("muse_command_ack", fmt::format("{} method={} status={}", log_agent(session),
                                                  enginelog::value(kind.method), result_status(*reply)));
}

void on_reply(MuseSession& session, const std::string& id, const ValuePtr& reply, RawPtr raw) {
  // A history read's answer goes to its waiter only.
  std::optional<HistoryReadSender> reader;
  session.state.with([&](MuseState& s) {
    // extract finds and removes the entry in one step under the lock, so a read is answered once.
    // The waiter is served after the lock is released.
    if (auto node = s.session_reads.extract(id)) reader.emplace(std::move(node.mapped()));
  });
  if (reader) {
    reader->set(session_read_outcome(*reply));
    reader.reset();  // a waiter that has gone never looks
    return;
  }

  std::optional<PendingKind> kind;
  session.state.with([&](MuseState& s) {
    // The entry is copied out because the handlers below take the state's lock themselves and must
    // run without it. A second reply under the same id finds nothing here and is forwarded like
    // one to an unknown request.
    if (auto node = s.requests.extract(id)) kind.emplace(std::move(node.mapped()));
  });
  if (!kind) {
    forward(session, reply, std::move(raw));
    return;
  }
  // The handlers that do not get raw deal with the answer inside the session. The others get it so
  // that they can forward the reply with its original text.
  switch (kind->tag) {
    case Tag::Initialize:
      muse_initialize_reply(session, *reply);
      return;
    case Tag::ThreadStart:
    case Tag::ThreadResume:
      muse_session_reply(session, kind->tag, *reply);
      return;
    case Tag::ModelList:
      on_model_list(session, reply, std::move(raw));
      return;
    case Tag::UsageRead:
      on_usage_read(session, reply, std::move(raw));
      return;
    case Tag::UsagePoll:
      muse_usage_poll_reply(session, *reply);
      return;
    case Tag::TurnProbe:
      muse_turn_probe_reply(session, *reply);
      return;
    case Tag::Turn:
      on_turn_reply(session, reply, std::move(raw));
      return;
    case Tag::Command:
      on_command_reply(session, *kind, reply, std::move(raw));
      return;
    case Tag::WorkflowCancel:
      muse_workflow_cancel_reply(session, id, *reply);
      return;
    case Tag::RateLimits:
      // The Codex driver's kind.
      break;
  }
  forward(session, reply, std::move(raw));
}

}  // namespace
}  // namespace muse_dispatch_impl

// The entry point for each message. A replayed one comes with mirrored set, which alters only how
// notifications are treated; raw may be empty when the caller has no text.
void muse_dispatch(MuseSession& session, std::shared_ptr<const json::Value> message, bool mirrored,
                   std::shared_ptr<const std::string> raw) {
  using namespace muse_dispatch_impl;
  if (!message) return;
  // o, id and method all point into the message. It is therefore moved away only on paths that do
  // not use them again, and the handlers get it by reference.
  const json::Object* o = message->if_object();
  const json::Value* id = o != nullptr ? o->if_contains("id") : nullptr;
  const std::optional<std::string_view> method = o != nullptr ? json::string_member(*o, "method") : std::nullopt;
  // A null id counts as none: {"id":null,"method":"x"} is a notification, while
  // {"id":7,"method":"x"} is a request.
  const bool has_id = id != nullptr && !id->is_null();
  const bool request = method && has_id;
  // Only requests that the wire rules know as the server's get a receipt and an entry in the
  // pending list. Any other is just forwarded.
  const bool acked = request && wire::muse::is_server_request(*message);
  const bool notification = method && !has_id;

  // One hold for both: a child being stopped for a repair is no longer
  // listened to, and anything it asks or tells counts as activity.
  const bool stopping = session.state.with([&](MuseState& s) {
    // Checked first, so a message that is dropped does not count as activity. Replies never set
    // the flag, since they only answer what the engine asked.
    if (s.stopping) return true;
    if (acked || notification) s.activity = true;
    return false;
  });
  if (stopping) return;

  if (o == nullptr) {
    forward(session, std::move(message), std::move(raw));
    return;
  }
  if (request) {
    if (acked) {
      on_server_request(session, *method, *id, message, std::move(raw));
    } else {
      forward(session, std::move(message), std::move(raw));
    }
    return;
  }
  if (notification) {
    on_notification(session, *method, message, mirrored, std::move(raw));
    return;
  }
  if (id != nullptr && id->is_string()) {
    // The id is copied into a string because it serves as the key for the lookups.
    on_reply(session, std::string(id->get_string()), message, std::move(raw));
    return;
  }
  // The engine's own ids are strings: a reply under any other id is not ours.
  forward(session, std::move(message), std::move(raw));
}

ReplyStep muse_reply_step(std::string_view method, std::optional<std::string_view> item_kind) {
  // The shared JSON-RPC rule does the work; only the name of the streamed-text method is Muse's
  // own.
  return jsonrpc_reply_step("item/delta", method, item_kind);
}

// Tells, without handling the message, whether muse_dispatch may read files for it. The answer
// follows the branches of the dispatch, so a new file read there needs a matching case here.
bool muse_reads_files(const MuseSession& session, const json::Value& message) {
  const json::Object* o = message.if_object();
  if (o == nullptr) return false;
  const std::optional<std::string_view> method = json::string_member(*o, "method");
  if (!method) {
    const json::Value* id = o->if_contains("id");
    // A string id may belong to one of the engine's requests, whose handlers may read files. Which
    // request it is goes unchecked, so the answer leans towards yes.
    return id != nullptr && id->is_string();
  }
  if (*method == "item/delta") return false;
  if (session.commentary.with([](const std::optional<JournalTail>& tail) { return tail.has_value(); })) return true;
  // With no commentary tail yet, a method that ends the mirror still leads to a read: the mirror's
  // tail becomes the commentary and is flushed at once.
  return muse_dispatch_impl::ends_mirror(*method) &&
         session.mirror.with([](const std::optional<MirrorState>& mirror) { return mirror.has_value(); });
}

void muse_mirror_off(MuseSession& session, std::string_view method) {
  std::optional<MirrorState> taken;
  // Swapping with an empty optional takes the mirror and switches it off in one step. A later call
  // finds nothing and returns, so the end is logged once for each mirror.
  session.mirror.with([&](std::optional<MirrorState>& mirror) { taken.swap(mirror); });
  if (!taken) return;
  // Commentary written after the last replayed line still reaches the application.
  session.commentary.set(std::move(taken->tail));
  enginelog::info("muse_mirror_off",
                  fmt::format("{} reason=live method={}", log_agent(session), enginelog::value(method)));
}

void muse_flush_commentary(MuseSession& session) {
  std::vector<muse_journal::Commentary> records;
  // The tail is read under its lock, but the records are published after the lock is released.
  session.commentary.with([&](std::optional<JournalTail>& tail) {
    if (tail) records = journal_tail_commentary(*tail);
  });
  // The usual case, with no tail or nothing new in it, ends here without a log line.
  if (records.empty()) return;
  const auto session_id = muse_session_id(session);
  if (!session_id) return;
  enginelog::info("muse_commentary", fmt::format("{} lines={}", log_agent(session), records.size()));
  for (const muse_journal::Commentary& record : records) {
    muse_dispatch_impl::publish_event(session, muse_journal::commentary_frame(*session_id, record));
  }
}

}  // namespace child
