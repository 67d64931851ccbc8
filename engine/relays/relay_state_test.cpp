#include "engine/relays/relay_state.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/server/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using browser_relay::BrowserRelay;

// A relay whose file removals happen at once, on the caller's thread.
std::shared_ptr<BrowserRelay> sync_relay() {
  auto relay = std::make_shared<BrowserRelay>();
  relay->set_file_remover([](fs::path path) {
    std::error_code ignored;
    fs::remove(path, ignored);
  });
  return relay;
}

struct TempDir {
  fs::path path = fs::temp_directory_path() / ("relay-state-" + browser_relay::random_uuid_hex());
  TempDir() { fs::create_directories(path); }
  ~TempDir() { fs::remove_all(path); }
  fs::path file(const std::string& name) const {
    std::ofstream(path / name) << "{}";
    return path / name;
  }
};

TEST(RelayState, TokensAreRandomHexAndAnsweredOnlyForTheirOwnChild) {
  const std::string token = browser_relay::new_token();
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(token[12], '4');  // version 4
  EXPECT_NE(token, browser_relay::new_token());

  server_test::LogCapture log;
  auto relay = sync_relay();
  relay->mint_token("a7", token, 100, "");
  EXPECT_EQ(relay->token_for_agent("a7", 100), token);
  EXPECT_EQ(relay->token_for_agent("a7", std::nullopt), std::nullopt);  // no live child
  EXPECT_EQ(relay->token_for_agent("a7", 101), std::nullopt);           // another child
  EXPECT_EQ(relay->token_for_agent("a8", 100), std::nullopt);
  EXPECT_EQ(log.matching("browser_relay_token agent=a7 outcome=minted").size(), 1u);
}

TEST(RelayState, ARespawnReplacesTheTokenAndTheOldChildsDropChangesNothing) {
  server_test::LogCapture log;
  TempDir dir;
  auto relay = sync_relay();
  const fs::path old_file = dir.file("old.json");
  const fs::path new_file = dir.file("new.json");
  const std::uint64_t old_gen = relay->mint_token("a7", "old-token", 100, old_file);
  ASSERT_TRUE(relay->note_driver("a7", 1, 5));
  const std::uint64_t new_gen = relay->mint_token("a7", "new-token", 200, new_file);
  EXPECT_NE(old_gen, new_gen);
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(new_file));
  EXPECT_EQ(relay->token_for_agent("a7", 100), std::nullopt);
  EXPECT_EQ(relay->token_for_agent("a7", 200), "new-token");

  // The old child's run ends: its drop names a generation no longer held.
  relay->drop_token("a7", old_gen);
  EXPECT_EQ(relay->token_for_agent("a7", 200), "new-token");
  EXPECT_TRUE(fs::exists(new_file));
  EXPECT_TRUE(relay->driver_record("a7"));
  EXPECT_TRUE(log.matching("outcome=dropped").empty());

  // The new child's end drops token, file and driver record.
  relay->drop_token("a7", new_gen);
  EXPECT_EQ(relay->token_entry("a7"), std::nullopt);
  EXPECT_FALSE(fs::exists(new_file));
  EXPECT_FALSE(relay->driver_record("a7"));
  EXPECT_EQ(log.matching("browser_relay_token agent=a7 outcome=dropped").size(), 1u);
}

TEST(RelayState, TheThirtyThirdRequestGetsNoPermitUntilOneIsGivenBack) {
  BrowserRelay relay;
  std::vector<BrowserRelay::Permit> held;
  for (std::size_t i = 0; i < browser_relay::kPermits; ++i) {
    std::optional<BrowserRelay::Permit> permit = relay.try_admit();
    ASSERT_TRUE(permit) << i;
    held.push_back(std::move(*permit));
  }
  EXPECT_FALSE(relay.try_admit());
  held.pop_back();
  EXPECT_TRUE(relay.try_admit());  // taken and given back at once
  EXPECT_EQ(relay.permits_in_use(), browser_relay::kPermits - 1);
}

TEST(RelayState, CallIdsCountUpFromOne) {
  BrowserRelay relay;
  const auto first = relay.register_call("a7", "browser_navigate", 3);
  const auto second = relay.register_call("a7", "browser_navigate", 3);
  EXPECT_TRUE(std::regex_match(first.first, std::regex("bc-1-[0-9a-f]{8}"))) << first.first;
  EXPECT_TRUE(std::regex_match(second.first, std::regex("bc-2-[0-9a-f]{8}"))) << second.first;
  EXPECT_EQ(relay.pending_count(), 2u);
}

TEST(RelayState, AResultIsDeliveredOnlyFromItsWindowAndOnlyOnce) {
  BrowserRelay relay;
  auto [call, answer] = relay.register_call("a7", "browser_click", 3);
  const json::Value response = json::Object{{"jsonrpc", "2.0"}, {"id", 1}, {"result", json::Object{}}};

  const auto wrong = relay.complete_call(4, call, response);
  ASSERT_TRUE(std::holds_alternative<browser_relay::NotDriver>(wrong));
  EXPECT_EQ(std::get<browser_relay::NotDriver>(wrong).agent, "a7");
  EXPECT_EQ(std::get<browser_relay::NotDriver>(wrong).tool, "browser_click");
  EXPECT_FALSE(answer.has_changed());

  EXPECT_TRUE(std::holds_alternative<browser_relay::Delivered>(relay.complete_call(3, call, response)));
  ASSERT_TRUE(answer.has_changed());
  EXPECT_EQ(answer.get_and_mark(), std::optional<json::Value>(response));
  EXPECT_TRUE(answer.closed());

  // Again: no longer pending, never timed out, so nobody is named.
  const auto again = relay.complete_call(3, call, response);
  ASSERT_TRUE(std::holds_alternative<browser_relay::Late>(again));
  EXPECT_EQ(std::get<browser_relay::Late>(again).agent, std::nullopt);
}

TEST(RelayState, OnlyTheNewestSixtyFourTimedOutCallsAreRemembered) {
  BrowserRelay relay;
  std::vector<std::string> ids;
  for (int i = 0; i < 65; ++i) {
    auto [call, answer] = relay.register_call("agent-" + std::to_string(i), "unknown", 1);
    relay.finish_call(call, /*remember=*/true);
    EXPECT_TRUE(answer.closed());
    EXPECT_FALSE(answer.has_changed());
    ids.push_back(call);
  }
  auto [detached, rx] = relay.register_call("gone", "browser_click", 1);
  relay.finish_call(detached, /*remember=*/false);
  EXPECT_EQ(relay.pending_count(), 0u);

  const auto first = relay.complete_call(1, ids.front(), json::Value(nullptr));
  EXPECT_EQ(std::get<browser_relay::Late>(first).agent, std::nullopt);
  const auto second = relay.complete_call(1, ids[1], json::Value(nullptr));
  EXPECT_EQ(std::get<browser_relay::Late>(second).agent, "agent-1");
  EXPECT_EQ(std::get<browser_relay::Late>(second).tool, "unknown");
  EXPECT_EQ(std::get<browser_relay::Late>(relay.complete_call(1, detached, json::Value(nullptr))).agent,
            std::nullopt);
}

TEST(RelayState, DriverNoticeOnlyForANewRunOrWindow) {
  BrowserRelay relay;
  struct Case {
    std::optional<std::uint64_t> run;
    std::uint64_t conn;
    bool changed;
  };
  const Case cases[] = {
      {1, 5, true},             // first call
      {1, 5, false},            // same run, same window
      {1, 6, true},             // another window takes over
      {2, 6, true},             // the child was replaced
      {std::nullopt, 6, true},  // a run without identity
      {std::nullopt, 6, false},
  };
  for (const Case& c : cases) EXPECT_EQ(relay.note_driver("a7", c.run, c.conn), c.changed);
  EXPECT_TRUE(relay.note_driver("a8", 1, 5));
}

TEST(RelayState, AGrantForAChildAlreadyGoneIsDroppedAtOnce) {
  server_test::LogCapture log;
  TempDir dir;
  auto shared = server_test::make_shared_state();
  boost::asio::io_context io;
  shared->io.fill(&io);
  browser_relay::relay_of(*shared).set_file_remover([](fs::path path) { fs::remove(path); });

  auto gone = std::make_shared<runtime::Watch<bool>>(true);
  const fs::path file = dir.file("a7.json");
  browser_relay::record_grant(*shared, "a7", {100, gone}, {"tok", file});
  EXPECT_EQ(browser_relay::relay_of(*shared).token_entry("a7"), std::nullopt);
  EXPECT_FALSE(fs::exists(file));

  // A live child keeps its token until its gone signal turns true.
  auto alive = std::make_shared<runtime::Watch<bool>>(false);
  const fs::path file2 = dir.file("a8.json");
  browser_relay::record_grant(*shared, "a8", {200, alive}, {"tok2", file2});
  io.poll();
  EXPECT_EQ(browser_relay::relay_of(*shared).token_for_agent("a8", 200), "tok2");
  alive->set(true);
  io.run();
  EXPECT_EQ(browser_relay::relay_of(*shared).token_entry("a8"), std::nullopt);
  EXPECT_FALSE(fs::exists(file2));
  EXPECT_EQ(log.matching("outcome=dropped").size(), 2u);
}

}  // namespace
