// Writing the application's answer to a request a provider raised (a Claude
// Code permission prompt, a forwarded Codex or Muse server request) to the
// child, in the form its provider expects. The answer is written as received,
// re-serialised compactly on one line with its members in the order received.
//
// Contract: synchronous and never waits for the child; it takes the child's
// pending-request lock and the stdin queue's counters lock, one at a time.
#pragma once

#include "engine/child/commands.hpp"
#include "engine/child/handle.hpp"
#include "json/value.hpp"

namespace child {

// A Codex child: the answer's "id" must name a pending "request/<id>" request,
// which is taken off the list; otherwise the answer is stale and dropped with
// "codex_answer_stale agent= id=" (success, nothing written). Then, for every
// provider: an answer whose "response"."request_id" names a pending request is
// queued without the budget and that request is taken off the list once the
// line is queued; any other answer is a bounded one-line push.
CommandResult<void> write_control_response(const ChildHandle& child, const json::Value& payload);

}  // namespace child
