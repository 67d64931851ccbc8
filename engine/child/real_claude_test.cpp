// The engine against the real Claude Code CLI (installed by scripts/setup into
// a cache outside the clone), started through child::spawn inside a network
// namespace of its own, so it reaches nothing outside. Offline it still runs
// its hand-shake and a turn, which ends "Not logged in".
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/child/child_test_support.hpp"
#include "engine/child/ops/commands.hpp"
#include "engine/child/ops/spawn.hpp"
#include "engine/child/queries.hpp"
#include "engine/child/release.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kClaude = VANTORY_REAL_CLAUDE;

std::optional<std::string> type_of(const protocol::ServerMsg& m) {
  const auto* e = std::get_if<protocol::Event>(&m);
  if (e == nullptr || !e->payload || !e->payload->is_object()) return std::nullopt;
  const json::Value* t = e->payload->as_object().if_contains("type");
  if (t == nullptr || !t->is_string()) return std::nullopt;
  return std::string(t->get_string());
}

TEST(RealClaude, HandshakeAndATurnThatEndsNotLoggedInThenARelease) {
  if (::access(kClaude, X_OK) != 0) GTEST_SKIP() << "the Claude Code CLI is not installed at " << kClaude;
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no network namespace can be made here";

  testing_support::LogCapture log;
  testing_support::ChildReaper reaper;  // goes last: ends whatever is left below the test
  testing_support::TempDir home{"real-claude"};
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  child::ChildPtr child;
  // On every way out (a failed assertion returns early): the CLI's group is
  // killed while its exit watcher still runs, then the io threads stop.
  struct Stop {
    std::function<void()> run;
    ~Stop() { run(); }
  } stop{[&] {
    if (child) {
      child->reaped->with([&](const bool& reaped) {
        if (!reaped) ::kill(-static_cast<pid_t>(child->pid), SIGKILL);
      });
      if (!threads.empty()) testing_support::eventually([&] { return child->reaped->copy(); }, 10s);
    }
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }};

  child::SpawnRequest request;
  request.agent_id = "real-1";
  // The namespace wrapper execs the CLI in place: the child's pid is the CLI's.
  request.argv = {"unshare", "-n", "sh", "-c", "ip link set lo up 2>/dev/null; exec \"$0\" \"$@\"", kClaude,
                  "-p", "--verbose", "--input-format", "stream-json", "--output-format", "stream-json"};
  request.cwd = home.path().string();
  // The CLI keeps scratch files under TMPDIR: keep them in the test's home too.
  request.env = {{"HOME", home.path().string()},
                 {"TMPDIR", home.path().string()},
                 {"DISABLE_AUTOUPDATER", "1"}};
  auto spawned = child::spawn(io, std::move(request), child::ChildConfig{});
  ASSERT_TRUE(spawned.has_value()) << spawned.error().chain();
  child = *spawned;
  child_test::EventLog events(*child->events);
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });

  // The initialize answer carries the models.
  const auto handshake = events.until<protocol::Models>(60s);
  ASSERT_FALSE(handshake.empty()) << "no models from the initialize answer";
  EXPECT_FALSE(std::get<protocol::Models>(handshake.back()).models.empty());

  const auto sent = child::user_message(*child, json::Value("hi"), "conn:1", std::nullopt);
  ASSERT_TRUE(sent.has_value()) << child::display_text(sent.error());

  std::optional<std::string> result_text;
  bool replayed = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!result_text && std::chrono::steady_clock::now() < deadline) {
    auto m = events.next(10s);
    if (!m) continue;
    const auto type = type_of(*m);
    if (type == "user") replayed = true;
    if (type == "result") result_text = boost::json::serialize(*std::get<protocol::Event>(*m).payload);
  }
  ASSERT_TRUE(result_text.has_value()) << "the turn never ended";
  EXPECT_NE(result_text->find("Not logged in"), std::string::npos) << *result_text;
  EXPECT_TRUE(replayed) << "the user message was not replayed";
  EXPECT_TRUE(child::session_id(*child).has_value());
  EXPECT_NE(child->init_record->copy(), nullptr);
  EXPECT_FALSE(child->turn->copy().has_value()) << "the result did not close the turn";

  const auto pid = child->pid;
  auto outcome = boost::asio::co_spawn(io, child::release_task(child, child::SweepOptions{}), boost::asio::use_future);
  ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), child::ReleaseOutcome::confirmed);
  EXPECT_TRUE(testing_support::eventually([&] { return !testing_support::running(pid); }, 10s));
}

}  // namespace
