// The connection's writer against real clients on loopback TCP: a Beast
// client, which fails on any malformed or interleaved frame, and a raw
// client that sees the exact bytes on the wire.
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <linux/sockios.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "engine/server/conn/connection.hpp"
#include "engine/server/conn/net.hpp"
#include "runtime/async.hpp"

namespace server {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kDeadline = 20s;

// Deterministic contents: letters for text (valid UTF-8), every byte value
// for binary.
std::string pattern(std::size_t seed, std::size_t size, bool binary = false) {
  std::string s(size, '\0');
  for (std::size_t k = 0; k < size; ++k)
    s[k] = binary ? static_cast<char>((seed * 131 + k * 17) & 0xFF) : static_cast<char>('a' + (seed * 7 + k) % 26);
  return s;
}

// The bytes of an unmasked server frame.
std::size_t wire_size(std::size_t payload) { return payload + (payload < 126 ? 2 : payload <= 0xFFFF ? 4 : 10); }

// A client frame (masked, as the protocol demands) with a payload under 126 bytes.
std::string client_frame(std::uint8_t opcode, std::string_view payload) {
  const std::uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  f.push_back(static_cast<char>(0x80 | payload.size()));
  f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Bytes a socket holds: received and not yet read, or written and not yet
// acknowledged by the peer.
std::size_t queued_in(int fd) {
  int n = 0;
  ::ioctl(fd, SIOCINQ, &n);
  return static_cast<std::size_t>(n);
}
std::size_t queued_out(int fd) {
  int n = 0;
  ::ioctl(fd, SIOCOUTQ, &n);
  return static_cast<std::size_t>(n);
}

// Queues `frame`, waiting for room; false once the queue is closed.
bool push(const Connection& conn, OutFrame frame) {
  for (;;) {
    switch (out_queue_try_send(frame, conn)) {
      case TrySend::sent:
        return true;
      case TrySend::closed:
        return false;
      case TrySend::full:
        break;
    }
    auto room = std::make_shared<std::promise<void>>();
    auto ready = room->get_future();
    const runtime::WakeTicket ticket = conn.out().notify_when_room([room] { room->set_value(); });
    if (ready.wait_for(kDeadline) != std::future_status::ready) {
      conn.out().cancel_wake(ticket);
      ADD_FAILURE() << "no room in the out-queue";
      return false;
    }
  }
}

asio::awaitable<void> read_until_error(WebSocket& ws) {
  std::string payload;
  bool text = true;
  for (;;) {
    const boost::system::error_code ec = co_await ws_read_message(ws, payload, text);
    if (ec) co_return;
  }
}

struct LinkOptions {
  int server_send_buffer = 0;     // SO_SNDBUF of the served socket; 0 keeps the default
  int client_receive_buffer = 0;  // SO_RCVBUF of the client
};

// A served WebSocket on loopback TCP, its frame reader (which answers pings
// and closes, as the connection's does) and its writer, on a strand run by a
// thread of its own; the client side is used from the test's threads.
class Link {
 public:
  explicit Link(LinkOptions options = {}) : strand_(asio::make_strand(io_)), work_(asio::make_work_guard(io_)) {
    tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    tcp::socket client(io_, tcp::v4());
    if (options.client_receive_buffer > 0)
      client.set_option(asio::socket_base::receive_buffer_size(options.client_receive_buffer));
    client.connect(acceptor.local_endpoint());
    auto served = acceptor.accept(strand_);
    if (options.server_send_buffer > 0)
      served.set_option(asio::socket_base::send_buffer_size(options.server_send_buffer));
    timeval quiet{static_cast<time_t>(kDeadline.count()), 0};
    ::setsockopt(client.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    server_.emplace(Stream(std::move(served)));
    runner_ = std::thread([this] { io_.run(); });

    std::promise<boost::system::error_code> accepted;
    asio::co_spawn(
        strand_,
        [this, &accepted]() -> asio::awaitable<void> {
          const auto [ec] = co_await server_->async_accept(asio::as_tuple(asio::use_awaitable));
          accepted.set_value(ec);
        },
        [](std::exception_ptr) {});
    client_.emplace(std::move(client));
    client_->handshake("127.0.0.1", "/ws");
    EXPECT_FALSE(accepted.get_future().get());

    auto [sender, receiver] = make_out_queue();
    conn = Connection::create(std::move(sender));
    receiver_ = std::move(receiver);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  ~Link() {
    conn.reset();
    if (started_) {
      abort();
      EXPECT_TRUE(writer_ended(kDeadline));
      EXPECT_EQ(reader_done_.wait_for(kDeadline), std::future_status::ready);
    }
    boost::system::error_code ignored;
    client_->next_layer().close(ignored);
    work_.reset();
    runner_.join();
  }

  // Starts the writer and the frame reader; the client side must not have
  // buffered anything beyond the handshake by now.
  void start() {
    started_ = true;
    asio::co_spawn(strand_, conn_writer(*server_, std::move(receiver_), conn->flushes()),
                   [this](std::exception_ptr) { writer_promise_.set_value(); });
    asio::co_spawn(strand_, read_until_error(*server_), [this](std::exception_ptr) { reader_promise_.set_value(); });
  }
  bool writer_ended(std::chrono::milliseconds within) {
    return writer_done_.wait_for(within) == std::future_status::ready;
  }
  // Closes the served socket, as the connection does when it tears down.
  void abort() {
    asio::post(strand_, [this] { ws_abort(*server_); });
  }
  // Runs `task` on the writer's strand.
  template <class F>
  void spawn(F task) {
    asio::co_spawn(strand_, std::move(task), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  }

  websocket::stream<tcp::socket>& client() { return *client_; }
  int client_fd() { return client_->next_layer().native_handle(); }
  int server_fd() { return server_->next_layer().next_layer().native_handle(); }

  ConnHandle conn;

 private:
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread runner_;
  std::optional<WebSocket> server_;
  std::optional<websocket::stream<tcp::socket>> client_;
  OutQueueReceiver receiver_;
  bool started_ = false;
  std::promise<void> writer_promise_;
  std::future<void> writer_done_ = writer_promise_.get_future();
  std::promise<void> reader_promise_;
  std::future<void> reader_done_ = reader_promise_.get_future();
};

// A client that reads the raw byte stream and cuts it into server frames; it
// answers the server's close frame with its own (unless it closed first),
// then reads to the end of the stream.
struct RawFrame {
  std::uint8_t opcode;
  std::string payload;
};

class RawReader {
 public:
  // With `close_after`, sends a close frame after that many data frames.
  RawReader(int fd, std::optional<std::size_t> close_after = std::nullopt) : fd_(fd), close_after_(close_after) {
    thread_ = std::thread([this] { run(); });
  }
  ~RawReader() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

  // What one read takes from the socket: between that read and the count,
  // so many bytes are in neither.
  static constexpr std::size_t kChunk = 4096;

  std::size_t bytes() const { return bytes_.load(); }
  // After join():
  const std::vector<RawFrame>& frames() const { return frames_; }
  bool clean_end() const { return clean_end_; }
  bool malformed() const { return malformed_; }

 private:
  void run() {
    std::string buffer;
    std::size_t data_frames = 0;
    bool sent_close = false;
    char chunk[kChunk];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        clean_end_ = n == 0 && buffer.empty();
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      bytes_.fetch_add(static_cast<std::size_t>(n));
      for (;;) {
        std::optional<RawFrame> frame = cut(buffer);
        if (!frame) break;
        if (frame->opcode == 0x8 && !sent_close) {
          sent_close = true;
          send_all(fd_, client_frame(0x8, ""));
        }
        if (frame->opcode == 0x1 || frame->opcode == 0x2) ++data_frames;
        frames_.push_back(std::move(*frame));
        if (close_after_ && data_frames == *close_after_ && !sent_close) {
          sent_close = true;
          send_all(fd_, client_frame(0x8, ""));
        }
      }
      if (malformed_) break;
    }
    ::shutdown(fd_, SHUT_WR);
  }

  std::optional<RawFrame> cut(std::string& buffer) {
    if (buffer.size() < 2) return std::nullopt;
    const auto b0 = static_cast<std::uint8_t>(buffer[0]);
    const auto b1 = static_cast<std::uint8_t>(buffer[1]);
    // Server frames are final, unmasked, without reserved bits.
    if ((b0 & 0xF0) != 0x80 || (b1 & 0x80) != 0) {
      malformed_ = true;
      return std::nullopt;
    }
    std::size_t header = 2;
    std::uint64_t len = b1 & 0x7F;
    if (len >= 126) {
      const std::size_t extra = len == 126 ? 2 : 8;
      if (buffer.size() < 2 + extra) return std::nullopt;
      len = 0;
      for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | static_cast<std::uint8_t>(buffer[2 + i]);
      header += extra;
    }
    if (buffer.size() < header + len) return std::nullopt;
    RawFrame frame{static_cast<std::uint8_t>(b0 & 0x0F), buffer.substr(header, len)};
    buffer.erase(0, header + len);
    return frame;
  }

  int fd_;
  std::optional<std::size_t> close_after_;
  std::thread thread_;
  std::atomic<std::size_t> bytes_{0};
  std::vector<RawFrame> frames_;
  bool clean_end_ = false;
  bool malformed_ = false;
};

struct Sent {
  OutFrame::Kind kind;
  std::string payload;
};

// ---- The gate ----------------------------------------------------------------------------

TEST(GateStream, WaitersTakeTheGateInTurnAndACancelledOneNever) {
  asio::io_context io;
  asio::local::stream_protocol::socket ours(io), theirs(io);
  asio::local::connect_pair(ours, theirs);
  GateStream gate{Stream(std::move(ours))};
  ASSERT_TRUE(gate.try_lock());
  EXPECT_FALSE(gate.try_lock());

  asio::cancellation_signal cancel;
  std::vector<std::string> events;
  gate.async_lock(asio::bind_cancellation_slot(
      cancel.slot(), [&](boost::system::error_code ec) { events.push_back(ec ? "first aborted" : "first"); }));
  gate.async_lock([&](boost::system::error_code ec) { events.push_back(ec ? "second aborted" : "second"); });
  gate.async_lock([&](boost::system::error_code ec) { events.push_back(ec ? "third aborted" : "third"); });
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(events, std::vector<std::string>{"first aborted"});

  gate.unlock();  // handed over: still locked, for the second
  EXPECT_FALSE(gate.try_lock());
  io.restart();
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"first aborted", "second"}));
  gate.unlock();
  io.restart();
  io.run();
  EXPECT_EQ(events, (std::vector<std::string>{"first aborted", "second", "third"}));
  gate.unlock();
  EXPECT_TRUE(gate.try_lock()) << "nobody is left waiting";
  gate.unlock();
}

// ---- Messages ------------------------------------------------------------------------

TEST(Writer, MixedMessagesArriveWholeAndInOrder) {
  // A small send buffer: the big messages go out in many partial writes.
  Link link({.server_send_buffer = 8192});
  std::vector<Sent> before;
  std::size_t seed = 0;
  for (const std::size_t size : {0, 1, 125, 126, 127, 65535, 65536, 70000, (1 << 20) + 5, 3})
    for (const bool binary : {false, true})
      before.push_back({binary ? OutFrame::Kind::binary : OutFrame::Kind::text, pattern(++seed, size, binary)});
  // Far more than one batch of small messages, queued before the writer looks.
  for (int i = 0; i < 300; ++i) before.push_back({OutFrame::Kind::text, pattern(++seed, 40 + i % 200)});
  for (const Sent& s : before) ASSERT_TRUE(push(*link.conn, OutFrame{s.kind, s.payload}));
  // Pings go out in order with the rest; one too long for a control frame is dropped.
  ASSERT_TRUE(push(*link.conn, OutFrame{OutFrame::Kind::ping, std::string(125, 'p')}));
  ASSERT_TRUE(push(*link.conn, OutFrame{OutFrame::Kind::ping, std::string(126, 'q')}));
  ASSERT_TRUE(push(*link.conn, OutFrame{OutFrame::Kind::ping, ""}));
  link.start();

  // More while the writer runs, then the last sender leaves: the writer
  // drains the queue and closes.
  std::vector<Sent> during;
  for (int i = 0; i < 400; ++i)
    during.push_back({i % 3 == 0 ? OutFrame::Kind::binary : OutFrame::Kind::text,
                      pattern(++seed, static_cast<std::size_t>(i * 397 % 9000), i % 3 == 0)});
  std::thread producer([&] {
    for (const Sent& s : during) push(*link.conn, OutFrame{s.kind, s.payload});
    link.conn.reset();
  });

  std::vector<std::string> pings;
  std::size_t pings_at = 0;  // how many messages came before the first ping
  std::vector<Sent> got;
  link.client().control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
    if (kind != websocket::frame_type::ping) return;
    if (pings.empty()) pings_at = got.size();
    pings.emplace_back(payload);
  });
  for (;;) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    link.client().read(buffer, ec);
    if (ec) {
      EXPECT_EQ(ec, websocket::error::closed) << ec.message();
      break;
    }
    got.push_back({link.client().got_text() ? OutFrame::Kind::text : OutFrame::Kind::binary,
                   boost::beast::buffers_to_string(buffer.data())});
  }
  producer.join();
  EXPECT_TRUE(link.writer_ended(kDeadline));

  std::vector<Sent> want = before;
  want.insert(want.end(), during.begin(), during.end());
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].kind, want[i].kind) << "message " << i;
    EXPECT_TRUE(got[i].payload == want[i].payload) << "message " << i << " of " << want[i].payload.size() << " bytes";
  }
  EXPECT_EQ(pings, (std::vector<std::string>{std::string(125, 'p'), ""}));
  EXPECT_EQ(pings_at, before.size());
}

// ---- Flush markers ---------------------------------------------------------------------

TEST(Writer, FlushCompletesOnlyOnceTheMessagesBeforeItAreWritten) {
  // Far more than the socket buffers hold: the writer has to wait for the
  // client while it writes the messages before the marker.
  Link link({.server_send_buffer = 8192, .client_receive_buffer = 8192});
  constexpr std::size_t kBefore = 40;
  constexpr std::size_t kSize = 20'000;
  std::size_t wire_before = 0;
  for (std::size_t i = 0; i < kBefore; ++i) {
    ASSERT_TRUE(push(*link.conn, OutFrame::text(pattern(i, kSize))));
    wire_before += wire_size(kSize);
  }
  auto [id, done] = link.conn->register_flush();
  ASSERT_TRUE(push(*link.conn, flush_marker(id)));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(push(*link.conn, OutFrame::text("after-" + std::to_string(i))));

  RawReader reader(link.client_fd());
  std::promise<std::size_t> delivered_at_flush;
  std::optional<bool> flushed;
  link.spawn([&, done = std::move(done)]() mutable -> asio::awaitable<void> {
    const std::optional<bool> reached = co_await runtime::next_change(done);
    // Everything written so far, looked at in the direction the bytes flow
    // so that none is missed (some may be counted twice: sent, not yet acknowledged).
    const std::size_t sending = queued_out(link.server_fd());
    const std::size_t received = queued_in(link.client_fd());
    flushed = reached.value_or(false);
    delivered_at_flush.set_value(sending + received + reader.bytes());
  });
  link.start();
  auto at_flush = delivered_at_flush.get_future();
  ASSERT_EQ(at_flush.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(flushed, true);
  EXPECT_GE(at_flush.get() + RawReader::kChunk, wire_before);
  EXPECT_EQ(link.conn->flushes()->pending(), 0u);

  link.conn.reset();
  reader.join();
  EXPECT_TRUE(link.writer_ended(kDeadline));
  EXPECT_FALSE(reader.malformed());
  EXPECT_TRUE(reader.clean_end());
  const std::vector<RawFrame>& frames = reader.frames();
  ASSERT_EQ(frames.size(), kBefore + 5 + 1);
  for (std::size_t i = 0; i < kBefore; ++i) EXPECT_TRUE(frames[i].payload == pattern(i, kSize)) << "message " << i;
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(frames[kBefore + i].payload, "after-" + std::to_string(i));
  EXPECT_EQ(frames.back().opcode, 0x8);
}

// ---- Beast's own frames beside the batches -------------------------------------------------

TEST(Writer, PingsDuringAFloodGetTheirPongsBetweenWholeFrames) {
  Link link({.server_send_buffer = 8192});
  constexpr std::size_t kMessages = 300;
  constexpr std::size_t kPings = 50;
  link.start();
  std::thread producer([&] {
    for (std::size_t i = 0; i < kMessages; ++i) push(*link.conn, OutFrame::text(pattern(i, 30'000 + i)));
  });

  // Pings written straight onto the client's socket while the Beast client
  // reads: each is answered by the server's frame reader through the gate.
  std::atomic<std::size_t> received{0};
  std::mutex mutex;
  std::vector<std::string> pongs;  // guarded by mutex
  std::thread pinger([&] {
    for (std::size_t p = 0; p < kPings; ++p) {
      const std::size_t at = received.load();
      // Spread over the flood: one ping per few messages received.
      const auto until = std::chrono::steady_clock::now() + kDeadline;
      while (received.load() < at + 3 && received.load() + 3 < kMessages && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
      ASSERT_TRUE(send_all(link.client_fd(), client_frame(0x9, "ping-" + std::to_string(p))));
    }
  });
  link.client().control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
    if (kind != websocket::frame_type::pong) return;
    std::lock_guard lock(mutex);
    pongs.emplace_back(payload);
  });
  std::size_t intact = 0;
  for (std::size_t i = 0; i < kMessages; ++i) {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    link.client().read(buffer, ec);
    ASSERT_FALSE(ec) << "message " << i << ": " << ec.message();
    intact += boost::beast::buffers_to_string(buffer.data()) == pattern(i, 30'000 + i);
    received.fetch_add(1);
  }
  EXPECT_EQ(intact, kMessages);
  producer.join();
  pinger.join();
  // Pongs still owed come after the flood: a read hands them over.
  auto pongs_seen = [&] {
    std::lock_guard lock(mutex);
    return pongs.size();
  };
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (pongs_seen() < kPings && std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(push(*link.conn, OutFrame::text("tick")));
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    link.client().read(buffer, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(boost::beast::buffers_to_string(buffer.data()), "tick");
  }
  std::vector<std::string> want;
  for (std::size_t p = 0; p < kPings; ++p) want.push_back("ping-" + std::to_string(p));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(pongs, want);
  }
  link.conn.reset();
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  link.client().read(buffer, ec);
  EXPECT_EQ(ec, websocket::error::closed);
}

TEST(Writer, ClientCloseDuringAFloodEndsTheWriterWithNoDataAfterTheCloseFrame) {
  Link link({.server_send_buffer = 8192});
  link.start();
  std::atomic<bool> refused{false};
  std::thread producer([&] {
    for (std::size_t i = 0;; ++i) {
      if (!push(*link.conn, OutFrame::text(pattern(i, 5000)))) {
        refused = true;
        return;
      }
    }
  });
  RawReader reader(link.client_fd(), 100);
  reader.join();
  // The writer ends although the producer still holds the connection.
  EXPECT_TRUE(link.writer_ended(kDeadline));
  producer.join();
  EXPECT_TRUE(refused.load()) << "sends fail once the writer has gone";

  EXPECT_FALSE(reader.malformed());
  EXPECT_TRUE(reader.clean_end());
  const std::vector<RawFrame>& frames = reader.frames();
  ASSERT_GE(frames.size(), 101u);
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    ASSERT_EQ(frames[i].opcode, 0x1) << "frame " << i << " of " << frames.size();
    EXPECT_TRUE(frames[i].payload == pattern(i, 5000)) << "frame " << i;
  }
  EXPECT_EQ(frames.back().opcode, 0x8) << "the close frame is the last";
}

TEST(Writer, APeerThatStopsReadingLetsTheWriterEndWhenTheSocketIsAborted) {
  Link link({.server_send_buffer = 8192, .client_receive_buffer = 8192});
  constexpr std::size_t kMessages = 64;
  for (std::size_t i = 0; i < kMessages; ++i) ASSERT_TRUE(push(*link.conn, OutFrame::text(pattern(i, 65'536))));
  link.start();
  // The writer has taken its batch and filled the client's buffer; it can
  // get no further.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while ((link.conn->out().size() == kMessages || queued_in(link.client_fd()) == 0) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_LT(link.conn->out().size(), kMessages);
  EXPECT_FALSE(link.writer_ended(0ms));
  link.abort();
  EXPECT_TRUE(link.writer_ended(kDeadline));
  OutFrame late = OutFrame::text("late");
  EXPECT_EQ(out_queue_try_send(late, *link.conn), TrySend::closed);
}

}  // namespace
}  // namespace server
