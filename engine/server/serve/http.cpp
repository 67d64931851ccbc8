/*
 * Serves one accepted stream: waits for a complete request head, picks the route, and either
 * answers over HTTP or upgrades to WebSocket and runs the read loop. The head is only peeked at
 * first, which lets the WebSocket handshake read the request from its first byte, while the HTTP
 * routes drop it with consume before they reply. An HTTP reply that was written ends in finish,
 * which drains and closes the stream. Open WebSocket clients are counted in the shared state, and
 * MCP requests turned away in a process-wide counter.
 */
#include "engine/server/serve/serve.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "engine/enginelog/enginelog.hpp"
#include "engine/relays/mcp_endpoint.hpp"
#include "engine/relays/mcp_endpoint_serve.hpp"
#include "engine/relays/relay_state.hpp"
#include "engine/server/conn/net.hpp"
#include "kit/utf8.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/server/requests/status.hpp"
#include "runtime/blocking.hpp"

namespace server {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// ---- Socket helpers -----------------------------------------------------------

// Shuts down the sending direction, lets the peer's remaining bytes arrive
// (so that closing does not reset the connection under an unread reply), then closes.
asio::awaitable<void> finish(Stream& stream, std::chrono::milliseconds drain_window, std::size_t drain_bytes) {
  boost::system::error_code ignored;
  stream.shutdown(asio::socket_base::shutdown_send, ignored);
  // Set once for the whole drain, so a peer that keeps sending small pieces cannot extend the
  // window.
  asio::steady_timer timer(co_await asio::this_coro::executor, drain_window);
  std::vector<char> sink(kHeadLimit);
  std::size_t drained = 0;
  // The total is tested before each read, so the last read may go past drain_bytes by less than
  // one buffer.
  while (drained < drain_bytes) {
    auto got = co_await (stream.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // Index 0 is the read, and any other index means that the window ran out.
    if (got.index() != 0) break;
    const auto [ec, n] = std::get<0>(got);
    if (ec) break;
    drained += n;
  }
  stream.close(ignored);
}

// Reads and drops exactly `n` bytes; false when the stream ended first, a read
// failed or `deadline` passed.
asio::awaitable<bool> consume(Stream& stream, std::size_t n, std::optional<Clock::time_point> deadline) {
  // The buffer has the exact size, so bytes behind the head, such as a request body, stay in the
  // socket for a later read. Callers pass the length of a peeked head, which kHeadLimit bounds.
  std::string sink(n, '\0');
  if (!deadline) {
    const auto [ec, got] = co_await asio::async_read(stream, asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
    co_return !ec && got == n;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  auto first = co_await (asio::async_read(stream, asio::buffer(sink), asio::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() != 0) co_return false;
  const auto [ec, got] = std::get<0>(first);
  co_return !ec && got == n;
}

// Writes all of `bytes` before `deadline`; false on an error or the deadline.
asio::awaitable<bool> write_before(Stream& stream, std::string_view bytes, Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (
      asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), asio::as_tuple(asio::use_awaitable)) ||
      timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() != 0) co_return false;
  // The outer get picks the write's result from the race, the inner one its error code.
  // async_write reports success only once all bytes are written.
  co_return !std::get<0>(std::get<0>(first));
}

// ---- The browser MCP route -----------------------------------------------------

// MCP requests refused for want of a permit since the process started.
std::atomic<std::uint64_t> g_mcp_dropped_total{0};

// Takes an admission permit without waiting (the bare 503 when none is free)
// and keeps it until the answer is written, through a relayed call's wait.
asio::awaitable<void> serve_mcp_route(Stream& stream, const PeekedHead& head, std::shared_ptr<Shared> shared) {
  // One deadline covers both dropping the head and serving the request, so time spent on the first
  // is missing from the second.
  const Clock::time_point deadline = Clock::now() + mcp_endpoint::request_deadline();
  const bool consumed = co_await consume(stream, head.head_length, deadline);
  if (!consumed) {
    boost::system::error_code ignored;
    stream.close(ignored);
    co_return;
  }
  browser_relay::BrowserRelay& relay = browser_relay::relay_of(*shared);
  std::optional<browser_relay::BrowserRelay::Permit> permit = relay.try_admit();
  if (!permit) {
    // fetch_add gives the old value, so adding one yields this request's own number. Warnings
    // appear for 1, 100, 200 and so on, which keeps a flood of refusals from flooding the log.
    const std::uint64_t total = g_mcp_dropped_total.fetch_add(1) + 1;
    if (total == 1 || total % 100 == 0) enginelog::warn("browser_mcp_overflow", fmt::format("dropped_total={}", total));
    co_await asio::async_write(stream, asio::buffer(kMcpOverflowReply.data(), kMcpOverflowReply.size()),
                               asio::as_tuple(asio::use_awaitable));
    co_await finish(stream, kMcpDrainWindow, kMcpDrainBytes);
    co_return;
  }
  auto serving = serve_mcp(stream, head.text, deadline, shared);
  const McpAnswer answer = co_await std::move(serving);
  const std::string out = mcp_answer_text(answer);
  // The answer gets a deadline counted from now, because a relayed call may have used up most of
  // the request's own.
  const bool written = co_await write_before(stream, out, Clock::now() + kMcpDeadline);
  // The answer is out: the drain below holds no permit.
  permit.reset();
  if (!written) {
    boost::system::error_code ignored;
    stream.close(ignored);
    co_return;
  }
  co_await finish(stream, kMcpDrainWindow, kMcpDrainBytes);
}

// ---- The WebSocket route ---------------------------------------------------------

// Counts one open client connection from its handshake to its close.
class OpenClient {
 public:
  // Counting happens in the constructor and destructor, so each increment is matched by one
  // decrement however the connection's task leaves its scope.
  OpenClient(Shared& shared, std::string_view transport) : shared_(shared) {
    const std::uint64_t open = shared_.connections.fetch_add(1) + 1;
    note_client_connected(shared_);
    enginelog::info("conn_open", fmt::format("connections={} transport={}", open, transport));
  }
  OpenClient(const OpenClient&) = delete;
  OpenClient& operator=(const OpenClient&) = delete;
  ~OpenClient() {
    // The count comes from the atomic step itself and not from a later load. When two of two
    // clients leave together, one sees 1 and the other 0, so exactly one of them reports the last
    // client gone.
    const std::uint64_t remaining = shared_.connections.fetch_sub(1) - 1;
    note_client_gone(shared_, remaining);
    const std::size_t live = live_agent_count(shared_);
    enginelog::info("conn_close", fmt::format("connections={} live_agents={}", remaining, live));
  }

 private:
  // Only a reference: the shared_ptr held by serve_connection keeps the state alive longer than
  // this object.
  Shared& shared_;
};

}  // namespace

// ---- The connection task -------------------------------------------------------------

asio::awaitable<std::expected<PeekedHead, std::string>> peek_request_head(Stream& stream) {
  // A fixed point in time for all rounds, so a peer that sends its head byte by byte gains no
  // extra time.
  const Clock::time_point deadline = Clock::now() + kHeadDeadline;
  const auto executor = co_await asio::this_coro::executor;
  const std::string timed_out = "request head timed out: deadline has elapsed";
  boost::system::error_code ec;
  // The receive below is a synchronous call. Non-blocking mode makes it return at once if the
  // socket turns out to have nothing to read, where it would otherwise hold up the reactor thread.
  stream.non_blocking(true, ec);
  std::string buffer(kHeadLimit, '\0');
  asio::steady_timer timer(executor);
  for (;;) {
    timer.expires_at(deadline);
    auto ready = co_await (stream.async_wait(Stream::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (ready.index() != 0) co_return std::unexpected(timed_out);
    if (const auto [wait_ec] = std::get<0>(ready); wait_ec) co_return std::unexpected(wait_ec.message());

    // Peeking leaves the bytes queued, so each round sees the head from its first byte again and
    // simply overwrites the buffer.
    const std::size_t n = stream.receive(asio::buffer(buffer), MSG_PEEK, ec);
    // Readiness without data is no failure: the loop waits again under the same deadline.
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof) co_return std::unexpected(std::string("peer closed before sending a request"));
    if (ec) co_return std::unexpected(ec.message());
    if (n == 0) co_return std::unexpected(std::string("peer closed before sending a request"));

    const std::string_view peeked(buffer.data(), n);
    // The length is counted in the raw bytes and kept beside the text, since the lossy conversion
    // may change the text's size and consume needs the number of bytes on the wire.
    if (const std::optional<std::size_t> end = head_end(peeked))
      co_return PeekedHead{kit::lossy_utf8(peeked.substr(0, *end)), *end};
    // Tested after the search for the end, so a head that fills the buffer exactly is still
    // accepted.
    if (n == kHeadLimit) co_return std::unexpected(fmt::format("request head exceeds {} bytes", kHeadLimit));

    // The peeked bytes keep the socket readable, so waiting for readiness alone would return at
    // once and spin. The pause gives the rest of the head time to arrive, and the minimum keeps it
    // from running past the deadline.
    timer.expires_at(std::min(deadline, Clock::now() + kRepeekPause));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (Clock::now() >= deadline) co_return std::unexpected(timed_out);
  }
}

asio::awaitable<void> write_json_reply(Stream& stream, std::size_t head_length, unsigned status,
                                       std::string_view body) {
  // No deadline is needed: these bytes were already peeked, so they are waiting in the socket.
  co_await consume(stream, head_length, std::nullopt);
  const std::string reply = json_reply_text(status, body);
  co_await asio::async_write(stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  co_await finish(stream, kMcpDrainWindow, kMcpDrainBytes);
}

asio::awaitable<std::expected<void, std::string>> serve_connection(Stream stream, std::string_view transport,
                                                                   std::shared_ptr<Shared> shared) {
  // An error goes back to the caller only when no usable head arrived. Every route below, a failed
  // handshake included, ends in a plain success.
  const auto peeked = co_await peek_request_head(stream);
  if (!peeked) co_return std::unexpected(peeked.error());
  const std::optional<RequestHead> head = parse_request_head(peeked->text);
  if (!head) co_return std::unexpected(std::string("unparsable request head"));

  switch (route_for(*head)) {
    case Route::not_found:
      co_await write_json_reply(stream, peeked->head_length, 404, kNotFoundBody);
      co_return std::expected<void, std::string>{};
    case Route::health:
      co_await write_json_reply(stream, peeked->head_length, 200, status_body(*shared));
      co_return std::expected<void, std::string>{};
    case Route::ready: {
      // The report stats files and reads /proc: not on a reactor thread.
      auto job = [shared] { return ready_report(*shared); };
      const ReadyReport report = co_await runtime::blocking(std::move(job));
      co_await write_json_reply(stream, peeked->head_length, report.status, report.body);
      co_return std::expected<void, std::string>{};
    }
    case Route::mcp:
      // The route borrows the stream and the head by reference. Both live in this frame, which
      // stays suspended until the route is done.
      co_await serve_mcp_route(stream, *peeked, shared);
      co_return std::expected<void, std::string>{};
    case Route::websocket:
      break;
  }

  // Nothing has been consumed on this path, so the handshake still finds the whole request in the
  // socket.
  auto ws = co_await ws_accept_with_bearer(std::move(stream), shared->token, WsLimits{});
  if (!ws) {
    enginelog::debug("handshake_failed", "err=" + ws.error());
    co_return std::expected<void, std::string>{};
  }
  // Created after the handshake, so refused clients are not counted. It needs a name to live
  // through the read loop, as a temporary would report the close immediately.
  const OpenClient open(*shared, transport);
  co_await conn_read_loop(std::move(*ws), shared);
  co_return std::expected<void, std::string>{};
}

}  // namespace server
