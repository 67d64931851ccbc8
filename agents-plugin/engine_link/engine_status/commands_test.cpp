#include "agents-plugin/engine_link/engine_status/commands.hpp"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "tests/e2e/harness.hpp"

namespace engine_status_commands_test {

namespace {

using engine_status::CommandAnswer;

CommandAnswer commands_run(boost::asio::awaitable<CommandAnswer> (*make)(void*), void* arg) {
  boost::asio::io_context io;
  std::optional<CommandAnswer> got;
  auto body = [&]() -> boost::asio::awaitable<void> { got = co_await make(arg); };
  boost::asio::co_spawn(io, body(), boost::asio::detached);
  io.run();
  return got.value_or(CommandAnswer(std::unexpected(std::string("never answered"))));
}

TEST(EngineStatusCommands, AnswersAndFailures) {
  using Body = std::function<engine_status::EngineStatusView()>;
  using UpdateBody = std::function<std::expected<void, std::string>()>;
  Body ok = [] { return engine_status::EngineStatusView{}; };
  Body throws = []() -> engine_status::EngineStatusView { throw std::runtime_error("boom"); };
  UpdateBody updated = []() -> std::expected<void, std::string> { return {}; };
  UpdateBody refused = []() -> std::expected<void, std::string> { return std::unexpected(std::string("workOpen")); };
  UpdateBody update_throws = []() -> std::expected<void, std::string> { throw std::runtime_error("boom"); };

  auto status = [](void* b) { return engine_status::gui_engine_status(*static_cast<Body*>(b)); };
  auto update = [](void* b) { return engine_status::gui_corrald_update_now(*static_cast<UpdateBody*>(b)); };
  auto stop = [](void*) { return engine_status::gui_engine_keeper_stop(); };

  EXPECT_EQ(commands_run(status, &ok), CommandAnswer(R"({"state":"down","keeper":"tmux"})"));
  EXPECT_EQ(commands_run(status, &throws), CommandAnswer(std::unexpected(std::string("failed"))));
  EXPECT_EQ(commands_run(update, &updated), CommandAnswer("null"));
  EXPECT_EQ(commands_run(update, &refused), CommandAnswer(std::unexpected(std::string("workOpen"))));
  EXPECT_EQ(commands_run(update, &update_throws), CommandAnswer(std::unexpected(std::string("failed"))));
  EXPECT_EQ(commands_run(stop, nullptr), CommandAnswer(std::unexpected(std::string("unsupportedPlatform"))));
}

class CommandsLookup : public engine_status::KeeperLookup {
 public:
  bool tmux_mode() override { return true; }
  std::string family() override { return "channels"; }
  bool launchd_knows(const std::string&) override { return false; }
};

// The blocking body against a real engine's /health, and against a port nobody answers.
TEST(EngineStatusCommands, GathersFromARealEngine) {
  engine_status::reset_note_for_tests();
  auto engine = e2e::Engine::start(e2e::EngineConfig{});
  ASSERT_TRUE(engine) << engine.error();
  CommandsLookup lookup;
  auto client = corrald_client::CorraldClient::create(corrald_client::Endpoint::local((*engine)->endpoint().port));
  client->set_status(corrald_client::CorraldStatus{corrald_client::CorraldStatus::Connecting{}});
  const auto running = engine_status::gather_engine_status(client, lookup);
  EXPECT_EQ(running.state, engine_status::EngineState::running);
  EXPECT_TRUE(running.to_json().starts_with(R"({"state":"running","keeper":"tmux")")) << running.to_json();
  (*engine).reset();
  const auto starting = engine_status::gather_engine_status(client, lookup);
  EXPECT_EQ(starting.to_json(), R"({"state":"starting","keeper":"tmux"})");
}

}  // namespace

}  // namespace engine_status_commands_test
