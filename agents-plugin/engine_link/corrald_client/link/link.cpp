#include "agents-plugin/engine_link/corrald_client/link/link.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/engine_link/corrald_client/link/link_net.hpp"
#include "engine/enginelog/escape.hpp"

namespace corrald_client {

std::optional<std::uint16_t> Endpoint::port() const {
  if (const auto* local = std::get_if<Local>(&where)) return local->port;
  return std::nullopt;
}

std::string Endpoint::label() const {
  if (is_local()) return "local";
  return "host:" + std::get<Remote>(where).host_id;
}

std::string LinkError::describe() const {
  if (cause.empty()) return text;
  return text + ": " + cause;
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != 0x09) || byte == 0x7F;
  });
}

protocol::ClientMsg hello_message(std::vector<std::string> capabilities) {
  protocol::Hello hello;
  hello.protocol_version = 2;
  hello.client_version = "0.1.0";
  hello.client_run_id = client_run_id();
  hello.client_label = "Vantory";
  hello.capabilities = std::move(capabilities);
  return protocol::ClientMsg{std::move(hello)};
}

protocol::ClientMsg main_hello() { return hello_message({"browserRelay"}); }

namespace {

std::string link_make_run_id() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No entropy source at all: still one id per process, from the clock and pid.
      const auto seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        (static_cast<std::uint64_t>(::getpid()) << 32);
      for (std::size_t i = filled; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(seed >> ((i % 8) * 8));
      filled = bytes.size();
    }
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string out;
  out.reserve(36);
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace

const std::string& client_run_id() {
  static const std::string id = link_make_run_id();
  return id;
}

std::string_view token_failure_reason(std::string_view error_message) {
  if (error_message == "corraldTokenInsecure") return "corraldTokenInsecure";
  return "noToken";
}

void log_link_end(const corrald_io::LinkEnd& end) {
  using Kind = corrald_io::LinkEnd::Kind;
  switch (end.kind) {
    case Kind::closed: applog::stamped(applog::Level::info, "corrald.disconnected", "reason=closed"); return;
    case Kind::peer_close: applog::stamped(applog::Level::info, "corrald.disconnected", "reason=peer_close"); return;
    case Kind::failed:
      applog::stamped(applog::Level::warn, "corrald.read_failed", "err=" + enginelog::value(end.word));
      return;
  }
}

namespace corrald_io {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;

std::atomic<std::uint64_t> link_next_id{1};
std::atomic<std::size_t> link_live_states{0};

// One sender's wait for its batch. A small message is usually on the socket
// within microseconds of being queued: the sender looks for its outcome for
// a short while before it sleeps, which spares the link's thread a wake-up
// system call and the sender a trip through the scheduler.
struct LinkReply {
  static constexpr auto kSpin = std::chrono::microseconds(50);

  std::mutex mu;  // a leaf, held only to set or wait for the outcome
  std::condition_variable cv;
  std::optional<WriteOutcome> outcome;  // guarded by mu
  bool sleeping = false;                // guarded by mu: the sender waits on cv
  std::atomic<bool> ready{false};       // set once outcome is

  void put(const WriteOutcome& o) {
    bool wake = false;
    {
      std::lock_guard lock(mu);
      if (outcome) return;
      outcome = o;
      ready.store(true, std::memory_order_release);
      wake = sleeping;
    }
    if (wake) cv.notify_all();
  }
  WriteOutcome take() {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (unsigned i = 0; !ready.load(std::memory_order_acquire); ++i) {
      if (i % 64 == 63 && std::chrono::steady_clock::now() >= until) break;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    std::unique_lock lock(mu);
    sleeping = true;
    cv.wait(lock, [&] { return outcome.has_value(); });
    return *outcome;
  }
};

struct LinkBatch {
  std::vector<Message> messages;
  std::uint64_t bytes = 0;
  Completion on_done;
  std::shared_ptr<LinkReply> reply;

  void complete(const WriteOutcome& o) {
    if (on_done) {
      try {
        on_done(o);
      } catch (...) {  // a completion must not take the link's thread down
      }
    }
    reply->put(o);
  }
};

std::uint64_t link_message_size(const Message& m) { return m.payload.size(); }

// The executor of the link's read handler. The stream completes a read that
// needed no socket work by posting it, which costs a trip through the reactor
// (an epoll_wait) per message. While the link's thread is inside its read
// loop (`in_loop`), such a completion runs at once instead (up to a small
// nesting depth) and the loop takes it; otherwise this is the context's own
// executor.
class LinkReadExecutor {
 public:
  // Whether completions may run at once, and how deeply they are nested now.
  struct Inline {
    bool in_loop = false;
    int depth = 0;
  };
  static constexpr int kMaxDepth = 16;

  LinkReadExecutor(asio::io_context& ioc, Inline* state) noexcept : ioc_(&ioc), state_(state) {}

  asio::io_context& context() const noexcept { return *ioc_; }
  void on_work_started() const noexcept { inner().on_work_started(); }
  void on_work_finished() const noexcept { inner().on_work_finished(); }

  template <class F, class A>
  void dispatch(F&& f, const A& a) const {
    if (now_ok()) return run_now(std::forward<F>(f));
    inner().dispatch(std::forward<F>(f), a);
  }
  template <class F, class A>
  void post(F&& f, const A& a) const {
    if (now_ok()) return run_now(std::forward<F>(f));
    inner().post(std::forward<F>(f), a);
  }
  template <class F, class A>
  void defer(F&& f, const A& a) const {
    if (now_ok()) return run_now(std::forward<F>(f));
    inner().defer(std::forward<F>(f), a);
  }

  [[maybe_unused]] friend bool operator==(const LinkReadExecutor& a, const LinkReadExecutor& b) noexcept {
    return a.ioc_ == b.ioc_ && a.state_ == b.state_;
  }

 private:
  asio::io_context::executor_type inner() const noexcept { return ioc_->get_executor(); }
  bool now_ok() const noexcept { return state_->in_loop && state_->depth < kMaxDepth; }
  template <class F>
  void run_now(F&& f) const {
    std::decay_t<F> run(std::forward<F>(f));
    ++state_->depth;
    struct Unnest {
      int& depth;
      ~Unnest() { --depth; }
    } unnest{state_->depth};
    std::move(run)();
  }

  asio::io_context* ioc_;
  Inline* state_;
};

}  // namespace
}  // namespace corrald_io

struct corrald_io::CorraldIo::Impl : std::enable_shared_from_this<corrald_io::CorraldIo::Impl> {
  // Messages handed to the consumer in one step: bounds how long a message
  // waits in the thread's own batch while the socket still has more.
  static constexpr std::size_t kBatchMessages = 128;
  static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

  // Declared first: outlives the stream and the timer, which use it.
  asio::io_context ioc{1};
  std::unique_ptr<link_net::LinkWsStream> ws;
  asio::steady_timer write_timer{ioc};  // the send budget of the message being written
  asio::steady_timer close_timer{ioc};  // bounds the closing handshake after the engine's Close
  std::string label;
  std::uint64_t id = 0;
  LinkOptions options;
  // A duplicate of the socket, only ever shut down (from any thread); closed
  // with the Impl, so its number is never reused under a late close().
  int control_fd = -1;

  // Lock order: a leaf; never held over socket work, a completion or a wait
  // other than on its own condition variable.
  mutable std::mutex mu;
  std::deque<LinkBatch> outbound;    // batches not yet taken by the thread
  std::size_t queued_frames = 0;     // messages in `outbound`
  std::uint64_t queued_bytes = 0;    // their payload bytes
  bool write_wake = false;           // the thread will look at `outbound` again without being posted to
  std::deque<Message> inbound;       // whole messages for the consumer
  std::size_t inbound_bytes = 0;     // their payload bytes
  std::vector<std::string> spare;    // buffers of handled messages, for the thread to read into
  std::size_t spare_bytes = 0;       // their capacity
  bool closed = false;               // close() was called
  std::optional<LinkEnd> end;        // set once, when the thread finishes
  std::condition_variable consumer_cv;
  std::atomic<bool> closing{false};  // close() was called (read without the lock)

  // The link's thread alone touches these.
  bool reading = false;
  bool writing = false;
  bool ending = false;
  std::optional<LinkEnd> pending_end;  // the first reason the link ends with
  beast::flat_buffer read_buf;
  std::vector<Message> batch;          // read, not yet handed to the consumer
  std::size_t batch_bytes = 0;
  std::vector<std::string> reuse;      // buffers taken from `spare`, read into next
  std::size_t seen_messages = 0;       // the inbound queue as last seen, plus `batch`
  std::size_t seen_bytes = 0;
  LinkReadExecutor::Inline starting_read;  // in_loop: inside async_read, a completion now is an immediate one
  std::optional<error_code> read_now;  // that immediate completion's result
  std::optional<LinkBatch> current;    // the batch being written
  std::size_t write_index = 0;
  std::size_t write_offset = 0;        // of the message at write_index, written so far
  // The budget timer is armed once and re-armed from its own handler while
  // writes go on, rather than set and cancelled around every message.
  std::chrono::steady_clock::time_point write_deadline{};
  bool budget_armed = false;
  bool write_timed_out = false;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

  Impl() { link_live_states.fetch_add(1, std::memory_order_relaxed); }
  ~Impl() {
    if (control_fd >= 0) ::close(control_fd);
    link_live_states.fetch_sub(1, std::memory_order_relaxed);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The consumer's handled messages: buffers the thread may read into, kept
  // while few (one batch's worth, at most 1 MiB of capacity).
  static constexpr std::size_t kSpareBuffers = 256;
  static constexpr std::size_t kSpareBytes = std::size_t{1} << 20;
  // A message is written this much at a time, each part under the write budget.
  static constexpr std::size_t kWritePart = std::size_t{1} << 20;
  void keep_spares_locked(std::vector<Message>& handled) {
    for (Message& m : handled) {
      const std::size_t capacity = m.payload.capacity();
      if (spare.size() >= kSpareBuffers || spare_bytes + capacity > kSpareBytes) break;
      // A text short enough to be held inline has no buffer worth keeping.
      if (capacity <= std::string().capacity() || capacity > kReusedPayloadMax) continue;
      spare_bytes += capacity;
      spare.push_back(std::move(m.payload));
    }
  }

  bool inbound_full_locked() const {
    return inbound.size() >= options.inbound_max_messages || inbound_bytes >= options.inbound_max_bytes;
  }

  void shutdown_socket() const {
    if (control_fd >= 0) ::shutdown(control_fd, SHUT_RDWR);
  }

  void run() {
    work.emplace(ioc.get_executor());
    // After the engine's Close, Beast answers it and waits for the engine to
    // end the connection; an engine that never does must not hold the link.
    ws->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close || ending) return;
      close_timer.expires_after(options.close_timeout);
      close_timer.async_wait([self = shared_from_this()](error_code ec) {
        if (!ec) self->end_with(LinkEnd{LinkEnd::Kind::peer_close, {}});
      });
    });
    ws->next_layer().complete_inline(true);
    asio::post(ioc, [self = shared_from_this()] {
      self->maybe_read();
      self->maybe_write();
    });
    try {
      ioc.run();
    } catch (...) {
      pending_end = LinkEnd{LinkEnd::Kind::failed, "panic"};
    }
    finish();
    release_handlers();
  }

  // Every handler still held by the context holds this state: the stream's
  // paused operations, completions posted meanwhile, and, after a failure
  // inside a handler, timers still waiting. They are run out or destroyed
  // here, so that none keeps the state alive in a cycle through `ioc`.
  void release_handlers() {
    error_code ignored;
    write_timer.cancel();
    close_timer.cancel();
    ws->control_callback();
    ws->next_layer().close(ignored);
    for (int round = 0; round < 64; ++round) {
      ioc.restart();
      std::size_t ran = 0;
      try {
        ran = ioc.poll();
      } catch (...) {
        ran = 1;
      }
      if (ran == 0) break;
    }
    ws.reset();
    ioc.restart();
    try {
      ioc.poll();
    } catch (...) {
    }
  }

  // The link ends with `why` (the first reason wins): every operation on
  // the socket is cancelled and the context runs out of work.
  void end_with(LinkEnd why) {
    if (ending) return;
    ending = true;
    flush_batch();
    {
      std::lock_guard lock(mu);
      if (closed) why = LinkEnd{LinkEnd::Kind::closed, {}};
    }
    pending_end = std::move(why);
    error_code ignored;
    write_timer.cancel();
    close_timer.cancel();
    ws->next_layer().close(ignored);
    work.reset();
  }

  // Hands the messages read so far to the consumer: one lock and at most
  // one wake-up for the lot.
  void flush_batch() {
    if (batch.empty()) return;
    {
      std::lock_guard lock(mu);
      for (auto& m : batch) inbound.push_back(std::move(m));
      inbound_bytes += batch_bytes;
      seen_messages = inbound.size();
      seen_bytes = inbound_bytes;
      if (reuse.empty()) {
        reuse.swap(spare);
        spare_bytes = 0;
      }
    }
    batch.clear();
    batch_bytes = 0;
    consumer_cv.notify_one();
  }

  // True when no read may start: the queue (as last seen, with this
  // thread's batch) is at a limit. The queue only shrinks behind this
  // thread's back, so a stale view errs towards handing the batch over and
  // looking again under the lock.
  bool inbound_full() {
    if (seen_messages < options.inbound_max_messages && seen_bytes < options.inbound_max_bytes) return false;
    flush_batch();
    std::lock_guard lock(mu);
    seen_messages = inbound.size();
    seen_bytes = inbound_bytes;
    return inbound_full_locked();
  }

  void maybe_read() {
    if (reading || ending) return;
    read_loop();
  }

  // Reads messages until the socket has no whole one left, then hands the
  // batch over. A read that completes inside `async_read` (its bytes were
  // already buffered) is taken here, in this loop, not by recursion.
  void read_loop() {
    for (;;) {
      if (ending) return;
      if (closing.load(std::memory_order_relaxed)) {
        flush_batch();
        ending_closed_later();
        return;
      }
      if (inbound_full()) return;
      if (batch.size() >= kBatchMessages || batch_bytes >= kBatchBytes) flush_batch();
      reading = true;
      starting_read.in_loop = true;
      read_now.reset();
      ws->async_read(read_buf, asio::bind_executor(LinkReadExecutor(ioc, &starting_read),
                                                   [self = shared_from_this()](error_code ec, std::size_t) {
                                                     self->on_read(ec);
                                                   }));
      starting_read.in_loop = false;
      if (!read_now) {  // waits for the socket: what was read meanwhile goes to the consumer now
        flush_batch();
        return;
      }
      const error_code ec = *read_now;
      read_now.reset();
      if (!took_message(ec)) return;
    }
  }

  void on_read(error_code ec) {
    if (starting_read.in_loop) {
      read_now = ec;
      reading = false;
      return;
    }
    reading = false;
    if (!took_message(ec)) return;
    read_loop();
  }

  // The read's result joins the batch; false when the link ends with it.
  bool took_message(error_code ec) {
    reading = false;
    if (ending) return false;
    if (ec) {
      flush_batch();
      if (ec == websocket::error::closed) {
        end_with(LinkEnd{LinkEnd::Kind::peer_close, {}});
      } else {
        end_with(LinkEnd{LinkEnd::Kind::failed, std::string(link_net::link_word(ec))});
      }
      return false;
    }
    Message m{ws->got_text() ? Message::Kind::text : Message::Kind::binary, {}};
    if (!reuse.empty()) {
      m.payload = std::move(reuse.back());
      reuse.pop_back();
    }
    const auto bytes = read_buf.cdata();
    m.payload.assign(static_cast<const char*>(bytes.data()), bytes.size());
    read_buf.consume(read_buf.size());
    // Keep no large buffer around after a large message.
    if (read_buf.capacity() > (std::size_t{1} << 20)) read_buf.shrink_to_fit();
    batch_bytes += m.payload.size();
    seen_bytes += m.payload.size();
    ++seen_messages;
    batch.push_back(std::move(m));
    return true;
  }

  void ending_closed_later() {
    asio::post(ioc, [self = shared_from_this()] { self->end_with(LinkEnd{LinkEnd::Kind::closed, {}}); });
  }

  void maybe_write() {
    if (writing || ending) return;
    {
      std::lock_guard lock(mu);
      if (outbound.empty()) {
        write_wake = false;
        return;
      }
      current.emplace(std::move(outbound.front()));
      outbound.pop_front();
      queued_frames -= current->messages.size();
      queued_bytes -= std::min(queued_bytes, current->bytes);
      write_wake = true;  // the batch's end looks at the queue again
    }
    writing = true;
    write_index = 0;
    write_offset = 0;
    write_next();
  }

  void complete_current(const WriteOutcome& outcome) {
    LinkBatch done = std::move(*current);
    current.reset();
    writing = false;
    done.complete(outcome);
  }

  void arm_budget() {
    if (budget_armed) return;
    budget_armed = true;
    write_timer.expires_at(write_deadline);
    write_timer.async_wait([self = shared_from_this()](error_code ec) { self->on_budget_timer(ec); });
  }

  void on_budget_timer(error_code ec) {
    budget_armed = false;
    if (ec || ending || !writing || write_timed_out) return;
    if (std::chrono::steady_clock::now() < write_deadline) {
      arm_budget();  // armed for an earlier message: wait for this one's deadline
      return;
    }
    on_budget_passed();
  }

  void write_next() {
    if (write_index == current->messages.size()) {
      complete_current(WriteOutcome{WriteOutcome::Kind::written, {}, write_index == 0 ? 0 : write_index - 1});
      maybe_write();
      return;
    }
    const Message& m = current->messages[write_index];
    write_timed_out = false;
    // The budget is for a write that makes no progress, as a socket's send
    // time-out is: a large message goes out in parts, each with the whole
    // budget, so a slow but moving link is not taken for a stalled one.
    write_deadline = std::chrono::steady_clock::now() + options.send_budget;
    arm_budget();
    if (m.kind == Message::Kind::close) {
      ws->async_close(websocket::close_reason(websocket::close_code::normal, m.payload),
                      [self = shared_from_this()](error_code ec) { self->on_written(ec, 0); });
      return;
    }
    if (write_offset == 0) ws->text(m.kind == Message::Kind::text);
    const std::size_t part = std::min(m.payload.size() - write_offset, kWritePart);
    const bool last = write_offset + part == m.payload.size();
    ws->async_write_some(last, asio::buffer(m.payload.data() + write_offset, part),
                         [self = shared_from_this(), part](error_code ec, std::size_t) { self->on_written(ec, part); });
  }

  void on_budget_passed() {
    write_timed_out = true;
    const auto& m = current->messages[write_index];
    applog::stamped(applog::Level::warn, "corrald.write_timeout",
                    fmt::format("endpoint={} bytes={} budget_ms={}", enginelog::value(label), link_message_size(m),
                                options.send_budget.count()));
    shutdown_socket();
    error_code ignored;
    ws->next_layer().cancel(ignored);
  }

  void on_written(error_code ec, std::size_t part) {
    if (!current) return;  // the link's end already refused the batch
    if (!ec && !write_timed_out) {
      const Message& m = current->messages[write_index];
      if (m.kind != Message::Kind::close && write_offset + part < m.payload.size()) {
        write_offset += part;
        write_next();
        return;
      }
      write_offset = 0;
      ++write_index;
      if (ending && write_index < current->messages.size()) {  // the rest of the batch never goes out
        complete_current(WriteOutcome{WriteOutcome::Kind::link_closed, {}, write_index});
        return;
      }
      write_next();
      return;
    }
    const std::size_t index = write_index;
    if (write_timed_out) {
      complete_current(WriteOutcome{WriteOutcome::Kind::timed_out, {}, index});
      end_with(LinkEnd{LinkEnd::Kind::failed, "io"});
      return;
    }
    // The link ended under the write, or close() shut the socket before its
    // end reached this thread: the write failed because of the close.
    if (ending || closing.load(std::memory_order_relaxed)) {
      complete_current(WriteOutcome{WriteOutcome::Kind::link_closed, {}, index});
      return;
    }
    if (ec.category() == asio::error::get_system_category()) shutdown_socket();
    complete_current(WriteOutcome{WriteOutcome::Kind::write_failed, ec.message(), index});
    end_with(LinkEnd{LinkEnd::Kind::failed, "io"});
  }

  // The thread's last step, whatever ended it: the end is published, queued
  // batches are refused, the consumer drains what arrived.
  void finish() {
    ending = true;
    if (!pending_end) pending_end = LinkEnd{LinkEnd::Kind::failed, "panic"};
    std::deque<LinkBatch> refused;
    {
      std::lock_guard lock(mu);
      for (auto& m : batch) inbound.push_back(std::move(m));
      inbound_bytes += batch_bytes;
      end = *pending_end;
      queued_frames = 0;
      queued_bytes = 0;
      refused.swap(outbound);
    }
    batch.clear();
    batch_bytes = 0;
    shutdown_socket();
    error_code ignored;
    if (ws) ws->next_layer().close(ignored);
    consumer_cv.notify_all();
    if (current) {
      refused.push_front(std::move(*current));
      current.reset();
    }
    for (auto& b : refused) b.complete(WriteOutcome{WriteOutcome::Kind::link_closed, {}, 0});
  }
};

namespace corrald_io {

std::expected<std::shared_ptr<CorraldIo>, LinkError> CorraldIo::connect(const Endpoint& endpoint,
                                                                        std::string_view token) {
  return connect(endpoint, token, LinkOptions{});
}

std::expected<std::shared_ptr<CorraldIo>, LinkError> CorraldIo::connect(const Endpoint& endpoint,
                                                                        std::string_view token,
                                                                        const LinkOptions& options) {
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  auto ws = link_net::open_link_ws(impl->ioc, endpoint, token, options);
  if (!ws) return std::unexpected(std::move(ws.error()));
  impl->ws = std::move(*ws);
  impl->label = endpoint.label();
  impl->id = link_next_id.fetch_add(1, std::memory_order_relaxed);
  impl->control_fd = ::fcntl(impl->ws->next_layer().native_handle(), F_DUPFD_CLOEXEC, 0);
  if (impl->control_fd < 0) {
    return std::unexpected(LinkError{std::string(link_text::kStartIo), std::strerror(errno)});
  }
  auto io = std::make_shared<CorraldIo>(impl);
  try {
    io->thread_ = std::thread([impl] {
      ::pthread_setname_np(::pthread_self(), "corrald-io");
      impl->run();
    });
  } catch (const std::exception& e) {
    return std::unexpected(LinkError{std::string(link_text::kStartIo), e.what()});
  }
  return io;
}

CorraldIo::CorraldIo(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

CorraldIo::~CorraldIo() {
  close();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

const std::string& CorraldIo::label() const { return impl_->label; }
std::uint64_t CorraldIo::id() const { return impl_->id; }

WriteOutcome CorraldIo::send(std::vector<Message> messages, Completion on_done) {
  std::uint64_t bytes = 0;
  for (const auto& m : messages) {
    const auto size = link_message_size(m);
    bytes = (bytes > UINT64_MAX - size) ? UINT64_MAX : bytes + size;
  }
  const std::size_t frames = messages.size();
  auto reply = std::make_shared<LinkReply>();
  std::size_t was_frames = 0;
  std::uint64_t was_bytes = 0;
  bool wake = false;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->end || impl_->closed) return WriteOutcome{WriteOutcome::Kind::link_closed, {}, 0};
    const auto& opt = impl_->options;
    const bool over_frames = impl_->queued_frames + frames > opt.outbound_max_frames;
    const bool over_bytes =
        impl_->queued_bytes > UINT64_MAX - bytes || impl_->queued_bytes + bytes > opt.outbound_max_bytes;
    if (!impl_->outbound.empty() && (over_frames || over_bytes)) {
      was_frames = impl_->queued_frames;
      was_bytes = impl_->queued_bytes;
      reply.reset();
    } else {
      impl_->outbound.push_back(LinkBatch{std::move(messages), bytes, std::move(on_done), reply});
      impl_->queued_frames += frames;
      impl_->queued_bytes += bytes;
      // A thread that is writing takes this batch when its own ends.
      wake = !std::exchange(impl_->write_wake, true);
    }
  }
  if (!reply) {
    applog::stamped(applog::Level::warn, "corrald.send_queue_full",
                    fmt::format("endpoint={} queued_frames={} queued_bytes={} frames={} bytes={}",
                                enginelog::value(impl_->label), was_frames, was_bytes, frames, bytes));
    return WriteOutcome{WriteOutcome::Kind::queue_full, {}, 0};
  }
  if (wake) {
    asio::post(impl_->ioc, [weak = std::weak_ptr<Impl>(impl_)] {
      if (auto impl = weak.lock()) impl->maybe_write();
    });
  }
  return reply->take();
}

WriteOutcome CorraldIo::send_text(std::string payload) {
  std::vector<Message> messages;
  messages.push_back(Message{Message::Kind::text, std::move(payload)});
  return send(std::move(messages));
}

Received CorraldIo::recv(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(impl_->mu);
  for (;;) {
    if (!impl_->inbound.empty()) {
      const bool was_full = impl_->inbound_full_locked();
      Message m = std::move(impl_->inbound.front());
      impl_->inbound.pop_front();
      impl_->inbound_bytes -= m.payload.size();
      const bool room_now = was_full && !impl_->inbound_full_locked();
      lock.unlock();
      if (room_now) {
        asio::post(impl_->ioc, [weak = std::weak_ptr<Impl>(impl_)] {
          if (auto impl = weak.lock()) impl->maybe_read();
        });
      }
      return m;
    }
    if (impl_->end) return *impl_->end;
    if (impl_->consumer_cv.wait_until(lock, deadline) == std::cv_status::timeout && impl_->inbound.empty() &&
        !impl_->end) {
      return TimedOut{};
    }
  }
}

ReceivedMany CorraldIo::recv_many(std::chrono::steady_clock::time_point deadline, std::vector<Message>& out,
                                  std::size_t max_messages, std::size_t max_bytes) {
  std::unique_lock lock(impl_->mu);
  // What is not kept is mostly emptied already (large buffers go early).
  impl_->keep_spares_locked(out);
  out.clear();
  for (;;) {
    if (!impl_->inbound.empty()) {
      const bool was_full = impl_->inbound_full_locked();
      std::size_t count = 0;
      std::size_t bytes = 0;
      while (!impl_->inbound.empty() && (count == 0 || (count < max_messages && bytes < max_bytes))) {
        Message& m = impl_->inbound.front();
        bytes += m.payload.size();
        out.push_back(std::move(m));
        impl_->inbound.pop_front();
        ++count;
      }
      impl_->inbound_bytes -= bytes;
      const bool room_now = was_full && !impl_->inbound_full_locked();
      lock.unlock();
      if (room_now) {
        asio::post(impl_->ioc, [weak = std::weak_ptr<Impl>(impl_)] {
          if (auto impl = weak.lock()) impl->maybe_read();
        });
      }
      return Taken{count};
    }
    if (impl_->end) return *impl_->end;
    if (impl_->consumer_cv.wait_until(lock, deadline) == std::cv_status::timeout && impl_->inbound.empty() &&
        !impl_->end) {
      return TimedOut{};
    }
  }
}

void CorraldIo::close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed || impl_->end) return;
    impl_->closed = true;
    impl_->closing.store(true, std::memory_order_relaxed);
  }
  impl_->shutdown_socket();
  asio::post(impl_->ioc, [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto impl = weak.lock()) impl->end_with(LinkEnd{LinkEnd::Kind::closed, {}});
  });
  impl_->consumer_cv.notify_all();
}

std::optional<LinkEnd> CorraldIo::end() const {
  std::lock_guard lock(impl_->mu);
  return impl_->end;
}

bool CorraldIo::is_open() const {
  std::lock_guard lock(impl_->mu);
  return !impl_->closed && !impl_->end;
}

std::size_t CorraldIo::live_states() { return link_live_states.load(std::memory_order_relaxed); }

CorraldIo::Backlog CorraldIo::inbound_backlog() const {
  std::lock_guard lock(impl_->mu);
  return Backlog{impl_->inbound.size(), impl_->inbound_bytes};
}

}  // namespace corrald_io
}  // namespace corrald_client
