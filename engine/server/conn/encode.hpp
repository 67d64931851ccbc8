// Turning one engine message into the text of one WebSocket message: the plain
// encoder every send uses, and the frame-capped encoder of hydrate replies,
// which never holds more than its cap and tells by how much a frame is over.
// Both write the same bytes through the one message writer. Also the refusal
// of an oversize hydrate reply and the texts of the hydrate log lines.
//
// All functions are synchronous and keep no state between calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/protocol/server_msg.hpp"

namespace server {

// The largest hydrate reply the engine sends in one frame (16 MiB).
inline constexpr std::uint64_t kHydrateFrameCap = 16 * 1024 * 1024;

// The envelope {"v":2,"agentId":...,"msg":...} as one text message; "agentId"
// only when `agent_id` is given. Gives nothing, after an "encode_failed"
// warning, when the message cannot be written (the caller then drops it).
std::optional<std::string> encode_envelope(std::optional<std::string_view> agent_id, const protocol::ServerMsg& msg);

// A byte sink that keeps what it is offered up to `cap` bytes and from then on
// only counts. Once the count passes the cap the buffer is emptied, its storage
// given back, and it stays empty. It takes every byte offered; it never fails.
class FrameCapWriter {
 public:
  explicit FrameCapWriter(std::uint64_t cap) : cap_(cap) {}
  FrameCapWriter(const FrameCapWriter&) = delete;
  FrameCapWriter& operator=(const FrameCapWriter&) = delete;

  // Always gives bytes.size().
  std::size_t write(std::string_view bytes);
  void flush() {}
  // Room for `bytes` bytes in all (at most the cap) before the buffer grows
  // again: a writer that knows about how long its text is sizes it once.
  // Nothing once over the cap.
  void reserve(std::uint64_t bytes);

  std::uint64_t cap() const { return cap_; }
  // Bytes offered so far, kept or not; saturates at 2^64 - 1.
  std::uint64_t written() const { return written_; }
  bool over_cap() const { return written_ > cap_; }
  // Exactly the bytes offered while not over the cap; empty after.
  const std::string& buffer() const { return buffer_; }
  std::string take_buffer() { return std::move(buffer_); }

 private:
  // Moves the buffer into fresh storage of exactly `target` bytes.
  void regrow(std::uint64_t target);

  std::string buffer_;         // the bytes kept; capacity stays within the cap (or the smallest heap block)
  std::uint64_t cap_;          // most bytes the buffer may hold
  std::uint64_t written_ = 0;  // bytes offered, saturating
};

namespace capped {
// The encoded envelope, to be sent as one text message.
struct Frame {
  std::string text;
};
// The whole frame would have been `bytes_over` bytes longer than the cap.
struct TooLarge {
  std::uint64_t bytes_over = 0;
};
// The message could not be encoded; the warning is logged, nothing is to be sent.
struct Failed {};
}  // namespace capped
using CappedFrame = std::variant<capped::Frame, capped::TooLarge, capped::Failed>;

// Logs the refusal of a hydrate reply over the frame cap ("hydrate_refused")
// and gives the error message to send instead.
protocol::ServerMsg refuse_oversize_hydrate(std::string_view agent_id, std::string_view corr, std::uint64_t bytes_over);

// What one hydrate took, for its summary line.
struct HydrateTiming {
  std::string agent{};
  std::string corr{};
  std::uint64_t records = 0;
  std::uint64_t skipped = 0;
  std::uint64_t elided = 0;
  std::uint64_t window_start = 0;
  std::optional<std::uint64_t> before{};
  std::chrono::nanoseconds read{};
  std::chrono::nanoseconds prefix{};
  std::chrono::nanoseconds parse{};
  std::chrono::nanoseconds encode{};
  std::optional<std::chrono::nanoseconds> write{};
  std::uint64_t bytes = 0;
};

// "hydrate agent=.. records=.. ... corr=..", logged as corrald.hydrate. Times
// are milliseconds rounded to two decimals (1234.57, 0.5, 2000); an absent
// `before` or `write` shows as "-".
std::string hydrate_summary_text(const HydrateTiming& timing);

// "hydrate_failed agent=.. reason=..": `error_kind` is the name of the I/O
// error kind ("NotFound", "PermissionDenied", ...); none means no home directory.
std::string hydrate_failure_text(std::string_view agent_id, std::optional<std::string_view> error_kind);

}  // namespace server

namespace protocol {

// The envelope for `agent_id` written into a FrameCapWriter with `cap`: the
// same bytes as server::encode_envelope while it fits; a frame of exactly
// `cap` bytes fits. A hydrate page of raw records is written into one buffer
// sized ahead, never regrown and copied.
server::CappedFrame encode_envelope_capped(std::string_view agent_id, const ServerMsg& msg, std::uint64_t cap);

}  // namespace protocol
