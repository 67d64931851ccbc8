// The engine link against the real corrald: hello and welcome on both link
// forms and both endpoint kinds, a wrong token, a 30 MiB provider record
// relayed whole, and an engine that stops (SIGSTOP) under a write.
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/engine_link/corrald_client/link/link.hpp"
#include "agents-plugin/engine_link/corrald_client/link/plain_socket.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/protocol/read_server_msg.hpp"
#include "engine/protocol/write_client_msg.hpp"
#include "tests/e2e/agent_session.hpp"

namespace link_engine_test {
namespace {

using corrald_client::CorraldIo;
using corrald_client::Endpoint;
using corrald_client::LinkOptions;
using corrald_client::corrald_io::LinkEnd;
using corrald_client::corrald_io::Message;
using corrald_client::corrald_io::Received;
using corrald_client::corrald_io::WriteOutcome;
using namespace std::chrono_literals;

// Turns a wait into a fixed point in time, so several reads can share one limit instead of each
// starting a new one.
std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// A failed encoding is recorded as a test failure but does not stop the test: the caller gets an
// empty string and goes on to send it.
std::string envelope(const protocol::ClientMsg& msg) {
  auto text = protocol::encode_client_envelope(2, std::nullopt, msg);
  EXPECT_TRUE(text);
  return text.value_or("");
}

// Splices `msg` in as raw JSON and `agent` without escaping, so `msg` must be a complete JSON
// value and `agent` free of quotes and backslashes. The subscribe message with "a1" becomes
// {"v":2,"agentId":"a1","msg":{"type":"subscribe"}}.
std::string wrap(std::string_view msg, std::string_view agent) {
  return std::string(R"({"v":2,"agentId":")") + std::string(agent) + R"(","msg":)" + std::string(msg) + "}";
}

// The host id "h1" is arbitrary, but the label check below expects it as "host:h1".
Endpoint endpoint_of(const e2e::Engine& e) {
  if (e.endpoint().is_unix()) return Endpoint::remote("h1", e.endpoint().socket.string());
  return Endpoint::local(e.endpoint().port);
}

// Reads until a text message for which `want` holds; nothing at the deadline or the end.
std::optional<std::string> until(CorraldIo& io, const std::function<bool(std::string_view)>& want,
                                 std::chrono::milliseconds wait = e2e::kWait) {
  // Set once before the loop, so messages that do not match cannot extend the wait.
  const auto deadline = in(wait);
  for (;;) {
    Received r = io.recv(deadline);
    auto* m = std::get_if<Message>(&r);
    // A timeout and the link's end look the same to the caller. Messages skipped on the way are
    // consumed, so calls must follow the order in which the messages are expected.
    if (!m) return std::nullopt;
    if (m->kind == Message::Kind::text && want(m->payload)) return std::move(m->payload);
  }
}

TEST(LinkEngine, HelloGetsTheWelcomeOnBothFormsAndEndpoints) {
  for (const auto listen : {e2e::EngineConfig::Listen::port, e2e::EngineConfig::Listen::socket}) {
    e2e::EngineConfig cfg;
    cfg.listen = listen;
    START_ENGINE(engine, cfg);
    const Endpoint ep = endpoint_of(engine);

    auto io = CorraldIo::connect(ep, engine.token());
    ASSERT_TRUE(io) << io.error().describe();
    EXPECT_EQ((*io)->label(), ep.is_local() ? "local" : "host:h1");
    ASSERT_TRUE((*io)->send_text(envelope(corrald_client::main_hello())).ok());
    // Accepts the first text message whatever it is, so the checks below also prove that nothing
    // precedes the welcome.
    const auto welcome = until(**io, [](std::string_view) { return true; });
    ASSERT_TRUE(welcome);
    auto decoded = protocol::decode_server_envelope(*welcome);
    ASSERT_TRUE(decoded) << *welcome;
    ASSERT_TRUE(std::holds_alternative<protocol::Welcome>(decoded->msg)) << *welcome;
    EXPECT_EQ(std::get<protocol::Welcome>(decoded->msg).protocol_version, 2u);
    (*io)->close();

    auto plain = corrald_client::open_socket(ep, engine.token());
    ASSERT_TRUE(plain) << plain.error().describe();
    ASSERT_TRUE(corrald_client::send_frame_blocking(*plain, corrald_client::hello_message({})));
    std::optional<protocol::ServerEnvelope> got;
    const auto deadline = in(e2e::kWait);
    // A successful read may still leave `got` empty, hence the loop. The deadline is looked at
    // only between reads and does not cut short one that blocks.
    while (!got && std::chrono::steady_clock::now() < deadline) {
      auto frame = corrald_client::read_server_frame(*plain);
      ASSERT_TRUE(frame) << frame.error();
      got = std::move(*frame);
    }
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::holds_alternative<protocol::Welcome>(got->msg));
  }
}

// The refusal comes during the opening handshake, so `connect` itself fails and there is no link
// to read an end from.
TEST(LinkEngine, WrongTokenIsRefusedWithHttp) {
  START_ENGINE(engine, e2e::EngineConfig{});
  auto io = CorraldIo::connect(endpoint_of(engine), "not-the-token");
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().text, "corrald handshake: http");
  EXPECT_EQ(io.error().cause, "status 401");
}

// The engine forwards a provider record of 30 MiB inside one event: it must
// reach the client whole (a 16 MiB message limit would end the link).
TEST(LinkEngine, ThirtyMiBRecordArrivesWhole) {
  START_ENGINE(engine, e2e::EngineConfig{});
  e2e::Leftovers left;
  // 31,457,280 bytes: under the default 64 MiB message limit but over the 16 MiB inbound queue
  // limit, which only keeps a new read from starting and does not cap a single message.
  constexpr std::size_t kRecord = 30u << 20;
  auto io = CorraldIo::connect(endpoint_of(engine), engine.token());
  ASSERT_TRUE(io) << io.error().describe();
  ASSERT_TRUE((*io)->send_text(envelope(corrald_client::main_hello())).ok());
  ASSERT_TRUE(until(**io, [](std::string_view t) { return e2e::type_of(t) == "welcome"; }));
  ASSERT_TRUE((*io)->send_text(wrap(R"({"type":"subscribe"})", "a1")).ok());
  const std::string spawn =
      e2e::claude_spawn_msg(engine, VANTORY_FAKE_CLAUDE, {{"FAKE_CLAUDE_OVERSIZE", std::to_string(kRecord)}});
  ASSERT_TRUE((*io)->send_text(wrap(spawn, "a1")).ok());
  const auto spawned = until(**io, [](std::string_view t) { return e2e::type_of(t) == "spawned"; });
  ASSERT_TRUE(spawned);
  // Registered before the next ASSERT, which could leave the test early.
  left.add(e2e::pid_of(*spawned));
  ASSERT_TRUE((*io)->send_text(wrap(e2e::user_msg("hi", "m1"), "a1")).ok());
  // The event wraps the record, so its text must be longer than the record alone; smaller messages
  // are passed over.
  const auto big = until(**io, [](std::string_view t) { return t.size() > kRecord; }, 60s);
  ASSERT_TRUE(big) << "no 30 MiB event; link end: " << ((*io)->end() ? (*io)->end()->word : "none");
  auto decoded = protocol::decode_server_envelope(*big);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::holds_alternative<protocol::Event>(decoded->msg));
  EXPECT_TRUE((*io)->is_open());
}

// An engine stopped with SIGSTOP stops reading: a write passes its budget
// (shortened here; the default of 10 s is checked in LinkUnit), the line
// names the budget, the link ends with "io".
TEST(LinkEngine, StoppedEngineTimesOutTheWrite) {
  START_ENGINE(engine, e2e::EngineConfig{});
  LinkOptions opts;
  opts.send_budget = 1000ms;
  auto io = CorraldIo::connect(endpoint_of(engine), engine.token(), opts);
  ASSERT_TRUE(io) << io.error().describe();
  ASSERT_TRUE((*io)->send_text(envelope(corrald_client::main_hello())).ok());
  // The welcome shows that the engine has handled the hello, so the stop below affects only the
  // padded writes.
  ASSERT_TRUE(until(**io, [](std::string_view t) { return e2e::type_of(t) == "welcome"; }));
  ASSERT_TRUE(engine.process().stop());
  testing_support::LogCapture logs;
  // A ping padded to 4 MiB, repeated until the socket's buffers are full.
  const std::string padded = R"({"v":2,"msg":{"type":"ping","pad":")" + std::string(4u << 20, 'x') + "\"}}";
  WriteOutcome outcome;
  // Each send blocks until its outcome is known, so one message at most is queued and the outbound
  // limits are not reached. The loop ends at the first failure, or after 64 messages (256 MiB) if
  // none fails.
  for (int i = 0; i < 64 && outcome.ok(); ++i) outcome = (*io)->send_text(padded);
  // Resumed before the checks, since a failing ASSERT would return with the engine still stopped.
  engine.process().signal(SIGCONT);
  EXPECT_EQ(outcome.kind, WriteOutcome::Kind::timed_out);
  const auto lines = logs.matching("corrald.write_timeout");
  ASSERT_EQ(lines.size(), 1u);
  // `bytes` is the size of the one message that ran out of time, 4,194,304 of padding plus 38 of
  // JSON, not the total sent.
  EXPECT_NE(lines[0].find("endpoint=local bytes=" + std::to_string(padded.size()) + " budget_ms=1000"),
            std::string::npos)
      << lines[0];
  // Messages queued before the end are delivered first, so they are drained here. A timeout also
  // leaves the loop and then fails the check below.
  Received r = (*io)->recv(in(e2e::kWait));
  while (std::holds_alternative<Message>(r)) r = (*io)->recv(in(e2e::kWait));
  ASSERT_TRUE(std::holds_alternative<LinkEnd>(r));
  // The inner parentheses keep the macro from splitting the braced initializer at its comma.
  EXPECT_EQ(std::get<LinkEnd>(r), (LinkEnd{LinkEnd::Kind::failed, "io"}));
}

}  // namespace
}  // namespace link_engine_test
