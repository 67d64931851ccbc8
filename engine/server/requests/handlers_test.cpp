#include "engine/server/requests/handlers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/fleet/fleet.hpp"
#include "engine/relays/relay_shared.hpp"
#include "engine/server/conn/connection.hpp"
#include "engine/server/conn/encode.hpp"
#include "engine/server/conn/out_queue.hpp"
#include "engine/server/test_support.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using server::ChildPtr;
using server_test::LogCapture;
using server_test::make_child;
using server_test::make_shared_state;
using server_test::put;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing_support::eventually;

ChildPtr child_at(std::string agent, std::uint32_t pid, std::string cwd, bool alive = true) {
  ChildPtr child = make_child(std::move(agent), alive);
  child->pid = pid;
  child->cwd = std::move(cwd);
  return child;
}

// (agent, state, pid) for comparing answers.
using Row = std::tuple<std::string, std::string, std::optional<std::uint32_t>>;
std::vector<Row> rows(const std::vector<protocol::PathChild>& children) {
  std::vector<Row> out;
  for (const protocol::PathChild& c : children) out.emplace_back(c.agent_id, c.state, c.pid);
  return out;
}

// An io_context run by one thread for the test's lifetime.
class IoThread {
 public:
  IoThread() : guard_(io.get_executor()), thread_([this] { io.run(); }) {}
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;
  ~IoThread() {
    guard_.reset();
    io.stop();
    thread_.join();
  }
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// ---- Spawn options -------------------------------------------------------------------

TEST(SpawnOptions, DefaultsAndSettingsReachTheChildConfig) {
  auto shared = make_shared_state();
  const child::ChildConfig defaults = server::spawn_options(*shared);
  EXPECT_EQ(defaults.stdout_record_cap, 33'554'432u);
  EXPECT_EQ(defaults.stderr_cap, 65'536u);
  EXPECT_EQ(defaults.stdin_line_budget, 1'024u);
  EXPECT_EQ(defaults.stdin_byte_budget, 67'174'400u);
  EXPECT_EQ(defaults.release, (std::array<std::chrono::milliseconds, 4>{3s, 3s, 3s, 2s}));

  shared->settings.with([](server::Settings& s) {
    s.child_io = server::Settings::ChildIo{100, 200, 3, 400};
    s.child_timing = server::Settings::ChildTiming{10ms, 20ms, 30ms, 40ms};
  });
  const child::ChildConfig set = server::spawn_options(*shared);
  EXPECT_EQ(set.stdout_record_cap, 100u);
  EXPECT_EQ(set.stderr_cap, 200u);
  EXPECT_EQ(set.stdin_line_budget, 3u);
  EXPECT_EQ(set.stdin_byte_budget, 400u);
  EXPECT_EQ(set.release, (std::array<std::chrono::milliseconds, 4>{10ms, 20ms, 30ms, 40ms}));
}

// ---- Path containment and children by path -----------------------------------------------

TEST(ChildrenByPath, ListsLiveRetiringPendingAndLeavingChildrenOnce) {
  testing_support::TempDir tmp;
  const fs::path project = tmp.path() / "proj";
  fs::create_directories(project / "clones");
  fs::create_directory_symlink(project, tmp.path() / "proj-link");
  const std::string inside = (project / "clones" / "one").string();
  const std::string sibling = tmp.path().string() + "/projx/clone";  // shares the name's prefix only

  auto shared = make_shared_state();
  put(*shared, child_at("live", 11, inside));
  put(*shared, child_at("dead", 12, inside, /*alive=*/false));  // neither alive nor releasing: skipped
  ChildPtr retiring = child_at("retiring", 13, (project / "r").string());
  retiring->releasing->store(true);
  put(*shared, retiring);
  put(*shared, child_at("elsewhere", 14, sibling));
  put(*shared, child_at("via-link", 15, (tmp.path() / "proj-link" / "l").string()));

  runtime::Watch<bool> claim(false);
  shared->pending.with([&](auto& pending) {
    pending.emplace("spawning", server::PendingSpawn{(project / "s").string(), claim.subscribe(), false});
    pending.emplace("spawning-away", server::PendingSpawn{sibling, claim.subscribe(), false});
  });

  // Released while still in the table, in flight and unconfirmed at once: listed once.
  runtime::Watch<std::optional<bool>> outcome(std::nullopt);
  ChildPtr leaving = child_at("leaving", 16, (project / "x").string());
  ChildPtr unconfirmed = child_at("unconfirmed", 17, (project / "u").string(), false);
  shared->releases_in_flight.with([&](auto& list) {
    list.push_back(server::ReleaseInFlight{retiring, outcome.subscribe()});
    list.push_back(server::ReleaseInFlight{leaving, outcome.subscribe()});
  });
  shared->unconfirmed_releases.with([&](auto& list) {
    list.push_back(leaving);
    list.push_back(unconfirmed);
  });

  const std::vector<Row> got = rows(server::children_by_path(*shared, project.string()));
  ASSERT_EQ(got.size(), 6u);
  // Agent-table children in hash order first, then pending, then the leaving ones in list order.
  EXPECT_THAT(std::vector<Row>(got.begin(), got.begin() + 3),
              UnorderedElementsAre(Row{"live", "live", 11}, Row{"retiring", "retiring", 13},
                                   Row{"via-link", "live", 15}));
  EXPECT_EQ(got[3], (Row{"spawning", "pending", std::nullopt}));
  EXPECT_EQ(got[4], (Row{"leaving", "retiring", 16}));
  EXPECT_EQ(got[5], (Row{"unconfirmed", "retiring", 17}));

  // Asked through the link, the children named by the real path are found too.
  EXPECT_EQ(server::children_by_path(*shared, (tmp.path() / "proj-link").string()).size(), 6u);
  EXPECT_THAT(server::children_by_path(*shared, (tmp.path() / "nothing-here").string()), IsEmpty());
}

// ---- Remembered session and driver ----------------------------------------------------

TEST(SessionIdFor, LiveChildFirstThenTheRememberedOne) {
  auto shared = make_shared_state();
  EXPECT_EQ(server::session_id_for(*shared, "a1"), std::nullopt);
  shared->last_session.with([](auto& m) { m["a1"] = "old-session"; });
  EXPECT_EQ(server::session_id_for(*shared, "a1"), "old-session");

  ChildPtr child = make_child("a1");
  put(*shared, child);
  // A child that has not learned its session yet: the remembered one.
  EXPECT_EQ(server::session_id_for(*shared, "a1"), "old-session");
  child->session_id->set("live-session");
  EXPECT_EQ(server::session_id_for(*shared, "a1"), "live-session");

  shared->last_driver.with([](auto& m) { m["a1"] = "codex"; });
  EXPECT_EQ(server::last_driver_for(*shared, "a1"), "codex");
  EXPECT_EQ(server::last_driver_for(*shared, "a2"), std::nullopt);
}

TEST(BrowserResult, EveryResultIsLateWithoutARelay) {
  auto shared = make_shared_state();
  const server::ConnHandle conn = server::Connection::create(server::make_out_queue().first);
  LogCapture log;
  server::browser_result(*shared, *conn, "call-1", json::Value(nullptr));
  EXPECT_THAT(log.events(), ElementsAre("INFO corrald.browser_relay agent=- tool=- outcome=lateResult"));
}

// ---- The client table ------------------------------------------------------------------

TEST(ClientTable, SummariesSkipClosedConnectionsAndMatchTheCapabilityExactly) {
  auto shared = make_shared_state();
  const server::ConnHandle bare = server::Connection::create(server::make_out_queue().first);
  const server::ConnHandle named = server::Connection::create(server::make_out_queue().first);
  const server::ConnHandle closing = server::Connection::create(server::make_out_queue().first);
  const server::ConnHandle wrong_case = server::Connection::create(server::make_out_queue().first);
  server::ClientRegistration r1 = server::register_client(shared, bare);
  server::ClientRegistration r2 = server::register_client(shared, named);
  server::ClientRegistration r3 = server::register_client(shared, closing);
  server::ClientRegistration r4 = server::register_client(shared, wrong_case);
  named->set_run_id("run-1234567890");
  closing->mark_closed();
  shared->clients.with([&](auto& clients) {
    clients.at(named->id()).label = "Window A";
    clients.at(named->id()).capabilities = {"x", "browserRelay"};
    clients.at(closing->id()).capabilities = {"browserRelay"};
    clients.at(wrong_case->id()).capabilities = {"BrowserRelay", "browserrelay", "browserRelay "};
  });

  const std::vector<server::ClientSummary> summaries = server::client_summaries(*shared);
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_EQ(summaries[0].key, "conn:" + std::to_string(bare->id()));
  EXPECT_EQ(summaries[0].label, std::nullopt);
  EXPECT_EQ(summaries[0].conn_id, bare->id());
  EXPECT_FALSE(summaries[0].browser_relay);
  EXPECT_EQ(summaries[1].key, "run-1234567890");  // the whole run id
  EXPECT_EQ(summaries[1].label, "Window A");
  EXPECT_TRUE(summaries[1].browser_relay);
  EXPECT_EQ(summaries[2].conn_id, wrong_case->id());
  EXPECT_FALSE(summaries[2].browser_relay);

  // The handles ask for registration only, closed or not.
  const auto handles = server::client_handles(*shared, named->id());
  ASSERT_TRUE(handles);
  EXPECT_EQ(handles->conn, named);
  EXPECT_EQ(handles->label, "Window A");
  EXPECT_EQ(handles->conn_id, named->id());
  EXPECT_TRUE(server::client_handles(*shared, closing->id()));
  EXPECT_FALSE(server::client_handles(*shared, wrong_case->id() + 100));
  { server::ClientRegistration gone = std::move(r1); }
  EXPECT_FALSE(server::client_handles(*shared, bare->id()));
}

// ---- Refusal replies -------------------------------------------------------------------

TEST(RefusalReplies, ExactMessages) {
  struct Case {
    const char* name;
    protocol::ServerMsg msg;
    const char* text;
  };
  const Case cases[] = {
      {"codexConfig", server::codex_config_failure("req-1", "no live codex child for this agent"),
       R"({"v":2,"agentId":"a1","msg":{"type":"event","payload":{"type":"control_response","response":)"
       R"({"subtype":"error","request_id":"req-1","error":"no live codex child for this agent"}}}})"},
      {"historyQuery", server::history_results_refusal("q-1", "historyUnavailable"),
       R"({"v":2,"agentId":"a1","msg":{"type":"historyResults","requestId":"q-1","sessions":[],)"
       R"("progress":{"indexedFiles":0,"totalFiles":0,"building":false},"error":"historyUnavailable"}})"},
      {"historyPrepareReopen", server::reopen_refusal("q-2", "sess-9", "badRequest"),
       R"({"v":2,"agentId":"a1","msg":{"type":"historyReopenReady","requestId":"q-2","sessionId":"sess-9",)"
       R"("branch":null,"error":"badRequest"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(server::encode_envelope("a1", c.msg), c.text) << c.name;
}

// ---- Log lines and the respawn announcement ---------------------------------------------

TEST(EventLogLines, OneLineWithTheCallersText) {
  auto shared = make_shared_state();
  LogCapture log;
  server::log_warn(*shared, "child_retire_skipped agent=a1 reason=replaced");
  server::log_info(*shared, "control_response_dropped agent=a1 reason=alreadyAnswered");
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("[vantory] "));
  EXPECT_TRUE(lines[0].ends_with(" WARN corrald.child_retire_skipped agent=a1 reason=replaced")) << lines[0];
  EXPECT_THAT(log.events(), ElementsAre("WARN corrald.child_retire_skipped agent=a1 reason=replaced",
                                        "INFO corrald.control_response_dropped agent=a1 reason=alreadyAnswered"));
}

TEST(AnnounceRespawn, ReachesListenersAndIsDroppedWithoutThem) {
  auto shared = make_shared_state();
  server::announce_respawn(*shared, "nobody-listens");
  auto rx = server::subscribe_respawns(*shared);
  server::announce_respawn(*shared, "a1");
  auto got = rx.try_recv();
  ASSERT_EQ(got.index(), 0u);
  EXPECT_EQ(std::get<0>(got), "a1");
  EXPECT_NE(rx.try_recv().index(), 0u);
}

// ---- Fleet snapshot cache -----------------------------------------------------------------

struct CountingStarter {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  // Leaves the refresh "running": the flag stays set.
  server::FleetRefreshStarter starter() const {
    return [calls = calls](std::shared_ptr<server::Shared>) { ++*calls; };
  }
};

std::shared_ptr<const fleet::MachineFacts> facts_aged(std::chrono::steady_clock::duration age) {
  auto facts = std::make_shared<fleet::MachineFacts>();
  facts->taken = std::chrono::steady_clock::now() - age;
  facts->claude_procs = 3;
  return facts;
}

TEST(FleetSnapshot, FirstCallStartsOneRefreshAndAnswersNone) {
  auto shared = make_shared_state();
  CountingStarter counting;
  EXPECT_EQ(server::fleet_snapshot(*shared, counting.starter()), nullptr);
  EXPECT_EQ(*counting.calls, 1);
  EXPECT_TRUE(shared->fleet_refresh_running.load());
  // While it runs, nobody starts another.
  EXPECT_EQ(server::fleet_snapshot(*shared, counting.starter()), nullptr);
  EXPECT_EQ(*counting.calls, 1);
}

TEST(FleetSnapshot, ServedBelowTheTtlRefreshedFromIt) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> ttl;
    std::chrono::steady_clock::duration age;
    bool refresh;
  };
  const Case cases[] = {
      {"9.9 s old", std::nullopt, 9'900ms, false},
      {"10 s old", std::nullopt, 10s, true},
      {"taken in the future", std::nullopt, -5s, false},
      {"own ttl, below", 2s, 1'999ms, false},
      {"own ttl, reached", 2s, 2s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = make_shared_state();
    shared->settings.with([&](server::Settings& s) { s.fleet_snapshot_ttl = c.ttl; });
    const auto cached = facts_aged(c.age);
    shared->fleet_snapshot.set(cached);
    CountingStarter counting;
    // Old or not, the caller gets what is cached now.
    EXPECT_EQ(server::fleet_snapshot(*shared, counting.starter()), cached);
    EXPECT_EQ(*counting.calls, c.refresh ? 1 : 0);
    EXPECT_EQ(shared->fleet_refresh_running.load(), c.refresh);
  }
}

TEST(FleetSnapshot, OldSnapshotTwiceInARowStartsOneRefresh) {
  auto shared = make_shared_state();
  const auto old = facts_aged(60s);
  shared->fleet_snapshot.set(old);
  CountingStarter counting;
  EXPECT_EQ(server::fleet_snapshot(*shared, counting.starter()), old);
  EXPECT_EQ(server::fleet_snapshot(*shared, counting.starter()), old);
  EXPECT_EQ(*counting.calls, 1);

  // The refresh ends: its facts are served from then on.
  const auto fresh = facts_aged(0s);
  shared->fleet_snapshot.set(fresh);
  shared->fleet_refresh_running.store(false);
  EXPECT_EQ(server::fleet_snapshot(*shared, counting.starter()), fresh);
  EXPECT_EQ(*counting.calls, 1);
}

TEST(FleetSnapshot, TheEnginesRefreshWithoutAnIoContextClearsItsFlag) {
  auto shared = make_shared_state();
  EXPECT_EQ(server::fleet_snapshot(*shared), nullptr);
  EXPECT_FALSE(shared->fleet_refresh_running.load());
}

// ---- Relay token drop ---------------------------------------------------------------------

TEST(TokenDrop, DropsOnceWhenTheChildIsGoneOrItsWatchCloses) {
  enum class End { already_gone, goes_later, watch_dropped };
  for (const End end : {End::already_gone, End::goes_later, End::watch_dropped}) {
    SCOPED_TRACE(static_cast<int>(end));
    IoThread io;
    auto shared = make_shared_state();
    shared->io.fill(&io.io);
    child::GoneWatch gone = child::make_gone_watch();
    if (end == End::already_gone) child::mark_gone(gone);
    auto drops = std::make_shared<std::atomic<int>>(0);
    server::start_token_drop(*shared, gone, [drops] { ++*drops; });
    if (end == End::already_gone) {
      EXPECT_EQ(drops->load(), 1);
      continue;
    }
    // Still alive: the token stays.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(drops->load(), 0);
    if (end == End::goes_later) child::mark_gone(gone);
    if (end == End::watch_dropped) gone.reset();  // the child record went without marking
    EXPECT_TRUE(eventually([&] { return drops->load() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(drops->load(), 1);
  }
}

}  // namespace
