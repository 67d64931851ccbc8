// The Muse command routing: per command and driver phase, a command is
// queued (starting), refused (failed), dropped (an interrupt of an unloaded
// session), held behind a reload (any other command of an unloaded session)
// or sent as one Muse request filed as awaiting its reply. Also the one way a
// Muse hand-shake fails, and the driver's small services.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/child/commands.hpp"
#include "engine/child/muse/session.hpp"
#include "engine/protocol/server_msg.hpp"

namespace child {

// The entry point; holds the driver lock for the whole call. The text is the
// request id written, or "queued", "unloaded".
CommandResult<std::string> muse_command(MuseSession& session, MuseCommand command);
// A user message through muse_command, and where it went: into the turn in
// progress (turn/started seen, or a turn/start written), else a new turn.
CommandResult<SendRoute> muse_user_message(MuseSession& session, muse_cmd::UserMessage message);

// Sends one command to a running session; the caller holds the driver lock
// and passes the state it guards. A refused command leaves no pending entry.
CommandResult<std::string> muse_send_command(MuseSession& session, MuseState& state, MuseCommand command);

// Fails a starting hand-shake: tests "still Starting" and moves to Failed in
// one hold of the driver lock, so of a failure and a session reply racing
// each other only the first to take the lock has an effect. Then: queued
// commands and session reads dropped, Failed published, WARN
// muse_handshake_failed, `error` {code, message} broadcast, the child marked
// gone and sent SIGKILL. Does nothing once the phase has left Starting
// (failed already, or a session runs).
void muse_handshake_failed(MuseSession& session, std::string_view code, std::string_view message);
// The same, except that a reload of a session that already ran is left alone
// (the start deadline guards the first hand-shake only).
void muse_first_handshake_failed(MuseSession& session, std::string_view code, std::string_view message);

// "vantory-<n>" from the child's request counter.
std::string muse_next_request_id(const MuseSession& session);
// A copy of the child's session-id slot.
std::optional<std::string> muse_session_id(const MuseSession& session);
// Broadcasts one engine message; nobody subscribed is not an error.
void muse_broadcast(const MuseSession& session, protocol::ServerMsg msg);

}  // namespace child
