// A Codex or Muse child's stdout as its pump reads it: the bytes (after two
// setting bytes) come through the line framing in reads of a drawn size and
// each line through the seam's line parser.
// - The framing gives what cutting the bytes at each LF gives: one CR before
//   the LF dropped, a record over the cap reported as oversize, a last record
//   without LF still a line, texts as valid UTF-8 (U+FFFD for invalid bytes),
//   however the reads fall.
// - The parser takes a line as a JSON object exactly when the strict reader
//   does, relays the line's text as it is, and gives the strict reading's
//   value; a notification it reads at its top level only holds exactly the
//   top-level scalar members of that reading, in order.
// Setting bytes: the first picks the driver (high bit: Muse) and the read
// size, the second the record cap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/child/handle.hpp"
#include "engine/child/line.hpp"
#include "engine/child/ops/seam.hpp"
#include "fuzz/provider_json.hpp"

namespace {

using fuzz::fault;

// What the framing should give.
struct Expected {
  bool oversize = false;
  std::string text;
};

std::vector<Expected> cut(std::string_view bytes, std::size_t limit) {
  std::vector<Expected> out;
  while (!bytes.empty()) {
    const std::size_t lf = bytes.find('\n');
    std::string_view record = bytes.substr(0, lf);
    bytes = lf == std::string_view::npos ? std::string_view{} : bytes.substr(lf + 1);
    if (!record.empty() && record.back() == '\r') record.remove_suffix(1);
    if (record.size() > limit) {
      out.push_back({true, {}});
    } else {
      out.push_back({false, line::lossy_utf8(record)});
    }
  }
  return out;
}

// The pump's loop over a pipe that gives `chunk` bytes a read.
class Pipe {
 public:
  Pipe(std::string_view bytes, std::size_t chunk) : bytes_(bytes), chunk_(chunk) {}

  line::ReadOutcome read_line(line::LineReader& reader) {
    reader.begin();
    for (;;) {
      if (reader.unread().empty()) {
        const std::size_t n = std::min({chunk_, bytes_.size(), line::kReadChunk});
        if (n == 0) {
          reader.filled(0);
          return reader.end_of_stream();
        }
        std::memcpy(reader.read_space(), bytes_.data(), n);
        bytes_.remove_prefix(n);
        reader.filled(n);
      }
      line::LineReader::Fed fed = reader.feed(reader.unread());
      reader.consume(fed.consumed);
      if (fed.outcome) return std::move(*fed.outcome);
    }
  }

 private:
  std::string_view bytes_;
  std::size_t chunk_;
};

// The top-level scalar members of an object, in order.
json::Value top_level_scalars(const json::Value& object) {
  json::Object out;
  for (const auto& member : object.as_object()) {
    if (member.value().is_object() || member.value().is_array()) continue;
    out.emplace(member.key(), member.value());
  }
  return out;
}

void check_line(wire::seam::LineParser& parser, std::string& text) {
  const std::string_view whole = text;
  const std::string_view trimmed =
      whole.size() >= 2 && whole.front() == '{' && whole.back() == '}' ? whole : line::trim_space(whole);
  if (trimmed.empty()) return;
  const std::string copy(trimmed);
  const auto strict = fuzz::read_object_line(copy);
  const wire::seam::LineValue read = parser.read(text, trimmed);
  if (!read.value) {
    if (strict) fault("the line parser drops a JSON object", copy);
    return;
  }
  if (!strict) fault("the line parser takes what the strict reader refuses", copy, json::compact(*read.value));
  if (!read.raw || *read.raw != copy) fault("the line parser relays another text", copy, read.raw ? *read.raw : "");
  const std::string got = json::compact(*read.value);
  const std::string want = json::compact(read.forward_only ? top_level_scalars(*strict) : *strict);
  if (got != want) fault(read.forward_only ? "a top-level reading differs" : "the line parser reads otherwise", want, got);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool muse = (data[0] & 0x80) != 0;
  const std::size_t chunk = 1 + (data[0] & 0x7f) * 13;
  const std::size_t limit = 8 + static_cast<std::size_t>(data[1]) * 8;
  const std::string_view bytes = fuzz::text_of(data + 2, size - 2);

  const std::vector<Expected> expected = cut(bytes, limit);
  const child::Driver driver = muse ? child::Driver{child::Muse{}} : child::Driver{child::Codex{}};
  wire::seam::LineParser parser(driver);
  line::LineReader reader(limit);
  reader.use_stock(parser.stock());
  Pipe pipe(bytes, chunk);
  std::size_t n = 0;
  for (;;) {
    std::optional<line::ReadOutcome> next = reader.next_buffered();
    if (!next) next.emplace(pipe.read_line(reader));
    if (std::holds_alternative<line::Eof>(*next)) break;
    if (n == expected.size()) fault("the framing gives more records than the bytes hold");
    const Expected& want = expected[n++];
    if (auto* rec = std::get_if<line::Line>(&*next)) {
      if (want.oversize) fault("the framing gives an oversize record as a line", rec->text);
      if (rec->text != want.text) fault("the framing gives another line", want.text, rec->text);
      check_line(parser, rec->text);
      reader.stock()->give(std::move(rec->text));
    } else if (std::holds_alternative<line::Oversize>(*next)) {
      if (!want.oversize) fault("the framing reports a line within the cap as oversize", want.text);
    } else {
      fault("the framing reports a read error");
    }
  }
  if (n != expected.size()) fault("the framing loses records");
  return 0;
}
