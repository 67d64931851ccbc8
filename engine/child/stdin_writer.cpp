/*
 * Writes queued lines to a child's stdin, each followed by a line feed, from one coroutine that
 * owns the pipe. Each round looks at the gone watch, then tries the channel, and sleeps only when
 * neither has anything. A gone mark, a closed channel, a failed write and a thrown exception all
 * lead to the same ending, which closes the pipe and then the queue, so later pushes of lines come
 * back as Closed.
 */
#include "engine/child/stdin_writer.hpp"

#include <array>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "engine/child/task_start.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/io_error.hpp"
#include "runtime/async.hpp"

namespace child {

namespace {

namespace asio = boost::asio;

// Waits until a line is queued, the channel closes or the gone watch changes.
asio::awaitable<void> wait_line_or_gone(LineChannel& channel, runtime::WatchReceiver<bool>& gone) {
  const runtime::detail::AwaitableWake wake(co_await asio::this_coro::executor);
  // A line sent since try_recv came back empty runs the wake at once, so it is not slept through.
  const runtime::detail::WakeRegistration on_line(channel, channel.notify_when_ready(wake.callback()));
  const runtime::detail::WakeRegistration on_gone(gone, gone.notify_when_changed(wake.callback()));
  co_await wake.wait();
}

asio::awaitable<void> stdin_writer(asio::posix::stream_descriptor pipe, std::string agent_id, StdinQueue queue,
                                   GoneWatch gone_watch, TaskEnd end) {
  (void)end;
  runtime::WatchReceiver<bool> gone = gone_watch->subscribe();
  const std::string agent = enginelog::value(agent_id);
  try {
    for (;;) {
      // The close request is looked at first, and only between lines.
      if (gone.get_and_mark()) break;
      std::optional<std::string> line = queue.channel->try_recv();
      if (!line) {
        // Needed before waiting: on a closed channel the wait returns at once, and the loop would
        // spin.
        if (queue.channel->closed()) break;
        co_await wait_line_or_gone(*queue.channel, gone);
        continue;
      }
      const std::size_t len = line->size();
      static constexpr char kLf[1] = {'\n'};
      // Two buffers in one write add the line feed without copying the line, which must stay alive
      // until the write completes.
      const std::array<asio::const_buffer, 2> bufs = {asio::buffer(*line), asio::buffer(kLf, 1)};
      auto [ec, n] = co_await asio::async_write(pipe, bufs, asio::as_tuple(asio::use_awaitable));
      // Done even when the write failed, since the line has left the channel: with 3 queued and
      // the first failing, dropped is 2.
      note_written(queue, len);
      if (ec) {
        const kit::IoKind kind = kit::kind_of_errno(ec.value());
        enginelog::warn("child_stdin_write", fmt::format("agent={} err={}", agent, kit::kind_description(kind)));
        break;
      }
      (void)n;
      if (enginelog::debug_enabled()) enginelog::debug("child_stdin", fmt::format("agent={} bytes={}", agent, len + 1));
    }
  } catch (const std::exception&) {
    // Cancelled (the runtime is stopping): close as on any other end.
  }
  boost::system::error_code ignored;
  pipe.close(ignored);
  const std::size_t dropped = close_queue(queue);
  enginelog::debug("child_stdin_closed", fmt::format("agent={} dropped={}", agent, dropped));
}

}  // namespace

TaskHandle start_stdin_writer(asio::io_context& io, StdinWriterArgs args) {
  asio::posix::stream_descriptor pipe(io, args.pipe.release());
  return start_task(io, nullptr, [&](TaskEnd end) {
    return stdin_writer(std::move(pipe), std::move(args.agent_id), std::move(args.queue), std::move(args.gone),
                        std::move(end));
  });
}

}  // namespace child
