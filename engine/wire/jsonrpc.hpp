// JSON-RPC 2.0 framing of the lines the engine writes to Codex and Muse
// children, the classes of received messages, and the engine's own request
// ids (for every provider, so that all of them are formed in one place).
//
// Every builder returns the compact text of one object without its line end;
// the stdin writer appends the "\n". Members are written in the order below.
// The functions are pure, except the id takers, whose only shared state is the
// child's atomic request counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace wire::jsonrpc {

// {"jsonrpc":"2.0","id":<id>,"method":<method>,"params":<params>} (the Muse form).
std::string request(std::string_view id, std::string_view method, const json::Value& params);

// {"jsonrpc":"2.0","method":<method>,"params":<params>}: a notification the
// engine builds for its subscribers; never written to a child. `params` is
// copied; null when the caller has none.
json::Value notification(std::string_view method, const json::Value& params);

// The text of a message id: a string's content, a number's JSON text; none for
// null, a boolean, an array or an object.
std::optional<std::string> id_key(const json::Value& id);

// The integer "error"."code" of a message, when it is one within the signed
// 64-bit range.
std::optional<std::int64_t> error_code(const json::Value& message);

// Message classes of a received value.
// A string "method" and an "id" that is present and not null.
bool is_server_request(const json::Value& message);
// A string "method" and no "id", or a null one.
bool is_notification(const json::Value& message);
// No string "method", and an "id".
bool is_reply(const json::Value& message);

// The engine's request ids. `seq` is the child's request counter (starts at
// 0); each taker fetches and advances it in one atomic step.
// "vantory-<n>": every request to a Codex or Muse child.
std::string next_id(std::atomic<std::uint64_t>& seq);
// "vantory-<pid>-<n>": the Claude Code control requests sent while the child runs.
std::string next_claude_id(std::uint32_t pid, std::atomic<std::uint64_t>& seq);
// "vantory-init-<pid>" and "vantory-rc-<pid>": formed once, at spawn.
std::string claude_init_id(std::uint32_t pid);
std::string claude_rc_id(std::uint32_t pid);

}  // namespace wire::jsonrpc

namespace wire::codex {

// {"id":<id>,"method":<method>,"params":<params>}: the Codex form, without "jsonrpc".
std::string request(std::string_view id, std::string_view method, const json::Value& params);

}  // namespace wire::codex
