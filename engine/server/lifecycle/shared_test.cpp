#include "engine/server/lifecycle/shared.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/server/conn/connection.hpp"
#include "engine/server/conn/out_queue.hpp"
#include "engine/server/lifecycle/wait_watch.hpp"
#include "engine/history/index.hpp"
#include "engine/store/handle.hpp"
#include "engine/server/test_support.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using server_test::LogCapture;
using server_test::make_child;
using server_test::make_identity;
using server_test::make_shared_state;

const std::vector<std::string> kBase = {"retireNow", "releaseIfIdle", "releaseConfirmsExit", "childrenByPath",
                                        "setEffort", "mcp",           "museMsp",             "museWorkflowControl",
                                        "codexAppServer", "codexConfig", "autoResume",       "browserRelay"};

server::ConnHandle new_connection() { return server::Connection::create(server::make_out_queue().first); }

TEST(SharedSlots, SecondFillKeepsTheFirstValue) {
  auto shared = make_shared_state();
  server::set_identity(*shared, make_identity("id-1", "2"));
  server::set_identity(*shared, make_identity("id-2", "3"));
  ASSERT_NE(shared->identity.get(), nullptr);
  EXPECT_EQ(shared->identity.get()->engine_id, "id-1");
  EXPECT_EQ(shared->identity.get()->generation, "2");

  server::set_transport(*shared, true);
  server::set_transport(*shared, false);
  EXPECT_EQ(*shared->transport.get(), "unix");
}

TEST(SharedStore, NeedsTheIdentityAndLogsOnlyWhenItOpens) {
  testing_support::TempDir dir;
  LogCapture log;
  auto shared = make_shared_state();

  EXPECT_FALSE(server::enable_store(*shared, dir.path()));
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(server::store_handle(*shared), nullptr);
  EXPECT_EQ(server::features(*shared), kBase);

  server::set_identity(*shared, make_identity("e1", "2"));
  EXPECT_TRUE(server::enable_store(*shared, dir.path()));
  EXPECT_TRUE(server::enable_store(*shared, dir.path()));
  EXPECT_EQ(log.events(),
            std::vector<std::string>{"INFO corrald.store_enabled dir=" + (dir.path() / "store").string()});
  ASSERT_NE(server::store_handle(*shared), nullptr);
  EXPECT_EQ(server::store_handle(*shared)->engine_id(), "e1");

  std::vector<std::string> with_store = kBase;
  with_store.emplace_back("engineStore");
  EXPECT_EQ(server::features(*shared), with_store);
}

TEST(SharedHistory, OpensOnceAnnouncesTheFeatureOrStaysOff) {
  testing_support::TempDir dir;
  const auto home = dir.path() / "home";
  std::filesystem::create_directories(home / ".claude" / "projects");
  {
    // No HOME and no root in the settings: history stays off.
    testing_support::EnvGuard no_home(testing_support::EnvGuard::Unprefixed{}, "HOME", std::nullopt);
    LogCapture log;
    auto shared = make_shared_state();
    EXPECT_FALSE(server::start_history(*shared, dir.path() / "cache"));
    EXPECT_EQ(log.events(), std::vector<std::string>{"WARN corrald.history_disabled reason=noHome"});
    EXPECT_EQ(server::history_index(*shared), nullptr);
  }
  testing_support::EnvGuard with_home(testing_support::EnvGuard::Unprefixed{}, "HOME", home.string());
  {
    // A cache directory under a regular file cannot hold the history.
    testing_support::spill(dir.path() / "file", "x");
    LogCapture log;
    auto shared = make_shared_state();
    EXPECT_FALSE(server::start_history(*shared, dir.path() / "file" / "cache"));
    EXPECT_EQ(log.events(),
              std::vector<std::string>{"WARN corrald.history_disabled reason=cacheUnwritable err=not a directory"});
    EXPECT_EQ(server::features(*shared), kBase);
  }
  LogCapture log;
  auto shared = make_shared_state();
  ASSERT_TRUE(server::start_history(*shared, dir.path() / "cache"));
  ASSERT_TRUE(server::start_history(*shared, dir.path() / "cache"));  // once only
  auto index = server::history_index(*shared);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->projects_root(), home / ".claude" / "projects");
  EXPECT_EQ(log.matching("history_enabled").size(), 1u);
  std::vector<std::string> with_history = kBase;
  with_history.emplace_back("history");
  EXPECT_EQ(server::features(*shared), with_history);
  // The indexer thread runs the first pass by itself.
  EXPECT_GE(index->wait_for_passes(1, 10s), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "cache" / "history" / "index.json"));
}

TEST(SharedFeatures, HistoryComesBeforeEngineStore) {
  testing_support::TempDir dir;
  auto shared = make_shared_state();
  server::set_identity(*shared, make_identity("e1", "2"));
  ASSERT_TRUE(server::enable_store(*shared, dir.path()));
  shared->history.fill(nullptr);
  std::vector<std::string> expected = kBase;
  expected.emplace_back("history");
  expected.emplace_back("engineStore");
  EXPECT_EQ(server::features(*shared), expected);
}

TEST(SharedAgents, CountsOnlyAliveChildrenAndBusyAmongThem) {
  auto shared = make_shared_state();
  EXPECT_EQ(server::live_agent_count(*shared), 0u);
  EXPECT_EQ(server::busy_agent_count(*shared), 0u);
  EXPECT_TRUE(server::children_snapshot(*shared).empty());
  EXPECT_EQ(server::lookup_agent(*shared, "a"), nullptr);

  auto busy = make_child("busy", true, true);
  auto idle = make_child("idle", true, false);
  auto dead = make_child("dead", false, true);  // an open turn left behind by an exited child
  shared->agents.with([&](auto& agents) {
    agents["busy"] = busy;
    agents["idle"] = idle;
    agents["dead"] = dead;
  });
  EXPECT_EQ(server::live_agent_count(*shared), 2u);
  EXPECT_EQ(server::busy_agent_count(*shared), 1u);
  EXPECT_EQ(server::children_snapshot(*shared).size(), 3u);
  EXPECT_EQ(server::lookup_agent(*shared, "idle"), idle);
  EXPECT_EQ(server::lookup_agent(*shared, "none"), nullptr);
}

TEST(SharedRegistry, GuardRemovesItsEntryAndOnlyItsEntry) {
  auto shared = make_shared_state();
  auto a = new_connection();
  auto b = new_connection();
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::optional<server::ClientRegistration> ra(server::register_client(shared, a));
  {
    // A connection that ends before its hello still leaves the registry.
    server::ClientRegistration rb = server::register_client(shared, b);
    shared->clients.with([&](const auto& clients) {
      ASSERT_EQ(clients.size(), 2u);
      const server::ClientInfo& info = clients.at(b->id());
      EXPECT_EQ(info.conn_id, b->id());
      EXPECT_TRUE(info.capabilities.empty());
      EXPECT_FALSE(info.label.has_value());
      EXPECT_GE(info.connected_at, before);
    });
  }
  shared->clients.with([&](const auto& clients) {
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_TRUE(clients.contains(a->id()));
  });

  // An entry already gone: dropping the guard changes nothing else.
  shared->clients.with([](auto& clients) { clients.clear(); });
  shared->clients.with([](auto& clients) { clients[999] = server::ClientInfo{.conn_id = 999}; });
  ra.reset();
  shared->clients.with([](const auto& clients) { EXPECT_TRUE(clients.contains(999)); });
}

TEST(SharedIdleClock, RunsFromStartThenPausesWhileConnectedThenRestartsAtClose) {
  auto shared = make_shared_state();
  const auto t0 = shared->started;

  // No client yet: idle since the engine started.
  EXPECT_EQ(server::idle_for(*shared, t0 + 7s), 7s);
  // A reading earlier than the start counts as zero.
  EXPECT_EQ(server::idle_for(*shared, t0 - 1s), std::chrono::steady_clock::duration::zero());

  shared->connections = 1;
  server::clear_idle(*shared);
  EXPECT_EQ(server::idle_for(*shared, t0 + 9s), std::nullopt);

  // Another connection still open: the clock does not start.
  server::mark_idle_if_last(*shared, true);
  EXPECT_FALSE(shared->idle_since.copy().has_value());

  shared->connections = 0;
  server::mark_idle_if_last(*shared, false);
  const auto closed_at = shared->idle_since.copy();
  ASSERT_TRUE(closed_at.has_value());
  EXPECT_EQ(server::idle_for(*shared, *closed_at + 2s), 2s);
  EXPECT_LT(*server::idle_for(*shared), 1min);
}

TEST(SharedMemory, FreePercentageFromMeminfo) {
  struct Case {
    std::string text;
    std::optional<std::uint8_t> pct;
  };
  const Case cases[] = {
      {"MemTotal:       16000000 kB\nMemFree:  1 kB\nMemAvailable:    4000000 kB\n", 25},
      {"MemTotal: 1000 kB\nMemAvailable: 999 kB\n", 99},  // rounded down
      {"MemAvailable: 5 kB\nMemTotal: 3 kB\n", 100},       // never above 100
      {"MemTotal: 1000 kB\nMemFree: 500 kB\n", std::nullopt},
      {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", std::nullopt},
      {"MemTotalX: 10 kB\nMemAvailable: 5 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(server::mem_free_pct_from(c.text), c.pct) << c.text;

  const auto live = server::mem_free_pct();
  ASSERT_TRUE(live.has_value());
  EXPECT_LE(*live, 100);
}

TEST(SharedSignals, RespawnsReachOnlyReceiversAndTheWakeUpIsKept) {
  auto shared = make_shared_state();
  EXPECT_EQ(shared->respawns.send("early"), 0u);
  auto rx = server::subscribe_respawns(*shared);
  EXPECT_EQ(shared->respawns.send("a1"), 1u);
  EXPECT_EQ(std::get<std::string>(rx.try_recv()), "a1");

  EXPECT_FALSE(server::shutdown_raised(*shared));
  server::raise_shutdown(*shared);
  // A waiter that comes after the raise returns at once.
  auto wake = shared->wake.subscribe();
  EXPECT_TRUE(wake.get());
  EXPECT_TRUE(server::shutdown_raised(*shared));
}

// Each step changes the watch, then runs what became ready; the wait must end
// exactly at the step named.
TEST(SharedSignals, AWaitOnAWatchEndsOnceItIsTrueOrItsHolderGoes) {
  enum class Step { none, set_false, set_true, close };
  struct Case {
    const char* name;
    bool initial;
    std::vector<Step> steps;
    std::size_t ends_after;  // how many steps have run when the wait ends (0: at once)
  };
  const std::vector<Case> cases = {
      {"true already", true, {Step::none}, 0},
      {"set true later", false, {Step::none, Step::set_true}, 2},
      {"a change to false is no end", false, {Step::set_false, Step::set_true}, 2},
      {"its holder gone while false", false, {Step::none, Step::close}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    auto watch = std::make_unique<runtime::Watch<bool>>(c.initial);
    bool ended = false;
    auto wait = [&]() -> boost::asio::awaitable<void> {
      co_await server::wait_watch(*watch);
      ended = true;
    };
    boost::asio::co_spawn(io, wait(), boost::asio::detached);
    io.poll();
    EXPECT_EQ(ended, c.ends_after == 0);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      switch (c.steps[i]) {
        case Step::none: break;
        case Step::set_false: watch->set(false); break;
        case Step::set_true: watch->set(true); break;
        case Step::close: watch.reset(); break;
      }
      io.poll();
      EXPECT_EQ(ended, i + 1 >= c.ends_after) << "after step " << i + 1;
    }
    EXPECT_TRUE(ended);
  }
}

}  // namespace
