// The envelope's object form, shared by the engine's reader of client
// messages and the application's reader of engine frames: the members "v",
// "agentId" and "msg", each at most once and in any order.
//
// Internal to the protocol library: include it from its .cpp files only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/record.hpp"

namespace protocol::envelope_form {

// The envelope's object or array stands at level 1, so a message's own
// container is level 2 and the nesting limit covers all of the message.
inline constexpr int kLevel = 1;

inline json::Result<std::uint32_t> read_version(json::Reader& reader) {
  json::Buffered v;
  VANTORY_TRY(v, reader.read_value(kLevel));
  return json::to_u32(v);
}

// A string, or none for null.
inline json::Result<std::optional<std::string>> read_agent_id(json::Reader& reader) {
  json::Buffered v;
  VANTORY_TRY(v, reader.read_value(kLevel));
  if (v.is_null()) return std::nullopt;
  if (v.kind() != json::Kind::string) return std::unexpected(json::wrong_type(v, "a string"));
  return std::optional<std::string>(v.as_string());
}

// Reads the object form at the reader's '{' into `Env` ({v, agent_id, msg}):
// `read_msg(reader)` reads the message, `read_other(reader)` the value of any
// other member.
template <class Env, class ReadMsg, class ReadOther>
json::Result<Env> read_object(json::Reader& reader, ReadMsg&& read_msg, ReadOther&& read_other) {
  std::optional<std::uint32_t> v;
  std::optional<std::optional<std::string>> agent_id;
  std::optional<decltype(Env::msg)> msg;
  reader.consume('{');
  if (!reader.consume('}')) {
    for (;;) {
      std::string_view key;
      VANTORY_TRY(key, reader.read_string());
      if (!reader.consume(':')) return std::unexpected(reader.failure("expected `:` after an object key"));
      auto duplicate = [&] { return std::unexpected(reader.failure(fmt::format("duplicate field `{}`", key))); };
      if (key == "v") {
        if (v) return duplicate();
        VANTORY_TRY(v, read_version(reader));
      } else if (key == "agentId") {
        if (agent_id) return duplicate();
        VANTORY_TRY(agent_id, read_agent_id(reader));
      } else if (key == "msg") {
        if (msg) return duplicate();
        VANTORY_TRY(msg, read_msg(reader));
      } else {
        VANTORY_TRY_VOID(read_other(reader));
      }
      if (reader.consume(',')) {
        reader.skip_ws();
        if (reader.peek() == '}') return std::unexpected(reader.failure("trailing comma, expected a string key"));
        continue;
      }
      if (reader.consume('}')) break;
      return std::unexpected(reader.failure("expected `,` or `}` in struct Envelope"));
    }
  }
  if (!v) return json::fail(json::Fields::missing_field("v"));
  if (!msg) return json::fail(json::Fields::missing_field("msg"));
  return Env{*v, agent_id.value_or(std::nullopt), std::move(*msg)};
}

}  // namespace protocol::envelope_form
