#include "engine/server/conn/encode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "engine/enginelog/enginelog.hpp"
#include "engine/protocol/server_msg_writer.hpp"
#include "json/writer.hpp"
#include "names/names.hpp"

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
    // written_ <= cap_ here, so the target never exceeds the cap. Reserving
    // into a fresh string gets exactly the target; growing in place would let
    // the library round it up past the cap.
    const std::uint64_t doubled = 2 * static_cast<std::uint64_t>(buffer_.capacity());
    const std::uint64_t target = std::min(std::max<std::uint64_t>(buffer_.size() + n, doubled), cap_);
    std::string grown;
    grown.reserve(static_cast<std::size_t>(target));
    grown.append(buffer_);
    buffer_.swap(grown);
  }
  buffer_.append(bytes);
  return bytes.size();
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

server::CappedFrame encode_envelope_capped(std::string_view agent_id, const ServerMsg& msg, std::uint64_t cap) {
  server::FrameCapWriter sink(cap);
  json::Writer w(sink);
  if (auto written = write_envelope(w, agent_id, msg); !written) {
    enginelog::warn("encode_failed", fmt::format("err={}", written.error().description));
    return server::capped::Failed{};
  }
  if (sink.over_cap()) return server::capped::TooLarge{sink.written() - sink.cap()};
  std::string text = sink.take_buffer();
  // A text message must be UTF-8; a record read from a damaged transcript may not be.
  if (!vantory_names::is_valid_utf8(text)) {
    enginelog::warn("encode_failed", "err=the frame is not valid UTF-8");
    return server::capped::Failed{};
  }
  return server::capped::Frame{std::move(text)};
}

}  // namespace protocol
