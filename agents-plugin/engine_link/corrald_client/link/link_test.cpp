// The engine link against the scripted fake engine: handshake refusals, how a
// link ends, the inbound message limit, inbound back-pressure, the send
// budget, the plain socket's polls and the listener owner check.
#include "agents-plugin/engine_link/corrald_client/link/link.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/engine_link/corrald_client/link/link_test_fake.hpp"
#include "agents-plugin/engine_link/corrald_client/link/plain_socket.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/process.hpp"

namespace link_fake_test {
namespace {

using corrald_client::CorraldIo;
using corrald_client::Endpoint;
using corrald_client::LinkOptions;
using corrald_client::corrald_io::LinkEnd;
using corrald_client::corrald_io::Message;
using corrald_client::corrald_io::Received;
using corrald_client::corrald_io::WriteOutcome;
using link_test::FakeEngine;
using namespace std::chrono_literals;

constexpr std::string_view kTok = "fake-tok";

std::chrono::steady_clock::time_point in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

std::unique_ptr<FakeEngine> fake(const std::string& script) {
  auto f = FakeEngine::start(script);
  EXPECT_TRUE(f) << "fake engine did not start";
  return f;
}

// The next message or the end, failing the test on a time-out.
Received next(CorraldIo& io, std::chrono::milliseconds wait = e2e::kWait) {
  Received r = io.recv(in(wait));
  EXPECT_FALSE(std::holds_alternative<corrald_client::corrald_io::TimedOut>(r)) << "nothing within the wait";
  return r;
}

std::optional<std::uint64_t> seq_of(std::string_view payload) {
  const auto at = payload.find("\"seq\":");
  if (at == std::string_view::npos) return std::nullopt;
  return std::stoull(std::string(payload.substr(at + 6, 20)));
}

TEST(LinkUnit, HeaderValueRule) {
  struct Case {
    std::string token;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"abc-DEF_123", true}, {"a\tb", true},  {"\x80\xc3\xa9", true}, {"a\nb", false},
      {"a\rb", false},       {"a\x7f", false}, {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(corrald_client::is_valid_header_value("Bearer " + c.token), c.ok) << testing::PrintToString(c.token);
  }
}

TEST(LinkUnit, HelloCarriesOneRunIdPerProcess) {
  const auto a = std::get<protocol::Hello>(corrald_client::main_hello());
  const auto b = std::get<protocol::Hello>(corrald_client::hello_message({}));
  ASSERT_TRUE(a.client_run_id && b.client_run_id);
  EXPECT_EQ(*a.client_run_id, *b.client_run_id);
  const std::string& id = *a.client_run_id;
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
  EXPECT_EQ(a.protocol_version, 2u);
  EXPECT_EQ(a.client_label, "Vantory");
  EXPECT_EQ(a.capabilities, std::vector<std::string>{"browserRelay"});
  EXPECT_TRUE(b.capabilities.empty());
}

// The system's values, which the other tests shorten.
TEST(LinkUnit, DefaultLimitsAndBudgets) {
  const LinkOptions o;
  EXPECT_EQ(o.send_budget, 10000ms);
  EXPECT_EQ(o.connect_timeout, 1500ms);
  EXPECT_EQ(o.handshake_timeout, 10000ms);
  EXPECT_EQ(o.max_message_bytes, 64u << 20);
  EXPECT_EQ(o.inbound_max_bytes, 16u << 20);
  EXPECT_EQ(o.inbound_max_messages, 4096u);
  EXPECT_EQ(o.outbound_max_frames, 1024u);
  EXPECT_EQ(o.outbound_max_bytes, 69'206'016u);
  EXPECT_EQ(corrald_client::token_failure_reason("corraldTokenInsecure"), "corraldTokenInsecure");
  EXPECT_EQ(corrald_client::token_failure_reason("corraldTokenInsecure: mode 644"), "noToken");
}

TEST(LinkFake, HandshakeFailures) {
  struct Case {
    std::string script;
    std::string token;
    std::string text;
    std::chrono::milliseconds handshake = e2e::kWait;
  };
  const std::vector<Case> cases = {
      {"upgrade silent\n", std::string(kTok), "corrald handshake: interrupted", 300ms},
      {"upgrade reject\n", std::string(kTok), "corrald handshake: http"},
      {"upgrade drop\n", std::string(kTok), "corrald handshake: connectionClosed"},
      {"", "tok\nen", "corrald token is not a valid header value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script + c.text);
    LinkOptions opts;
    opts.handshake_timeout = c.handshake;
    auto f = fake(c.script);
    ASSERT_TRUE(f);
    auto io = CorraldIo::connect(Endpoint::local(f->port), c.token, opts);
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().text, c.text) << io.error().describe();
    EXPECT_EQ(io.error().describe().find(c.token), std::string::npos);
    auto plain = corrald_client::open_socket(Endpoint::local(f->port), c.token, opts);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().text, c.text);
    if (c.token.find('\n') != std::string::npos) {
      // Nothing was sent: the fake saw the connections end without a request.
      ASSERT_TRUE(testing_support::eventually([&] {
        const auto log = f->log_text();
        return log.find("ended") != std::string::npos && log.rfind("ended") != log.find("ended");
      }));
      EXPECT_FALSE(f->log_has("request")) << f->log_text();
    } else if (c.script != "upgrade silent\n") {
      EXPECT_TRUE(f->log_has("auth Bearer fake-tok")) << f->log_text();
    }
  }
}

TEST(LinkFake, NothingListening) {
  e2e::ScratchDir dir;
  const std::vector<Endpoint> endpoints = {Endpoint::remote("h1", (dir.path() / "missing.sock").string()),
                                           Endpoint::local(1)};
  for (const auto& ep : endpoints) {
    auto io = CorraldIo::connect(ep, kTok);
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().text, "connect corrald") << io.error().describe();
  }
}

// How a link ends, and that whatever arrived before the end is delivered first.
TEST(LinkFake, EndsDeliverEarlierMessagesFirst) {
  struct Case {
    std::string session;
    LinkEnd end;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"welcome\nsend {\"n\":1}\nsend {\"n\":2}\nclose\n", {LinkEnd::Kind::peer_close, ""},
       "INFO corrald.disconnected reason=peer_close"},
      {"welcome\nsend {\"n\":1}\nsend {\"n\":2}\ndrop\n", {LinkEnd::Kind::failed, "protocol"},
       "WARN corrald.read_failed err=protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.session);
    auto f = fake("session\n" + c.session);
    ASSERT_TRUE(f);
    auto io = CorraldIo::connect(Endpoint::local(f->port), kTok);
    ASSERT_TRUE(io) << io.error().describe();
    std::vector<std::string> texts;
    Received r;
    for (;;) {
      r = next(**io);
      if (!std::holds_alternative<Message>(r)) break;
      texts.push_back(std::get<Message>(r).payload);
    }
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_NE(texts[0].find("welcome"), std::string::npos);
    EXPECT_EQ(texts[2], "{\"n\":2}");
    ASSERT_TRUE(std::holds_alternative<LinkEnd>(r));
    EXPECT_EQ(std::get<LinkEnd>(r), c.end);
    testing_support::LogCapture logs;
    corrald_client::log_link_end(std::get<LinkEnd>(r));
    ASSERT_EQ(logs.events().size(), 1u);
    EXPECT_EQ(logs.events()[0], c.line);
    EXPECT_EQ((*io)->send_text("{}").kind, WriteOutcome::Kind::link_closed);
  }
}

// An engine that sends its Close and then holds the connection open cannot
// keep the link alive past the closing handshake's bound.
TEST(LinkFake, PeerCloseWithoutDisconnectStillEnds) {
  auto f = fake("session\nwelcome\nclose_hold\n");
  ASSERT_TRUE(f);
  LinkOptions opts;
  opts.close_timeout = 300ms;
  auto io = CorraldIo::connect(Endpoint::local(f->port), kTok, opts);
  ASSERT_TRUE(io) << io.error().describe();
  ASSERT_TRUE(std::holds_alternative<Message>(next(**io)));
  const Received r = next(**io, 5000ms);
  ASSERT_TRUE(std::holds_alternative<LinkEnd>(r));
  EXPECT_EQ(std::get<LinkEnd>(r).kind, LinkEnd::Kind::peer_close);
}

TEST(LinkFake, LocalCloseEndsAsClosedAndReleasesAWaitingConsumer) {
  auto f = fake("session\nwelcome\n");
  ASSERT_TRUE(f);
  auto io = CorraldIo::connect(Endpoint::local(f->port), kTok);
  ASSERT_TRUE(io) << io.error().describe();
  ASSERT_TRUE(std::holds_alternative<Message>(next(**io)));  // the welcome
  EXPECT_TRUE((*io)->send_text(R"({"v":2,"msg":{"type":"ping"}})").ok());
  ASSERT_TRUE(testing_support::eventually([&] { return f->log_has("text {\"v\":2"); }));
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*io)->close();
  });
  const Received r = (*io)->recv(in(e2e::kWait));
  closer.join();
  ASSERT_TRUE(std::holds_alternative<LinkEnd>(r));
  EXPECT_EQ(std::get<LinkEnd>(r).kind, LinkEnd::Kind::closed);
  EXPECT_FALSE((*io)->is_open());
  EXPECT_EQ((*io)->send_text("{}").kind, WriteOutcome::Kind::link_closed);
}

// The engine forwards provider records of up to 32 MiB inside an event; a
// message above Beast's default 16 MiB must arrive whole, and only a message
// over 64 MiB ends the link, with "capacity".
TEST(LinkFake, InboundMessageLimitOnBothForms) {
  const std::string script = "session\nbig 20971520\nbig 68157440\nsleep 5000\n";
  {
    auto f = fake(script);
    ASSERT_TRUE(f);
    auto io = CorraldIo::connect(Endpoint::local(f->port), kTok);
    ASSERT_TRUE(io) << io.error().describe();
    Received r = next(**io);
    ASSERT_TRUE(std::holds_alternative<Message>(r));
    EXPECT_EQ(std::get<Message>(r).payload.size(), 20971520u);
    r = next(**io);
    ASSERT_TRUE(std::holds_alternative<LinkEnd>(r));
    EXPECT_EQ(std::get<LinkEnd>(r), (LinkEnd{LinkEnd::Kind::failed, "capacity"}));
  }
  {
    auto f = fake(script);
    ASSERT_TRUE(f);
    auto plain = corrald_client::open_socket(Endpoint::local(f->port), kTok);
    ASSERT_TRUE(plain) << plain.error().describe();
    plain->set_poll_timeout(200ms);
    std::optional<protocol::ServerEnvelope> got;
    std::string error;
    const auto deadline = in(e2e::kWait);
    while (std::chrono::steady_clock::now() < deadline && error.empty()) {
      auto frame = corrald_client::read_server_frame(*plain);
      if (!frame) {
        error = frame.error();
      } else if (*frame) {
        got = std::move(*frame);
      }
    }
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::holds_alternative<protocol::Event>(got->msg));
    EXPECT_EQ(error, "capacity");
  }
}

// A consumer that stops taking messages: no read starts while the inbound
// queue holds 4,096 messages or 16 MiB, and once it drains, one message or a
// batch at a time, every message arrives, in order, exactly once.
TEST(LinkFake, InboundBackPressureBoundsTheQueueAndLosesNothing) {
  struct Case {
    std::size_t count;
    std::size_t bytes;
    bool batches;
  };
  // The last case: frames of under 100 bytes, thousands of them per read.
  for (const Case c : {Case{12000, 1024, false}, Case{400, 102400, false}, Case{12000, 1024, true},
                       Case{20000, 10, true}}) {
    SCOPED_TRACE(testing::Message() << c.count << (c.batches ? " in batches" : ""));
    auto f = fake("session\nburst " + std::to_string(c.count) + " " + std::to_string(c.bytes) + "\n");
    ASSERT_TRUE(f);
    auto io = CorraldIo::connect(Endpoint::local(f->port), kTok);
    ASSERT_TRUE(io) << io.error().describe();
    const LinkOptions limits;
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          const auto b = (*io)->inbound_backlog();
          return b.messages >= limits.inbound_max_messages || b.bytes >= limits.inbound_max_bytes;
        },
        e2e::kWait));
    std::this_thread::sleep_for(300ms);  // time for a read that should not start
    const auto held = (*io)->inbound_backlog();
    EXPECT_LE(held.messages, limits.inbound_max_messages);
    EXPECT_LT(held.bytes, limits.inbound_max_bytes + c.bytes);
    std::size_t want = 0;
    while (want < c.count && !c.batches) {
      const Received r = next(**io);
      ASSERT_TRUE(std::holds_alternative<Message>(r)) << "after " << want;
      ASSERT_EQ(seq_of(std::get<Message>(r).payload), want++);
    }
    std::vector<Message> taken;
    while (want < c.count && c.batches) {
      taken.clear();
      const auto got = (*io)->recv_many(in(e2e::kWait), taken, 100, 40'000);
      ASSERT_TRUE(std::holds_alternative<corrald_client::corrald_io::Taken>(got)) << "after " << want;
      ASSERT_EQ(std::get<corrald_client::corrald_io::Taken>(got).count, taken.size());
      // At most 100 messages, and none once 40,000 bytes are passed.
      ASSERT_GE(taken.size(), 1u);
      ASSERT_LE(taken.size(), 100u);
      std::size_t before_last = 0;
      for (std::size_t k = 0; k + 1 < taken.size(); ++k) before_last += taken[k].payload.size();
      ASSERT_LT(before_last, 40'000u);
      for (const Message& m : taken) ASSERT_EQ(seq_of(m.payload), want++);
    }
    EXPECT_TRUE(std::holds_alternative<corrald_client::corrald_io::TimedOut>((*io)->recv(in(50ms))));
  }
}

// A consumer that hands each batch back: later messages are read into the
// buffers of earlier ones, longer and shorter alike, and each still carries
// exactly its own bytes, in order.
TEST(LinkFake, MessagesReadIntoHandedBackBuffersKeepExactlyTheirBytes) {
  struct Run {
    std::size_t count;
    std::size_t bytes;
  };
  // The fake's "big" is one message with seq 0.
  const std::vector<Run> runs = {{600, 3000}, {600, 200}, {1, 200000}, {600, 1000}, {600, 5000}};
  auto f = fake("session\nburst 600 3000\nburst 600 200\nbig 200000\nburst 600 1000\nburst 600 5000\n");
  ASSERT_TRUE(f);
  auto io = CorraldIo::connect(Endpoint::local(f->port), kTok);
  ASSERT_TRUE(io) << io.error().describe();
  std::vector<Message> taken;
  std::size_t run = 0;
  std::size_t seq = 0;
  while (run < runs.size()) {
    const auto got = (*io)->recv_many(in(e2e::kWait), taken, 50, 1 << 20);
    ASSERT_TRUE(std::holds_alternative<corrald_client::corrald_io::Taken>(got)) << "run " << run << " seq " << seq;
    for (const Message& m : taken) {
      ASSERT_LT(run, runs.size());
      SCOPED_TRACE(testing::Message() << "run " << run << " seq " << seq);
      ASSERT_EQ(m.payload.size(), runs[run].bytes);
      ASSERT_EQ(seq_of(m.payload), seq);
      const std::size_t pad = m.payload.find(R"("pad":")");
      ASSERT_NE(pad, std::string::npos);
      EXPECT_EQ(m.payload.find_first_not_of('x', pad + 7), m.payload.size() - 4);
      EXPECT_TRUE(m.payload.ends_with(R"("}}})"));
      if (++seq == runs[run].count) {
        ++run;
        seq = 0;
      }
    }
  }
  EXPECT_TRUE(std::holds_alternative<corrald_client::corrald_io::TimedOut>((*io)->recv(in(50ms))));
}

// The write budget is for a write that makes no progress. An engine that
// reads slowly but steadily takes in a message over longer than the budget,
// part after part, and nothing is logged. An engine that stops reading: the
// write of a message passes its budget, the sender learns it timed out, one
// line names the message and the budget, and the link ends with "io".
TEST(LinkFake, AStalledReaderTimesOutTheWriteAndASlowOneDoesNot) {
  const auto link = [](const std::string& script, std::chrono::milliseconds budget) {
    std::pair<std::unique_ptr<FakeEngine>, std::shared_ptr<CorraldIo>> made{fake(script), nullptr};
    if (!made.first) return made;
    LinkOptions opts;
    opts.send_budget = budget;
    auto io = CorraldIo::connect(Endpoint::local(made.first->port), kTok, opts);
    EXPECT_TRUE(io) << io.error().describe();
    if (io) made.second = *io;
    return made;
  };
  testing_support::LogCapture logs;
  {
    const auto [engine, io] = link("session\ntrickle 131072 20\n", 1500ms);
    ASSERT_TRUE(io);
    const auto started = std::chrono::steady_clock::now();
    const WriteOutcome outcome = io->send_text(std::string(24u << 20, 'x'));
    EXPECT_EQ(outcome.kind, WriteOutcome::Kind::written) << outcome.error;
    // longer than the budget, or the case shows nothing
    EXPECT_GT(std::chrono::steady_clock::now() - started, 1500ms);
    EXPECT_TRUE(logs.matching("corrald.write_timeout").empty());
  }
  const auto [engine, io] = link("session\nstall\n", 300ms);
  ASSERT_TRUE(io);
  const std::string big(4u << 20, 'x');
  WriteOutcome outcome;
  for (int i = 0; i < 64 && outcome.ok(); ++i) outcome = io->send_text(big);
  EXPECT_EQ(outcome.kind, WriteOutcome::Kind::timed_out);
  const auto lines = logs.matching("corrald.write_timeout");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN corrald.write_timeout endpoint=local bytes=4194304 budget_ms=300"), std::string::npos)
      << lines[0];
  const Received r = next(*io);
  ASSERT_TRUE(std::holds_alternative<LinkEnd>(r));
  EXPECT_EQ(std::get<LinkEnd>(r), (LinkEnd{LinkEnd::Kind::failed, "io"}));
  EXPECT_EQ(io->send_text("{}").kind, WriteOutcome::Kind::link_closed);
}

// Concurrent senders: each batch (a text and then a binary message, as an
// upload goes) reaches the engine whole, never split by another batch.
TEST(LinkFake, BatchesAreNeverInterleaved) {
  auto f = fake("session\n");
  ASSERT_TRUE(f);
  auto io = CorraldIo::connect(Endpoint::local(f->port), kTok);
  ASSERT_TRUE(io) << io.error().describe();
  constexpr int kSenders = 4;
  constexpr int kEach = 40;
  std::vector<std::thread> senders;
  std::atomic<int> written{0};
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int k = 0; k < kEach; ++k) {
        const std::size_t size = 1000 + static_cast<std::size_t>(t * kEach + k) * 997;
        std::vector<Message> batch{Message{Message::Kind::text, "up-" + std::to_string(size)},
                                   Message{Message::Kind::binary, std::string(size, 'b')}};
        if ((*io)->send(std::move(batch)).ok()) ++written;
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(written.load(), kSenders * kEach);
  std::vector<std::string> seen;
  const auto read_log = [&] {
    seen.clear();
    std::istringstream lines(f->log_text());
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("text ") || line.starts_with("binary ")) seen.push_back(line);
    }
    return seen.size() >= 2u * kSenders * kEach;
  };
  ASSERT_TRUE(testing_support::eventually(read_log, e2e::kWait));
  ASSERT_EQ(seen.size(), 2u * kSenders * kEach);
  for (std::size_t i = 0; i < seen.size(); i += 2) {
    ASSERT_TRUE(seen[i].starts_with("text up-")) << seen[i];
    EXPECT_EQ(seen[i + 1], "binary " + seen[i].substr(8)) << "after " << seen[i];
  }
}

// The outbound queue's limits: with an empty queue even a message over the
// byte limit is taken; behind it, a batch that would pass the frame limit is
// refused at once (the link stays up), and a batch still queued when the
// link ends learns that it was closed.
TEST(LinkFake, OutboundQueueLimits) {
  auto f = fake("session\nstall\n");
  ASSERT_TRUE(f);
  LinkOptions opts;
  opts.send_budget = 3000ms;
  opts.outbound_max_frames = 2;
  auto io = CorraldIo::connect(Endpoint::local(f->port), kTok, opts);
  ASSERT_TRUE(io) << io.error().describe();
  testing_support::LogCapture logs;
  WriteOutcome huge, queued;
  std::string payload(70'000'000, 'x');
  std::thread a([&] { huge = (*io)->send_text(std::move(payload)); });
  std::this_thread::sleep_for(600ms);  // `a` is being written, the queue is empty again
  std::thread b([&] {
    std::vector<Message> two(2, Message{Message::Kind::text, "{}"});
    queued = (*io)->send(std::move(two));
  });
  std::this_thread::sleep_for(300ms);  // `b` waits in the queue
  const WriteOutcome refused = (*io)->send_text("{}");
  EXPECT_EQ(refused.kind, WriteOutcome::Kind::queue_full);
  EXPECT_TRUE((*io)->is_open());
  a.join();
  b.join();
  EXPECT_EQ(huge.kind, WriteOutcome::Kind::timed_out);
  EXPECT_EQ(queued.kind, WriteOutcome::Kind::link_closed);
  const auto full = logs.matching("corrald.send_queue_full");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_NE(full[0].find("WARN corrald.send_queue_full endpoint=local queued_frames=2 queued_bytes=4 frames=1 bytes=2"),
            std::string::npos)
      << full[0];
}

// Links opened and closed one after another free their state, however they
// were left: closed while idle, closed with a write in flight, ended by the
// engine's Close under a write, or dropped while a sender still holds it
// and its write passes the budget.
TEST(LinkFake, LinksOpenedAndClosedRepeatedlyFreeTheirState) {
  const std::size_t before = CorraldIo::live_states();
  enum class Leave { idle_close, close_under_write, peer_close_under_write, drop_under_write };
  for (int round = 0; round < 3; ++round) {
    for (const Leave how : {Leave::idle_close, Leave::close_under_write, Leave::peer_close_under_write,
                            Leave::drop_under_write}) {
      SCOPED_TRACE(testing::Message() << "round " << round << " case " << static_cast<int>(how));
      const bool stall = how == Leave::close_under_write || how == Leave::drop_under_write;
      auto f = fake(stall ? "session\nstall\n" : "session\nwelcome\nclose\n");
      ASSERT_TRUE(f);
      LinkOptions opts;
      opts.send_budget = how == Leave::drop_under_write ? 200ms : e2e::kWait;
      auto io = CorraldIo::connect(Endpoint::local(f->port), kTok, opts);
      ASSERT_TRUE(io) << io.error().describe();
      std::shared_ptr<CorraldIo> link = std::move(*io);
      if (how == Leave::idle_close) {
        link->close();
        link.reset();
        continue;
      }
      // The sender keeps writing until the link refuses; with a stalled
      // engine its 8 MiB write stays in flight.
      std::atomic<bool> sending{false};
      WriteOutcome last;
      std::thread sender([&last, &sending, keep = link] {
        const std::string payload(8u << 20, 'x');
        do {
          sending = true;
          last = keep->send_text(payload);
        } while (last.ok());
      });
      ASSERT_TRUE(testing_support::eventually([&] { return sending.load(); }));
      std::this_thread::sleep_for(20ms);
      if (how == Leave::close_under_write) link->close();
      link.reset();
      sender.join();
      EXPECT_NE(last.kind, WriteOutcome::Kind::queue_full);
      const auto want = how == Leave::close_under_write  ? WriteOutcome::Kind::link_closed
                        : how == Leave::drop_under_write ? WriteOutcome::Kind::timed_out
                                                         : last.kind;
      EXPECT_EQ(last.kind, want);
    }
  }
  EXPECT_TRUE(testing_support::eventually([&] { return CorraldIo::live_states() == before; }, e2e::kWait))
      << CorraldIo::live_states() - before << " link states left";
}

// A poll that finds half a message leaves its read pending; a later poll
// returns the whole message.
TEST(LinkFake, PlainPollNeverCutsAMessage) {
  auto f = fake("session\nsend not-json\nsplit 200000 300\nclose\n");
  ASSERT_TRUE(f);
  auto plain = corrald_client::open_socket(Endpoint::local(f->port), kTok);
  ASSERT_TRUE(plain) << plain.error().describe();
  int empty_polls = 0;
  std::optional<protocol::ServerEnvelope> got;
  const auto deadline = in(e2e::kWait);
  while (!got && std::chrono::steady_clock::now() < deadline) {
    auto frame = corrald_client::read_server_frame(*plain);
    ASSERT_TRUE(frame) << frame.error();
    if (*frame) {
      got = std::move(*frame);
    } else {
      ++empty_polls;
    }
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(got->agent_id, "a1");
  EXPECT_GE(empty_polls, 5);  // 15 ms polls during the 300 ms pause
  std::string error;
  while (error.empty() && std::chrono::steady_clock::now() < deadline) {
    auto frame = corrald_client::read_server_frame(*plain);
    if (!frame) error = frame.error();
  }
  EXPECT_EQ(error, "closed");
  EXPECT_FALSE(corrald_client::send_frame_blocking(*plain, corrald_client::main_hello()));
}

// A listener of another user never sees the token: the link refuses before
// the upgrade request, on a port and on a unix socket.
TEST(LinkFake, ListenerOfAnotherUserGetsNoToken) {
  const std::filesystem::path setpriv = "/usr/bin/setpriv";
  if (::geteuid() != 0 || !std::filesystem::exists(setpriv)) {
    GTEST_SKIP() << "needs root and setpriv to run the fake engine as another user";
  }
  const std::vector<std::string> as_nobody = {setpriv.string(), "--reuid=65534", "--regid=65534", "--clear-groups"};
  for (const bool on_socket : {false, true}) {
    SCOPED_TRACE(on_socket ? "unix socket" : "port");
    // A relative socket path lands in the fake's own directory (its cwd).
    std::vector<std::string> env;
    if (on_socket) env.push_back("FAKE_ENGINE_SOCKET=e.sock");
    auto f = FakeEngine::start("", as_nobody, true, env);
    if (!f) GTEST_SKIP() << "the fake engine cannot run as uid 65534 here (its path is closed to that user)";
    const Endpoint ep =
        on_socket ? Endpoint::remote("h1", (f->dir.path() / "e.sock").string()) : Endpoint::local(f->port);
    auto io = CorraldIo::connect(ep, kTok);
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().text, "corrald listener not owned by this user") << io.error().describe();
    EXPECT_EQ(io.error().cause, "uid 65534");
    auto plain = corrald_client::open_socket(ep, kTok);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().text, "corrald listener not owned by this user");
    ASSERT_TRUE(testing_support::eventually(
        [&] {
          const auto log = f->log_text();
          return log.find("ended") != std::string::npos && log.rfind("ended") != log.find("ended");
        },
        e2e::kWait));
    EXPECT_FALSE(f->log_has("request")) << f->log_text();
  }
}

}  // namespace
}  // namespace link_fake_test
