#include "engine/protocol/hydrated_fast.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/protocol/envelope_form.hpp"
#include "engine/protocol/raw_record.hpp"
#include "engine/protocol/server_msg.hpp"
#include "json/buffered.hpp"
#include "json/reader.hpp"

namespace protocol {
namespace {

constexpr std::string_view kHydratedTag = "\"type\":\"hydrated\"";
// The engine writes "type" first within "msg", right after "v" and "agentId".
constexpr std::size_t kTagWindow = 256;
// The envelope is level 1, "msg" level 2 and "records" level 3: a record's
// own container stands at level 4.
constexpr int kEnvelopeLevel = envelope_form::kLevel;
constexpr int kMsgLevel = kEnvelopeLevel + 1;
constexpr int kRecordsLevel = kMsgLevel + 1;

// One reading of one frame. Members other than the records are read by the
// frame reader's own json::Reader over the rest of the text, so keys, numbers
// and texts read exactly as the full reader reads them.
class FastHydratedFrame {
 public:
  explicit FastHydratedFrame(std::string_view text) : text_(text) {}
  FastHydratedFrame(const FastHydratedFrame&) = delete;
  FastHydratedFrame& operator=(const FastHydratedFrame&) = delete;

  std::optional<ServerEnvelope> envelope() {
    if (!detail::whole_text_is_utf8(text_)) return std::nullopt;
    if (!take('{')) return std::nullopt;
    std::optional<std::uint32_t> v;
    std::optional<std::optional<std::string>> agent_id;
    std::optional<Hydrated> msg;
    if (!take('}')) {
      for (;;) {
        std::string_view k;
        if (!key(k)) return std::nullopt;
        if (k == "v") {
          if (v) return std::nullopt;
          auto got = sub([](json::Reader& r) { return envelope_form::read_version(r); });
          if (!got) return std::nullopt;
          v = *got;
        } else if (k == "agentId") {
          if (agent_id) return std::nullopt;
          auto got = sub([](json::Reader& r) { return envelope_form::read_agent_id(r); });
          if (!got) return std::nullopt;
          agent_id = std::move(*got);
        } else if (k == "msg") {
          if (msg) return std::nullopt;
          msg.emplace();
          if (!message(*msg)) return std::nullopt;
        } else if (!sub([](json::Reader& r) { return r.read_value(kEnvelopeLevel); })) {
          return std::nullopt;
        }
        if (take(',')) continue;
        if (take('}')) break;
        return std::nullopt;
      }
    }
    if (!v || !msg) return std::nullopt;
    ws();
    if (pos_ != text_.size()) return std::nullopt;
    return ServerEnvelope{.v = *v, .agent_id = agent_id.value_or(std::nullopt), .msg = ServerMsg(std::move(*msg))};
  }

 private:
  // Runs `read` with a reader over the rest of the text and moves past what it read.
  template <class Read>
  auto sub(Read&& read) -> std::invoke_result_t<Read&, json::Reader&> {
    json::Reader reader(text_.substr(pos_), arena_);
    auto out = read(reader);
    pos_ += reader.offset();
    return out;
  }

  void ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }

  bool take(char c) {
    ws();
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // An object key (unescaped) and its colon.
  bool key(std::string_view& out) {
    auto got = sub([](json::Reader& r) { return r.read_string(); });
    if (!got) return false;
    out = *got;
    return take(':');
  }

  // The value of a member at the message's level.
  json::Result<json::Buffered> member_value() {
    return sub([](json::Reader& r) { return r.read_value(kMsgLevel); });
  }

  bool optional_text(std::optional<std::string>& out, bool& given) {
    if (given) return false;
    given = true;
    auto got = member_value();
    if (!got) return false;
    if (got->is_null()) return true;
    if (got->kind() != json::Kind::string) return false;
    out = std::string(got->as_string());
    return true;
  }

  bool count(std::uint64_t& out, bool& given) {
    if (given) return false;
    given = true;
    auto got = member_value();
    if (!got || got->kind() != json::Kind::uint) return false;
    out = got->as_uint();
    return true;
  }

  // "msg" as the engine writes a `hydrated` message: an object, "type" anywhere.
  bool message(Hydrated& out) {
    if (!take('{')) return false;
    bool type = false, session = false, records = false, skipped = false, elided = false, start = false, corr = false;
    if (take('}')) return false;
    for (;;) {
      std::string_view k;
      if (!key(k)) return false;
      if (k == "type") {
        if (type) return false;
        type = true;
        auto got = member_value();
        // Any other kind is the full reader's.
        if (!got || got->kind() != json::Kind::string || got->as_string() != "hydrated") return false;
      } else if (k == "sessionId") {
        if (!optional_text(out.session_id, session)) return false;
      } else if (k == "records") {
        if (records) return false;
        records = true;
        if (!read_records(out.records)) return false;
      } else if (k == "skipped") {
        if (!count(out.skipped, skipped)) return false;
      } else if (k == "elided") {
        if (!count(out.elided, elided)) return false;
      } else if (k == "windowStart") {
        if (!count(out.window_start, start)) return false;
      } else if (k == "corr") {
        if (!optional_text(out.corr, corr)) return false;
      } else if (!member_value()) {
        return false;
      }
      if (take(',')) continue;
      if (take('}')) break;
      return false;
    }
    return type && records && skipped;
  }

  // Each element checked for syntax without building anything, then copied
  // as text from its first byte to the end of its value and kept as
  // RawRecord::from_wire keeps it.
  bool read_records(std::vector<HydratedRecord>& out) {
    if (!take('[')) return false;
    if (take(']')) return true;
    for (;;) {
      ws();
      const std::size_t first = pos_;
      // The scan that checks the record also finds a repeated "__proto__":
      // RawRecord::from_wire's result without a second read.
      bool proto_twice = false;
      if (!detail::scan_json_value(text_, pos_, kRecordsLevel, json::kMaxDepth, &proto_twice)) return false;
      out.emplace_back(detail::record_from_scanned(std::string(text_.substr(first, pos_ - first)), proto_twice));
      if (take(',')) continue;
      return take(']');
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;  // next byte to read
  json::Arena arena_;    // texts the member readers unescape
};

}  // namespace

bool shows_hydrated_tag(std::string_view frame) {
  if (frame.size() < kHydratedTag.size()) return false;
  // Every frame is tested: glibc's memmem takes the window in a few times
  // less than string_view::find, which stops at each quotation mark.
  const std::string_view window = frame.substr(0, kTagWindow);
  return ::memmem(window.data(), window.size(), kHydratedTag.data(), kHydratedTag.size()) != nullptr;
}

std::optional<ServerEnvelope> decode_hydrated_fast(std::string_view frame) {
  FastHydratedFrame reading(frame);
  return reading.envelope();
}

}  // namespace protocol
