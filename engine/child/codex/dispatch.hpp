// The Codex record dispatch: every JSON value a Codex child writes, in output
// order on its stdout task, is classified as a notification, a server request
// or a reply and routed: replies to the driver's requests to the hand-shake
// and turn handlers, replies to the application's requests as control_response
// events, thread/read replies to their waiter; a few notifications update the
// child's state; everything else reaches the subscribers unchanged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/child/codex/thread.hpp"
#include "json/value.hpp"

namespace child {

// `value` is the parsed record; `raw`, when given, its own text, which a
// forwarded value is relayed as (never rebuilt).
void codex_dispatch(CodexThread& thread, const Slot<std::vector<PendingRequest>>& pending,
                    std::shared_ptr<const json::Value> value, std::shared_ptr<const std::string> raw = nullptr);

// Keeps account/rateLimits/updated and thread/tokenUsage/updated whole in
// status_frames; anything else is ignored.
void codex_remember_status(CodexThread& thread, std::shared_ptr<const json::Value> notification);

void codex_app_request_insert(CodexThread& thread, const std::string& request_id, AppRequestKind kind);
void codex_app_request_remove(CodexThread& thread, const std::string& request_id);

}  // namespace child
