#include <chrono>
#include <variant>

#include "engine/server/conn/net.hpp"

namespace server {

namespace asio = boost::asio;

namespace {

// How long the writer waits for the peer's answer to its close frame.
constexpr std::chrono::seconds kCloseWait{2};

}  // namespace

asio::awaitable<void> conn_writer(WebSocket& ws, OutQueueReceiver queue, std::shared_ptr<FlushRegistry> flushes) {
  for (;;) {
    std::variant<OutFrame, QueueEnded> next = co_await next_frame(queue);
    OutFrame* frame = std::get_if<OutFrame>(&next);
    if (!frame) break;
    if (const std::optional<std::uint64_t> id = flush_marker_id(*frame)) {
      flushes->complete_flush(*id);
      continue;
    }
    const boost::system::error_code failed = co_await ws_write_message(ws, *frame);
    if (failed) break;
  }
  // Later sends fail at once from here on.
  queue.close();
  co_await ws_close(ws, kCloseWait);
}

}  // namespace server
