// Driving agents through a real corrald the way the application does: reading
// the envelopes the engine sends, building the messages it reads (spawn, user
// messages, permission answers), one hello'd connection that reports a failed
// wait as a test failure, and cleaning up after a test that stops half-way.
//
// Everything here works on the harness's objects (`e2e::Engine`,
// `e2e::WsClient`) and plain texts; the message readers never fail, they give
// an empty result for a text that is not what they look for. The waits report
// through GoogleTest (ADD_FAILURE) and return an empty text, so a test that
// goes wrong ends at its next ASSERT. Link `vantory_e2e_agent_session`.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "tests/e2e/harness.hpp"

namespace e2e {

using Predicate = std::function<bool(std::string_view)>;

// ---- what the engine sends -------------------------------------------------------

// The envelope's message object; empty when the text is no envelope.
boost::json::object msg_of(std::string_view text);
// The string member `key` of `o`; empty when it is absent or no string.
std::string text_at(const boost::json::object& o, std::string_view key);
// The non-negative integer member `key` of `o`.
std::optional<std::uint64_t> number_at(const boost::json::object& o, std::string_view key);
// The message's "type"; empty when there is none.
std::string type_of(std::string_view text);
// The envelope's "agentId"; empty when it has none.
std::string agent_of(std::string_view text);
// The payload of an `event` (the provider's record); empty for every other message.
boost::json::object payload_of(std::string_view text);
// The "pid" of a `spawned` message; 0 when it has none.
std::uint64_t pid_of(std::string_view spawned);

// A message of `type`.
Predicate is(std::string type);
// An event carrying a provider record of `type` (and `subtype`, when given).
Predicate is_record(std::string type, std::string subtype = "");
// An `error` with this "code". Cheap for every other text (no parse), so it
// can watch a flood.
bool is_error_coded(std::string_view text, std::string_view code);
// The event carrying a Claude Code permission prompt (a can_use_tool control
// request); cheap for every other text, like is_error_coded.
bool is_prompt(std::string_view text);

// ---- what the application sends -----------------------------------------------------

// `s` as a JSON string literal.
std::string json_string(std::string_view s);

// A spawn of `argv` with `wire` as its wire object, in <engine dir>/work
// (created here), with HOME=<engine dir>/home and then `env` as the child's
// environment overrides. `extra` members (e.g. "resumeSessionId") are added
// to the message as they are.
std::string spawn_msg(const Engine& e, const std::vector<std::string>& argv, const boost::json::object& wire,
                      const std::map<std::string, std::string>& env = {}, const boost::json::object& extra = {});
// A spawn of the Claude Code program at `program` in stream-json mode (the
// flags the application passes), wire "claudeStreamJson".
std::string claude_spawn_msg(const Engine& e, std::string_view program,
                             const std::map<std::string, std::string>& env = {});
// A userMessage with text content.
std::string user_msg(std::string_view text, std::string_view message_id);
// The controlResponse that allows the Claude Code prompt in `prompt_event`
// (its input passed back as the updated input).
std::string allow_msg(std::string_view prompt_event);

// ---- one application connection -----------------------------------------------------

// A WebSocket to `engine` that has said hello with `label` as its client
// label; "Bearer <engine token>" unless `opts` names an authorization.
// Nothing (and a test failure) when the connection or the welcome fails.
std::optional<WsClient> connect_app(const Engine& engine, std::string_view label, WsClient::Options opts = {});
// Sends `msg` in an envelope (for `agent`, when given); a failure is a test failure.
void send_msg(WsClient& ws, std::string_view msg, std::optional<std::string_view> agent = std::nullopt);
// The first message for which `want` holds; the others read on the way are
// appended to `passed` when given. At the deadline or when the connection
// ends first: a test failure naming `what` and the last messages read, and an
// empty text. With VANTORY_TEST_ECHO_LOG set every message read goes to stderr.
std::string read_until(WsClient& ws, const Predicate& want, std::string_view what,
                       std::vector<std::string>* passed = nullptr, Millis timeout = kWait);
// Everything the engine sends before the pong of a ping sent now.
std::vector<std::string> drain(WsClient& ws, Millis timeout = kWait);

// The functions above as the members of one connection. A connection that
// failed to open does nothing and reads empty texts.
class App {
 public:
  App(const Engine& engine, std::string_view label, WsClient::Options opts = {})
      : ws_(connect_app(engine, label, std::move(opts))) {}

  void send(std::string_view msg, std::optional<std::string_view> agent = std::nullopt) {
    if (ws_) send_msg(*ws_, msg, agent);
  }
  std::string until(const Predicate& want, std::string_view what, std::vector<std::string>* passed = nullptr,
                    Millis timeout = kWait) {
    return ws_ ? read_until(*ws_, want, what, passed, timeout) : std::string();
  }
  std::vector<std::string> drain(Millis timeout = kWait) {
    return ws_ ? e2e::drain(*ws_, timeout) : std::vector<std::string>();
  }
  void close() {
    if (ws_) ws_->close();
  }
  // The connection itself; nothing when it failed to open.
  WsClient* ws() { return ws_ ? &*ws_ : nullptr; }

 private:
  std::optional<WsClient> ws_;
};

// ---- after a test -------------------------------------------------------------------

// Kills, when it goes, what the engines left running of the processes added
// (a test that fails half-way leaves its agents' children). A process is
// known by its pid and start time, so a pid the system handed on is never hit.
class Leftovers {
 public:
  Leftovers() = default;
  Leftovers(const Leftovers&) = delete;
  Leftovers& operator=(const Leftovers&) = delete;
  ~Leftovers();
  // Remembers `pid` while it runs; 0 and a process already gone are ignored.
  void add(std::uint64_t pid);

 private:
  std::vector<std::pair<pid_t, std::string>> procs_;  // pid and start time
};

// Shows the end of the engine's log on stderr when the test has failed by the
// time this goes. `e` must outlive it.
class LogOnFailure {
 public:
  explicit LogOnFailure(const Engine& e) : e_(e) {}
  LogOnFailure(const LogOnFailure&) = delete;
  LogOnFailure& operator=(const LogOnFailure&) = delete;
  ~LogOnFailure();

 private:
  const Engine& e_;
};

}  // namespace e2e

// Starts an engine with Engine::start(config) as `var` (an Engine&), ending
// the test when it does not start, and shows its log should the test fail.
#define START_ENGINE(var, ...)                                \
  auto var##_started = ::e2e::Engine::start(__VA_ARGS__);     \
  ASSERT_TRUE(var##_started) << var##_started.error();        \
  ::e2e::Engine& var = **var##_started;                       \
  const ::e2e::LogOnFailure var##_log(var)
