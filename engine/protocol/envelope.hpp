// Reading the envelope of one application-to-engine WebSocket text message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/client_msg.hpp"
#include "json/failure.hpp"

namespace protocol {

struct Envelope {
  std::uint32_t v = 0;  // protocol version as sent; the engine does not check it
  std::optional<std::string> agent_id;
  ClientMsg msg;
};

// A failed read: a description (never shown outside the engine) and the 1-based
// line at which reading stopped.
using ReadFailure = json::Failure;

// Reads one envelope from the complete payload of a text message, in one pass.
// Object form {"v":..,"agentId":..,"msg":..} or positional [v, agentId, msg].
// No side effects, no state between calls.
std::expected<Envelope, ReadFailure> decode_client_envelope(std::string_view payload);

}  // namespace protocol
