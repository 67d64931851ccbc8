// A window of a Claude Code transcript turned into the records of a
// `hydrated` reply. Every record the page keeps is one the application's
// frame reader takes: the engine's frame of the page reads back with as many
// records, each the line's own text or its re-encoding. A line is kept as a
// record exactly when the application's reader takes it as one JSON object
// within the records' depth limit.
// The first byte sets the window's two flags (the file ended there; the file
// did not end before the window did).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/hydrate/page.hpp"
#include "engine/hydrate/text.hpp"
#include "engine/protocol/read_server_msg.hpp"
#include "engine/protocol/server_msg_writer.hpp"
#include "fuzz/check.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "kit/utf8.hpp"

using fuzz::fault;

namespace {

std::string engine_frame(const protocol::ServerMsg& m) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  if (!protocol::write_envelope(w, std::string_view("a1"), m)) fault("the engine's writer refuses a page");
  return out;
}

// The application's reading of one record: an object within the depth
// records may have inside a `hydrated` frame.
bool app_reads_record(std::string_view text) {
  json::Arena arena;
  const auto read = json::read_document(text, arena, static_cast<int>(hydrate::kMaxRecordDepth));
  return read && read->kind() == json::Kind::object;
}

void check_lines(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    const std::string_view raw = bytes.substr(0, lf);
    bytes = lf == std::string_view::npos ? std::string_view{} : bytes.substr(lf + 1);
    if (!kit::valid_utf8(raw)) continue;
    const std::string_view trimmed = hydrate::trim_white_space(raw);
    const auto record = hydrate::record_from_line(trimmed);
    const bool app = !trimmed.empty() && trimmed.front() == '{' && app_reads_record(trimmed);
    if (record.has_value() != app)
      fault(app ? "a line the application reads is not kept as a record"
                : "a line the application cannot read is kept as a record",
            trimmed);
    if (record && !app_reads_record(record->text)) fault("a kept record does not read", record->text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool at_eof = (data[0] & 1) != 0;
  const bool complete = (data[0] & 2) != 0;
  const std::string_view bytes = fuzz::text_of(data + 1, size - 1);
  hydrate::Window window;
  (void)hydrate::parse_window(bytes, at_eof, complete, window);
  const std::size_t kept = window.records.size();
  protocol::Hydrated page{.session_id = "s-1", .records = std::move(window.records), .skipped = window.skipped,
                          .elided = 0, .window_start = 0, .corr = std::nullopt};
  const std::string frame = engine_frame(page);
  const auto read = protocol::decode_server_envelope(frame);
  if (!read) fault("the application refuses a page of the engine", frame, read.error().description);
  const auto* h = std::get_if<protocol::Hydrated>(&read->msg);
  if (h == nullptr || h->records.size() != kept) fault("a page reads back with other records", frame);
  check_lines(bytes);
  return 0;
}
