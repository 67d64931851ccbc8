#include "engine/server/conn/encode.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "engine/enginelog/enginelog.hpp"
#include "engine/protocol/server_msg_writer.hpp"
#include "json/writer.hpp"

namespace server {

namespace {

// What an empty string holds without allocating.
const std::size_t kInlineCapacity = std::string().capacity();

// Milliseconds rounded to two decimals, in the shortest form that reads back
// (1234.57, 0.5, 2000).
std::string ms_text(std::chrono::nanoseconds d) {
  constexpr std::int64_t kPerSecond = 1'000'000'000;
  const std::int64_t ns = d.count();
  const double seconds = static_cast<double>(ns / kPerSecond) + static_cast<double>(ns % kPerSecond) / 1e9;
  const double ms = std::round(seconds * 100'000.0) / 100.0;
  char buf[64];
  const auto end = std::to_chars(buf, buf + sizeof buf, ms, std::chars_format::fixed).ptr;
  return std::string(buf, end);
}

}  // namespace

std::optional<std::string> encode_envelope(std::optional<std::string_view> agent_id, const protocol::ServerMsg& msg) {
  std::string out;
  out.reserve(128);
  json::StringSink sink(out);
  json::Writer w(sink);
  if (auto written = protocol::write_envelope(w, agent_id, msg); !written) {
    enginelog::warn("encode_failed", fmt::format("err={}", written.error().description));
    return std::nullopt;
  }
  return out;
}

std::size_t FrameCapWriter::write(std::string_view bytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t n = bytes.size();
  written_ = n > kMax - written_ ? kMax : written_ + n;
  if (written_ > cap_) {
    if (!buffer_.empty() || buffer_.capacity() > kInlineCapacity) std::string().swap(buffer_);
    return bytes.size();
  }
  if (buffer_.capacity() - buffer_.size() < n) {
    // written_ <= cap_ here, so the target never exceeds the cap.
    const std::uint64_t doubled = 2 * static_cast<std::uint64_t>(buffer_.capacity());
    regrow(std::min(std::max<std::uint64_t>(buffer_.size() + n, doubled), cap_));
  }
  buffer_.append(bytes);
  return bytes.size();
}

void FrameCapWriter::reserve(std::uint64_t bytes) {
  if (over_cap()) return;
  const std::uint64_t target = std::min(bytes, cap_);
  if (target > buffer_.capacity()) regrow(target);
}

void FrameCapWriter::regrow(std::uint64_t target) {
  // Reserving into a fresh string gets exactly the target; growing in place
  // would let the library round it up past the cap.
  std::string grown;
  grown.reserve(static_cast<std::size_t>(target));
  grown.append(buffer_);
  buffer_.swap(grown);
}

protocol::ServerMsg refuse_oversize_hydrate(std::string_view agent_id, std::string_view corr, std::uint64_t bytes_over) {
  enginelog::warn("hydrate_refused",
                  fmt::format("agent={} corr={} reason=frameCap bytes_over={}", agent_id, corr, bytes_over));
  return protocol::Error{
      .code = "hydrateFailed",
      .message = fmt::format("history too large to send in one frame (corr={})", corr),
  };
}

std::string hydrate_summary_text(const HydrateTiming& t) {
  return fmt::format(
      "hydrate agent={} records={} skipped={} elided={} window_start={} before={} read_ms={} prefix_ms={} "
      "parse_ms={} encode_ms={} write_ms={} bytes={} corr={}",
      t.agent, t.records, t.skipped, t.elided, t.window_start, t.before ? fmt::to_string(*t.before) : "-",
      ms_text(t.read), ms_text(t.prefix), ms_text(t.parse), ms_text(t.encode), t.write ? ms_text(*t.write) : "-",
      t.bytes, t.corr);
}

std::string hydrate_failure_text(std::string_view agent_id, std::optional<std::string_view> error_kind) {
  return fmt::format("hydrate_failed agent={} reason={}", agent_id, error_kind.value_or("noHome"));
}

}  // namespace server

namespace protocol {

namespace {

// At least the length of the frame of a hydrate page whose records are all
// raw (their text goes out as it stands), so that its buffer is sized once:
// grown by doubling from nothing, a 4 MiB page is copied at every step into
// fresh memory, and the kernel faults in some 11 MiB of new pages each time. Records of another
// kind are not counted; the buffer grows for them. Zero for other messages.
std::uint64_t frame_length_bound(std::string_view agent_id, const ServerMsg& msg) {
  const auto* h = std::get_if<Hydrated>(&msg);
  if (h == nullptr) return 0;
  // The envelope's keys, brackets and numbers, and its strings escaped at
  // worst (six bytes for each byte).
  constexpr std::uint64_t kEnvelope = 256;
  constexpr std::uint64_t kEscaped = 6;
  std::uint64_t n = kEnvelope + kEscaped * agent_id.size();
  if (h->session_id) n += kEscaped * h->session_id->size();
  if (h->corr) n += kEscaped * h->corr->size();
  for (const auto& record : h->records) {
    n += 1;  // the comma
    if (const auto* raw = std::get_if<RawRecord>(&record)) n += raw->text.size();
  }
  return n;
}

}  // namespace

server::CappedFrame encode_envelope_capped(std::string_view agent_id, const ServerMsg& msg, std::uint64_t cap) {
  server::FrameCapWriter sink(cap);
  sink.reserve(frame_length_bound(agent_id, msg));
  json::Writer w(sink);
  if (auto written = write_envelope(w, agent_id, msg); !written) {
    enginelog::warn("encode_failed", fmt::format("err={}", written.error().description));
    return server::capped::Failed{};
  }
  if (sink.over_cap()) return server::capped::TooLarge{sink.written() - sink.cap()};
  std::string text = sink.take_buffer();
  // A text message must be UTF-8; a record read from a damaged transcript may not be.
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    enginelog::warn("encode_failed", "err=the frame is not valid UTF-8");
    return server::capped::Failed{};
  }
  return server::capped::Frame{std::move(text)};
}

}  // namespace protocol
