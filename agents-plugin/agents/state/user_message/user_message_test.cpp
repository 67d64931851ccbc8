// The user-message hand-off against tests/fakes/fake_engine, which logs every
// text message it reads: the frames a send produces, the send barrier
// records, the barrier cap and the size cap.
#include "agents-plugin/agents/state/user_message/user_message.hpp"

#include <chrono>
#include <deque>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/engine_link/corrald_client/link/link.hpp"
#include "agents-plugin/engine_link/corrald_client/link/link_test_fake.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "engine/protocol/write_client_msg.hpp"
#include "json/parse_value.hpp"
#include "testing/process.hpp"

namespace user_message_test {

namespace cc = corrald_client;
using testing_support::LogCapture;

// A client linked to a fake engine that only reads (or plays `script`).
struct UmLinked {
  explicit UmLinked(const std::string& script = "") : fake(link_test::FakeEngine::start(script)) {}
  std::unique_ptr<link_test::FakeEngine> fake;
  cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(fake ? fake->port : 1));

  bool link() {
    if (!fake) return false;
    auto io = cc::CorraldIo::connect(cc::Endpoint::local(fake->port), "tok");
    if (!io) {
      ADD_FAILURE() << io.error().describe();
      return false;
    }
    client->set_link(std::move(*io));
    return true;
  }
  // The payloads of the text messages the fake has read, in order.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    std::string log = fake->log_text();
    std::size_t at = 0;
    while (at < log.size()) {
      std::size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      std::string_view line(log.data() + at, end - at);
      if (line.starts_with("text ")) out.emplace_back(line.substr(5));
      at = end + 1;
    }
    return out;
  }
  bool await_texts(std::size_t n) const {
    return testing_support::eventually([&] { return texts().size() >= n; }, e2e::kWait);
  }
  std::deque<cc::SendBarrier> barriers() const { return client->send_barriers->copy(); }
  void fill_barriers(std::size_t n) {
    const std::uint64_t generation = client->link_generation.load();
    client->send_barriers->with([&](std::deque<cc::SendBarrier>& q) {
      for (std::size_t i = 0; i < n; ++i) q.push_back(cc::SendBarrier{"other", "m" + std::to_string(i), generation});
    });
  }
};

json::Value um_json(std::string_view text) { return *json::parse_value(text); }

TEST(UserMessage, WithoutAnIdOneFrameGoesAndNoRecordIsKept) {
  UmLinked l;
  ASSERT_TRUE(l.link());
  // The content goes as given, whatever its JSON type.
  const std::vector<std::string> contents = {R"("hello")", R"([{"type":"text","text":"hi"}])", R"({"a":1})", "42",
                                             "null"};
  for (const std::string& content : contents) {
    ASSERT_TRUE(gui::send_user_message_frame(l.client, "a1", um_json(content), std::nullopt)) << content;
  }
  ASSERT_TRUE(l.await_texts(contents.size()));
  const auto texts = l.texts();
  ASSERT_EQ(texts.size(), contents.size()) << "a ping went out";
  for (std::size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(texts[i], R"({"v":2,"agentId":"a1","msg":{"type":"userMessage","content":)" + contents[i] + "}}");
  }
  EXPECT_TRUE(l.barriers().empty());
}

TEST(UserMessage, WithAnIdTheMessageAndItsPingGoTogetherWithARecord) {
  UmLinked l;
  ASSERT_TRUE(l.link());
  LogCapture log;
  ASSERT_TRUE(gui::send_user_message_frame(l.client, "a1", um_json(R"("hi")"), "m-1"));
  ASSERT_TRUE(l.await_texts(2));
  EXPECT_EQ(l.texts(), (std::vector<std::string>{
                           R"({"v":2,"agentId":"a1","msg":{"type":"userMessage","content":"hi","messageId":"m-1"}})",
                           R"({"v":2,"agentId":"a1","msg":{"type":"ping"}})"}));
  const std::uint64_t generation = l.client->link_generation.load();
  EXPECT_EQ(l.barriers(), (std::deque<cc::SendBarrier>{{"a1", "m-1", generation, false}}));
  EXPECT_TRUE(log.matching("send_barrier").empty());
}

// The engine may answer the ping, and the frame loop take its pong, before
// the link's writer reports the write: the record is in the barrier before
// the batch can go, and a batch that did not go takes it back. The fake
// stops reading, so the send stays in the writer (the message is more than
// the sockets hold) until the link is closed under it.
TEST(UserMessage, TheRecordIsInTheBarrierBeforeTheMessageGoesAndLeavesWithAFailedSend) {
  UmLinked l("session\nstall\n");
  ASSERT_TRUE(l.link());
  const std::uint64_t generation = l.client->link_generation.load();
  const std::string content = "\"" + std::string(std::size_t{15} << 20, 'x') + "\"";
  auto sent = std::async(std::launch::async,
                         [&] { return gui::send_user_message_text(l.client, "a1", content, "m-1"); });
  const std::deque<cc::SendBarrier> waiting{{"a1", "m-1", generation, false}};
  EXPECT_TRUE(testing_support::eventually([&] { return l.barriers() == waiting; }, e2e::kWait))
      << "no record while the message was on its way";
  EXPECT_EQ(sent.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the write was not held";
  l.client->current_link_and_generation().first->close();
  ASSERT_EQ(sent.wait_for(e2e::kWait), std::future_status::ready);
  const auto outcome = sent.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), cc::send_text::kNotConnected);
  EXPECT_TRUE(l.barriers().empty());
}

// The frame is written into a string sized ahead from the content; whatever
// the guess, the bytes are the protocol's envelope: texts whose escapes grow
// far past it, content nested deeper than it looks, invalid UTF-8 repaired
// in the content and in the agent id alike.
TEST(UserMessage, TheFrameIsTheProtocolsEnvelopeWhateverTheContentsSize) {
  UmLinked l;
  ASSERT_TRUE(l.link());
  json::Value deep = json::Value(json::String("core"));
  for (int i = 0; i < 12; ++i) {
    json::Object o;
    o["k" + std::to_string(i)] = std::move(deep);
    o["pad"] = json::Value(json::String(std::string(1000, 'p')));
    deep = json::Value(std::move(o));
  }
  struct Case {
    std::string agent;
    json::Value content;
  };
  std::vector<Case> cases;
  cases.push_back({"a1", json::Value(json::String(std::string(200'000, '\x01')))});  // six bytes each
  cases.push_back({"a1", json::Value(json::String(std::string(100'000, '"') + std::string(100'000, '\n')))});
  cases.push_back({"a1", std::move(deep)});
  cases.push_back({"a1", um_json(R"([{"type":"text","text":"caf\u00e9"},1.5,-3,true,null,{}])")});
  cases.push_back({"a1", json::Value(json::String("bad \xff\xfe bytes"))});
  cases.push_back({"a\xff" "1", json::Value(json::String(""))});
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    protocol::UserMessage m;
    m.content = c.content;
    expected.push_back(*protocol::encode_client_envelope(2, c.agent, protocol::ClientMsg{std::move(m)}));
  }
  for (Case& c : cases) {
    ASSERT_TRUE(gui::send_user_message_frame(l.client, c.agent, std::move(c.content), std::nullopt));
  }
  ASSERT_TRUE(l.await_texts(expected.size()));
  const auto texts = l.texts();
  ASSERT_EQ(texts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(texts[i].size(), expected[i].size()) << "case " << i;
    EXPECT_TRUE(texts[i] == expected[i]) << "case " << i;
  }
}

// Content given as JSON text goes into the envelope as it is: the frame is
// the one the parsed value would give, and a text that is not one value is
// refused before anything is sent.
TEST(UserMessage, ContentTextIsCopiedIntoTheSameEnvelopeAndMalformedTextSendsNothing) {
  UmLinked l;
  ASSERT_TRUE(l.link());
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {R"("hello")", std::nullopt},
      {R"([{"type":"text","text":"hi"},{"type":"image","source":{"data":"xx"}}])", std::nullopt},
      {" \n {\"a\":[1,-3,true,null,{}]} \t", std::nullopt},
      {"\"" + std::string(1'048'576, 'x') + "\"", std::nullopt},
      {R"("with an id")", std::string("m-7")},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    protocol::UserMessage m;
    m.content = um_json(c.text);
    m.message_id = c.id;
    expected.push_back(*protocol::encode_client_envelope(2, "a1", protocol::ClientMsg{std::move(m)}));
    if (c.id) expected.push_back(*protocol::encode_client_envelope(2, "a1", protocol::ClientMsg{protocol::Ping{}}));
  }
  for (const Case& c : cases) {
    ASSERT_TRUE(gui::send_user_message_text(l.client, "a1", c.text, c.id)) << c.text.substr(0, 40);
  }
  ASSERT_TRUE(l.await_texts(expected.size()));
  for (const std::string_view bad : {"", "{", "1 2", "\"open", "[1,]", "\"bad \xff\""}) {
    EXPECT_EQ(gui::send_user_message_text(l.client, "a1", bad, "m-bad").error(), "encode corrald envelope") << bad;
  }
  const auto texts = l.texts();
  ASSERT_EQ(texts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(texts[i] == expected[i]) << "frame " << i;
}

// 255 waiting records leave room for one more; at 256 the message goes alone.
TEST(UserMessage, AFullSendBarrierSendsTheMessageAloneAndSaysSo) {
  struct Case {
    std::size_t waiting;
    std::size_t frames;
    std::size_t records_after;
    std::size_t skipped_lines;
  };
  const Case cases[] = {{255, 2, 256, 0}, {256, 1, 256, 1}};
  for (const Case& c : cases) {
    UmLinked l;
    ASSERT_TRUE(l.link());
    l.fill_barriers(c.waiting);
    LogCapture log;
    ASSERT_TRUE(gui::send_user_message_frame(l.client, "a1", um_json(R"("x")"), "m-last")) << c.waiting;
    ASSERT_TRUE(l.await_texts(c.frames)) << c.waiting;
    EXPECT_EQ(l.texts().size(), c.frames) << c.waiting;
    const auto barriers = l.barriers();
    EXPECT_EQ(barriers.size(), c.records_after) << c.waiting;
    EXPECT_EQ(barriers.back().message_id == "m-last", c.frames == 2) << c.waiting;
    const auto skipped = log.matching("WARN corrald.send_barrier_skipped agent=a1 reason=full");
    EXPECT_EQ(skipped.size(), c.skipped_lines) << c.waiting;
  }
}

TEST(UserMessage, AnEnvelopeOverSixteenMebibytesIsRefusedBeforeTheLink) {
  UmLinked l;
  ASSERT_TRUE(l.link());
  // The envelope around a string content of n bytes is n plus a fixed frame.
  protocol::UserMessage empty;
  empty.content = json::Value(json::String(""));
  empty.message_id = "big";
  const std::size_t frame = protocol::encode_client_envelope(2, "a1", protocol::ClientMsg{empty})->size();
  const std::size_t fits = gui::kMaxUserMessageBytes - frame;

  LogCapture log;
  ASSERT_TRUE(gui::send_user_message_frame(l.client, "a1", json::Value(json::String(std::string(fits, 'x'))), "big"));
  ASSERT_TRUE(l.await_texts(2));
  EXPECT_EQ(l.texts().front().size(), gui::kMaxUserMessageBytes);
  EXPECT_TRUE(log.matching("send_refused").empty());

  const auto refused =
      gui::send_user_message_frame(l.client, "a1", json::Value(json::String(std::string(fits + 1, 'x'))), "bi2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "messageTooLarge");
  const auto lines = log.matching("corrald.send_refused");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN corrald.send_refused agent=a1 reason=messageTooLarge bytes=16777217 cap=16777216"),
            std::string::npos)
      << lines[0];
  // Nothing reached the link: a later small send is the next message read.
  ASSERT_TRUE(gui::send_user_message_frame(l.client, "a1", um_json(R"("after")"), std::nullopt));
  ASSERT_TRUE(l.await_texts(3));
  EXPECT_EQ(l.texts().size(), 3u);
  EXPECT_NE(l.texts().back().find(R"("content":"after")"), std::string::npos);
  EXPECT_EQ(l.barriers().size(), 1u);
}

// A batch whose write fails after the link took it is a failed send, not a
// success: the caller must not record (or keep a target lock for) a message
// the engine never got. Its barrier record says so and belongs to the link
// that ended.
TEST(UserMessage, AWriteThatFailsAfterTheLinkTookTheBatchIsAFailure) {
  auto fake = link_test::FakeEngine::start("session\nstall\n");
  ASSERT_TRUE(fake);
  cc::LinkOptions options;
  options.send_budget = std::chrono::milliseconds(300);
  auto io = cc::CorraldIo::connect(cc::Endpoint::local(fake->port), "tok", options);
  ASSERT_TRUE(io) << io.error().describe();
  cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(fake->port));
  client->set_link(std::move(*io));
  const std::uint64_t generation = client->link_generation.load();
  LogCapture log;
  // Larger than the socket buffers, so the write cannot finish while the fake stalls.
  const auto sent = gui::send_user_message_frame(
      client, "a1", json::Value(json::String(std::string(gui::kMaxUserMessageBytes - 200, 'x'))), "m-lost");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "corrald send timed out");
  EXPECT_EQ(log.matching("WARN corrald.send_barrier_unsent agent=a1").size(), 1u);
  EXPECT_EQ(client->send_barriers->copy(), (std::deque<cc::SendBarrier>{{"a1", "m-lost", generation, true}}));
}

// Every send of the client says a stalled write in the same words, whether
// it is a user message's batch or any other frame (an answer to a prompt).
TEST(UserMessage, AnyStalledSendOfTheClientSaysItTimedOut) {
  auto fake = link_test::FakeEngine::start("session\nstall\n");
  ASSERT_TRUE(fake);
  cc::LinkOptions options;
  options.send_budget = std::chrono::milliseconds(300);
  auto io = cc::CorraldIo::connect(cc::Endpoint::local(fake->port), "tok", options);
  ASSERT_TRUE(io) << io.error().describe();
  cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(fake->port));
  client->set_link(std::move(*io));
  protocol::ControlResponse answer;
  // Larger than the socket buffers, so the write cannot finish while the fake stalls.
  answer.payload = json::Value(json::String(std::string(8u << 20, 'x')));
  const auto sent = client->send_here("a1", protocol::ClientMsg{std::move(answer)});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "corrald send timed out");
}

TEST(UserMessage, WithoutALinkNothingIsEncoded) {
  UmLinked l;
  ASSERT_TRUE(l.fake);
  // Too large as well: the missing link is found first.
  const auto sent = gui::send_user_message_frame(
      l.client, "a1", json::Value(json::String(std::string(gui::kMaxUserMessageBytes + 1, 'x'))), "m");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error(), "corrald not connected");
  EXPECT_TRUE(l.barriers().empty());
}

}  // namespace user_message_test
