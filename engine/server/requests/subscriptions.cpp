#include "engine/server/requests/subscriptions.hpp"

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/child/claude.hpp"
#include "engine/child/commands.hpp"
#include "engine/child/ops/replay.hpp"
#include "engine/child/queries.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/protocol/server_msg_writer.hpp"
#include "engine/server/conn/connection.hpp"
#include "engine/server/conn/encode.hpp"
#include "engine/server/lifecycle/wait_watch.hpp"
#include "engine/server/requests/labels.hpp"
#include "engine/wire/codex.hpp"
#include "json/members.hpp"
#include "json/writer.hpp"
#include "runtime/async.hpp"

namespace server {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::uint32_t kAttached = 1;

// Messages a forwarder hands on in a row before it lets the connection's
// writer and reader run on their shared loop.
constexpr std::size_t kBurst = 64;

// A run of drops ends only once the out-queue is down to this many messages:
// ending it at the first free place would let the next message in and drop
// the one after, and a reader a little slower than the child would be told to
// rehydrate every few records.
constexpr std::size_t kRunEndsAt = kOutQueueCapacity / 2;

std::string agent_field(std::string_view agent_id) { return enginelog::value(agent_id); }

protocol::ServerMsg event_of(child::RecordPtr record) { return protocol::Event{std::move(record)}; }

// The envelope every forwarder of the agent sends: encode_envelope's bytes,
// with room made up front for a forwarded record's own text, which would
// otherwise be grown into from 128 bytes by doubling.
std::optional<std::string> encode_for_subscribers(std::string_view agent_id, const protocol::ServerMsg& msg) {
  const auto* event = std::get_if<protocol::Event>(&msg);
  if (event == nullptr || !event->raw) return encode_envelope(agent_id, msg);
  std::string out;
  out.reserve(event->raw->size() + agent_id.size() + 64);
  json::StringSink sink(out);
  json::Writer writer(sink);
  if (auto written = protocol::write_envelope(writer, agent_id, msg); !written) {
    enginelog::warn("encode_failed", fmt::format("err={}", written.error().description));
    return std::nullopt;
  }
  return out;
}

void append(std::vector<protocol::ServerMsg>& out, std::vector<protocol::ServerMsg> more) {
  for (protocol::ServerMsg& msg : more) out.push_back(std::move(msg));
}

// Marks the forwarder finished however its task ends (also when its frame is
// destroyed with the loop).
class FinishedOnExit {
 public:
  explicit FinishedOnExit(std::shared_ptr<Forwarder> handle) : handle_(std::move(handle)) {}
  FinishedOnExit(const FinishedOnExit&) = delete;
  FinishedOnExit& operator=(const FinishedOnExit&) = delete;
  ~FinishedOnExit() {
    if (handle_) handle_->mark_finished();
  }

 private:
  std::shared_ptr<Forwarder> handle_;
};

// The state of one forwarder task; lives in the task's frame.
class Forwarding {
 public:
  Forwarding(std::string agent_id, std::string label, child::EventReceiver receiver, ConnHandle conn,
             std::weak_ptr<child::ChildHandle> child, std::shared_ptr<Forwarder> handle,
             std::vector<child::EventPtr> in_flight)
      : agent_id_(std::move(agent_id)),
        agent_field_(agent_field(agent_id_)),
        label_(std::move(label)),
        receiver_(std::move(receiver)),
        conn_(std::move(conn)),
        child_(std::move(child)),
        handle_(std::move(handle)),
        abort_rx_(handle_->abort_receiver()),
        in_flight_(std::move(in_flight)) {
    if (const ChildPtr held = child_.lock()) {
      muse_ = std::holds_alternative<child::Muse>(held->driver);
      codex_ = std::holds_alternative<child::Codex>(held->driver);
    }
  }
  Forwarding(const Forwarding&) = delete;
  Forwarding& operator=(const Forwarding&) = delete;
  // However the forwarder ends, a run still open gets its count line.
  ~Forwarding() { end_run(); }

  asio::awaitable<void> run();

 private:
  enum class Next : std::uint8_t { go_on, prompt, repair };

  Next deliver(const child::Published& event);
  bool is_prompt(const json::Value& payload) const;
  bool own_echo(const json::Value& payload) const;
  const std::optional<std::string>& envelope(const child::Published& event);
  // Ends the run of drops, if one is open, once the out-queue has drained to
  // kRunEndsAt (a closed queue counts as drained); true when no run is open
  // afterwards.
  bool run_over();
  void end_run();

  // Each gives false once the forwarder was aborted while it waited.
  // Puts the event into the out-queue, waiting for room within the stall limit.
  asio::awaitable<bool> send_waiting(const child::Published& event);
  asio::awaitable<bool> repair(std::string text, bool with_requests);
  asio::awaitable<void> abort_wait();
  // Until the dispatcher has sent the subscription's replay.
  asio::awaitable<void> replay_wait();
  template <class T>
  asio::awaitable<std::optional<T>> unless_aborted(asio::awaitable<T> task);
  asio::awaitable<bool> unless_aborted(asio::awaitable<void> task);

  const std::string agent_id_;
  const std::string agent_field_;  // the agent id as a log field
  const std::string label_;        // the connection's sender label when the forwarder started
  child::EventReceiver receiver_;
  const ConnHandle conn_;
  const std::weak_ptr<child::ChildHandle> child_;
  const std::shared_ptr<Forwarder> handle_;
  runtime::WatchReceiver<bool> abort_rx_;
  bool muse_ = false;         // the child speaks Muse's JSON-RPC (its prompts are requests)
  bool codex_ = false;        // the child is a Codex app-server (its prompts are forwarded server requests)
  bool dropped_run_ = false;  // a run of drops is open: ordinary messages are dropped until the queue drains
  std::uint64_t run_dropped_ = 0;  // ordinary messages dropped in the open run
  std::optional<std::string> scratch_;  // an envelope encoded for this forwarder alone
  // The reply streaming when the subscription began, handed on before
  // anything the receiver gets; emptied once sent.
  std::vector<child::EventPtr> in_flight_;
};

asio::awaitable<void> Forwarding::run() {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::size_t burst = 0;
  if (!handle_->replayed() && !co_await unless_aborted(replay_wait())) co_return;
  // A reply of a thousand deltas does not fit the out-queue at once: it is
  // handed on at the pace the connection takes it.
  for (const child::EventPtr& delta : in_flight_) {
    const bool going_on = co_await send_waiting(*delta);
    if (!going_on) co_return;
  }
  std::vector<child::EventPtr>().swap(in_flight_);
  for (;;) {
    if (handle_->aborted()) co_return;
    runtime::TryRecv<child::EventPtr> got = receiver_.try_recv();
    if (const child::EventPtr* event = std::get_if<0>(&got)) {
      const Next next = deliver(**event);
      if (next == Next::prompt) {
        const bool going_on = co_await send_waiting(**event);
        if (!going_on) co_return;
        burst = 0;
      } else if (next == Next::repair) {
        const bool going_on = co_await repair("events dropped; rehydrate", false);
        if (!going_on) co_return;
        burst = 0;
      } else if (++burst >= kBurst) {
        burst = 0;
        co_await asio::post(executor, asio::use_awaitable);
      }
      continue;
    }
    if (const runtime::Lagged* lagged = std::get_if<runtime::Lagged>(&got)) {
      // Everything still kept is skipped too: the application rehydrates from
      // the replay pieces, which are built after the skip, so nothing between
      // is lost. Resuming at the oldest kept message instead keeps the
      // forwarder at the broadcast's edge, and the next repair lags again.
      const std::uint64_t missed = lagged->missed + receiver_.skip_to_newest();
      enginelog::warn("subscriber_lagged", fmt::format("agent={} dropped={}", agent_field_, missed));
      const bool going_on = co_await repair(fmt::format("{} events dropped; rehydrate", missed), true);
      if (!going_on) co_return;
      burst = 0;
      continue;
    }
    if (std::holds_alternative<runtime::Closed>(got)) co_return;

    burst = 0;
    const runtime::detail::AwaitableWake wake(executor);
    const runtime::detail::WakeRegistration on_event(receiver_, receiver_.notify_when_ready(wake.callback()));
    const runtime::detail::WakeRegistration on_abort(abort_rx_, abort_rx_.notify_when_changed(wake.callback()));
    co_await wake.wait();
  }
}

Forwarding::Next Forwarding::deliver(const child::Published& event) {
  const protocol::ServerMsg& msg = event.msg;
  if (const auto* ev = std::get_if<protocol::Event>(&msg)) {
    if (ev->payload) {
      if (is_prompt(*ev->payload)) return Next::prompt;
      if (own_echo(*ev->payload)) return Next::go_on;
    }
  } else if (std::holds_alternative<protocol::BrowserDriver>(msg) && !conn_->browser_relay()) {
    return Next::go_on;
  }
  // Within a run the rehydrate the client was told to do covers the message.
  if (!run_over()) {
    ++run_dropped_;
    return Next::go_on;
  }
  const std::optional<std::string>& text = envelope(event);
  if (!text) return Next::go_on;
  OutFrame frame = OutFrame::text(*text);
  switch (out_queue_try_send(frame, *conn_)) {
    case TrySend::sent:
    case TrySend::closed:
      return Next::go_on;
    case TrySend::full:
      break;
  }
  enginelog::warn("out_queue_dropped", fmt::format("agent={}", agent_field_));
  dropped_run_ = true;
  run_dropped_ = 1;
  return Next::repair;
}

bool Forwarding::run_over() {
  if (!dropped_run_) return true;
  // A closed queue has given up its messages, so it reads as empty.
  if (conn_->out().size() > kRunEndsAt) return false;
  end_run();
  return true;
}

void Forwarding::end_run() {
  if (!dropped_run_) return;
  enginelog::warn("out_queue_dropped", fmt::format("agent={} dropped={}", agent_field_, run_dropped_));
  dropped_run_ = false;
  run_dropped_ = 0;
}

bool Forwarding::is_prompt(const json::Value& payload) const {
  if (wire::claude::sniff_pending_control_request_id(payload)) return true;
  // A Codex approval or question waits for the user's answer like a Claude
  // Code permission prompt: it must not be dropped with ordinary events.
  if (codex_) return wire::codex::is_forwarded_request(payload);
  if (!muse_) return false;
  const std::optional<std::string_view> method = json::string_member(payload, "method");
  if (method != "userInput/request" && method != "approval/request") return false;
  const json::Value* id = json::member(payload, "id");
  return id != nullptr && !id->is_null();
}

bool Forwarding::own_echo(const json::Value& payload) const {
  if (!wire::claude::replay_uuid(payload)) return false;
  const ChildPtr child = child_.lock();
  return child && child::take_own_echo(*child, label_, payload);
}

const std::optional<std::string>& Forwarding::envelope(const child::Published& event) {
  return event.envelope(agent_id_, encode_for_subscribers, scratch_);
}

asio::awaitable<bool> Forwarding::send_waiting(const child::Published& event) {
  const std::optional<std::string>& text = envelope(event);
  if (!text) co_return true;
  asio::awaitable<SendOutcome> send = out_queue_send(OutFrame::text(*text), conn_, agent_id_);
  const std::optional<SendOutcome> outcome = co_await unless_aborted(std::move(send));
  if (!outcome) co_return false;
  // A prompt never ends a run while the queue is still above the mark.
  if (*outcome != SendOutcome::stalled) run_over();
  co_return true;
}

asio::awaitable<bool> Forwarding::repair(std::string text, bool with_requests) {
  asio::awaitable<bool> lagged = send_lagged(conn_, agent_id_, std::move(text));
  const std::optional<bool> alive = co_await unless_aborted(std::move(lagged));
  if (!alive) co_return false;
  if (!*alive) co_return true;
  const ChildPtr child = child_.lock();
  if (!child) co_return true;
  const ReplayPiece pieces[] = {replay_tasks, replay_workflow, replay_turn, replay_requests};
  const std::size_t count = with_requests ? 4 : 3;
  for (std::size_t i = 0; i < count; ++i) {
    asio::awaitable<void> frames = send_frames(conn_, agent_id_, child, pieces[i]);
    const bool done = co_await unless_aborted(std::move(frames));
    if (!done) co_return false;
  }
  co_return true;
}

asio::awaitable<void> Forwarding::replay_wait() { return wait_watch(handle_->replay_receiver()); }

asio::awaitable<void> Forwarding::abort_wait() {
  while (!handle_->aborted()) {
    const std::optional<bool> changed = co_await runtime::next_change(abort_rx_);
    if (!changed) co_return;  // the handle is gone: nobody wants the forwarder any more
  }
}

template <class T>
asio::awaitable<std::optional<T>> Forwarding::unless_aborted(asio::awaitable<T> task) {
  if (handle_->aborted()) co_return std::nullopt;
  asio::awaitable<void> stop = abort_wait();
  std::variant<T, std::monostate> first = co_await (std::move(task) || std::move(stop));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::get<0>(std::move(first));
}

asio::awaitable<bool> Forwarding::unless_aborted(asio::awaitable<void> task) {
  if (handle_->aborted()) co_return false;
  asio::awaitable<void> stop = abort_wait();
  const std::variant<std::monostate, std::monostate> first = co_await (std::move(task) || std::move(stop));
  co_return first.index() == 0;
}

}  // namespace

// ---- Subscriptions --------------------------------------------------------------

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    if (forwarder) forwarder->abort();
    state = other.state;
    pid = other.pid;
    forwarder = std::move(other.forwarder);
  }
  return *this;
}

Subscription::~Subscription() {
  if (forwarder) forwarder->abort();
}

namespace {

std::optional<std::uint64_t> attach(const ConnHandle& conn, SubscriptionMap& map, const std::string& agent_id,
                                    const ChildPtr& child, const asio::any_io_executor& executor, bool in_flight,
                                    std::optional<child::EventReceiver> taken) {
  if (!child || !child->events) return std::nullopt;
  const auto found = map.find(agent_id);
  if (found == map.end()) return std::nullopt;
  Subscription& entry = found->second;
  if (entry.state == kAttached && entry.pid == child->pid && entry.forwarder && !entry.forwarder->finished()) {
    return std::nullopt;
  }
  if (entry.forwarder) entry.forwarder->abort();

  // Taken before the replay reads the child, so nothing published after the
  // replay's snapshot is missed (or earlier, by the caller, before the child
  // could publish). The reply streaming now is taken with it, in one step, so
  // the forwarder hands it on from its start and then the live deltas, each
  // once.
  std::vector<child::EventPtr> deltas;
  child::EventReceiver receiver =
      taken                            ? std::move(*taken)
      : in_flight && child->in_flight ? child::subscribe_with_in_flight(*child->in_flight, *child->events, deltas)
                                       : child->events->subscribe();
  const std::uint64_t position = receiver.position();
  if (!deltas.empty()) {
    enginelog::info("subscribe_replay_in_flight",
                    fmt::format("agent={} deltas={}", agent_field(agent_id), deltas.size()));
  }
  std::string label = connection_label(*conn);
  auto handle = std::make_shared<Forwarder>();
  if (in_flight) handle->hold_for_replay();
  asio::co_spawn(executor,
                 forward_events(agent_id, std::move(label), std::move(receiver), conn,
                                std::weak_ptr<child::ChildHandle>(child), handle, std::move(deltas)),
                 asio::detached);

  Subscription attached;
  attached.state = kAttached;
  attached.pid = child->pid;
  attached.forwarder = std::move(handle);
  entry = std::move(attached);
  if (enginelog::debug_enabled()) {
    enginelog::debug("subscribe_attached", fmt::format("agent={} pid={}", agent_field(agent_id), child->pid));
  }
  return position;
}

}  // namespace

std::optional<std::uint64_t> subscribe(const ConnHandle& conn, SubscriptionMap& map, const std::string& agent_id,
                                       const ChildPtr& child, const asio::any_io_executor& executor,
                                       std::optional<child::EventReceiver> taken) {
  return attach(conn, map, agent_id, child, executor, false, std::move(taken));
}

std::optional<std::uint64_t> subscribe_replaying(const ConnHandle& conn, SubscriptionMap& map,
                                                 const std::string& agent_id, const ChildPtr& child,
                                                 const asio::any_io_executor& executor) {
  return attach(conn, map, agent_id, child, executor, true, std::nullopt);
}

// ---- Replay ---------------------------------------------------------------------

std::vector<protocol::ServerMsg> replay_frames(const ChildPtr& child, const std::string& label) {
  std::vector<protocol::ServerMsg> out;
  const std::string& agent_id = child->agent_id;
  const std::string agent = agent_field(agent_id);

  if (std::optional<std::string> session = child::session_id(*child)) out.push_back(protocol::Session{*session});
  if (child::RecordPtr init = child::init_record(*child)) {
    enginelog::info("subscribe_replay_init", fmt::format("agent={}", agent));
    out.push_back(event_of(std::move(init)));
  }
  if (std::vector<protocol::ModelChoice> models = child::models_snapshot(*child); !models.empty()) {
    enginelog::info("subscribe_replay_models", fmt::format("agent={} families={}", agent, models.size()));
    out.push_back(protocol::Models{std::move(models)});
  }
  if (std::vector<child::RecordPtr> status = child::status_frames(*child); !status.empty()) {
    enginelog::info("subscribe_replay_status", fmt::format("agent={} frames={}", agent, status.size()));
    for (child::RecordPtr& record : status) out.push_back(event_of(std::move(record)));
  }
  append(out, replay_tasks(agent_id, child));
  append(out, replay_workflow(agent_id, child));
  append(out, replay_turn(agent_id, child));
  if (std::optional<json::Value> state = child::auto_continue_record(*child)) {
    const bool armed = json::string_member(*state, "state") == "armed";
    out.push_back(event_of(std::make_shared<const json::Value>(std::move(*state))));
    if (armed) enginelog::info("subscribe_replay_auto_continue", fmt::format("agent={}", agent));
  }
  if (child::RecordPtr user = child::last_user_echo(*child, label)) {
    enginelog::info("subscribe_replay_user", fmt::format("agent={}", agent));
    out.push_back(event_of(std::move(user)));
  }
  append(out, replay_requests(agent_id, child));
  return out;
}

std::vector<protocol::ServerMsg> replay_tasks(const std::string& agent_id, const ChildPtr& child) {
  std::vector<child::RecordPtr> records = child::task_records(*child);
  std::vector<protocol::ServerMsg> out;
  if (records.empty()) return out;
  enginelog::info("subscribe_replay_tasks", fmt::format("agent={} records={}", agent_field(agent_id), records.size()));
  out.reserve(records.size());
  for (child::RecordPtr& record : records) out.push_back(event_of(std::move(record)));
  return out;
}

std::vector<protocol::ServerMsg> replay_workflow(const std::string& agent_id, const ChildPtr& child) {
  std::vector<protocol::ServerMsg> out;
  if (std::optional<json::Value> muse = child::muse_workflow_record(*child)) {
    enginelog::info("subscribe_replay_workflow", fmt::format("agent={} wire=muse", agent_field(agent_id)));
    out.push_back(event_of(std::make_shared<const json::Value>(std::move(*muse))));
    return out;
  }
  std::optional<child::Workflow> workflow = child::workflow_snapshot(*child);
  if (!workflow) return out;
  enginelog::info("subscribe_replay_workflow",
                  fmt::format("agent={} progress={}", agent_field(agent_id), workflow->progress ? "yes" : "no"));
  out.push_back(event_of(std::move(workflow->started)));
  if (workflow->progress) out.push_back(event_of(std::move(workflow->progress)));
  return out;
}

std::vector<protocol::ServerMsg> replay_turn(const std::string& agent_id, const ChildPtr& child) {
  std::vector<protocol::ServerMsg> out;
  if (const std::optional<std::uint64_t> started = child->turn->copy()) {
    enginelog::info("subscribe_replay_turn", fmt::format("agent={}", agent_field(agent_id)));
    out.push_back(protocol::TurnStarted{*started});
    return out;
  }
  if (enginelog::debug_enabled()) {
    enginelog::debug("subscribe_replay_idle", fmt::format("agent={}", agent_field(agent_id)));
  }
  out.push_back(protocol::TurnIdle{false});
  return out;
}

std::vector<protocol::ServerMsg> replay_requests(const std::string& agent_id, const ChildPtr& child) {
  std::vector<child::RecordPtr> requests = child::pending_requests(*child);
  std::vector<protocol::ServerMsg> out;
  if (requests.empty()) return out;
  enginelog::info("subscribe_replay_requests",
                  fmt::format("agent={} count={}", agent_field(agent_id), requests.size()));
  out.reserve(requests.size());
  for (child::RecordPtr& record : requests) out.push_back(event_of(std::move(record)));
  return out;
}

// ---- Forwarder ------------------------------------------------------------------

asio::awaitable<void> forward_events(std::string agent_id, std::string label, child::EventReceiver receiver,
                                     ConnHandle conn, std::weak_ptr<child::ChildHandle> child,
                                     std::shared_ptr<Forwarder> handle, std::vector<child::EventPtr> in_flight) {
  const FinishedOnExit finished(handle);
  Forwarding forwarding(std::move(agent_id), std::move(label), std::move(receiver), std::move(conn),
                        std::move(child), std::move(handle), std::move(in_flight));
  try {
    co_await forwarding.run();
  } catch (const std::exception& e) {
    enginelog::warn("forwarder_failed", fmt::format("err={}", enginelog::value(e.what())));
  }
}

asio::awaitable<bool> send_lagged(ConnHandle conn, std::string agent_id, std::string text) {
  protocol::Error error;
  error.code = "lagged";
  error.message = std::move(text);
  protocol::ServerMsg msg = std::move(error);
  const SendOutcome outcome = co_await send_to_conn(std::move(msg), std::move(conn), std::move(agent_id));
  co_return outcome != SendOutcome::stalled;
}

asio::awaitable<void> send_frames(ConnHandle conn, std::string agent_id, ChildPtr child, ReplayPiece piece) {
  std::vector<protocol::ServerMsg> frames = piece(agent_id, child);
  for (protocol::ServerMsg& msg : frames) {
    asio::awaitable<SendOutcome> send = send_to_conn(std::move(msg), conn, agent_id);
    co_await std::move(send);
  }
}

}  // namespace server
