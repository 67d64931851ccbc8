#include "engine/server/serve/serve.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/error.hpp>

#include "engine/build/build_info.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/protocol/envelope.hpp"
#include "engine/protocol/upload_name.hpp"
#include "engine/server/conn/http.hpp"
#include "engine/server/conn/net.hpp"
#include "engine/server/conn/upload.hpp"
#include "engine/server/lifecycle/shared.hpp"
#include "engine/server/lifecycle/wait_watch.hpp"
#include "engine/server/requests/dispatch.hpp"
#include "engine/server/lifecycle/agent_table.hpp"
#include "engine/server/requests/subscriptions.hpp"
#include "engine/server/requests/welcome.hpp"
#include "engine/server_text/text.hpp"
#include "runtime/async.hpp"
#include "runtime/blocking.hpp"

namespace server {

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

// ---- The frame channel with its read budget --------------------------------------

struct InFrame {
  bool text = true;  // else binary
  std::string payload;
};

struct FrameEnded {};

// Received messages waiting for the loop, and the byte credits that bound
// them: the frame reader takes credits before it queues a message, the loop
// gives them back as it takes one. Thread-safe, although both sides run on
// the connection's strand.
class FrameInbox {
 public:
  FrameInbox() = default;
  FrameInbox(const FrameInbox&) = delete;
  FrameInbox& operator=(const FrameInbox&) = delete;

  // Takes `n` credits when that many are free.
  bool try_take_credits(std::size_t n) {
    std::lock_guard lock(mutex_);
    if (credits_ < n) return false;
    credits_ -= n;
    return true;
  }
  runtime::WakeTicket notify_when_credits(std::size_t n, runtime::WakeFn wake) {
    {
      std::lock_guard lock(mutex_);
      if (credits_ < n && !receiver_gone_) return credit_waiters_.add(0, std::move(wake));
    }
    wake();
    return 0;
  }
  bool receiver_gone() const {
    std::lock_guard lock(mutex_);
    return receiver_gone_;
  }

  // False when the loop no longer takes messages (the message is dropped).
  bool push(InFrame frame, std::size_t credits) {
    std::vector<runtime::WakeFn> wakes;
    {
      std::lock_guard lock(mutex_);
      if (receiver_gone_) return false;
      items_.push_back(Item{std::move(frame), credits});
      wakes = item_waiters_.take_all();
    }
    runtime::detail::call_all(std::move(wakes));
    return true;
  }
  void end() {
    std::vector<runtime::WakeFn> wakes;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      wakes = item_waiters_.take_all();
    }
    runtime::detail::call_all(std::move(wakes));
  }

  // The next message, its credits already given back.
  std::variant<InFrame, runtime::Empty, FrameEnded> try_pop() {
    std::vector<runtime::WakeFn> wakes;
    std::optional<InFrame> frame;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) {
        if (ended_) return FrameEnded{};
        return runtime::Empty{};
      }
      credits_ += items_.front().credits;
      frame.emplace(std::move(items_.front().frame));
      items_.pop_front();
      wakes = credit_waiters_.take_all();
    }
    runtime::detail::call_all(std::move(wakes));
    return std::move(*frame);
  }
  runtime::WakeTicket notify_when_ready(runtime::WakeFn wake) {
    {
      std::lock_guard lock(mutex_);
      if (items_.empty() && !ended_) return item_waiters_.add(0, std::move(wake));
    }
    wake();
    return 0;
  }
  bool cancel_wake(runtime::WakeTicket ticket) {
    if (ticket == 0) return false;
    std::lock_guard lock(mutex_);
    return item_waiters_.remove(ticket);
  }
  bool cancel_credit_wake(runtime::WakeTicket ticket) {
    if (ticket == 0) return false;
    std::lock_guard lock(mutex_);
    return credit_waiters_.remove(ticket);
  }

  // The loop has left: queued messages are dropped, the frame reader stops.
  void close_receiver() {
    std::vector<runtime::WakeFn> wakes;
    std::deque<Item> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      dropped.swap(items_);
      wakes = credit_waiters_.take_all();
    }
    runtime::detail::call_all(std::move(wakes));
  }

 private:
  struct Item {
    InFrame frame;
    std::size_t credits;
  };

  mutable std::mutex mutex_;  // guards every member below; never held while a wake-up runs
  std::deque<Item> items_;
  std::size_t credits_ = kReadBudget;
  bool ended_ = false;
  bool receiver_gone_ = false;
  runtime::detail::WakeList item_waiters_;
  runtime::detail::WakeList credit_waiters_;
};

// The frame reader's side of the inbox, for a wait on credits.
struct CreditWaits {
  FrameInbox& inbox;
  bool cancel_wake(runtime::WakeTicket ticket) { return inbox.cancel_credit_wake(ticket); }
};

// Reads messages ahead of the loop within the read budget. Sets the
// connection's closed signal when it ends.
asio::awaitable<void> conn_frame_reader(WebSocket& ws, std::shared_ptr<FrameInbox> inbox, ConnHandle conn) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    InFrame frame;
    const boost::system::error_code ec = co_await ws_read_message(ws, frame.payload, frame.text);
    if (ec) {
      const bool end_of_stream = ec == websocket::error::closed || ec == asio::error::eof;
      if (!end_of_stream && ec != asio::error::operation_aborted) enginelog::debug("conn_read", "err=" + ec.message());
      break;
    }
    const std::size_t credits = std::clamp<std::size_t>(frame.payload.size(), 1, kReadBudget);
    while (!inbox->try_take_credits(credits) && !inbox->receiver_gone()) {
      const runtime::detail::AwaitableWake wake(executor);
      CreditWaits waits{*inbox};
      const runtime::detail::WakeRegistration registration(waits, inbox->notify_when_credits(credits, wake.callback()));
      co_await wake.wait();
    }
    if (!inbox->push(std::move(frame), credits)) break;
  }
  inbox->end();
  conn->mark_closed();
}

// Background work of a connection runs beside its strand, on the io_context.
asio::any_io_executor background_executor(const asio::any_io_executor& executor) {
  if (const auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  return executor;
}

// ---- Upload completion -----------------------------------------------------------

asio::awaitable<void> finish_upload(std::shared_ptr<Shared> shared, ConnHandle conn, PendingUpload upload,
                                    std::string bytes) {
  const std::optional<std::string> agent = upload.agent_id;
  auto reply_error = [&](std::string_view code, std::string_view message) {
    return send_to_conn(upload_error(upload.upload_id, code, message), conn, agent);
  };
  const ChildPtr child = lookup_agent(*shared, upload.agent_id);
  if (!child) {
    co_await reply_error("noChild", "no clone known for this agent");
    co_return;
  }
  const std::optional<std::string> name = protocol::safe_upload_name(upload.filename);
  if (!name) {
    co_await reply_error("uploadFailed", "unusable filename");
    co_return;
  }
  const std::filesystem::path dir = std::filesystem::path(child->cwd) / kUploadDir;
  std::optional<kit::IoResult<std::filesystem::path>> written;
  try {
    auto job = [dir, name = *name, bytes = std::move(bytes)] { return write_upload(dir, name, bytes); };
    written = co_await runtime::blocking(std::move(job));
  } catch (...) {
    written.reset();
  }
  if (!written) {
    co_await reply_error("uploadFailed", "upload task failed");
    co_return;
  }
  if (!*written) {
    enginelog::warn("upload_failed", fmt::format("agent={} err={}", log_value(upload.agent_id),
                                                 kit::kind_description(written->error().kind)));
    co_await reply_error("uploadFailed", "could not write upload");
    co_return;
  }
  enginelog::info("upload", fmt::format("agent={} bytes={}", log_value(upload.agent_id), upload.len));
  protocol::ServerMsg uploaded = protocol::Uploaded{lossy_utf8(written->value().string()), upload.upload_id};
  co_await send_to_conn(std::move(uploaded), conn, agent);
}

// ---- The loop's state --------------------------------------------------------------

struct Loop {
  std::shared_ptr<Shared> shared;
  ConnHandle conn;
  // Shared with the lanes' tasks, which may outlive the loop.
  std::shared_ptr<ConnState> state;
  bool hello_seen = false;
  asio::any_io_executor home;  // the connection's strand
  asio::any_io_executor background;
  std::optional<DispatchContext> ctx{};  // made once; holds the connection until teardown

  DispatchContext& context() {
    if (!ctx) ctx.emplace(DispatchContext{shared, conn, state, home, background});
    return *ctx;
  }

  asio::awaitable<void> on_text(std::string text) {
    auto envelope = protocol::decode_client_envelope(text);
    if (!envelope) {
      enginelog::warn("bad_envelope", fmt::format("bytes={} err_line={}", text.size(), envelope.error().line));
      co_await send_bad_envelope(conn);
      co_return;
    }
    if (hello_seen) {
      co_await dispatch(std::move(*envelope), context());
      co_return;
    }
    const auto* hello = std::get_if<protocol::Hello>(&envelope->msg);
    if (!hello) {
      co_await send_to_conn(error_msg("badRequest", "hello must be the first message"), conn, std::nullopt);
      co_return;
    }
    hello_seen = true;
    conn->set_run_id(hello->client_run_id);
    record_hello(*shared, *conn,
                 hello->client_label ? std::optional<std::string_view>(*hello->client_label) : std::nullopt,
                 hello->capabilities);
    const std::optional<std::string_view> build = protocol::engine_build_id();
    enginelog::info(
        "handshake",
        fmt::format("client_protocol={} daemon_protocol={} client_version={} build={} match={}",
                    hello->protocol_version, protocol::kProtocolVersion,
                    hello->client_version ? log_value(*hello->client_version) : std::string("-"),
                    build ? *build : std::string_view("-"), hello->protocol_version == protocol::kProtocolVersion));
    co_await send_to_conn(welcome(*shared), conn, std::nullopt);
  }

  asio::awaitable<void> on_binary(std::string bytes) {
    std::optional<PendingUpload> upload = std::exchange(state->pending_upload, std::nullopt);
    if (!upload) {
      co_await send_to_conn(upload_error(std::nullopt, "badRequest", "binary frame without an uploadBegin"), conn,
                            std::nullopt);
      co_return;
    }
    if (bytes.size() > kMaxUpload || bytes.size() != upload->len) {
      std::optional<std::string> agent = upload->agent_id;
      co_await send_to_conn(upload_error(upload->upload_id, "uploadFailed", "upload length mismatch"), conn,
                            std::move(agent));
      co_return;
    }
    // The file is written on the blocking pool while the loop goes on reading;
    // behind the agent's open lane (a spawn under way) when it has one.
    LaneKey lane = LaneKey::agent(upload->agent_id);
    if (state->lanes.open(lane)) {
      LaneJob job = [upload = std::move(*upload), bytes = std::move(bytes)](const DispatchContext& c) mutable {
        return finish_upload(c.shared, c.conn, std::move(upload), std::move(bytes));
      };
      run_in_lane(context(), std::move(lane), std::move(job));
      co_return;
    }
    spawn_background(context(), finish_upload(shared, conn, std::move(*upload), std::move(bytes)));
  }

  // A new child was registered for `agent_id`: this connection's subscription
  // of that agent, when it has one, follows it to the new child (no replay).
  void on_spawn_notice(const std::string& agent_id) {
    const ChildPtr child = lookup_agent(*shared, agent_id);
    if (!child) return;
    if (!child->alive->load()) {
      unregister_child(*shared, child, false);
      return;
    }
    if (!state->ended) subscribe(conn, state->subscriptions, agent_id, child, home);
  }
};

}  // namespace

// ---- The reader loop ----------------------------------------------------------------------

asio::awaitable<void> conn_read_loop(WebSocket ws, std::shared_ptr<Shared> shared) {
  const auto strand = co_await asio::this_coro::executor;
  auto [sender, receiver] = make_out_queue();
  Loop loop{shared, Connection::create(std::move(sender)), std::make_shared<ConnState>(), false, strand,
            background_executor(strand), std::nullopt};
  ConnHandle conn = loop.conn;

  // Both tasks use `ws`, which lives in this frame: the loop returns only
  // after both have ended.
  auto writer_done = std::make_shared<runtime::Watch<bool>>(false);
  auto reader_done = std::make_shared<runtime::Watch<bool>>(false);
  auto writer_rx = writer_done->subscribe();
  auto reader_rx = reader_done->subscribe();
  asio::co_spawn(strand, conn_writer(ws, std::move(receiver), conn->flushes()),
                 [writer_done](std::exception_ptr) { writer_done->set(true); });
  std::optional<ClientRegistration> registration(register_client(shared, conn));
  auto inbox = std::make_shared<FrameInbox>();
  asio::co_spawn(strand, conn_frame_reader(ws, inbox, conn),
                 [reader_done](std::exception_ptr) { reader_done->set(true); });
  runtime::BroadcastReceiver<std::string> respawns = subscribe_respawns(*shared);
  bool respawns_open = true;
  runtime::WatchReceiver<bool> teardown = conn->teardown_receiver();
  bool torn_down = false;

  try {
    for (;;) {
      if (teardown.has_changed() && teardown.get_and_mark()) {
        enginelog::warn("conn_teardown", "reason=outQueueStalled");
        torn_down = true;
        break;
      }
      if (respawns_open) {
        runtime::TryRecv<std::string> notice = respawns.try_recv();
        if (std::string* agent = std::get_if<0>(&notice)) {
          loop.on_spawn_notice(*agent);
          continue;
        }
        if (std::holds_alternative<runtime::Lagged>(notice)) {
          std::vector<std::string> agents;
          for (const auto& entry : loop.state->subscriptions) agents.push_back(entry.first);
          for (const std::string& agent : agents) loop.on_spawn_notice(agent);
          continue;
        }
        // The server state owns the broadcast; once it is closed there is nothing more to follow.
        if (std::holds_alternative<runtime::Closed>(notice)) respawns_open = false;
      }
      auto item = inbox->try_pop();
      if (InFrame* frame = std::get_if<InFrame>(&item)) {
        if (frame->text) {
          co_await loop.on_text(std::move(frame->payload));
        } else {
          co_await loop.on_binary(std::move(frame->payload));
        }
        continue;
      }
      if (std::holds_alternative<FrameEnded>(item)) break;

      // The frame reader, on this strand, hands a message over by resuming
      // this loop at once: it holds no lock while it does.
      const runtime::detail::AwaitableWake wake(strand, runtime::detail::WakeResume::direct);
      const runtime::detail::WakeRegistration on_teardown(teardown, teardown.notify_when_changed(wake.callback()));
      std::optional<runtime::detail::WakeRegistration<runtime::BroadcastReceiver<std::string>>> on_notice;
      if (respawns_open) on_notice.emplace(respawns, respawns.notify_when_ready(wake.callback()));
      const runtime::detail::WakeRegistration on_frame(*inbox, inbox->notify_when_ready(wake.callback()));
      co_await wake.wait();
    }
  } catch (...) {
    // Nothing may leave this frame while the writer and the frame reader use `ws`.
    torn_down = true;
  }

  // Teardown. A stalled connection's peer is not reading: closing the socket
  // aborts the frame reader and the writer alike.
  inbox->close_receiver();
  if (torn_down) ws_abort(ws);
  co_await wait_watch(std::move(reader_rx));
  conn->mark_closed();
  // Requests still in the lanes run on (each ends soon: their waits stop at
  // the connection's close or a deadline), but none subscribes any more.
  loop.state->ended = true;
  for (const auto& entry : loop.state->subscriptions)
    enginelog::debug("unsubscribe_on_close", "agent=" + log_value(entry.first));
  loop.state->subscriptions.clear();
  loop.state->pending_upload.reset();
  registration.reset();
  loop.ctx.reset();
  loop.conn.reset();
  conn.reset();
  // The writer ends once every holder of the connection (the lanes' tasks
  // among them) has let go and the queue is drained, or at once when its
  // socket was closed.
  co_await wait_watch(std::move(writer_rx));
}

}  // namespace server
