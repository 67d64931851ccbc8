// The Codex record dispatch: every JSON value a Codex child writes, in output
// order on its stdout task, is classified as a notification, a server request
// or a reply and routed: replies to the driver's requests to the hand-shake
// and turn handlers, replies to the application's requests as control_response
// events, thread/read replies to their waiter; a few notifications update the
// child's state; everything else reaches the subscribers unchanged. The
// agent message being written is kept for a subscriber that joins while it
// streams (child/in_flight.hpp).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/child/codex/thread.hpp"
#include "engine/child/in_flight.hpp"
#include "json/value.hpp"

namespace child {

// `value` is the parsed record; `raw`, when given, its own text, which a
// forwarded value is relayed as (never rebuilt).
void codex_dispatch(CodexThread& thread, const Slot<std::vector<PendingRequest>>& pending,
                    std::shared_ptr<const json::Value> value, std::shared_ptr<const std::string> raw = nullptr);

// What a notification of `method` does to the reply being written; `item_type`
// is its params.item.type, when it has one. An agentMessage item's start
// starts a reply, its deltas (item/agentMessage/delta) and its item/completed
// are kept; the turn's start and end (turn/completed, whatever its status)
// and a userMessage item (a steer's echo) end it. The stdout seam decides it
// for the lines it relays itself, the dispatch for the others.
ReplyStep codex_reply_step(std::string_view method, std::optional<std::string_view> item_type);

// Any notification but Codex's retry errors shows the turn at work again:
// it ends the turn's wait for the network, so the grace times one unbroken
// wait. Cheap when no wait is open (the stdout seam calls it for every line it
// relays itself).
void codex_end_network_wait(CodexThread& thread);

// Publishes `msg` as `step` says of the reply being written.
void codex_publish_reply(const CodexThread& thread, ReplyStep step, EventPtr msg);

// Keeps account/rateLimits/updated and thread/tokenUsage/updated whole in
// status_frames; anything else is ignored.
void codex_remember_status(CodexThread& thread, std::shared_ptr<const json::Value> notification);

void codex_app_request_insert(CodexThread& thread, const std::string& request_id, AppRequestKind kind);
void codex_app_request_remove(CodexThread& thread, const std::string& request_id);

}  // namespace child
