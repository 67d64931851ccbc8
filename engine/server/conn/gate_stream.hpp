// Includes Asio and Beast: include only through net.hpp (the server's .cpp
// files and tests). The layer between a client WebSocket and its socket:
// reads pass straight through; writes pass one at a time through a gate, so
// the frames Beast writes itself (the handshake reply, pongs, close frames)
// and the batches of whole frames the connection's writer writes never
// interleave on the wire.
//
// Contract: every operation runs on the socket's executor (the connection's
// strand): the gate has no lock of its own. The stream must outlive every
// operation started on it, and must not be moved once one has started
// (Beast keeps it in a stable place of its own).
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace server {

// An accepted connection of either transport (loopback TCP or unix socket).
using Stream = boost::asio::generic::stream_protocol::socket;

class GateStream {
 public:
  using executor_type = Stream::executor_type;
  using next_layer_type = Stream;
  // Completes with no error once the gate is the waiter's, or with
  // operation_aborted when the wait was cancelled.
  using LockHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  using WriteHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  explicit GateStream(Stream socket);
  GateStream(const GateStream&) = delete;
  GateStream& operator=(const GateStream&) = delete;
  ~GateStream();

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  Stream& next_layer() noexcept { return socket_; }
  const Stream& next_layer() const noexcept { return socket_; }

  template <class MutableBufferSequence, class ReadToken>
  auto async_read_some(const MutableBufferSequence& buffers, ReadToken&& token) {
    return socket_.async_read_some(buffers, std::forward<ReadToken>(token));
  }

  // Writes ALL of `buffers` once the gate is free, then lets the next writer
  // in: what Beast hands over as a partial write goes out whole. Beast's own
  // writes are few (the handshake reply and control frames): the buffers and
  // the handler are type-erased here, so the write itself is compiled once.
  template <class ConstBufferSequence, class WriteToken>
  auto async_write_some(const ConstBufferSequence& buffers, WriteToken&& token) {
    return boost::asio::async_initiate<WriteToken, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& sequence) {
          std::vector<boost::asio::const_buffer> parts(boost::asio::buffer_sequence_begin(sequence),
                                                       boost::asio::buffer_sequence_end(sequence));
          start_write(std::move(parts), WriteHandler(std::move(handler)));
        },
        token, buffers);
  }

  // ---- The gate, for the writer's own writes ------------------------------------

  // Takes the gate when nobody holds it.
  bool try_lock() noexcept;
  // Waits for the gate in turn (first come, first served). The wait is
  // cancellable; a cancelled waiter does not get the gate.
  template <class LockToken>
  auto async_lock(LockToken&& token) {
    return boost::asio::async_initiate<LockToken, void(boost::system::error_code)>(
        [this](auto handler) { enqueue(LockHandler(std::move(handler))); }, token);
  }
  // Hands the gate to the next waiter, or leaves it free.
  void unlock();

  // With the gate held: writes every byte of `parts` in order, as few system
  // calls as the socket allows (one while its send buffer has room). `parts`
  // is used up as it goes. Fails with the socket's error, or
  // operation_aborted when the socket is closed meanwhile.
  boost::asio::awaitable<boost::system::error_code> write_held(std::span<iovec> parts);

 private:
  struct WholeWrite;

  void start_write(std::vector<boost::asio::const_buffer> buffers, WriteHandler handler);

  struct Waiter {
    std::uint64_t id;
    LockHandler handler;
  };

  void enqueue(LockHandler handler);
  void cancel_waiter(std::uint64_t id);
  void complete_later(LockHandler handler, boost::system::error_code ec);

  Stream socket_;
  bool locked_ = false;         // a write holds the gate
  std::deque<Waiter> waiting_;  // in turn; each holds the gate when it resumes
  std::uint64_t next_waiter_ = 0;
};

// Beast's closing handshake tears the socket down below the gate (found by
// argument-dependent lookup). By then Beast's close frame has gone through
// the gate and the writer writes nothing more.
void teardown(boost::beast::role_type role, GateStream& stream, boost::system::error_code& ec);

template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, GateStream& stream, TeardownHandler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

}  // namespace server
