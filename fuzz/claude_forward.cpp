// The fast path of Claude Code's stdout records (child::ForwardOnly): a line
// it takes as a streaming delta is one the full read takes too, as an object
// whose "type" is "stream_event", with the same session id (or none in both),
// and its relayed text is the line's text unchanged. A line it leaves is the
// full read's to decide, so that direction has nothing to check.
// The first byte says whether the line has room for the parser's padding
// (as the line reader leaves it) and whether the record is all of the line
// or a part of it (a line trimmed of white space).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/child/forward_only.hpp"
#include "engine/child/line.hpp"
#include "engine/child/relay_pool.hpp"
#include "fuzz/check.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

namespace {

using fuzz::fault;

// The member `key` of a record as the record handling reads it: its text when
// it is a string.
std::optional<std::string> string_member(const json::Value& record, std::string_view key) {
  const auto* object = record.if_object();
  if (object == nullptr) return std::nullopt;
  const auto it = object->find(boost::json::string_view(key.data(), key.size()));
  if (it == object->end() || !it->value().is_string()) return std::nullopt;
  return std::string(it->value().as_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool padded = (data[0] & 1) != 0;
  const bool partial = (data[0] & 2) != 0;
  // The pump's lines are valid UTF-8 (the line reader replaces what is not).
  const std::string bytes = line::lossy_utf8(fuzz::text_of(data + 1, size - 1));

  std::string line;
  if (padded) line.reserve(bytes.size() + line::kParsePadding);
  if (partial) line = " " + bytes + " ";
  else line = bytes;
  const std::string_view text =
      partial ? std::string_view(line).substr(1, bytes.size()) : std::string_view(line);
  const std::string expected(text);

  // One store and one fast path for the whole run, as a pump keeps them for
  // all the lines of a child: what they keep from line to line (the parser's
  // buffers, the value kept for each session id) is under test too.
  static child::relay::PumpStore store;
  static child::ForwardOnly forward_only(store.get());
  const std::optional<child::ForwardOnly::Parsed> fast = forward_only.read(line, text);
  if (!fast) return 0;

  if (*fast->raw != expected) fault("the relayed text is not the line's", *fast->raw, expected);
  json::Arena arena;
  auto read = json::read_document(expected, arena);
  if (!read || read->kind() != json::Kind::object) fault("the fast path takes a line the full read refuses", expected);
  auto full = json::to_value_in(*read, {});
  if (!full) fault("the full read's value cannot be built", expected);
  if (string_member(*full, "type") != std::optional<std::string>("stream_event"))
    fault("the fast path takes a record the full read types otherwise", expected);
  if (string_member(*full, "session_id") != string_member(*fast->record, "session_id"))
    fault("the fast path reads another session id", expected);
  if (string_member(*fast->record, "type") != std::optional<std::string>("stream_event"))
    fault("the fast record's type is not stream_event", expected);
  return 0;
}
