// The strict JSON reader and the byte-exact writer. For any input:
// - the three ways of reading a value agree: read_document with to_value,
//   read_value_into, and skip_value (which has no depth limit, so it may take
//   what the others refuse, never the reverse);
// - read_value_into_as_written gives the value's text exactly when the
//   writer writes that very text for the value;
// - what was read, written compact or pretty, reads back to the same compact
//   text (the writer's one string and one number form are a fixed point);
// - a valid UTF-8 text, quoted by the writer, reads back as itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "kit/utf8.hpp"

namespace {

using fuzz::fault;

// The compact text of `text` read as one document, or none.
bool compact_reading(std::string_view text, std::string& out) {
  json::Arena arena;
  auto buffered = json::read_document(text, arena);
  if (!buffered) return false;
  auto value = json::to_value(*buffered);
  if (!value) return false;
  out = json::compact(*value);
  return true;
}

void check_document(std::string_view text) {
  std::string first;
  const bool read = compact_reading(text, first);

  {
    json::Arena arena;
    json::Reader reader(text, arena);
    json::Value into;
    bool whole = false;
    if (reader.read_value_into(into, 0)) {
      reader.skip_ws();
      whole = reader.at_end();
    }
    if (whole != read) fault("read_value_into and read_document disagree on taking the text", text);
    if (read && json::compact(into) != first) fault("read_value_into reads other content", json::compact(into), first);
  }
  {
    json::Arena arena;
    json::Reader reader(text, arena);
    json::Value into;
    if (auto as_written = reader.read_value_into_as_written(into, 0)) {
      const std::size_t start = text.find_first_not_of(" \t\n\r");
      const std::string_view own = text.substr(start, reader.offset() - start);
      const std::string written = json::compact(into);
      if (*as_written && **as_written != own) fault("the text given as written is not the value's", **as_written, own);
      if (as_written->has_value() != (written == own))
        fault("read_value_into_as_written misjudges the written form", own, written);
    }
  }
  {
    json::Arena arena;
    json::Reader reader(text, arena);
    bool whole = false;
    if (reader.skip_value()) {
      reader.skip_ws();
      whole = reader.at_end();
    }
    if (read && !whole) fault("skip_value refuses a text the reader takes", text);
  }
  if (!read) return;

  std::string second;
  if (!compact_reading(first, second)) fault("compact text does not read back", first);
  if (second != first) fault("compact text reads back otherwise", first, second);

  json::Arena arena;
  auto buffered = json::read_document(text, arena);
  auto value = json::to_value(*buffered);
  const std::string pretty = json::pretty(*value);
  std::string from_pretty;
  if (!compact_reading(pretty, from_pretty)) fault("pretty text does not read back", pretty);
  if (from_pretty != first) fault("pretty text reads back otherwise", first, from_pretty);
}

void check_quote(std::string_view text) {
  if (!kit::valid_utf8(text)) return;
  const std::string quoted = json::quote(text);
  json::Arena arena;
  auto buffered = json::read_document(quoted, arena);
  if (!buffered) fault("a quoted text does not read back", quoted, buffered.error().description);
  if (buffered->kind() != json::Kind::string || buffered->as_string() != text)
    fault("a quoted text reads back otherwise", quoted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  check_document(text);
  check_quote(text);
  return 0;
}
