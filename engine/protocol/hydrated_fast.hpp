// The fast path of the engine frame reader for `hydrated` frames: one pass
// over the text that keeps every transcript record as its own JSON text
// (RawRecord) instead of building a value tree of it.
//
// It takes a frame only when the full reader would take it too, with the
// same content: whatever it refuses (or any frame that is not a `hydrated`
// envelope in object form) goes to the full reader, which alone decides the
// frame's fate. Pure functions; the result owns copies of all it keeps.
#pragma once

#include <optional>
#include <string_view>

#include "engine/protocol/read_server_msg.hpp"

namespace protocol {

// Whether the first 256 bytes of `frame` hold the 17 bytes "type":"hydrated"
// (compared raw, so a nested object may match too).
bool shows_hydrated_tag(std::string_view frame);

// The frame as an envelope with a Hydrated message whose records are all
// RawRecord, or none when the fast path does not take it.
std::optional<ServerEnvelope> decode_hydrated_fast(std::string_view frame);

}  // namespace protocol
