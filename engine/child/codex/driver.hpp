// The Codex driver: takes a `codex app-server` child from its initialize reply
// to a running thread (version gate, initialized, thread/start or
// thread/resume), publishes the session, drains the commands queued while it
// started and asks once for the rate limits; fails the hand-shake in one place.
//
// The reply handlers run on the child's stdout task; codex_fail also runs on
// the start deadline. None of them holds a lock across a broadcast or a call
// into another handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/child/codex/thread.hpp"
#include "engine/protocol/server_msg.hpp"
#include "json/value.hpp"

namespace child {

// Makes the driver state of a new child: the spawn's Codex settings and resume
// id, copies of the child's slots and facts; phase Starting.
CodexThreadPtr make_codex_thread(const protocol::CodexWireSpawn& spawn, std::optional<std::string> resume_thread_id,
                                 const ChildState& child, std::string agent_id, std::uint32_t pid,
                                 bool bypass_launch, std::shared_ptr<SignalFilter> signal_filter);

// The spawn's first line: under the driver lock, draws "vantory-<n>", records
// it as Initialize and queues `initialize` without the budgets. False (and the
// record removed, DEBUG child_initialize_unsent ... wire=codex) when the line
// could not be queued.
bool codex_send_initialize(CodexThread& thread);

void codex_initialize_reply(CodexThread& thread, const json::Value& reply);
void codex_start_thread(CodexThread& thread);
// kind: ThreadStart or ThreadResume. Any `error` is a refusal (one without a
// message is named by its JSON text). The phase leaves Starting in the same
// hold of the driver lock that tests it, together with the session id, the
// init record and the drain; a reply that finds the phase gone (failed, or
// running already) is only logged.
void codex_thread_reply(CodexThread& thread, PendingKind::Tag kind, const json::Value& reply);
// Fails a starting hand-shake once: phase Failed, queued commands and thread
// reads dropped, WARN codex_handshake_failed, `error` {code, message}
// broadcast, the child marked gone and killed. Once the phase has left
// Starting (failed, or a thread runs) a call does nothing.
void codex_fail(CodexThread& thread, std::string_view code, std::string_view message);

std::optional<std::string> codex_thread_id(const CodexThread& thread);
std::string codex_next_request_id(const CodexThread& thread);
// Broadcasts one engine message; nobody subscribed is not an error.
void codex_publish(const CodexThread& thread, protocol::ServerMsg msg);

}  // namespace child
