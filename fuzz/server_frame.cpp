// The application's reader of engine frames, with its fast path for
// `hydrated` frames:
// - the fast path takes a frame only when the full reader takes it as a
//   `hydrated` message, with the same envelope, counts and record content,
//   and the reader as a whole takes exactly the frames the full reader takes;
// - whatever the reader takes, the engine's writer writes back as a frame
//   that reads again to the same message (the second writing is byte for
//   byte the first), and its interface form is written without fault;
// - an event that keeps its payload's text keeps exactly what writing the
//   payload's value gives.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/protocol/hydrated_content.hpp"
#include "engine/protocol/hydrated_fast.hpp"
#include "engine/protocol/read_server_msg.hpp"
#include "engine/protocol/server_msg_writer.hpp"
#include "fuzz/check.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace {

using fuzz::fault;
using hydrated_testing::content_of;

std::string engine_frame(const protocol::ServerEnvelope& e) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  std::optional<std::string_view> agent;
  if (e.agent_id) agent = *e.agent_id;
  if (!protocol::write_envelope(w, agent, e.msg)) fault("the engine's writer refuses a message");
  return out;
}

void same_reading(std::string_view frame, const protocol::ServerEnvelope& fast, const protocol::ServerEnvelope& full) {
  const auto* f = std::get_if<protocol::Hydrated>(&fast.msg);
  const auto* p = std::get_if<protocol::Hydrated>(&full.msg);
  if (f == nullptr || p == nullptr) fault("the fast path takes a frame the full reader reads as another kind", frame);
  if (fast.v != full.v || fast.agent_id != full.agent_id || f->session_id != p->session_id ||
      f->skipped != p->skipped || f->elided != p->elided || f->window_start != p->window_start || f->corr != p->corr ||
      f->records.size() != p->records.size())
    fault("the fast path reads another envelope or other counts", frame);
  for (std::size_t i = 0; i < f->records.size(); ++i) {
    const auto* raw = std::get_if<protocol::RawRecord>(&f->records[i]);
    if (raw == nullptr) fault("the fast path keeps a record as a value", frame);
    const auto kept = content_of(f->records[i]);
    if (!kept) fault("a record the fast path kept does not read", raw->text);
    const auto value = content_of(p->records[i]);
    if (kept != value) fault("the fast path keeps another record", *kept, value.value_or(""));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame = fuzz::text_of(data, size);
  const auto full = protocol::decode_server_envelope_in_full(frame);
  const auto fast = protocol::decode_hydrated_fast(frame);
  if (fast) {
    if (!full) fault("the fast path takes a frame the full reader refuses", frame, full.error().description);
    same_reading(frame, *fast, *full);
  }
  const auto got = protocol::decode_server_envelope(frame);
  if (got.has_value() != full.has_value()) fault("the reader and the full reader disagree on taking a frame", frame);
  if (!full) return 0;

  const std::string written = engine_frame(*full);
  const auto again = protocol::decode_server_envelope_in_full(written);
  if (!again) fault("a written frame does not read back", written, again.error().description);
  const std::string rewritten = engine_frame(*again);
  if (rewritten != written) fault("a written frame reads back otherwise", written, rewritten);
  if (got) {
    // The fast path's raw records are written as they were kept.
    const std::string from_fast = engine_frame(*got);
    const auto fast_again = protocol::decode_server_envelope_in_full(from_fast);
    if (!fast_again) fault("a frame written from the fast path does not read back", from_fast);
    if (engine_frame(*fast_again) != written) fault("the fast path's frame reads back otherwise", from_fast, written);
  }
  std::string interface;
  protocol::write_interface_msg(full->msg, interface);
  if (const auto* event = std::get_if<protocol::Event>(&full->msg); event != nullptr && event->raw) {
    const std::string value = event->payload ? json::compact(*event->payload) : "null";
    if (*event->raw != value) fault("an event keeps a payload text that is not its value's", *event->raw, value);
  }
  return 0;
}
