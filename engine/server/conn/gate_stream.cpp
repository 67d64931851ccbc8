#include "engine/server/conn/gate_stream.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "runtime/continuation.hpp"

namespace server {

namespace asio = boost::asio;
using boost::system::error_code;

// One write of Beast's: the gate, all of the buffers, the gate handed on.
struct GateStream::WholeWrite {
  GateStream& gate;
  std::vector<asio::const_buffer> buffers;
  enum class Step : std::uint8_t { start, locked, written } step = Step::start;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    switch (step) {
      case Step::start:
        step = Step::locked;
        if (!gate.try_lock()) {
          gate.async_lock(std::move(self));
          return;
        }
        [[fallthrough]];
      case Step::locked:
        // A cancelled wait never took the gate.
        if (ec) {
          self.complete(ec, 0);
          return;
        }
        step = Step::written;
        asio::async_write(gate.socket_, buffers, std::move(self));
        return;
      case Step::written:
        gate.unlock();
        self.complete(ec, n);
        return;
    }
  }
};

GateStream::GateStream(Stream socket) : socket_(std::move(socket)) {}

GateStream::~GateStream() = default;

void GateStream::start_write(std::vector<asio::const_buffer> buffers, WriteHandler handler) {
  asio::async_compose<WriteHandler, void(error_code, std::size_t)>(WholeWrite{*this, std::move(buffers)}, handler,
                                                                   socket_);
}

bool GateStream::try_lock() noexcept {
  if (locked_) return false;
  locked_ = true;
  return true;
}

void GateStream::unlock() {
  if (waiting_.empty()) {
    locked_ = false;
    return;
  }
  // Handed over: the gate stays locked for the waiter.
  LockHandler next = std::move(waiting_.front().handler);
  waiting_.pop_front();
  complete_later(std::move(next), error_code{});
}

void GateStream::enqueue(LockHandler handler) {
  if (!locked_) {
    locked_ = true;
    complete_later(std::move(handler), error_code{});
    return;
  }
  const std::uint64_t id = ++next_waiter_;
  asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.assign([this, id](asio::cancellation_type) { cancel_waiter(id); });
  waiting_.push_back(Waiter{id, std::move(handler)});
}

void GateStream::cancel_waiter(std::uint64_t id) {
  const auto it = std::find_if(waiting_.begin(), waiting_.end(), [id](const Waiter& w) { return w.id == id; });
  if (it == waiting_.end()) return;
  LockHandler handler = std::move(it->handler);
  waiting_.erase(it);
  // Called from the slot's own handler, which stays in place until it returns.
  asio::post(socket_.get_executor(), asio::append(std::move(handler), asio::error::operation_aborted));
}

void GateStream::complete_later(LockHandler handler, error_code ec) {
  // The wait is over: a later cancellation must find nothing to cancel.
  asio::cancellation_slot slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) slot.clear();
  // Queued on the socket's executor, run on the handler's own.
  asio::post(socket_.get_executor(), asio::append(std::move(handler), ec));
}

asio::awaitable<error_code> GateStream::write_held(std::span<iovec> parts) {
  std::size_t first = 0;
  while (first < parts.size() && parts[first].iov_len == 0) ++first;
  while (first < parts.size()) {
    msghdr msg{};
    msg.msg_iov = parts.data() + first;
    msg.msg_iovlen = std::min<std::size_t>(parts.size() - first, IOV_MAX);
    // Non-blocking whatever the descriptor's mode (Beast's teardown switches
    // it), and a peer that went away is an error, not a signal.
    const ssize_t wrote = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (wrote <= 0) {
      const int err = wrote == 0 ? EAGAIN : errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        const auto [ec] = co_await socket_.async_wait(Stream::wait_write, runtime::kContinue);
        if (ec) co_return ec;
        continue;
      }
      // A socket closed under us has no descriptor any more.
      if (err == EBADF || !socket_.is_open()) co_return asio::error::operation_aborted;
      co_return error_code(err, boost::system::system_category());
    }
    auto left = static_cast<std::size_t>(wrote);
    while (first < parts.size() && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (left > 0) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  co_return error_code{};
}

void teardown(boost::beast::role_type role, GateStream& stream, error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

}  // namespace server
