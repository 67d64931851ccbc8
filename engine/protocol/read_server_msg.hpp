// The application's side of the engine messages: reading one engine frame (the
// envelope and its ServerMsg) by the protocol's strict rules, and writing a
// message in the form the web interface receives.
//
// Reading keeps no state and owns copies of everything it keeps: nothing of a
// decoded message refers back into the frame. Writing goes through the one
// ServerMsg writer (server_msg_writer.hpp), so the interface sees exactly the
// bytes the engine would write for the same message.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/server_msg.hpp"
#include "json/failure.hpp"

namespace json {
class Reader;
}

namespace protocol {

// The 26 kinds in declaration order; a kind's value is its variant index in
// ServerMsg and its position in kServerMsgTags.
enum class ServerMsgKind : std::uint8_t {
  welcome,
  spawned,
  event,
  unparsed_line,
  child_stderr,
  session,
  proc_exit,
  models,
  hydrated,
  turn_started,
  turn_idle,
  uploaded,
  released,
  busy,
  children_in_path,
  history_results,
  history_ack,
  history_reopen_ready,
  shutting_down,
  pong,
  error,
  store_state,
  store_applied,
  store_changed,
  browser_call,
  browser_driver,
};

// One engine frame as the application reads it.
struct ServerEnvelope {
  std::uint32_t v = 0;                  // protocol version as sent; not judged here
  std::optional<std::string> agent_id;  // absent when missing or null
  ServerMsg msg;
};

// The kind named by a "type" text (exact, case-sensitive), or
// "unknown variant `<text>`, expected one of `welcome`, ..., `browserDriver`".
json::Result<ServerMsgKind> server_msg_kind(std::string_view type);

// Reads one message value at the reader's position and consumes exactly that
// value; what follows belongs to the caller. `depth` is the nesting level of
// the container holding the message (1 inside an envelope); nothing of the
// message may stand deeper than json::kMaxDepth. The object form may carry
// "type" anywhere; the array form is the tag followed by the fields in order.
json::Result<ServerMsg> read_server_msg(json::Reader& reader, int depth);

// Reads the text of one frame: {"v":..,"agentId":..,"msg":..} or [v, agentId,
// msg], then nothing but white space. The envelope is level 1 of the 127
// allowed; unknown envelope members are checked for syntax and depth and
// dropped. A failure names what was wrong (never shown to anyone) and the line.
// A `hydrated` frame that shows its tag early ("type":"hydrated" within the
// first 256 bytes, as the engine writes it) is read by a fast path first,
// which keeps each record as its text (RawRecord); any other frame, and every
// frame the fast path refuses, is read by the full reader (records as values).
std::expected<ServerEnvelope, json::Failure> decode_server_envelope(std::string_view frame);

// The full reader alone, without the fast path: for comparisons.
std::expected<ServerEnvelope, json::Failure> decode_server_envelope_in_full(std::string_view frame);

// Appends the compact text of `m` ({"type":...} and the kind's members), as
// the engine writes it.
void write_server_msg(const ServerMsg& m, std::string& out);

// Appends `m` in its interface form: write_server_msg's text, except that a
// "spawned" message never carries its "env" (the engine's environment stays
// out of the interface).
void write_interface_msg(const ServerMsg& m, std::string& out);

}  // namespace protocol
