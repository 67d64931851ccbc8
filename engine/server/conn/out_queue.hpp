// Includes Asio (the awaitable type only). The outgoing side of one client
// connection: a bounded queue of WebSocket messages with many producers and
// one consumer (the connection's writer), and the send operations every
// handler, forwarder and background reply uses to put a message into it.
//
// Contract: producers hold an OutQueueSender (every clone of the connection
// record holds one); the queue ends for the writer once every sender is gone
// and the queue is drained. When the receiver is gone (the writer ended) every
// send fails at once. All members are thread-safe; no lock is held while a
// wake-up runs or across an await.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "engine/protocol/server_msg.hpp"
#include "runtime/broadcast.hpp"
#include "runtime/wake.hpp"

namespace server {

class Connection;
using ConnHandle = std::shared_ptr<Connection>;

// Room of every connection's out-queue, in messages.
inline constexpr std::size_t kOutQueueCapacity = 1024;

// One outgoing WebSocket message. Pings are only flush markers or pings a
// producer asked for; the engine's replies are text messages.
struct OutFrame {
  enum class Kind : std::uint8_t { text, binary, ping };
  Kind kind = Kind::text;
  std::string payload;

  static OutFrame text(std::string payload) { return OutFrame{Kind::text, std::move(payload)}; }
  friend bool operator==(const OutFrame&, const OutFrame&) = default;
};

namespace detail {
struct OutQueueCore;
}

enum class TrySend : std::uint8_t { sent, full, closed };

// The producing side; copies are further producers. The default one is closed.
class OutQueueSender {
 public:
  OutQueueSender() = default;
  OutQueueSender(const OutQueueSender& other);
  OutQueueSender& operator=(const OutQueueSender& other);
  OutQueueSender(OutQueueSender&& other) noexcept;
  OutQueueSender& operator=(OutQueueSender&& other) noexcept;
  ~OutQueueSender();

  // Queues `frame` when there is room. When the answer is full or closed,
  // `frame` is left as it was, so the caller still holds it.
  TrySend try_send(OutFrame& frame) const;
  // The receiver is gone: every send fails from now on.
  bool closed() const;
  std::size_t size() const;

  // Runs `wake` once when a try_send may succeed or fail for good (room was
  // made or the queue closed); at once, with the answer 0, when that is so now.
  runtime::WakeTicket notify_when_room(runtime::WakeFn wake) const;
  bool cancel_wake(runtime::WakeTicket ticket) const;

 private:
  friend std::pair<OutQueueSender, class OutQueueReceiver> make_out_queue(std::size_t capacity);
  explicit OutQueueSender(std::shared_ptr<detail::OutQueueCore> core);
  void release();

  std::shared_ptr<detail::OutQueueCore> core_;  // null for a default or moved-from sender
};

// Every sender is gone and everything queued was taken.
struct QueueEnded {
  friend bool operator==(const QueueEnded&, const QueueEnded&) = default;
};
using TryRecvFrame = std::variant<OutFrame, runtime::Empty, QueueEnded>;

// The consuming side, owned by the writer. Destroying it closes the queue.
class OutQueueReceiver {
 public:
  OutQueueReceiver() = default;
  OutQueueReceiver(const OutQueueReceiver&) = delete;
  OutQueueReceiver& operator=(const OutQueueReceiver&) = delete;
  OutQueueReceiver(OutQueueReceiver&& other) noexcept = default;
  OutQueueReceiver& operator=(OutQueueReceiver&& other) noexcept;
  ~OutQueueReceiver();

  TryRecvFrame try_recv();
  // Runs `wake` once when try_recv has something other than Empty.
  runtime::WakeTicket notify_when_ready(runtime::WakeFn wake);
  bool cancel_wake(runtime::WakeTicket ticket);
  // From now on every send fails at once; what is queued is dropped.
  void close();

 private:
  friend std::pair<OutQueueSender, OutQueueReceiver> make_out_queue(std::size_t capacity);
  explicit OutQueueReceiver(std::shared_ptr<detail::OutQueueCore> core) : core_(std::move(core)) {}

  std::shared_ptr<detail::OutQueueCore> core_;  // null for a default or moved-from receiver
};

std::pair<OutQueueSender, OutQueueReceiver> make_out_queue(std::size_t capacity = kOutQueueCapacity);

// The next message, or QueueEnded. Resumes on the awaiting coroutine's
// executor; cancellation safe (a cancelled wait consumes nothing).
boost::asio::awaitable<std::variant<OutFrame, QueueEnded>> next_frame(OutQueueReceiver& receiver);

// How long a send waits for room before the connection is torn down: 30 s,
// or VANTORY_CORRALD_STALL_MS (milliseconds, read once per process).
std::chrono::milliseconds stall_limit();

enum class SendOutcome : std::uint8_t {
  sent,     // the message is queued
  closed,   // the writer has ended; the message is dropped
  stalled,  // no room for the whole stall limit: the connection was torn down, the message dropped
};

// Waits at most `stall` for room. On a stall logs "out_queue_stalled
// agent=<id or -> stall_s=<seconds> action=teardown" and fires the
// connection's teardown signal.
boost::asio::awaitable<SendOutcome> out_queue_send(OutFrame frame, ConnHandle conn,
                                                   std::optional<std::string> agent_id);
boost::asio::awaitable<SendOutcome> out_queue_send(OutFrame frame, ConnHandle conn, std::optional<std::string> agent_id,
                                                   std::chrono::milliseconds stall);

// Encodes the envelope (with "agentId" only when given) and queues it with the
// stall limit. A message that cannot be encoded is dropped (closed).
boost::asio::awaitable<SendOutcome> send_to_conn(protocol::ServerMsg msg, ConnHandle conn,
                                                 std::optional<std::string> agent_id);

// Queues without waiting; never tears the connection down. On full or closed
// `frame` stays with the caller.
TrySend out_queue_try_send(OutFrame& frame, const Connection& conn);

// The plain `error` of a failed request, which several handlers send alike:
// `code` and `message`; uploadId and messageId left out.
protocol::ServerMsg error_msg(std::string_view code, std::string_view message);

// `error` "badEnvelope" / "unparsable envelope", without agent id.
boost::asio::awaitable<void> send_bad_envelope(ConnHandle conn);

// ---- Flush markers ----------------------------------------------------------
// A ping whose payload is "\0vantory.corrald.flush:" and the flush id as 8
// bytes big-endian. The writer completes the flush instead of sending it.

OutFrame flush_marker(std::uint64_t id);
// The id of a flush marker; none for every other message.
std::optional<std::uint64_t> flush_marker_id(const OutFrame& frame);

// Queues a flush marker and waits until the writer has written everything
// queued before it. False when the marker could not be queued or the writer
// ended before reaching it.
boost::asio::awaitable<bool> flush_conn(ConnHandle conn);

}  // namespace server
