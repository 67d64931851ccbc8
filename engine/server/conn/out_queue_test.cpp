/*
 * Exercises the queue through a real Connection, then the writer over a socket pair and the
 * store-change forwarder against a store on disk. The queue tests play the writer by hand, calling
 * try_recv on the receiver the fixture keeps. Coroutines run either to completion on a private
 * context or beside a second thread that acts as the peer. Time limits are generous where
 * something should happen and exact only as lower bounds, so a slow machine does not fail them.
 */
#include "engine/server/conn/out_queue.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <boost/asio/local/connect_pair.hpp>

#include "engine/server/conn/connection.hpp"
#include "engine/server/requests/forwarders.hpp"
#include "engine/server/conn/net.hpp"
#include "engine/server/test_server.hpp"
#include "engine/store/handle.hpp"

namespace server {
namespace {

using namespace std::chrono_literals;

// Runs `task` to its end on a context of its own.
template <class T>
T run(boost::asio::awaitable<T> task) {
  // run() returns once the context has no work left, so the future is ready by then; get() also
  // rethrows an exception that left the task.
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// Queues "f0" to "f(n-1)" without waiting, so n must not exceed the free room. The assertion ends
// only this helper, not the test that called it.
void fill(const Connection& conn, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    OutFrame frame = OutFrame::text("f" + std::to_string(i));
    ASSERT_EQ(out_queue_try_send(frame, conn), TrySend::sent);
  }
}

// Gives each test a connection whose writer is missing: nothing leaves the queue unless the test
// takes it from receiver_. The log is captured to count the stall warnings.
class OutQueue : public ::testing::Test {
 protected:
  // log_ is declared before previous_, so it already exists when install receives it.
  OutQueue() : log_(std::make_shared<testing::CapturedLog>()), previous_(enginelog::install(log_)) {
    auto [sender, receiver] = make_out_queue();
    receiver_ = std::move(receiver);
    // The connection takes over the only sender, so dropping the last handle to it ends the queue.
    conn_ = Connection::create(std::move(sender));
  }
  // Puts the earlier sink back, so later tests do not log into this fixture's capture.
  ~OutQueue() override { enginelog::install(previous_); }

  std::shared_ptr<testing::CapturedLog> log_;
  std::shared_ptr<enginelog::LineSink> previous_;
  OutQueueReceiver receiver_;
  ConnHandle conn_;
};

TEST_F(OutQueue, FullQueueStallsThenTearsTheConnectionDown) {
  fill(*conn_, kOutQueueCapacity);
  OutFrame extra = OutFrame::text("extra");
  EXPECT_EQ(out_queue_try_send(extra, *conn_), TrySend::full);
  EXPECT_EQ(extra.payload, "extra") << "a frame that was not queued stays with the caller";

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(out_queue_send(OutFrame::text("late"), conn_, std::nullopt, 80ms)), SendOutcome::stalled);
  // Checks that the send used up its whole limit; there is no upper bound, since a loaded machine
  // may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 80ms);
  EXPECT_TRUE(conn_->teardown_fired());
  // The seconds are a whole-number division: 80 / 1000 gives stall_s=0. No agent id was passed,
  // hence the dash.
  EXPECT_EQ(log_->count("WARN corrald.out_queue_stalled agent=- stall_s=0 action=teardown"), 1u);
}

TEST_F(OutQueue, StalledSendLogsTheAgentAndTheLimitInSeconds) {
  fill(*conn_, kOutQueueCapacity);
  // Really waits two seconds: a limit below 1000 ms would be logged as 0 and could not show the
  // conversion.
  EXPECT_EQ(run(out_queue_send(OutFrame::text("x"), conn_, std::string("agent-7"), 2000ms)), SendOutcome::stalled);
  EXPECT_EQ(log_->count("out_queue_stalled agent=agent-7 stall_s=2 action=teardown"), 1u);
}

TEST_F(OutQueue, WaitingSendTakesTheRoomTheWriterMakes) {
  fill(*conn_, kOutQueueCapacity);
  // Takes one frame from another thread after a pause, so the send normally finds the queue full
  // and has to be woken across threads.
  std::thread writer([&] {
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(std::holds_alternative<OutFrame>(receiver_.try_recv()));
  });
  EXPECT_EQ(run(out_queue_send(OutFrame::text("waited"), conn_, std::nullopt, 10'000ms)), SendOutcome::sent);
  writer.join();
  EXPECT_FALSE(conn_->teardown_fired());
  // 1024 frames, one taken and one added, leave the queue full again.
  EXPECT_EQ(conn_->out().size(), kOutQueueCapacity);
}

TEST_F(OutQueue, GoneWriterFailsSendsAtOnce) {
  fill(*conn_, kOutQueueCapacity);
  // Move-assigning an empty receiver closes the old queue. That also drops its 1024 frames, yet
  // the send must report closed and not use the room.
  receiver_ = OutQueueReceiver();  // the writer ended
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run(out_queue_send(OutFrame::text("x"), conn_, std::nullopt, 30'000ms)), SendOutcome::closed);
  // Far below the 30 s limit, which shows that the send did not wait for its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(conn_->teardown_fired());
  EXPECT_EQ(log_->count("out_queue_stalled"), 0u);
}

TEST_F(OutQueue, WriterSeesTheEndOnlyAfterEverySenderLeftAndTheQueueDrained) {
  fill(*conn_, 2);
  // A second handle to the same Connection, not a second sender: the queue's only sender goes when
  // both handles are gone.
  ConnHandle clone = conn_;
  conn_.reset();
  EXPECT_TRUE(std::holds_alternative<OutFrame>(receiver_.try_recv()));
  // The last sender leaves while "f1" is still queued, so the next call must deliver it and only
  // the one after may report the end.
  clone.reset();
  const auto second = receiver_.try_recv();
  ASSERT_TRUE(std::holds_alternative<OutFrame>(second));
  EXPECT_EQ(std::get<OutFrame>(second).payload, "f1");
  EXPECT_TRUE(std::holds_alternative<QueueEnded>(receiver_.try_recv()));
}

TEST_F(OutQueue, SendToConnWritesTheEnvelope) {
  EXPECT_EQ(run(send_to_conn(protocol::Pong{}, conn_, std::nullopt)), SendOutcome::sent);
  EXPECT_EQ(run(send_to_conn(protocol::Pong{}, conn_, std::string("a1"))), SendOutcome::sent);
  run(send_bad_envelope(conn_));
  const std::string want[] = {
      R"({"v":2,"msg":{"type":"pong"}})",
      R"({"v":2,"agentId":"a1","msg":{"type":"pong"}})",
      R"({"v":2,"msg":{"type":"error","code":"badEnvelope","message":"unparsable envelope"}})",
  };
  for (const std::string& text : want) {
    auto got = receiver_.try_recv();
    ASSERT_TRUE(std::holds_alternative<OutFrame>(got));
    // Compares whole frames, so the kind must be text as well as the payload being right.
    EXPECT_EQ(std::get<OutFrame>(got), OutFrame::text(text));
  }
}

TEST(FlushMarker, RoundTripsItsIdAndIsNeverAnOrdinaryPing) {
  // The ids cover all bytes zero, a lone low byte, eight different bytes that expose a wrong
  // order, and all ones, which expose sign extension.
  for (const std::uint64_t id : {0ULL, 1ULL, 0x0102030405060708ULL, ~0ULL}) {
    const OutFrame marker = flush_marker(id);
    EXPECT_EQ(marker.kind, OutFrame::Kind::ping);
    EXPECT_EQ(marker.payload.size(), 31u);
    EXPECT_EQ(flush_marker_id(marker), id);
  }
  // Each frame from here on breaks one condition: the kind, the prefix together with the length,
  // then the length alone (32 bytes instead of 31).
  OutFrame text = flush_marker(5);
  text.kind = OutFrame::Kind::text;
  EXPECT_EQ(flush_marker_id(text), std::nullopt);
  EXPECT_EQ(flush_marker_id(OutFrame{OutFrame::Kind::ping, "hello"}), std::nullopt);
  OutFrame longer = flush_marker(5);
  longer.payload.push_back('x');
  EXPECT_EQ(flush_marker_id(longer), std::nullopt);
}

TEST(FlushRegistry, CompletesOnceAndFailsWhenDropped) {
  auto registry = std::make_unique<FlushRegistry>();
  auto [first, first_rx] = registry->register_flush();
  auto [second, second_rx] = registry->register_flush();
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 1u);
  registry->complete_flush(first);
  // Completing an id again, or one never handed out, must leave the other entries alone: pending()
  // still counts the second flush.
  registry->complete_flush(first);
  registry->complete_flush(99);
  EXPECT_TRUE(first_rx.has_changed());
  EXPECT_TRUE(first_rx.get());
  EXPECT_EQ(registry->pending(), 1u);
  // Destroying the registry closes the remaining receiver with its value still false, which is how
  // a waiting flush learns that it was not reached.
  registry.reset();
  EXPECT_TRUE(second_rx.closed());
  EXPECT_FALSE(second_rx.get());
}

// ---- The writer ---------------------------------------------------------------------

// The writer on one end of a socket pair, a blocking client on the other.
TEST(Writer, FlushMarkersCompleteInOrderAndNeverReachTheClient) {
  namespace websocket = boost::beast::websocket;
  // The main thread runs the server session and the writer on this context, while the client uses
  // blocking calls on a thread of its own.
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket ours(io), theirs(io);
  boost::asio::local::connect_pair(ours, theirs);
  // Bounds the client's blocking reads, so a writer that never closes fails the test instead of
  // hanging join().
  testing::set_receive_timeout(theirs.native_handle(), 10s);
  WebSocket server_ws(Stream(std::move(ours)));
  websocket::stream<boost::asio::local::stream_protocol::socket> client_ws(std::move(theirs));

  std::vector<std::string> texts;
  std::vector<std::string> pings;
  std::thread client([&] {
    client_ws.handshake("localhost", "/ws");
    // Beast calls this from within read(), so pings is filled on the client thread only.
    client_ws.control_callback([&](websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == websocket::frame_type::ping) pings.emplace_back(payload);
    });
    for (;;) {
      boost::beast::flat_buffer buffer;
      boost::system::error_code ec;
      client_ws.read(buffer, ec);
      if (ec) break;
      texts.push_back(boost::beast::buffers_to_string(buffer.data()));
    }
  });

  auto [sender, receiver] = make_out_queue();
  ConnHandle conn = Connection::create(std::move(sender));
  std::optional<bool> flushed;
  bool writer_done = false;
  // The coroutine reaches its captures through this lambda object, which therefore has to be a
  // named variable that lives until io.run() returns.
  auto session = [&]() -> boost::asio::awaitable<void> {
    co_await server_ws.async_accept(boost::asio::use_awaitable);
    // Queued before the writer starts, so the flush marker has ten frames ahead of it.
    fill(*conn, 10);
    // The writer gets the flush registry but not the connection; holding the connection would keep
    // a sender alive, and the queue would never end.
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                          conn_writer(server_ws, std::move(receiver), conn->flushes()),
                          [&](std::exception_ptr) { writer_done = true; });
    flushed = co_await flush_conn(conn);
    // EXPECT and not ASSERT in this body, because ASSERT expands to a plain return, which a
    // coroutine may not contain.
    EXPECT_EQ(conn->flushes()->pending(), 0u);
    // An ordinary ping shares the marker's kind but not its payload, so this one has to reach the
    // client.
    OutFrame ping{OutFrame::Kind::ping, "are you there"};
    EXPECT_EQ(out_queue_try_send(ping, *conn), TrySend::sent);
    OutFrame last = OutFrame::text("after");
    EXPECT_EQ(out_queue_try_send(last, *conn), TrySend::sent);
    conn.reset();  // the last sender: the writer drains, closes, ends
  };
  boost::asio::co_spawn(io, session(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  io.run();
  // The join also makes it valid to read texts and pings here, as the client thread wrote them
  // without a lock.
  client.join();

  EXPECT_TRUE(writer_done);
  EXPECT_EQ(flushed, true);
  // Ten filled frames plus "after"; the flush marker adds nothing to either list.
  ASSERT_EQ(texts.size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(texts[i], "f" + std::to_string(i));
  EXPECT_EQ(texts[10], "after");
  EXPECT_EQ(pings, std::vector<std::string>{"are you there"});
}

// ---- The store-change forwarder -----------------------------------------------------

TEST(StoreChangeForwarder, SendsEveryRevisionAndLeavesTheSubscribersWhenClosed) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const std::string dir = (std::filesystem::temp_directory_path() / ("fwd." + std::to_string(::getpid()))).string();
  std::filesystem::remove_all(dir);
  auto store = store::open_handle(dir, "engine-1");
  ASSERT_TRUE(store->snapshot());  // loads (creates) the store: it has a current revision now
  const std::uint64_t current = store->current_revision().value();

  auto [sender, receiver] = make_out_queue();
  ConnHandle conn = Connection::create(std::move(sender));
  // The test adds the subscriber itself; removing it again is the forwarder's part, checked at the
  // end.
  ASSERT_TRUE(store->add_subscriber(conn->id()));
  auto changes = store->subscribe_changes();
  // More notices than the change channel keeps, before the forwarder reads any.
  for (std::uint64_t r = 1; r <= store::Handle::kChangeCapacity + 6; ++r) store->announce(current + 100 + r);

  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(
      io, store_change_forwarder(std::move(changes), conn->closed_receiver(), conn->id(), store, conn),
      boost::asio::use_future);
  // The forwarder runs on this thread, while the test thread announces revisions and takes the
  // frames.
  std::thread runner([&] { io.run(); });

  // Polls because the test thread is no coroutine. After 10 s it returns a text that matches no
  // expected message, so the comparison fails instead of hanging.
  auto next = [&]() -> std::string {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto got = receiver.try_recv();
      if (OutFrame* frame = std::get_if<OutFrame>(&got)) return frame->payload;
      std::this_thread::sleep_for(1ms);
    }
    return "<nothing>";
  };
  auto changed = [](std::uint64_t revision) {
    return R"({"v":2,"msg":{"type":"storeChanged","revision":)" + std::to_string(revision) + "}}";
  };
  // The lag is reported as the store's current revision, then the kept notices follow.
  EXPECT_EQ(next(), changed(current));
  // Capacity + 6 notices were announced and the channel keeps the newest, so 1 to 6 are lost and
  // the first kept one is current + 107.
  for (std::uint64_t r = 7; r <= store::Handle::kChangeCapacity + 6; ++r) EXPECT_EQ(next(), changed(current + 100 + r));
  // With the backlog gone, new notices must come through one by one, without another lag report.
  store->announce(current + 500);
  store->announce(current + 501);
  EXPECT_EQ(next(), changed(current + 500));
  EXPECT_EQ(next(), changed(current + 501));

  EXPECT_EQ(store->subscriber_count().get(), 1u);
  // Ends the forwarder, which otherwise would go on waiting for changes and keep io.run() from
  // returning.
  conn->mark_closed();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  // Read only after done is ready, since the forwarder removes its subscriber before it finishes.
  EXPECT_EQ(store->subscriber_count().get(), 0u);
  runner.join();
  conn.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace server
