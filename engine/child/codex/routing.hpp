// The Codex command routing: per command and driver phase, a command is
// queued (starting), refused (failed), sent as an app-server request, or kept
// for the next turn/start (model, effort, permission mode). A message during a
// turn steers it; a steer the app-server finds no turn for becomes a turn/start.
#pragma once

#include <memory>
#include <string>

#include "engine/child/codex/thread.hpp"
#include "engine/child/commands.hpp"
#include "json/value.hpp"

namespace child {

// The entry point; holds the driver lock for the whole call. The text is the
// request id written, or "queued", "pending", "idle".
CommandResult<std::string> codex_command(CodexThread& thread, CodexCommand command);
// A user message through codex_command, and where it went: a steer of the
// running turn, else a new turn. A steer the app-server then finds no turn for
// opens a new one, and its sender is told so by the message's id:
// {"method":"vantory/sendRoute","params":{"messageId","sendRoute":"newTurn"}}.
CommandResult<SendRoute> codex_user_message(CodexThread& thread, codex_cmd::UserMessage message);
// Sends one command to a running child; the caller holds the driver lock and
// passes the state it guards.
CommandResult<std::string> codex_send(CodexThread& thread, CodexState& state, CodexCommand command);
// The reply to a request recorded as Turn (turn/start or turn/steer). A
// forwarded reply is relayed as `raw`, its own text, when that is given.
void codex_turn_reply(CodexThread& thread, const std::string& request_id, std::shared_ptr<const json::Value> reply,
                      std::shared_ptr<const std::string> raw);
void codex_turn_reply(CodexThread& thread, const std::string& request_id, const json::Value& reply);

}  // namespace child
