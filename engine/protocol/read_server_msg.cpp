#include "engine/protocol/read_server_msg.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <fmt/format.h>

#include "engine/protocol/envelope_form.hpp"
#include "engine/protocol/hydrated_fast.hpp"
#include "engine/protocol/read_server_payloads.hpp"
#include "engine/protocol/server_msg_writer.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace protocol {
namespace {

using json::Buffered;
using json::Kind;
using json::Result;

// The envelope's object or array stands at level 1.
constexpr int kFrameLevel = envelope_form::kLevel;

std::string nesting_too_deep() {
  return fmt::format("nesting deeper than {} levels, expected a shallower value", json::kMaxDepth);
}

// The value of a "type" member (or the first element of the array form).
Result<ServerMsgKind> read_msg_tag(const Buffered& tag) {
  if (tag.kind() != Kind::string) return std::unexpected(json::wrong_type(tag, "variant identifier"));
  return server_msg_kind(tag.as_string());
}

// The object form, in one pass: "type" is judged where it stands (an unknown
// kind fails at once), every other member is kept with its value in received
// order, and the kept members go to the kind's reader after the closing brace.
Result<ServerMsg> read_msg_object(json::Reader& reader, int level) {
  if (level > json::kMaxDepth) return std::unexpected(reader.failure(nesting_too_deep()));
  reader.consume('{');
  std::optional<ServerMsgKind> kind;
  boost::container::small_vector<json::Member, 8> kept;  // room for the engine's largest message
  // The payload of an event whose "type" came first (as the engine writes
  // it) is read straight into its value, in one block of storage; the
  // kind's table still judges its presence and repeats through a stand-in.
  // Its text is kept too when it is what the writer would write for the
  // value, as the engine writes it: the interface then gets those bytes
  // without the value being written again.
  std::shared_ptr<json::Value> payload;
  std::shared_ptr<const std::string> payload_text;
  if (!reader.consume('}')) {
    for (;;) {
      std::string_view key;
      VANTORY_TRY(key, reader.read_string());
      if (!reader.consume(':')) return std::unexpected(reader.failure("expected `:` after an object key"));
      if (key == "type" && kind) return std::unexpected(reader.failure("duplicate field `type`"));
      if (kind == ServerMsgKind::event && payload == nullptr && key == "payload") {
        // A first block with room for a value twice the size of the text left,
        // so a payload mostly takes one; from Boost's own first block size to
        // 1 MiB, past which blocks grow as the value does.
        const std::size_t first_block = std::clamp<std::size_t>(2 * reader.remaining(), 1024, std::size_t{1} << 20);
        payload = std::make_shared<json::Value>(
            boost::json::make_shared_resource<boost::json::monotonic_resource>(first_block));
        std::optional<std::string_view> as_written;
        VANTORY_TRY(as_written, reader.read_value_into_as_written(*payload, level));
        if (as_written) payload_text = std::make_shared<const std::string>(*as_written);
        kept.push_back(json::Member{key, Buffered::null()});
      } else {
        Buffered value;
        VANTORY_TRY(value, reader.read_value(level));
        if (key == "type") {
          VANTORY_TRY(kind, read_msg_tag(value));
        } else {
          kept.push_back(json::Member{key, value});
        }
      }
      if (reader.consume(',')) {
        reader.skip_ws();
        if (reader.peek() == '}') return std::unexpected(reader.failure("trailing comma, expected a string key"));
        continue;
      }
      if (reader.consume('}')) break;
      return std::unexpected(reader.failure("expected `,` or `}` in internally tagged enum ServerMsg"));
    }
  }
  if (!kind) return json::fail(json::Fields::missing_field("type"));
  auto msg = detail::read_server_payload(*kind, Buffered::object({kept.data(), kept.size()}));
  if (msg && payload != nullptr) {
    auto& event = std::get<Event>(*msg);
    event.payload = std::move(payload);
    event.raw = std::move(payload_text);
  }
  return msg;
}

using envelope_form::read_agent_id;
using envelope_form::read_version;

// Other members are read, not skipped: the nesting limit covers the whole frame.
Result<ServerEnvelope> read_frame_object(json::Reader& reader) {
  return envelope_form::read_object<ServerEnvelope>(
      reader, [](json::Reader& r) { return read_server_msg(r, kFrameLevel); },
      [](json::Reader& r) -> Result<void> {
        VANTORY_TRY_VOID(r.read_value(kFrameLevel));
        return {};
      });
}

Result<ServerEnvelope> read_frame_array(json::Reader& reader) {
  reader.consume('[');
  auto short_by = [&](std::size_t count) {
    return std::unexpected(
        reader.failure(fmt::format("invalid length {}, expected struct Envelope with 3 elements", count)));
  };
  auto separator = [&]() -> Result<bool> {
    if (reader.consume(']')) return false;
    if (!reader.consume(',')) return std::unexpected(reader.failure("expected `,` or `]` in struct Envelope"));
    return true;
  };
  if (reader.consume(']')) return short_by(0);
  ServerEnvelope out;
  VANTORY_TRY(out.v, read_version(reader));
  bool more = false;
  VANTORY_TRY(more, separator());
  if (!more) return short_by(2);  // the agent id may be left out; the message may not
  VANTORY_TRY(out.agent_id, read_agent_id(reader));
  VANTORY_TRY(more, separator());
  if (!more) return short_by(2);
  VANTORY_TRY(out.msg, read_server_msg(reader, kFrameLevel));
  if (!reader.consume(']'))
    return std::unexpected(reader.failure("trailing characters after the 3 elements of struct Envelope"));
  return out;
}

}  // namespace

Result<ServerMsgKind> server_msg_kind(std::string_view type) {
  for (std::size_t i = 0; i < kServerMsgTags.size(); ++i)
    if (kServerMsgTags[i] == type) return static_cast<ServerMsgKind>(i);
  std::string text = fmt::format("unknown variant `{}`, expected one of ", type);
  for (std::size_t i = 0; i < kServerMsgTags.size(); ++i) text += fmt::format("{}`{}`", i ? ", " : "", kServerMsgTags[i]);
  return json::fail(std::move(text));
}

Result<ServerMsg> read_server_msg(json::Reader& reader, int depth) {
  reader.skip_ws();
  if (reader.at_end()) return std::unexpected(reader.failure("EOF while parsing a value"));
  if (reader.peek() == '{') return read_msg_object(reader, depth + 1);
  Buffered value;
  VANTORY_TRY(value, reader.read_value(depth));
  if (value.kind() != Kind::array) return std::unexpected(json::wrong_type(value, "internally tagged enum ServerMsg"));
  // The array form: the tag, then the kind's fields by position.
  const auto items = value.items();
  if (items.empty()) return json::fail(json::Fields::missing_field("type"));
  ServerMsgKind kind{};
  VANTORY_TRY(kind, read_msg_tag(items[0]));
  return detail::read_server_payload(kind, Buffered::array(items.subspan(1)));
}

std::expected<ServerEnvelope, json::Failure> decode_server_envelope(std::string_view frame) {
  // A history page: its records kept as text. Whatever the fast path refuses
  // is read again from the start by the full reader, which alone decides.
  if (shows_hydrated_tag(frame)) {
    if (auto fast = decode_hydrated_fast(frame)) return std::move(*fast);
  }
  return decode_server_envelope_in_full(frame);
}

std::expected<ServerEnvelope, json::Failure> decode_server_envelope_in_full(std::string_view frame) {
  json::Arena arena;
  json::Reader reader(frame, arena);
  reader.skip_ws();
  if (reader.at_end()) return std::unexpected(reader.failure("EOF while parsing a value"));
  Result<ServerEnvelope> envelope;
  if (reader.peek() == '{') {
    envelope = read_frame_object(reader);
  } else if (reader.peek() == '[') {
    envelope = read_frame_array(reader);
  } else {
    auto value = reader.read_value(0);
    if (!value) return std::unexpected(std::move(value).error());
    return std::unexpected(reader.with_line(json::wrong_type(*value, "struct Envelope")));
  }
  if (!envelope) return std::unexpected(reader.with_line(std::move(envelope).error()));
  reader.skip_ws();
  if (!reader.at_end())
    return std::unexpected(reader.failure("trailing characters after the envelope, expected the end of input"));
  return envelope;
}

void write_server_msg(const ServerMsg& m, std::string& out) {
  json::StringSink sink(out);
  json::Writer w(sink);
  write_server_msg(w, m);
}

void write_interface_msg(const ServerMsg& m, std::string& out) {
  if (const auto* spawned = std::get_if<Spawned>(&m); spawned != nullptr && !spawned->env.empty()) {
    Spawned shown{.pid = spawned->pid,
                  .reused = spawned->reused,
                  .resumed = spawned->resumed,
                  .env = {},
                  .bypass_launch = spawned->bypass_launch};
    write_server_msg(ServerMsg(std::move(shown)), out);
    return;
  }
  write_server_msg(m, out);
}

}  // namespace protocol
