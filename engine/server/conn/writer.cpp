#include <sys/uio.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <boost/asio/defer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/server/conn/net.hpp"

namespace server {

namespace asio = boost::asio;

namespace {

// How long the writer waits for the peer's answer to its close frame.
constexpr std::chrono::seconds kCloseWait{2};

// One gathered write carries at most this many messages or, past the first
// message, about this many payload bytes: a flooded connection takes turns
// with the others on its loop, and a batch stays within what the socket
// takes in one call.
constexpr std::size_t kBatchFrames = 64;
constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

// A control frame holds at most 125 bytes.
constexpr std::size_t kMaxControlPayload = 125;

// The messages of one write, each as a frame: header, then the payload
// itself (never copied). Server frames are unmasked and never fragmented.
class Batch {
 public:
  Batch() { frames_.reserve(kBatchFrames); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  bool empty() const { return frames_.empty(); }
  bool full() const { return frames_.size() >= kBatchFrames || bytes_ >= kBatchBytes; }

  // A ping too long for a control frame is dropped unsent.
  void add(OutFrame frame) {
    if (frame.kind == OutFrame::Kind::ping && frame.payload.size() > kMaxControlPayload) return;
    bytes_ += frame.payload.size();
    frames_.push_back(std::move(frame));
  }

  // The frames as buffers, valid until clear(). Built last: a short payload
  // lives inside its string, which moved while frames_ was being filled.
  std::span<iovec> parts() {
    std::size_t n = 0;
    for (std::size_t i = 0; i < frames_.size(); ++i) {
      const OutFrame& frame = frames_[i];
      const std::size_t header = encode_header(frame, headers_[i]);
      parts_[n++] = iovec{headers_[i].data(), header};
      if (!frame.payload.empty())
        parts_[n++] = iovec{const_cast<char*>(frame.payload.data()), frame.payload.size()};
    }
    return std::span<iovec>(parts_.data(), n);
  }

  void clear() {
    frames_.clear();
    bytes_ = 0;
  }

 private:
  using Header = std::array<std::uint8_t, 10>;

  // FIN and the opcode, then the length in 7 bits, or 126 and 16 bits, or
  // 127 and 64 bits, big-endian.
  static std::size_t encode_header(const OutFrame& frame, Header& out) {
    std::uint8_t opcode = 0x1;
    if (frame.kind == OutFrame::Kind::binary) opcode = 0x2;
    if (frame.kind == OutFrame::Kind::ping) opcode = 0x9;
    out[0] = static_cast<std::uint8_t>(0x80 | opcode);
    const std::uint64_t len = frame.payload.size();
    if (len < 126) {
      out[1] = static_cast<std::uint8_t>(len);
      return 2;
    }
    if (len <= 0xFFFF) {
      out[1] = 126;
      out[2] = static_cast<std::uint8_t>(len >> 8);
      out[3] = static_cast<std::uint8_t>(len);
      return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(len >> (56 - 8 * i));
    return 10;
  }

  std::vector<OutFrame> frames_;  // the messages of this write, in queue order
  std::size_t bytes_ = 0;         // their payload bytes
  std::array<Header, kBatchFrames> headers_{};
  std::array<iovec, 2 * kBatchFrames> parts_{};
};

}  // namespace

asio::awaitable<void> conn_writer(WebSocket& ws, OutQueueReceiver queue, std::shared_ptr<FlushRegistry> flushes) {
  const auto executor = co_await asio::this_coro::executor;
  Batch batch;
  // Flush ids whose markers came after the messages of the batch: complete
  // once those are written.
  std::vector<std::uint64_t> reached;
  bool ended = false;
  while (!ended) {
    std::optional<OutFrame> next;
    TryRecvFrame ready = queue.try_recv();
    if (OutFrame* frame = std::get_if<OutFrame>(&ready)) {
      next.emplace(std::move(*frame));
    } else if (std::holds_alternative<runtime::Empty>(ready)) {
      std::variant<OutFrame, QueueEnded> waited = co_await next_frame(queue);
      if (OutFrame* frame = std::get_if<OutFrame>(&waited)) next.emplace(std::move(*frame));
    }
    if (!next) break;

    // Take what is queued already, without waiting for more. A flush marker
    // ends the batch: its flush completes once everything before it is out.
    for (;;) {
      if (const std::optional<std::uint64_t> id = flush_marker_id(*next)) {
        reached.push_back(*id);
        break;
      }
      batch.add(std::move(*next));
      if (batch.full()) break;
      TryRecvFrame queued = queue.try_recv();
      if (OutFrame* frame = std::get_if<OutFrame>(&queued)) {
        next.emplace(std::move(*frame));
        continue;
      }
      ended = std::holds_alternative<QueueEnded>(queued);
      break;
    }

    const bool more = batch.full();
    if (!batch.empty()) {
      const boost::system::error_code failed = co_await ws_write_frames(ws, batch.parts());
      batch.clear();
      if (failed) break;
    }
    for (const std::uint64_t id : reached) flushes->complete_flush(id);
    reached.clear();
    // A write the socket takes at once does not suspend: with more queued,
    // let the rest of the loop (this connection's reader among them) run
    // before the next batch.
    if (more) co_await asio::defer(executor, asio::use_awaitable);
  }
  // Later sends fail at once from here on.
  queue.close();
  co_await ws_close(ws, kCloseWait);
}

}  // namespace server
