#include "engine/server/requests/subscriptions.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/child/events.hpp"
#include "engine/child/in_flight.hpp"
#include "engine/server/conn/connection.hpp"
#include "engine/server/requests/labels.hpp"
#include "engine/server/test_support.hpp"
#include "testing/process.hpp"

namespace server {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing_support::eventually;

json::Value parse(std::string_view text) { return boost::json::parse(text); }
child::RecordPtr record(std::string_view text) { return std::make_shared<const json::Value>(parse(text)); }

// The `msg` of every message, as the expected side is written.
std::vector<std::string> texts(const std::vector<protocol::ServerMsg>& msgs) {
  std::vector<std::string> out;
  for (const protocol::ServerMsg& m : msgs) out.push_back(protocol::to_json(m));
  return out;
}
std::string event_text(std::string_view payload) { return protocol::to_json(protocol::Event{record(payload)}); }
std::string lagged_text(std::string message) {
  protocol::Error error;
  error.code = "lagged";
  error.message = std::move(message);
  return protocol::to_json(error);
}
const std::string kIdle = protocol::to_json(protocol::TurnIdle{false});
const std::string kPong = R"({"type":"pong"})";
constexpr std::string_view kPrompt =
    R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool","tool_name":"Bash"}})";

// A connection loop of its own: one thread running an io_context.
class Loop {
 public:
  Loop() : guard_(io.get_executor()), thread_([this] { io.run(); }) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    guard_.reset();
    io.stop();
    thread_.join();
  }
  boost::asio::any_io_executor executor() { return io.get_executor(); }

  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A real connection record and its out-queue; the test plays the writer.
struct Client {
  explicit Client(std::size_t capacity = kOutQueueCapacity) {
    auto [sender, receiver] = make_out_queue(capacity);
    out = std::move(receiver);
    conn = Connection::create(std::move(sender));
  }

  // The next queued envelope's `msg` part (the envelope checked for the agent).
  std::optional<std::string> take_one() {
    TryRecvFrame frame = out.try_recv();
    const OutFrame* f = std::get_if<OutFrame>(&frame);
    if (f == nullptr) return std::nullopt;
    const json::Value envelope = parse(f->payload);
    EXPECT_EQ(envelope.at("agentId"), "a1") << f->payload;
    return boost::json::serialize(envelope.at("msg"));
  }
  // Everything queued now.
  std::vector<std::string> take() {
    std::vector<std::string> got;
    while (std::optional<std::string> one = take_one()) got.push_back(std::move(*one));
    return got;
  }
  // Exactly `n` messages, each waited for.
  std::vector<std::string> take_n(std::size_t n) {
    std::vector<std::string> got;
    while (got.size() < n) {
      if (!eventually([&] { return conn->out().size() > 0; })) {
        ADD_FAILURE() << "only " << got.size() << " of " << n << " messages came";
        break;
      }
      if (std::optional<std::string> one = take_one()) got.push_back(std::move(*one));
    }
    return got;
  }
  std::vector<std::string> take_when(std::size_t n) { return take_n(n); }
  void fill() {
    while (true) {
      OutFrame frame = OutFrame::text(R"({"v":2,"agentId":"a1","msg":{"type":"pong"}})");
      if (out_queue_try_send(frame, *conn) != TrySend::sent) return;
    }
  }

  OutQueueReceiver out;
  ConnHandle conn;
  SubscriptionMap subs;
};

std::shared_ptr<child::ChildHandle> make_child(std::uint32_t pid = 101) {
  auto child = server_test::make_child("a1");
  child->pid = pid;
  return child;
}

void publish(const child::ChildHandle& child, std::string_view payload) {
  child::emit_event(*child.events, parse(payload));
}

// Subscribes like a subscribe request that found a live child.
void request_and_attach(Client& client, const ChildPtr& child, Loop& loop) {
  client.subs.emplace("a1", Subscription{});
  subscribe(client.conn, client.subs, "a1", child, loop.executor());
}

bool finished(const Subscription& sub) { return sub.forwarder && sub.forwarder->finished(); }

class Subscriptions : public ::testing::Test {
 protected:
  server_test::LogCapture log_;
  Loop loop_;
};

// ---- Attaching ------------------------------------------------------------------

TEST_F(Subscriptions, AttachesOnlyRequestedAgentsAndOnlyOncePerChild) {
  Client client;
  const auto child = make_child(101);

  subscribe(client.conn, client.subs, "a1", child, loop_.executor());
  EXPECT_TRUE(client.subs.empty()) << "an agent the connection never asked for is never attached";
  EXPECT_EQ(child->events->receiver_count(), 0u);

  request_and_attach(client, child, loop_);
  const Subscription& sub = client.subs.at("a1");
  EXPECT_EQ(sub.state, 1u);
  EXPECT_EQ(sub.pid, 101u);
  ASSERT_TRUE(sub.forwarder);
  const Forwarder* first = sub.forwarder.get();

  subscribe(client.conn, client.subs, "a1", child, loop_.executor());
  EXPECT_EQ(client.subs.at("a1").forwarder.get(), first) << "the same child with a running forwarder: nothing";
  EXPECT_EQ(child->events->receiver_count(), 1u);

  // A new child of the agent (another pid): the old forwarder stops, the new one relays.
  const auto next = make_child(202);
  const std::shared_ptr<Forwarder> old = client.subs.at("a1").forwarder;
  subscribe(client.conn, client.subs, "a1", next, loop_.executor());
  EXPECT_EQ(client.subs.at("a1").pid, 202u);
  EXPECT_NE(client.subs.at("a1").forwarder, old);
  EXPECT_TRUE(eventually([&] { return old->finished(); }));
  EXPECT_EQ(child->events->receiver_count(), 0u);
  publish(*child, R"({"n":1})");
  publish(*next, R"({"n":2})");
  EXPECT_THAT(client.take_when(1), ElementsAre(event_text(R"({"n":2})")));
}

TEST_F(Subscriptions, ClosedBroadcastEndsTheForwarderSilentlyAndANewChildReattaches) {
  Client client;
  auto child = make_child(101);
  request_and_attach(client, child, loop_);
  publish(*child, R"({"n":1})");
  EXPECT_THAT(client.take_when(1), ElementsAre(event_text(R"({"n":1})")));

  log_.take();
  child.reset();  // the child and every publisher of its broadcast are gone
  ASSERT_TRUE(eventually([&] { return finished(client.subs.at("a1")); }))
      << "a forwarder must not keep its own child's broadcast open";
  EXPECT_EQ(client.subs.at("a1").state, 1u) << "the entry stays attached";
  EXPECT_THAT(client.take(), IsEmpty());
  EXPECT_THAT(log_.take(), IsEmpty());

  // A child with the same pid is attached afresh, because the forwarder finished.
  const auto again = make_child(101);
  subscribe(client.conn, client.subs, "a1", again, loop_.executor());
  EXPECT_FALSE(finished(client.subs.at("a1")));
  publish(*again, R"({"n":2})");
  EXPECT_THAT(client.take_when(1), ElementsAre(event_text(R"({"n":2})")));
}

TEST_F(Subscriptions, DroppingTheSubscriptionAbortsItsForwarder) {
  Client client;
  const auto child = make_child();
  request_and_attach(client, child, loop_);
  const std::shared_ptr<Forwarder> forwarder = client.subs.at("a1").forwarder;
  EXPECT_EQ(child->events->receiver_count(), 1u);

  client.subs.erase("a1");  // unsubscribe
  EXPECT_TRUE(forwarder->aborted());
  EXPECT_TRUE(eventually([&] { return forwarder->finished(); }));
  EXPECT_EQ(child->events->receiver_count(), 0u);
  publish(*child, R"({"n":1})");
  EXPECT_THAT(client.take(), IsEmpty());

  // Replacing an entry aborts the one it replaces, too.
  request_and_attach(client, child, loop_);
  const std::shared_ptr<Forwarder> second = client.subs.at("a1").forwarder;
  client.subs.at("a1") = Subscription{};
  EXPECT_TRUE(eventually([&] { return second->finished(); }));
}

// ---- Replay ---------------------------------------------------------------------

TEST_F(Subscriptions, ReplayOfAFreshChild) {
  const auto claude = make_child();
  EXPECT_THAT(texts(replay_frames(claude, "conn:1")),
              ElementsAre(kIdle, event_text(R"({"type":"vantory_auto_continue","state":"idle"})")));
  claude->session_id->set("s-1");
  EXPECT_THAT(texts(replay_frames(claude, "conn:1")),
              ElementsAre(protocol::to_json(protocol::Session{"s-1"}), kIdle,
                          event_text(R"({"type":"vantory_auto_continue","state":"idle"})")));

  const auto codex = make_child();
  codex->driver = child::Codex{};
  EXPECT_THAT(texts(replay_frames(codex, "conn:1")), ElementsAre(kIdle));
  EXPECT_THAT(log_.events(), IsEmpty()) << "an idle child's replay logs nothing above DEBUG";
}

TEST_F(Subscriptions, ReplayOfABusyChildInOrderWithItsLogLines) {
  const auto child = make_child();
  const auto init = record(R"({"type":"system","subtype":"init","session_id":"s-1"})");
  const auto task = record(R"({"type":"system","subtype":"task_started","task_id":"t1"})");
  const auto wf_start = record(R"({"type":"system","subtype":"task_started","task_id":"w1","task_type":"local_workflow"})");
  const auto wf_progress = record(R"({"type":"system","subtype":"task_progress","task_id":"w1"})");
  const auto user = record(R"({"type":"user","isReplay":true,"uuid":"u-1"})");
  const auto prompt = record(R"({"type":"control_request","request_id":"r1","request":{"subtype":"can_use_tool"}})");
  child->session_id->set("s-1");
  child->init_record->set(init);
  child->models->set({protocol::ModelChoice{"opus", "claude-opus-4"}, protocol::ModelChoice{"haiku", "claude-haiku-4"}});
  child->task_records->with([&](child::TaskRecords& r) { r.by_id["t1"] = child::TaskRecord{task, 1234}; });
  child->workflow->set(child::Workflow{"w1", wf_start, wf_progress, 1000});
  child->turn->set(5555);
  child->auto_continue->with([](auto_continue::State& s) { s.armed = auto_continue::Armed{9000, 8000, 1}; });
  child->last_user->set(child::LastUser{user, "run-L"});
  child->pending_requests->set({child::PendingRequest{"r1", prompt}});

  const std::vector<std::string> want = {
      protocol::to_json(protocol::Session{"s-1"}),
      protocol::to_json(protocol::Event{init}),
      protocol::to_json(protocol::Models{{{"opus", "claude-opus-4"}, {"haiku", "claude-haiku-4"}}}),
      event_text(R"({"type":"system","subtype":"task_started","task_id":"t1","vantory_observed_at_ms":1234})"),
      protocol::to_json(protocol::Event{wf_start}),
      protocol::to_json(protocol::Event{wf_progress}),
      protocol::to_json(protocol::TurnStarted{5555}),
      event_text(R"({"type":"vantory_auto_continue","state":"armed","fireAtMs":9000,"resetsAtMs":8000,)"
                 R"("deferred":[],"autoResume":true})"),
      protocol::to_json(protocol::Event{user}),
      protocol::to_json(protocol::Event{prompt}),
  };
  EXPECT_THAT(texts(replay_frames(child, "run-M")), ElementsAreArray(want));
  EXPECT_THAT(log_.events(), ElementsAre("INFO corrald.subscribe_replay_init agent=a1",
                                         "INFO corrald.subscribe_replay_models agent=a1 families=2",
                                         "INFO corrald.subscribe_replay_tasks agent=a1 records=1",
                                         "INFO corrald.subscribe_replay_workflow agent=a1 progress=yes",
                                         "INFO corrald.subscribe_replay_turn agent=a1",
                                         "INFO corrald.subscribe_replay_auto_continue agent=a1",
                                         "INFO corrald.subscribe_replay_user agent=a1",
                                         "INFO corrald.subscribe_replay_requests agent=a1 count=1"));

  // The connection that sent the last user message does not get its echo back.
  std::vector<std::string> own = want;
  own.erase(own.begin() + 8);
  EXPECT_THAT(texts(replay_frames(child, "run-L")), ElementsAreArray(own));
}

TEST_F(Subscriptions, WorkflowPieceWithoutProgressAndAnIdleAutoContinueState) {
  const auto child = make_child();
  const auto wf_start = record(R"({"type":"system","subtype":"task_started","task_id":"w1"})");
  child->workflow->set(child::Workflow{"w1", wf_start, nullptr, 1000});
  EXPECT_THAT(texts(replay_workflow("a1", child)), ElementsAre(protocol::to_json(protocol::Event{wf_start})));
  EXPECT_THAT(log_.events(), ElementsAre("INFO corrald.subscribe_replay_workflow agent=a1 progress=no"));

  // An auto-continue state that is not armed is replayed without its log line.
  log_.take();
  const std::vector<std::string> frames = texts(replay_frames(child, "conn:1"));
  EXPECT_EQ(frames.back(), event_text(R"({"type":"vantory_auto_continue","state":"idle"})"));
  EXPECT_TRUE(log_.matching("subscribe_replay_auto_continue").empty());
}

// ---- Forwarding -----------------------------------------------------------------

// A client whose out-queue the child overruns: the state the re-sync sends
// (one task, one workflow without progress, no turn).
class FullQueue : public Subscriptions {
 protected:
  FullQueue() {
    child_->task_records->with([&](child::TaskRecords& r) {
      r.by_id["t1"] = child::TaskRecord{record(R"({"task_id":"t1"})"), 1234};
    });
    child_->workflow->set(child::Workflow{"w1", wf_start_, nullptr, 1});
  }

  // Fills the queue, publishes one message and lets the re-sync in: the queue
  // is full again, its last four messages the re-sync.
  void overrun(std::string_view payload) {
    client_.fill();
    publish(*child_, payload);
    ++runs_;
    ASSERT_TRUE(eventually([&] { return std::ranges::count(dropped_lines(), kFirstDrop) == runs_; }));
    EXPECT_THAT(client_.take_n(4), ElementsAre(kPong, kPong, kPong, kPong));
    ASSERT_TRUE(eventually([&] { return client_.conn->out().size() == kOutQueueCapacity; }));
  }
  // Takes messages until `left` are queued; what was taken.
  std::vector<std::string> take_until(std::size_t left) {
    std::vector<std::string> got;
    while (client_.conn->out().size() > left) {
      if (std::optional<std::string> one = client_.take_one()) got.push_back(std::move(*one));
    }
    return got;
  }
  bool queued(std::size_t n) {
    return eventually([&] { return client_.conn->out().size() == n; });
  }
  std::vector<std::string> dropped_lines() const {
    std::vector<std::string> out;
    for (std::string& e : log_.events()) {
      if (e.starts_with("WARN corrald.out_queue_dropped ")) out.push_back(std::move(e));
    }
    return out;
  }

  const child::RecordPtr wf_start_ = record(R"({"type":"system","subtype":"task_started","task_id":"w1"})");
  const std::vector<std::string> resync_ = {
      lagged_text("events dropped; rehydrate"),
      event_text(R"({"task_id":"t1","vantory_observed_at_ms":1234})"),
      protocol::to_json(protocol::Event{wf_start_}),
      kIdle,
  };
  const std::shared_ptr<child::ChildHandle> child_ = make_child();
  Client client_;
  std::ptrdiff_t runs_ = 0;  // overruns so far
  static constexpr std::string_view kFirstDrop = "WARN corrald.out_queue_dropped agent=a1";
  static constexpr std::size_t kHalf = kOutQueueCapacity / 2;
  static constexpr std::string_view kPrompt2 =
      R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool","tool_name":"Bash"}})";
};

TEST_F(FullQueue, RunOfDropsLastsUntilTheQueueDrainedToHalf) {
  request_and_attach(client_, child_, loop_);
  overrun(R"({"n":1})");
  const std::vector<std::string> first = take_until(kHalf + 1);
  ASSERT_EQ(first.size(), kOutQueueCapacity - kHalf - 1);
  EXPECT_THAT(first, ::testing::Each(kPong));

  // Above half: ordinary messages are dropped though there is room, and a
  // prompt is still put without ending the run.
  publish(*child_, R"({"n":2})");
  publish(*child_, kPrompt);
  publish(*child_, R"({"n":3})");
  publish(*child_, kPrompt2);
  ASSERT_TRUE(queued(kHalf + 3));
  EXPECT_THAT(dropped_lines(), ElementsAre("WARN corrald.out_queue_dropped agent=a1"))
      << "one line for the first drop of a run, none for the others";

  // Drained to half: the run ends with its count and the message goes in.
  take_until(kHalf);
  publish(*child_, R"({"n":4})");
  ASSERT_TRUE(queued(kHalf + 1));
  EXPECT_THAT(dropped_lines(), ElementsAre("WARN corrald.out_queue_dropped agent=a1",
                                           "WARN corrald.out_queue_dropped agent=a1 dropped=3"));
  std::vector<std::string> rest = client_.take();
  ASSERT_GE(rest.size(), 7u);
  EXPECT_THAT(std::vector<std::string>(rest.begin(), rest.end() - 7), ::testing::Each(kPong));
  std::vector<std::string> want = resync_;
  want.insert(want.end(), {event_text(kPrompt), event_text(kPrompt2), event_text(R"({"n":4})")});
  EXPECT_THAT(std::vector<std::string>(rest.end() - 7, rest.end()), ElementsAreArray(want))
      << "one lagged notice for the whole run";

  // The next overrun is a new run with a lagged notice of its own.
  overrun(R"({"n":5})");
  const std::vector<std::string> second = client_.take();
  EXPECT_THAT(std::vector<std::string>(second.end() - 4, second.end()), ElementsAreArray(resync_));
  publish(*child_, R"({"n":6})");
  EXPECT_THAT(client_.take_n(1), ElementsAre(event_text(R"({"n":6})")));
  EXPECT_THAT(dropped_lines(), ElementsAre("WARN corrald.out_queue_dropped agent=a1",
                                           "WARN corrald.out_queue_dropped agent=a1 dropped=3",
                                           "WARN corrald.out_queue_dropped agent=a1",
                                           "WARN corrald.out_queue_dropped agent=a1 dropped=1"));
  EXPECT_FALSE(client_.conn->teardown_fired());
}

TEST_F(FullQueue, PromptPutAtHalfEndsTheRun) {
  request_and_attach(client_, child_, loop_);
  overrun(R"({"n":1})");
  take_until(kHalf - 1);
  publish(*child_, kPrompt);
  ASSERT_TRUE(queued(kHalf));
  ASSERT_TRUE(eventually([&] { return dropped_lines().size() == 2; })) << "the prompt ends the run";
  EXPECT_THAT(dropped_lines(), ElementsAre("WARN corrald.out_queue_dropped agent=a1",
                                           "WARN corrald.out_queue_dropped agent=a1 dropped=1"));
  publish(*child_, R"({"n":3})");
  ASSERT_TRUE(queued(kHalf + 1));
  const std::vector<std::string> rest = client_.take();
  EXPECT_THAT(std::vector<std::string>(rest.end() - 2, rest.end()),
              ElementsAre(event_text(kPrompt), event_text(R"({"n":3})")));
}

TEST_F(FullQueue, RunStillOpenWhenTheForwarderEndsGetsItsCountLine) {
  enum class End { aborted_in_repair, aborted_after_drops, child_gone };
  for (const End end : {End::aborted_in_repair, End::aborted_after_drops, End::child_gone}) {
    SCOPED_TRACE(static_cast<int>(end));
    log_.take();
    Client client;
    auto child = make_child();
    request_and_attach(client, child, loop_);
    const std::shared_ptr<Forwarder> forwarder = client.subs.at("a1").forwarder;
    client.fill();
    publish(*child, R"({"n":1})");
    ASSERT_TRUE(eventually([&] { return dropped_lines().size() == 1; }));
    std::uint64_t dropped = 1;
    if (end != End::aborted_in_repair) {
      client.take_n(3);  // room for the re-sync (the lagged notice, the idle turn) and one message more
      ASSERT_TRUE(eventually([&] { return client.conn->out().size() == kOutQueueCapacity - 1; }));
      publish(*child, R"({"n":2})");
      publish(*child, R"({"n":3})");
      publish(*child, kPrompt);  // put once both were dropped
      ASSERT_TRUE(eventually([&] { return client.conn->out().size() == kOutQueueCapacity; }));
      dropped = 3;
    }
    if (end == End::child_gone) {
      child.reset();
    } else {
      client.subs.clear();
    }
    ASSERT_TRUE(eventually([&] { return forwarder->finished(); }));
    EXPECT_THAT(dropped_lines(),
                ElementsAre(std::string(kFirstDrop), fmt::format("{} dropped={}", kFirstDrop, dropped)));
  }
}

TEST_F(Subscriptions, PermissionPromptWaitsForRoomInsteadOfBeingDropped) {
  Client client(2);
  const auto child = make_child();
  request_and_attach(client, child, loop_);
  client.fill();
  publish(*child, kPrompt);
  std::this_thread::sleep_for(100ms);  // the forwarder is waiting for room by now
  EXPECT_THAT(log_.matching("out_queue_dropped"), IsEmpty());
  EXPECT_THAT(client.take_n(1), ElementsAre(kPong));
  EXPECT_THAT(client.take_n(2), ElementsAre(kPong, event_text(kPrompt)));
  EXPECT_THAT(log_.events(), IsEmpty());
}

TEST_F(Subscriptions, AbortedWhileWaitingForRoomDropsTheMessageAndEnds) {
  Client client(2);
  const auto child = make_child();
  request_and_attach(client, child, loop_);
  const std::shared_ptr<Forwarder> forwarder = client.subs.at("a1").forwarder;
  client.fill();
  publish(*child, kPrompt);
  std::this_thread::sleep_for(50ms);
  client.subs.clear();  // the connection ends
  ASSERT_TRUE(eventually([&] { return forwarder->finished(); }, 2s)) << "an abort must not wait for the stall limit";
  EXPECT_THAT(client.take(), ElementsAre(kPong, kPong));
  std::this_thread::sleep_for(50ms);
  EXPECT_THAT(client.take(), IsEmpty());
  EXPECT_FALSE(client.conn->teardown_fired());
}

TEST_F(Subscriptions, LaggedReceiverIsToldHowManyAndResynced) {
  Client client(4096);
  const auto child = make_child();
  const auto wf_start = record(R"({"type":"system","subtype":"task_started","task_id":"w1"})");
  const auto prompt = record(kPrompt);
  child->task_records->with([&](child::TaskRecords& r) {
    r.by_id["t1"] = child::TaskRecord{record(R"({"task_id":"t1"})"), 1234};
  });
  child->workflow->set(child::Workflow{"w1", wf_start, nullptr, 1});
  child->turn->set(77);
  child->pending_requests->set({child::PendingRequest{"r1", prompt}});

  // The forwarder's loop runs only after the child has published past its capacity.
  boost::asio::io_context io;
  client.subs.emplace("a1", Subscription{});
  subscribe(client.conn, client.subs, "a1", child, io.get_executor());
  for (std::size_t i = 0; i < child::kEventCapacity + 5; ++i) publish(*child, fmt::format(R"({{"n":{}}})", i));
  std::thread runner([&] { io.run(); });

  // The five overwritten and the kept ones are all skipped: the replay built
  // after the skip stands for them, and the forwarder goes on with what comes next.
  const std::uint64_t dropped = child::kEventCapacity + 5;
  const std::vector<std::string> want = {
      lagged_text(fmt::format("{} events dropped; rehydrate", dropped)),
      event_text(R"({"task_id":"t1","vantory_observed_at_ms":1234})"),
      protocol::to_json(protocol::Event{wf_start}),
      protocol::to_json(protocol::TurnStarted{77}),
      protocol::to_json(protocol::Event{prompt}),
  };
  EXPECT_THAT(client.take_n(want.size()), ElementsAreArray(want));
  publish(*child, R"({"n":"next"})");
  EXPECT_THAT(client.take_n(1), ElementsAre(event_text(R"({"n":"next"})")));
  EXPECT_THAT(log_.matching(fmt::format("WARN corrald.subscriber_lagged agent=a1 dropped={}", dropped)).size(), 1u);
  EXPECT_THAT(log_.matching("out_queue_dropped"), IsEmpty());

  client.subs.clear();
  io.stop();
  runner.join();
}

TEST_F(Subscriptions, BrowserDriverAndOwnEchoesFollowTheConnection) {
  Client relay;  // announced the browser relay; sent user message u-1
  Client plain;
  relay.conn->set_browser_relay(true);
  set_connection_run_id(*relay.conn, "run-L");
  set_connection_run_id(*plain.conn, "run-M");
  const auto child = make_child();
  child->senders->set({{"u-1", "run-L"}});
  request_and_attach(relay, child, loop_);
  request_and_attach(plain, child, loop_);

  constexpr std::string_view echo = R"({"type":"user","isReplay":true,"uuid":"u-1"})";
  child::emit(*child->events, protocol::BrowserDriver{"a1", "Chrome"});
  publish(*child, echo);
  publish(*child, echo);
  publish(*child, R"({"n":9})");

  const std::string driver = protocol::to_json(protocol::BrowserDriver{"a1", "Chrome"});
  EXPECT_THAT(relay.take_n(3), ElementsAre(driver, event_text(echo), event_text(R"({"n":9})")))
      << "the sender's echo is skipped once";
  EXPECT_THAT(plain.take_n(3), ElementsAre(event_text(echo), event_text(echo), event_text(R"({"n":9})")));
  EXPECT_THAT(relay.take(), IsEmpty());
  EXPECT_THAT(plain.take(), IsEmpty());
}

// ---- The reply streaming when a subscription begins ---------------------------------

std::string delta_payload(std::size_t n, std::size_t pad = 0) {
  return fmt::format(R"({{"type":"stream_event","event":{{"type":"content_block_delta","index":0,)"
                     R"("delta":{{"type":"text_delta","text":"d{} {}"}}}}}})",
                     n, std::string(pad, 'x'));
}

// As the stdout pump publishes a delta: kept and published in one step.
void publish_delta(const child::ChildHandle& child, std::size_t n, std::size_t pad = 0) {
  const std::string payload = delta_payload(n, pad);
  protocol::Event event{record(payload), std::make_shared<const std::string>(payload)};
  child::publish_in_flight(*child.in_flight, *child.events, std::make_shared<const child::Published>(std::move(event)));
}

// As the dispatcher does: the forwarder hands nothing on before the replay is sent.
void request_and_attach_replaying(Client& client, const ChildPtr& child, Loop& loop) {
  client.subs.emplace("a1", Subscription{});
  subscribe_replaying(client.conn, client.subs, "a1", child, loop.executor());
  client.subs.at("a1").forwarder->replay_sent();
}

TEST_F(Subscriptions, AReplyJoinedWhileItStreamsComesFromItsStartThenGoesOnInOrderOnce) {
  // A queue smaller than the reply: the kept part waits for room. The child
  // streams on while the subscription is taken; whatever the moment, each
  // delta arrives once and in order. (The child keeps to the reader's pace,
  // so no live delta finds the queue full: that is the drop rule's case.)
  for (const std::size_t joined_at : {std::size_t{0}, std::size_t{1}, std::size_t{700}, std::size_t{1500}}) {
    SCOPED_TRACE(joined_at);
    Client client(256);
    const auto child = make_child();
    constexpr std::size_t kDeltas = 2000;
    std::atomic<std::size_t> published{0};
    std::atomic<std::size_t> taken{0};
    std::atomic<bool> subscribed{false};
    std::thread pump([&] {
      while (published.load() < kDeltas) {
        // the deltas published before anyone listens are kept all the same
        publish_delta(*child, published.fetch_add(1));
        while (subscribed.load() && published.load() > taken.load() + 128) std::this_thread::yield();
      }
    });
    ASSERT_TRUE(eventually([&] { return published.load() >= joined_at; }, 10s));
    // the pump keeps to the reader's pace from before the subscription is
    // taken: set after it, the pump could run ahead meanwhile and fill the queue
    subscribed = true;
    request_and_attach_replaying(client, child, loop_);
    std::vector<std::string> want;
    for (std::size_t n = 0; n < kDeltas; ++n) want.push_back(event_text(delta_payload(n)));
    std::vector<std::string> got;
    while (got.size() < kDeltas) {
      if (!eventually([&] { return client.conn->out().size() > 0; })) break;
      if (std::optional<std::string> one = client.take_one()) got.push_back(std::move(*one));
      taken = got.size();
    }
    pump.join();
    ASSERT_EQ(got.size(), kDeltas);
    const auto differs = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    EXPECT_TRUE(differs.first == got.end() && differs.second == want.end())
        << "from message " << (differs.first - got.begin()) << ": "
        << (differs.first == got.end() ? std::string("(none)") : *differs.first);
    std::this_thread::sleep_for(20ms);
    EXPECT_THAT(client.take(), IsEmpty()) << "nothing comes twice";
  }
}

TEST_F(Subscriptions, OnlyTheReplyStillStreamingIsReplayedAndOnlyToASubscribeRequest) {
  const auto child = make_child();
  {
    // nobody listens: the deltas are kept, the broadcast drops them
    publish_delta(*child, 0);
    publish_delta(*child, 1);
  }
  child::end_in_flight(*child->in_flight);  // tool results came: that reply is in the records
  publish_delta(*child, 2);

  Client replaying;
  request_and_attach_replaying(replaying, child, loop_);
  EXPECT_THAT(replaying.take_n(1), ElementsAre(event_text(delta_payload(2))));
  EXPECT_EQ(log_.matching("INFO corrald.subscribe_replay_in_flight agent=a1 deltas=1").size(), 1u);

  // a spawn's or a new child's attachment gets no replay
  Client attached;
  request_and_attach(attached, child, loop_);
  publish_delta(*child, 3);
  EXPECT_THAT(attached.take_n(1), ElementsAre(event_text(delta_payload(3))));
  EXPECT_THAT(replaying.take_n(1), ElementsAre(event_text(delta_payload(3))));
}

TEST_F(Subscriptions, AReplyPastTheKeptSizeIsReplayedFromItsNewestPart) {
  const auto child = make_child();
  constexpr std::size_t kPad = 64 * 1024;
  const std::size_t count = child::kInFlightBytes / kPad + 8;
  for (std::size_t n = 0; n < count; ++n) publish_delta(*child, n, kPad);
  const std::size_t kept = child->in_flight->with([](const child::InFlight& f) { return f.deltas.size(); });
  EXPECT_LT(kept, count);
  EXPECT_LE(child->in_flight->with([](const child::InFlight& f) { return f.bytes; }), child::kInFlightBytes);

  Client client(4096);
  request_and_attach_replaying(client, child, loop_);
  const std::vector<std::string> got = client.take_n(kept);
  ASSERT_EQ(got.size(), kept);
  EXPECT_EQ(got.front(), event_text(delta_payload(count - kept, kPad)));
  EXPECT_EQ(got.back(), event_text(delta_payload(count - 1, kPad)));
}

TEST_F(Subscriptions, ClosedQueueDropsSilentlyUntilAborted) {
  Client client;
  const auto child = make_child();
  request_and_attach(client, child, loop_);
  client.out.close();  // the writer ended
  publish(*child, R"({"n":1})");
  publish(*child, kPrompt);
  publish(*child, R"({"n":2})");
  ASSERT_TRUE(eventually([&] { return child->events->receiver_count() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(finished(client.subs.at("a1")));
  EXPECT_THAT(log_.events(), IsEmpty());
}

}  // namespace
}  // namespace server
