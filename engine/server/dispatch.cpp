/*
 * Tests the envelope's message against one kind after another and answers through the connection's
 * out-queue, ending the coroutine at the first match. An uploadBegin that passes its checks sends
 * nothing: it leaves its announcement in the context's pending_upload, a reference to state held
 * outside the call. What falls through gets an error naming the message's tag.
 */
#include "engine/server/dispatch.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include "engine/protocol/client_msg.hpp"
#include "engine/server/out_queue.hpp"
#include "engine/server/reader.hpp"
#include "engine/server/shared.hpp"
#include "engine/server/welcome.hpp"

namespace server {

namespace asio = boost::asio;

std::string not_implemented_message(std::string_view type) {
  return fmt::format("{} is not available in this build", type);
}

void spawn_background(const DispatchContext& ctx, asio::awaitable<void> task) {
  // The handler ignores the exception_ptr, so a task that must report a failure has to catch it
  // itself.
  asio::co_spawn(ctx.background, std::move(task), [](std::exception_ptr) {});
}

asio::awaitable<void> dispatch(protocol::Envelope envelope, DispatchContext& ctx) {
  protocol::ClientMsg& msg = envelope.msg;

  if (std::holds_alternative<protocol::Hello>(msg)) {
    // A repeated hello changes nothing recorded by the first one.
    co_await send_to_conn(welcome(*ctx.shared), ctx.conn, std::nullopt);
    co_return;
  }
  if (std::holds_alternative<protocol::Ping>(msg)) {
    co_await send_to_conn(protocol::Pong{}, ctx.conn, std::move(envelope.agent_id));
    co_return;
  }
  if (auto* begin = std::get_if<protocol::UploadBegin>(&msg)) {
    if (!envelope.agent_id) {
      co_await send_to_conn(error_msg("noAgentId", "message requires an agentId"), ctx.conn, std::nullopt);
      co_return;
    }
    // A length equal to kMaxUpload passes. A refusal leaves pending_upload as it was, so an
    // earlier announcement still stands.
    if (begin->len > kMaxUpload) {
      co_await send_to_conn(
          upload_error(begin->upload_id, "uploadFailed", fmt::format("upload exceeds {} bytes", kMaxUpload)), ctx.conn,
          std::move(envelope.agent_id));
      co_return;
    }
    // Replaces an announced upload that never got its bytes.
    ctx.pending_upload = PendingUpload{std::move(*envelope.agent_id), std::move(begin->filename), begin->len,
                                       std::move(begin->upload_id)};
    co_return;
  }
  co_await send_to_conn(error_msg("notImplemented", not_implemented_message(protocol::tag_of(msg))), ctx.conn,
                        std::move(envelope.agent_id));
}

}  // namespace server
