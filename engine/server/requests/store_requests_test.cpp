// The store requests against a real store in a temporary engine directory,
// answered into connections whose out-queues the tests read.
#include "engine/server/requests/store_requests.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/server/conn/connection.hpp"
#include "engine/server/test_support.hpp"
#include "engine/store/handle.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace server {
namespace {

namespace fs = std::filesystem;
using testing_support::eventually;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fixture gives this id to the server and edit_from_outside opens its own handle with it, so
// both handles stand for one engine. The snapshot test spells the same id out in its expected
// reply, so a change here must be made there too.
constexpr std::string_view kEngineId = "0f8a1c2e-1111-4222-8333-444455556666";
// One project with an empty agents list, which is why the import of this text is expected to log
// projects=1 threads=0.
constexpr std::string_view kWorkspace =
    R"({"schemaVersion":1,"projects":[{"id":"p1","name":"One","path":"/src/one","agents":[]}],"tasks":[],"hosts":[]})";

// Builds an operation from key and value pairs without checking it, so tests can also make
// operations the store must refuse, such as frobnicate. A key given twice keeps its last value.
json::Value op(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object object;
  for (const auto& [key, value] : members) object[key] = value;
  return object;
}
// The record holds nothing but its id. The project p1 need not exist: the apply test sends this to
// a fresh store and expects it to be applied.
json::Value upsert(std::string_view id) {
  return op({{"op", "threadUpsert"}, {"record", json::Object{{"id", id}}}, {"projectId", "p1"}});
}

// The whole frame is compared as text, so key order and spacing count. Neither argument is
// escaped, so a message with a quote or backslash would not give valid JSON here.
std::string error_frame(std::string_view code, std::string_view message) {
  return fmt::format(R"({{"v":2,"msg":{{"type":"error","code":"{}","message":"{}"}}}})", code, message);
}
// Doubled braces print as one and the single pair takes the value. The five closing braces after
// revision are therefore the placeholder's end and two literal braces.
std::string applied_frame(std::string_view request_id, std::uint64_t revision) {
  return fmt::format(R"({{"v":2,"msg":{{"type":"storeApplied","requestId":"{}","revision":{}}}}})", request_id,
                     revision);
}
// Carries no requestId, since an announcement belongs to no request of the connection that
// receives it. For revision 3 it gives {"v":2,"msg":{"type":"storeChanged","revision":3}}.
std::string changed_frame(std::uint64_t revision) {
  return fmt::format(R"({{"v":2,"msg":{{"type":"storeChanged","revision":{}}}}})", revision);
}

// One connection whose out-queue the test reads.
struct TestConn {
  // The connection owns the sending end and the test keeps the receiving end, so what a handler
  // queues for this connection can be read without a socket.
  TestConn() {
    auto [sender, receiver] = make_out_queue();
    conn = Connection::create(std::move(sender));
    queue = std::move(receiver);
  }
  // Everything queued so far.
  std::vector<std::string> frames() {
    std::vector<std::string> out;
    for (;;) {
      TryRecvFrame got = queue.try_recv();
      // Any result other than a frame ends the loop, so an empty queue and a closed one look the
      // same to the caller.
      auto* frame = std::get_if<OutFrame>(&got);
      if (!frame) return out;
      out.push_back(std::move(frame->payload));
    }
  }
  // Waits until `n` more frames came (or a second passed) and gives all that came.
  std::vector<std::string> await_frames(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    // Collected across polls, because each call of frames() empties the queue and a frame seen in
    // an early poll would otherwise be lost.
    std::vector<std::string> out;
    eventually(
        [&] {
          for (std::string& frame : frames()) out.push_back(std::move(frame));
          // At least n, not exactly n: one poll takes everything queued, so surplus frames are
          // returned too. On a timeout the shorter list is returned, and the caller's comparison
          // then shows what did arrive.
          return out.size() >= n;
        },
        limit);
    return out;
  }

  ConnHandle conn;
  OutQueueReceiver queue;
};

// Runs the handlers on two io_context threads while the test body stays on its own thread,
// blocking on futures or polling queues. Each test gets its own directory, shared state and log
// capture, so revisions start again from 0.
class StoreRequestsTest : public ::testing::Test {
 protected:
  StoreRequestsTest() {
    set_identity(*shared_, server_test::make_identity(std::string(kEngineId), "g1"));
    EXPECT_TRUE(enable_store(*shared_, engine_dir()));
    // Two threads let two handlers overlap, which the test of competing applies relies on. The
    // work guard already exists here, so run() does not return while there is nothing to do yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    // Drops whatever the setup logged, so that tests can expect an empty log or an exact list of
    // lines.
    log_.take();
  }
  ~StoreRequestsTest() override {
    // Every subscription ends first, so that no store job is still running
    // when the io_context goes.
    for (const ConnHandle& conn : subscribed_) conn->mark_closed();
    if (auto store = store_handle(*shared_)) {
      // The count falls to 0 only after the closed connections have been taken off the subscriber
      // list, which happens on the io threads. They must therefore still be running at this point.
      EXPECT_TRUE(eventually([&] { return store->subscriber_count().get() == 0; }));
    }
    // The subscriber count says nothing about a check already running on the blocking pool, so
    // that check gets a moment to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    work_.reset();
    // Makes run() return even if a coroutine is still suspended, such as a store watch idling
    // without subscribers. Without it the joins could wait forever. The joins in turn must come
    // before the members are destroyed.
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  fs::path engine_dir() const { return dir_.path() / "engine"; }

  template <class Task>
  void run(Task task) {
    // Blocks the test thread until the coroutine ends and rethrows what it threw. When it returns
    // the handler's reply is already queued, so the callers read it with frames() and no wait.
    boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
  }
  void snapshot(TestConn& c, std::string id) { run(handle_store_snapshot(std::move(id), c.conn, shared_)); }
  void apply(TestConn& c, std::string id, std::optional<std::uint64_t> expect, std::vector<json::Value> ops) {
    run(handle_store_apply(std::move(id), expect, std::move(ops), c.conn, shared_));
  }
  void migrate(TestConn& c, std::string id, std::string mode, std::string source) {
    run(handle_store_migrate(protocol::StoreMigrate{std::move(id), std::move(source), std::move(mode), {}}, c.conn,
                             shared_));
  }
  void subscribe(TestConn& c, std::shared_ptr<Shared> shared = nullptr) {
    // Only subscriptions to the fixture's own store are remembered, because the destructor waits
    // for that store's subscriber count alone.
    if (!shared) subscribed_.push_back(c.conn);
    run(store_subscribe(shared ? shared : shared_, c.conn, io_.get_executor()));
  }
  // Another process's edit: a second handle on the same directory rewrites store.json.
  std::uint64_t edit_from_outside(std::string_view thread) {
    // The handle is local and shares no memory with the server's one, so the server can learn of
    // the edit only by looking at the file.
    auto other = store::open_handle(engine_dir(), std::string(kEngineId));
    auto done = other->apply(std::nullopt, std::vector{upsert(thread)});
    EXPECT_TRUE(std::holds_alternative<store::Applied>(done));
    return std::get<store::Applied>(done).revision;
  }

  // Declared first and so destroyed last, after everything that may still use files in the
  // directory.
  testing_support::TempDir dir_;
  server_test::LogCapture log_;
  std::shared_ptr<Shared> shared_ = server_test::make_shared_state();
  // Destroyed before the shared state above it, so coroutine frames that are still suspended go
  // while that state exists. The work guard below needs it constructed first.
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> threads_;
  std::vector<ConnHandle> subscribed_;  // closed before the io_context goes
};

TEST_F(StoreRequestsTest, MalformedRequestIdsAreRefusedWithoutAStoreCall) {
  TestConn c;
  // One id per broken rule: empty, one byte over the limit, and the reserved prefix.
  for (const std::string& id : {std::string(), std::string(129, 'r'), std::string("vantory-1")}) {
    SCOPED_TRACE(id.size());
    snapshot(c, id);
    apply(c, id, std::nullopt, {upsert("t1")});
    // The source does not exist either, yet the reply names the requestId: the id is checked
    // before anything else in the request.
    migrate(c, id, "import", "/nowhere/agents.json");
    const std::string refusal = error_frame("badRequest", "bad requestId");
    EXPECT_THAT(c.frames(), ElementsAre(refusal, refusal, refusal));
  }
  // Earlier setup only enabled the store. Its directory is made on first use, so its absence shows
  // that no refused request reached the store.
  EXPECT_FALSE(fs::exists(engine_dir() / "store"));
  EXPECT_TRUE(log_.lines().empty());

  snapshot(c, std::string(128, 'r'));  // the longest id allowed
  const auto frames = c.frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_THAT(frames[0], StartsWith(R"({"v":2,"msg":{"type":"storeState","requestId":")" + std::string(128, 'r')));
}

TEST_F(StoreRequestsTest, WithoutAnEngineStoreEveryRequestIsAnUnparsableEnvelope) {
  auto bare = server_test::make_shared_state();
  TestConn c;
  run(handle_store_snapshot("r1", c.conn, bare));
  run(handle_store_apply("r1", std::nullopt, {}, c.conn, bare));
  run(handle_store_migrate(protocol::StoreMigrate{"r1", "/a.json", "import", {}}, c.conn, bare));
  subscribe(c, bare);
  const std::string refusal = error_frame("badEnvelope", "unparsable envelope");
  EXPECT_THAT(c.frames(), ElementsAre(refusal, refusal, refusal, refusal));
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(StoreRequestsTest, SnapshotAnswersTheRevisionAndTheWholeDocument) {
  TestConn c;
  apply(c, "r0", std::nullopt, {upsert("t1")});
  c.frames();
  log_.take();
  snapshot(c, "r1");
  const auto frames = c.frames();
  ASSERT_EQ(frames.size(), 1u);
  // The single apply in a fresh store made revision 1. Matching a prefix also fixes the order of
  // the first keys.
  EXPECT_THAT(frames[0], StartsWith(R"({"v":2,"msg":{"type":"storeState","requestId":"r1","revision":1,"store":{)"
                                    R"("schemaVersion":1,"engineId":"0f8a1c2e-1111-4222-8333-444455556666",)"));
  EXPECT_THAT(frames[0], HasSubstr(R"("threads":{"t1":)"));
  const auto events = log_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(events[0], StartsWith("INFO corrald.store_snapshot revision=1 took_ms="));
}

TEST_F(StoreRequestsTest, ApplyAnswersEachOutcomeAndSubscribersLearnEveryNewRevision) {
  TestConn requester;
  TestConn watcher_a;
  TestConn watcher_b;
  subscribe(watcher_a);
  subscribe(watcher_b);
  subscribe(watcher_a);  // again: still one forwarder

  // The cases build on each other: each expected revision depends on the cases before it, so they
  // can't be reordered or run alone.
  const struct {
    const char* id;
    std::optional<std::uint64_t> expect;
    std::vector<json::Value> ops;
    std::string reply;
    std::string log_start;
  } cases[] = {
      {"r1", std::nullopt, {upsert("t1"), upsert("t2")}, applied_frame("r1", 1),
       "INFO corrald.store_apply ops=2 revision=1 outcome=ok reason=- took_ms="},
      {"r2", 0, {upsert("t3")},
       error_frame("storeConflict", "requestId=r2 reason=revisionMismatch expected=0 current=1"),
       "INFO corrald.store_apply ops=1 revision=1 outcome=conflict reason=revisionMismatch took_ms="},
      {"r3", 1, {upsert("t3"), op({{"op", "frobnicate"}})},
       error_frame("storeOpInvalid", "requestId=r3 reason=unknownOp op=1"),
       "INFO corrald.store_apply ops=2 revision=1 outcome=invalid reason=unknownOp op=1 took_ms="},
      {"r4", 1, {}, applied_frame("r4", 2), "INFO corrald.store_apply ops=0 revision=2 outcome=ok reason=- took_ms="},
      {"r5", std::nullopt, {op({{"op", "threadDelete"}, {"id", "t1"}})}, applied_frame("r5", 3),
       "INFO corrald.store_apply ops=1 revision=3 outcome=ok reason=- took_ms="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Cleared for each case, so that exactly one store_apply line can be demanded below.
    log_.take();
    apply(requester, c.id, c.expect, c.ops);
    EXPECT_THAT(requester.frames(), ElementsAre(c.reply));
    const auto lines = log_.matching("corrald.store_apply");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(c.log_start));
  }

  // Only the applied revisions are announced, once to each subscriber.
  const std::vector<std::string> announced = {changed_frame(1), changed_frame(2), changed_frame(3)};
  // Announcements come from each connection's forwarder, not from the apply handler, so they may
  // arrive after the reply and have to be awaited.
  EXPECT_EQ(watcher_a.await_frames(3), announced);
  EXPECT_EQ(watcher_b.await_frames(3), announced);
  // Absence can only be shown by waiting. A second forwarder for the connection that subscribed
  // twice would deliver its duplicates in this time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(watcher_a.frames().empty());
  EXPECT_TRUE(requester.frames().empty());
}

TEST_F(StoreRequestsTest, TwoAppliesExpectingOneRevisionEndAsOneAppliedAndOneConflict) {
  // Two applies expecting the same revision: the store orders them, one wins.
  TestConn c1;
  TestConn c2;
  // Both are started before either is awaited. Each expects revision 0, that of a fresh store, so
  // whichever comes second finds 1 and conflicts.
  auto first = boost::asio::co_spawn(io_, handle_store_apply("a", 0, {upsert("t1")}, c1.conn, shared_),
                                     boost::asio::use_future);
  auto second = boost::asio::co_spawn(io_, handle_store_apply("b", 0, {upsert("t2")}, c2.conn, shared_),
                                      boost::asio::use_future);
  first.get();
  second.get();
  // Each connection must have a reply by now; at(0) throws if one has none. Which request wins is
  // not fixed, so both outcomes are accepted in either order.
  const std::vector<std::string> got = {c1.frames().at(0), c2.frames().at(0)};
  EXPECT_THAT(got, ::testing::UnorderedElementsAre(
                       ::testing::AnyOf(applied_frame("a", 1), applied_frame("b", 1)),
                       ::testing::AnyOf(error_frame("storeConflict", "requestId=a reason=revisionMismatch expected=0 current=1"),
                                        error_frame("storeConflict", "requestId=b reason=revisionMismatch expected=0 current=1"))));
}

TEST_F(StoreRequestsTest, AStoreThatCannotBeOpenedIsAnIoFailure) {
  fs::create_directories(engine_dir());
  // A plain file where the store's directory belongs makes opening fail. It can be put there after
  // setup because the store is opened only by the first request.
  testing_support::spill(engine_dir() / "store", "not a directory");
  TestConn c;
  snapshot(c, "r1");
  apply(c, "r2", std::nullopt, {upsert("t1")});
  // Mode and source form are valid, so the request gets past those checks. The store failure is
  // reported, not the missing source file.
  migrate(c, "r3", "import", "/nowhere/agents.json");
  EXPECT_THAT(c.frames(),
              ElementsAre(error_frame("storeIo", "requestId=r1 the store cannot be read"),
                          error_frame("storeIo", "requestId=r2 reason=io the store cannot be written"),
                          error_frame("storeIo", "requestId=r3 reason=io the store cannot be written")));
  const auto events = log_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_THAT(events[0], StartsWith("WARN corrald.store_snapshot outcome=failed err="));
  EXPECT_THAT(events[1], StartsWith("WARN corrald.store_apply ops=1 revision=- outcome=failed reason=io err="));
  EXPECT_THAT(events[1], HasSubstr(" took_ms="));
  EXPECT_THAT(events[2], StartsWith("WARN corrald.store_migrate mode=import outcome=failed err="));
}

TEST_F(StoreRequestsTest, MigrateChecksModeAndSourceThenImportsOnce) {
  const fs::path source = dir_.path() / "agents.json";
  std::ofstream(source) << kWorkspace;
  TestConn c;
  TestConn watcher;
  subscribe(watcher);

  // Each row has one fault. The mode is case-sensitive, and a source must be an absolute path, so
  // a bare file name is refused like an empty one.
  for (const auto& [mode, path, reason] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"Import", source.string(), "badMode"},
           {"copy", source.string(), "badMode"},
           {"import", "agents.json", "badSource"},
           {"cutover", "", "badSource"},
       }) {
    migrate(c, "m0", mode, path);
    EXPECT_THAT(c.frames(), ElementsAre(error_frame("migrateRefused", "requestId=m0 reason=" + reason))) << mode;
  }
  EXPECT_TRUE(log_.lines().empty());

  // Revision 1 shows that the refused requests above left the store untouched.
  migrate(c, "m1", "import", source.string());
  EXPECT_THAT(c.frames(), ElementsAre(applied_frame("m1", 1)));
  EXPECT_THAT(log_.events(), ::testing::Contains("INFO corrald.store_migrate_applied mode=import revision=1 "
                                                 "projects=1 threads=0"));
  EXPECT_EQ(watcher.await_frames(1), std::vector<std::string>{changed_frame(1)});

  log_.take();
  migrate(c, "m2", "import", source.string());
  // The reply to m2 stays in the queue and is read together with that of m3 below.
  EXPECT_THAT(log_.events(), ElementsAre("INFO corrald.store_migrate mode=import outcome=alreadyMigrated reason=- "
                                         "projects=- threads=- took_ms=0"));
  // The cut-over keeps its backup, then finds the import and logs its own line.
  log_.take();
  migrate(c, "m3", "cutover", source.string());
  EXPECT_THAT(c.frames(), ElementsAre(error_frame("alreadyMigrated", "requestId=m2 reason=alreadyMigrated"),
                                      error_frame("alreadyMigrated", "requestId=m3 reason=alreadyMigrated")));
  EXPECT_THAT(log_.events(), ::testing::Contains(::testing::StartsWith(
                                 "INFO corrald.store_migrate mode=cutover outcome=alreadyMigrated step=- reason=- ")));
}

TEST_F(StoreRequestsTest, MigrateRefusalsNameTheirReason) {
  TestConn c;
  // Puts data into the store without an import, so the refusals below are storeNotEmpty and not
  // alreadyMigrated.
  apply(c, "r0", std::nullopt,
        {op({{"op", "catalogSet"}, {"kind", "projects"}, {"id", "p9"}, {"field", "name"}, {"value", "x"}})});
  c.frames();
  log_.take();
  // The source does not exist, yet the reason is storeNotEmpty: an import looks at the store
  // before it reads the file.
  migrate(c, "m1", "import", "/nowhere/agents.json");
  EXPECT_THAT(c.frames(), ElementsAre(error_frame("migrateRefused", "requestId=m1 reason=storeNotEmpty")));
  EXPECT_THAT(log_.events(), ElementsAre("INFO corrald.store_migrate_refused mode=import reason=storeNotEmpty"));

  // The cut-over names the step that refused: a missing file at a, a store
  // that holds data at c (after its backup).
  migrate(c, "m2", "cutover", (dir_.path() / "missing.json").string());
  const fs::path source = dir_.path() / "agents.json";
  std::ofstream(source) << kWorkspace;
  migrate(c, "m3", "cutover", source.string());
  EXPECT_THAT(c.frames(), ElementsAre(error_frame("migrateRefused", "requestId=m2 reason=noWorkspaceFile step=a"),
                                      error_frame("migrateRefused", "requestId=m3 reason=storeNotEmpty step=c")));
  // A lock beside the file cannot be taken without its folder.
  migrate(c, "m4", "cutover", "/nowhere/agents.json");
  EXPECT_THAT(c.frames(), ElementsAre(error_frame("cutoverFailed", "requestId=m4 reason=workspaceLock step=a")));
}

TEST_F(StoreRequestsTest, TheStoreWatchPollsOnlyWhileSomeoneIsSubscribed) {
  TestConn c;
  snapshot(c, "r0");  // the store is loaded: outside changes can be seen from now on
  c.frames();
  auto store = store_handle(*shared_);

  TestConn first;
  subscribe(first);
  // The subscriber sent no request that changes the store, so the frame awaited next can only come
  // from the watch noticing this edit.
  const std::uint64_t outside_1 = edit_from_outside("t1");
  EXPECT_EQ(first.await_frames(1), std::vector<std::string>{changed_frame(outside_1)});

  // The last subscriber leaves: nothing looks at the file any more.
  first.conn->mark_closed();
  ASSERT_TRUE(eventually([&] { return store->subscriber_count().get() == 0; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a check running at that moment ends
  log_.take();
  const std::uint64_t outside_2 = edit_from_outside("t2");
  // The edit is already on disk, so a watch that kept polling would have time to find and log it
  // here.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_TRUE(log_.matching("corrald.store_external_change").empty());

  // A new subscriber starts the polling again, with a check at once.
  TestConn second;
  // Taken before subscribing, so the limit below covers the whole way from subscription to
  // announcement. It separates a check made at once from one made only after a long wait.
  const auto start = std::chrono::steady_clock::now();
  subscribe(second);
  EXPECT_EQ(second.await_frames(1), std::vector<std::string>{changed_frame(outside_2)});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
  // The edit made while nobody was subscribed is reported once, late but not lost.
  EXPECT_EQ(log_.matching("corrald.store_external_change").size(), 1u);
  // The closed connection gets nothing from the polling that the second one restarted.
  EXPECT_TRUE(first.frames().empty());
}

}  // namespace
}  // namespace server
