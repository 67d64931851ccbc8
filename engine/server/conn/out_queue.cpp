/*
 * Carries outgoing messages from many producers to one writer through a bounded queue whose state
 * is shared and guarded by one mutex. A producer's message is encoded, pushed if there is room,
 * and later popped in the same order by the writer. Each change that can unblock the other side
 * collects the waiting callbacks under the lock and runs them after unlocking, so a callback may
 * call straight back into the queue. Waiters never assume a wake-up means success: they loop, try
 * again and register anew. Flush markers travel through the same queue, which is what gives them
 * their place behind earlier messages.
 */
#include "engine/server/conn/out_queue.hpp"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/enginelog/enginelog.hpp"
#include "engine/server/conn/connection.hpp"
#include "engine/server/conn/encode.hpp"
#include "engine/server_text/text.hpp"
#include "names/names.hpp"
#include "runtime/async.hpp"

namespace server {

namespace detail {

// Shared by both ends through a shared_ptr, so either end can outlive the other. The end for the
// writer follows from senders reaching 0 with frames empty, while closed is the opposite
// direction, set by the receiver alone.
struct OutQueueCore {
  // A capacity of 0 becomes 1; otherwise the queue would be full while empty and no send could
  // ever succeed.
  explicit OutQueueCore(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  const std::size_t capacity;
  std::mutex mutex;  // guards every member below; never held while a wake-up runs
  std::deque<OutFrame> frames;
  std::size_t senders = 0;
  bool closed = false;              // the receiver is gone or closed the queue
  runtime::detail::WakeList room;   // senders waiting for room
  runtime::detail::WakeList ready;  // the receiver waiting for a frame or the end
};

}  // namespace detail

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Every waiter in both wake lists is registered under this one owner value.
constexpr std::uint64_t kAnyOwner = 0;
// The length is given because the literal starts with a zero byte: built from the pointer alone,
// the view would stop there and be empty. 23 is that byte plus the 22 characters after it.
constexpr std::string_view kFlushPrefix{"\0vantory.corrald.flush:", 23};

}  // namespace

// ---- Sender -------------------------------------------------------------------

OutQueueSender::OutQueueSender(std::shared_ptr<detail::OutQueueCore> core) : core_(std::move(core)) {
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

// A copy counts as a further sender, so the queue cannot end before it is gone too. Copying a null
// sender gives another null one and counts nothing.
OutQueueSender::OutQueueSender(const OutQueueSender& other) : core_(other.core_) {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  ++core_->senders;
}

// The copy raises the count of the new queue first, then the move assignment releases the old
// queue and takes over the copy's count.
OutQueueSender& OutQueueSender::operator=(const OutQueueSender& other) {
  if (this != &other) {
    OutQueueSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The count stays as it is: the new object takes over the registration, and the null core left
// behind makes the other's release() do nothing.
OutQueueSender::OutQueueSender(OutQueueSender&& other) noexcept : core_(std::move(other.core_)) {}

OutQueueSender& OutQueueSender::operator=(OutQueueSender&& other) noexcept {
  if (this != &other) {
    // Gives up the old queue first; merely overwriting core_ would leave its sender count too
    // high, and its receiver would never see the end.
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

OutQueueSender::~OutQueueSender() { release(); }

// Lowers the count once per registration: core_ is null afterwards, so a second call returns at
// once. Waking needs no core, but resetting comes last so that the mutex outlives its lock.
void OutQueueSender::release() {
  if (!core_) return;
  std::vector<runtime::WakeFn> wakes;
  {
    std::lock_guard lock(core_->mutex);
    // The last sender gone, the receiver learns the end once it has drained.
    if (--core_->senders == 0) wakes = core_->ready.take_all();
  }
  runtime::detail::call_all(std::move(wakes));
  core_.reset();
}

// The frame is moved from only after both checks have passed, which lets a caller retry with the
// same object after full. Closed is tested before full, so a dead queue is never reported as
// merely busy.
TrySend OutQueueSender::try_send(OutFrame& frame) const {
  if (!core_) return TrySend::closed;
  std::vector<runtime::WakeFn> wakes;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return TrySend::closed;
    if (core_->frames.size() >= core_->capacity) return TrySend::full;
    core_->frames.push_back(std::move(frame));
    wakes = core_->ready.take_all();
  }
  runtime::detail::call_all(std::move(wakes));
  return TrySend::sent;
}

bool OutQueueSender::closed() const {
  if (!core_) return true;
  std::lock_guard lock(core_->mutex);
  return core_->closed;
}

std::size_t OutQueueSender::size() const {
  if (!core_) return 0;
  std::lock_guard lock(core_->mutex);
  return core_->frames.size();
}

// Checks again under the lock that adds the waiter. A place freed between a failed try_send and
// this call is therefore noticed, and the wake runs at once instead of being lost.
runtime::WakeTicket OutQueueSender::notify_when_room(runtime::WakeFn wake) const {
  if (core_) {
    std::unique_lock lock(core_->mutex);
    if (!core_->closed && core_->frames.size() >= core_->capacity) return core_->room.add(kAnyOwner, std::move(wake));
  }
  // Reached only after the lock's scope has ended, so the callback may call try_send itself.
  wake();
  return 0;
}

// Ticket 0 means the wake already ran within notify_when_room, so there is nothing to remove.
bool OutQueueSender::cancel_wake(runtime::WakeTicket ticket) const {
  if (!core_ || ticket == 0) return false;
  std::lock_guard lock(core_->mutex);
  return core_->room.remove(ticket);
}

// ---- Receiver -----------------------------------------------------------------

OutQueueReceiver& OutQueueReceiver::operator=(OutQueueReceiver&& other) noexcept {
  // Closes the old queue before letting go of it, so senders waiting there for room wake up and
  // fail instead of waiting for a reader that is gone.
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

OutQueueReceiver::~OutQueueReceiver() { close(); }

TryRecvFrame OutQueueReceiver::try_recv() {
  if (!core_) return QueueEnded{};
  std::vector<runtime::WakeFn> wakes;
  std::optional<OutFrame> frame;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed) return QueueEnded{};
    // Emptiness is tested before the sender count, so frames left by departed senders are still
    // delivered before the end is reported.
    if (core_->frames.empty()) {
      if (core_->senders == 0) return QueueEnded{};
      return runtime::Empty{};
    }
    frame.emplace(std::move(core_->frames.front()));
    core_->frames.pop_front();
    // One freed place wakes all waiting senders. The first to push wins it; the others find the
    // queue full again and register once more.
    wakes = core_->room.take_all();
  }
  runtime::detail::call_all(std::move(wakes));
  return std::move(*frame);
}

runtime::WakeTicket OutQueueReceiver::notify_when_ready(runtime::WakeFn wake) {
  if (core_) {
    std::lock_guard lock(core_->mutex);
    if (!core_->closed && core_->frames.empty() && core_->senders > 0)
      return core_->ready.add(kAnyOwner, std::move(wake));
  }
  wake();
  return 0;
}

bool OutQueueReceiver::cancel_wake(runtime::WakeTicket ticket) {
  if (!core_ || ticket == 0) return false;
  std::lock_guard lock(core_->mutex);
  return core_->ready.remove(ticket);
}

void OutQueueReceiver::close() {
  if (!core_) return;
  std::vector<runtime::WakeFn> wakes;
  // Declared outside the lock's scope, so the dropped payloads are freed after the mutex is
  // released.
  std::deque<OutFrame> dropped;
  {
    std::lock_guard lock(core_->mutex);
    core_->closed = true;
    dropped.swap(core_->frames);
    wakes = core_->room.take_all();
  }
  runtime::detail::call_all(std::move(wakes));
}

std::pair<OutQueueSender, OutQueueReceiver> make_out_queue(std::size_t capacity) {
  auto core = std::make_shared<detail::OutQueueCore>(capacity);
  // Only the sender's constructor raises the count, so a new queue starts with exactly one sender;
  // the local core pointer does not count.
  return {OutQueueSender(core), OutQueueReceiver(core)};
}

// Frames are taken only by try_recv at the top of the loop, never by the wait, so abandoning the
// wait loses no message.
asio::awaitable<std::variant<OutFrame, QueueEnded>> next_frame(OutQueueReceiver& receiver) {
  for (;;) {
    TryRecvFrame got = receiver.try_recv();
    if (OutFrame* frame = std::get_if<OutFrame>(&got)) co_return std::move(*frame);
    if (std::holds_alternative<QueueEnded>(got)) co_return QueueEnded{};

    // A producer on the writer's strand resumes it at once: until its next
    // wait the writer takes no lock but the queue's and the flush registry's,
    // which no producer holds while it sends.
    const runtime::detail::AwaitableWake wake(co_await asio::this_coro::executor, runtime::detail::WakeResume::direct);
    // Declared after the wake, so it is destroyed before it on every turn of the loop and on
    // cancellation.
    const runtime::detail::WakeRegistration registration(receiver, receiver.notify_when_ready(wake.callback()));
    co_await wake.wait();
  }
}

// ---- Sending -------------------------------------------------------------------

std::chrono::milliseconds stall_limit() {
  // Computed on the first call and kept, so later changes to the environment have no effect.
  static const std::chrono::milliseconds limit = [] {
    constexpr std::chrono::milliseconds kDefault{30'000};
    const std::optional<std::string> raw = vantory_names::env::var("CORRALD_STALL_MS");
    if (!raw || raw->empty()) return kDefault;
    char* end = nullptr;
    const unsigned long long ms = std::strtoull(raw->c_str(), &end, 10);
    // Text after the digits, a leading minus or a zero gives the default: "5s" stops at the 's'
    // and yields 30 s.
    if (end == nullptr || *end != '\0' || raw->front() == '-' || ms == 0) return kDefault;
    // Caps the value at 86,400,000 ms, one day. An overflowing number arrives as the largest
    // unsigned value and ends at the cap too.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<unsigned long long>(ms, 86'400'000ULL)));
  }();
  return limit;
}

asio::awaitable<SendOutcome> out_queue_send(OutFrame frame, ConnHandle conn, std::optional<std::string> agent_id) {
  co_return co_await out_queue_send(std::move(frame), std::move(conn), std::move(agent_id), stall_limit());
}

asio::awaitable<SendOutcome> out_queue_send(OutFrame frame, ConnHandle conn, std::optional<std::string> agent_id,
                                            std::chrono::milliseconds stall) {
  using Clock = std::chrono::steady_clock;
  // The reference stays valid across the waits because conn, a parameter held in the coroutine's
  // frame, keeps the connection alive.
  const OutQueueSender& out = conn->out();
  const Clock::time_point now = Clock::now();
  // A limit past the clock's range waits for ever.
  const Clock::time_point deadline =
      stall >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now)
          ? Clock::time_point::max()
          : now + stall;
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    switch (out.try_send(frame)) {
      case TrySend::sent:
        co_return SendOutcome::sent;
      case TrySend::closed:
        co_return SendOutcome::closed;
      case TrySend::full:
        break;
    }
    // Leaves the loop, whereas the break above leaves only the switch. A limit of 0 thus gets one
    // attempt and then the teardown.
    if (Clock::now() >= deadline) break;
    const runtime::detail::AwaitableWake wake(executor);
    const runtime::detail::WakeRegistration registration(out, out.notify_when_room(wake.callback()));
    // Set to the fixed deadline, not to a fresh interval, so losing the race for a place does not
    // prolong the total wait.
    asio::steady_timer timer(executor, deadline);
    const auto first = co_await (wake.wait() || timer.async_wait(asio::use_awaitable));
    // Index 0 is the wake and leads to another attempt; index 1 is the timer.
    if (first.index() == 1) {
      // The deadline passed; a place freed at the very last moment still counts.
      if (out.try_send(frame) == TrySend::sent) co_return SendOutcome::sent;
      break;
    }
  }
  enginelog::warn("out_queue_stalled",
                  fmt::format("agent={} stall_s={} action=teardown", agent_id ? log_value(*agent_id) : std::string("-"),
                              stall.count() / 1000));
  conn->fire_teardown();
  co_return SendOutcome::stalled;
}

asio::awaitable<SendOutcome> send_to_conn(protocol::ServerMsg msg, ConnHandle conn,
                                          std::optional<std::string> agent_id) {
  // The envelope is built from a view into agent_id, so encoding has to finish before agent_id is
  // moved into the send below.
  std::optional<std::string> text =
      encode_envelope(agent_id ? std::optional<std::string_view>(*agent_id) : std::nullopt, msg);
  if (!text) co_return SendOutcome::closed;
  co_return co_await out_queue_send(OutFrame::text(std::move(*text)), std::move(conn), std::move(agent_id));
}

TrySend out_queue_try_send(OutFrame& frame, const Connection& conn) { return conn.out().try_send(frame); }

protocol::ServerMsg error_msg(std::string_view code, std::string_view message) {
  protocol::Error e;
  e.code = std::string(code);
  e.message = std::string(message);
  return e;
}

asio::awaitable<void> send_bad_envelope(ConnHandle conn) {
  co_await send_to_conn(error_msg("badEnvelope", "unparsable envelope"), std::move(conn), std::nullopt);
}

// ---- Flush markers --------------------------------------------------------------

OutFrame flush_marker(std::uint64_t id) {
  std::string payload(kFlushPrefix);
  // Writes the highest byte first: id 5 becomes seven zero bytes followed by 0x05.
  for (int shift = 56; shift >= 0; shift -= 8) payload.push_back(static_cast<char>((id >> shift) & 0xFF));
  return OutFrame{OutFrame::Kind::ping, std::move(payload)};
}

std::optional<std::uint64_t> flush_marker_id(const OutFrame& frame) {
  // The size must match exactly, 23 + 8 = 31 bytes, so a longer ping with the same prefix is no
  // marker.
  if (frame.kind != OutFrame::Kind::ping || frame.payload.size() != kFlushPrefix.size() + 8) return std::nullopt;
  if (!frame.payload.starts_with(kFlushPrefix)) return std::nullopt;
  std::uint64_t id = 0;
  // The cast to unsigned char matters for bytes from 0x80 up: a signed char would be sign-extended
  // and overwrite the higher bytes with ones.
  for (std::size_t i = kFlushPrefix.size(); i < frame.payload.size(); ++i)
    id = (id << 8) | static_cast<unsigned char>(frame.payload[i]);
  return id;
}

asio::awaitable<bool> flush_conn(ConnHandle conn) {
  // Registered before the marker is queued, so the writer cannot reach an id the registry does not
  // know yet.
  auto [id, done] = conn->register_flush();
  const SendOutcome queued = co_await out_queue_send(flush_marker(id), conn, std::nullopt);
  if (queued != SendOutcome::sent) {
    // No writer will reach this marker, so its registry entry is removed here.
    conn->complete_flush(id);
    co_return false;
  }
  // Holding the connection (and with it the registry) would keep the queue
  // open, and a writer that ended early could never fail this wait.
  conn.reset();
  const std::optional<bool> reached = co_await runtime::next_change(done);
  co_return reached.value_or(false);
}

}  // namespace server
