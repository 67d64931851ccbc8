// The Codex stdout seam without a process: the pump over a pipe the test
// writes (framing, what is published and what reaches the driver), the line
// reading (top level only for what the driver only forwards, whole for the
// rest), an oversize line while history reads wait, and the end of the output.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "engine/child/child_test_support.hpp"
#include "engine/child/codex/dispatch.hpp"
#include "engine/child/codex/driver.hpp"
#include "engine/child/codex/thread.hpp"
#include "engine/child/ops/seam.hpp"
#include "engine/child/ops/stdout_pump.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

namespace {

using namespace std::chrono_literals;
using child::CodexPhase;
using child::HistoryReadOutcome;
using child::HistoryReadReceiver;
using child::HistoryReadSender;

void write_all(const child::Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    ASSERT_GT(n, 0);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A Codex child without a process (pid 0 is never signalled): its slots and
// its driver state, starting.
struct CodexChild {
  child::ChildState state = child::ChildState::make(child::ChildConfig{});
  child::CodexThreadPtr thread =
      child::make_codex_thread(protocol::CodexWireSpawn{}, std::nullopt, state, "agent-s", 0, false, nullptr);

  wire::seam::Seam seam() const { return wire::seam::Seam{child::Codex{thread}, state, "agent-s"}; }

  // Files a history read under `id` and gives its receiver.
  HistoryReadReceiver read_waiting(const std::string& id) {
    HistoryReadSender sender(std::nullopt);
    HistoryReadReceiver rx = sender.subscribe();
    thread->state.with([&](child::CodexState& s) {
      s.thread_reads.emplace(id, std::move(sender));
      s.deprecation_logged = true;
    });
    return rx;
  }
  std::size_t reads_waiting() const {
    return thread->state.with([](const child::CodexState& s) { return s.thread_reads.size(); });
  }
  bool deprecation_logged() const {
    return thread->state.with([](const child::CodexState& s) { return s.deprecation_logged; });
  }
  CodexPhase phase() const {
    return thread->state.with([](const child::CodexState& s) { return s.phase; });
  }
};

bool too_large(const HistoryReadReceiver& rx) {
  const std::optional<HistoryReadOutcome> got = rx.get();
  return got && std::holds_alternative<child::HistoryTooLarge>(*got);
}
bool closed_empty(const HistoryReadReceiver& rx) { return rx.closed() && !rx.get(); }

std::string describe(const protocol::ServerMsg& msg) {
  if (const auto* e = std::get_if<protocol::Event>(&msg)) return "event " + (e->raw ? *e->raw : std::string("?"));
  if (const auto* u = std::get_if<protocol::UnparsedLine>(&msg)) return "unparsedLine " + std::to_string(u->len);
  if (const auto* e = std::get_if<protocol::Error>(&msg)) return "error " + e->code + " " + e->message;
  return "other";
}

TEST(CodexSeam, PumpPublishesWhatTheDriverForwardsAsTheLineItself) {
  child_test::IoRunner io;
  CodexChild c;
  c.state.last_output_ms->store(0);
  child_test::EventLog events(*c.state.events);
  child_test::TestPipe pipe = child_test::make_pipe();
  child::StdoutPumpArgs args{std::move(pipe.read), {}, 64, nullptr, child::Codex{c.thread}};
  args.ctx.state = c.state;
  args.ctx.agent_id = "agent-s";
  child::TaskHandle task = child::start_stdout_pump(io.io, std::move(args));

  // Blank lines leave no trace; lines that are no JSON object are counted
  // and never reach the driver; an object is forwarded as its own text
  // (trimmed, its member order and spacing kept, the CR before the LF dropped).
  const std::string forwarded = R"({"method":"item/started", "params":{"b":1,"a":2}})";
  write_all(pipe.write, "\n   \n[1,2,3]\nnot json\n\t" + forwarded + "  \r\n");
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    std::optional<protocol::ServerMsg> msg = events.next();
    ASSERT_TRUE(msg) << "message " << i;
    got.push_back(describe(*msg));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"unparsedLine 7", "unparsedLine 8", "event " + forwarded}));
  EXPECT_GT(c.state.last_output_ms->load(), 0u);

  // A line over the cap with no history read waiting: the usual error.
  write_all(pipe.write, std::string(100, 'x') + "\n");
  std::optional<protocol::ServerMsg> big = events.next();
  ASSERT_TRUE(big);
  EXPECT_EQ(describe(*big), "error oversizeRecord an output record of more than 64 bytes was dropped");

  // With history reads waiting the oversize line was most likely their
  // reply: each is told the history is too large, and nobody else hears of it.
  HistoryReadReceiver first = c.read_waiting("vantory-7");
  HistoryReadReceiver second = c.read_waiting("vantory-8");
  write_all(pipe.write, "{\"result\":\"" + std::string(100, 'y') + "\"}\n" + R"({"method":"after"})" + "\n");
  std::optional<protocol::ServerMsg> next = events.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(describe(*next), R"(event {"method":"after"})");
  EXPECT_TRUE(too_large(first));
  EXPECT_TRUE(too_large(second));
  EXPECT_EQ(c.reads_waiting(), 0u);
  EXPECT_FALSE(c.deprecation_logged());

  // The output ends while the hand-shake still starts: the child is failed
  // once, and a read still waiting sees its channel close.
  HistoryReadReceiver third = c.read_waiting("vantory-9");
  pipe.write = child::Fd();
  std::optional<protocol::ServerMsg> failed = events.next();
  ASSERT_TRUE(failed);
  EXPECT_EQ(describe(*failed), "error codexHandshakeFailed codex app-server exited during the handshake");
  ASSERT_TRUE(child_test::wait_true(task.done));
  EXPECT_EQ(c.phase(), CodexPhase::Failed);
  EXPECT_EQ(c.thread->phase_watch.get(), CodexPhase::Failed);
  EXPECT_TRUE(closed_empty(third));
  EXPECT_TRUE(c.state.gone->get());
  EXPECT_FALSE(events.next(50ms)) << "one failure only";
}

TEST(CodexSeam, EndOfOutputOfARunningChildOnlyClosesTheWaitingReads) {
  CodexChild c;
  c.thread->state.with([](child::CodexState& s) { s.phase = CodexPhase::Started; });
  child_test::EventLog events(*c.state.events);
  HistoryReadReceiver rx = c.read_waiting("vantory-3");

  wire::seam::end_of_output(c.seam());

  EXPECT_TRUE(closed_empty(rx));
  EXPECT_EQ(c.reads_waiting(), 0u);
  EXPECT_FALSE(c.deprecation_logged());
  EXPECT_EQ(c.phase(), CodexPhase::Started);
  EXPECT_FALSE(c.state.gone->get());
  EXPECT_FALSE(events.next(20ms));
}

TEST(CodexSeam, DispatchStampsTheOutputClockAndHandsTheValueToTheDriver) {
  CodexChild c;
  c.state.last_output_ms->store(0);
  child_test::EventLog events(*c.state.events);
  // The driver's own reply for a history read reaches its waiter, not the subscribers.
  HistoryReadReceiver rx = c.read_waiting("vantory-5");
  const json::Object thread{{"turns", json::Array{1, 2}}};
  auto reply = std::make_shared<const json::Value>(
      json::Object{{"id", "vantory-5"}, {"result", json::Object{{"thread", thread}}}});
  wire::seam::dispatch(c.seam(), reply, std::make_shared<const std::string>("{}"));
  EXPECT_GT(c.state.last_output_ms->load(), 0u);
  const std::optional<HistoryReadOutcome> got = rx.get();
  ASSERT_TRUE(got);
  const auto* items = std::get_if<child::HistoryItems>(&*got);
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items->items.size(), 2u);
  EXPECT_FALSE(events.next(20ms));
}

// The line read whole by the strict rules, when it is a JSON object.
std::optional<json::Value> full_read(std::string_view text) {
  json::Arena arena;
  auto read = json::read_document(text, arena);
  if (!read || read->kind() != json::Kind::object) return std::nullopt;
  auto value = json::to_value(*read);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The top-level members of `value` that are no array or object, in order.
json::Value top_scalars(const json::Value& value) {
  json::Object out;
  for (const auto& member : value.as_object()) {
    if (!member.value().is_structured()) out.emplace(member.key(), member.value());
  }
  return out;
}

// Equal members in the same order, each of the same kind (an unsigned 5 is
// not a signed 5, and -0.0 is not 0.0).
::testing::AssertionResult same_top_level(const json::Value& got, const json::Value& want) {
  const std::string shown = boost::json::serialize(got) + " vs " + boost::json::serialize(want);
  if (!got.is_object() || !want.is_object() || got.as_object().size() != want.as_object().size()) {
    return ::testing::AssertionFailure() << shown;
  }
  auto w = want.as_object().begin();
  for (const auto& member : got.as_object()) {
    const json::Value& a = member.value();
    const json::Value& b = w->value();
    const bool same_double =
        !a.is_double() || (b.is_double() && std::signbit(a.as_double()) == std::signbit(b.as_double()));
    if (member.key() != w->key() || a.kind() != b.kind() || a != b || !same_double) {
      return ::testing::AssertionFailure() << shown << " at " << std::string(member.key());
    }
    ++w;
  }
  return ::testing::AssertionSuccess();
}

// `levels` arrays, one inside the other, around a number.
std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + "1" + std::string(static_cast<std::size_t>(levels), ']');
}

TEST(CodexSeam, ForwardOnlyNotificationsAreReadAtTheirTopLevelEverythingElseWhole) {
  enum class Read { top_level, whole, not_an_object };
  struct Case {
    std::string name;
    std::string line;
    Read read;
  };
  const std::vector<Case> cases = {
      {"a delta as Codex writes it",
       R"({"method":"item/agentMessage/delta","params":{"threadId":"t","turnId":"u","itemId":"i","delta":"hi"}})",
       Read::top_level},
      {"every kind of top-level scalar, the method not first",
       R"({"params":{"x":[1,{"y":null}]},"method":"item/started","seq":7,"neg":-3,"top":18446744073709551615,)"
       R"("r":-1.5E+3,"tiny":1e-400,"nz":-0.0,"t":true,"f":false,"n":null,"s":"caf\u00e9 \"q\" \u0000 end"})",
       Read::top_level},
      {"an escaped method", R"({"method":"item\/started"})", Read::top_level},
      {"spaced out", R"({ "method" : "item/started" , "params" : { } })", Read::top_level},
      // The dispatch acts on these.
      {"turn/started", R"({"method":"turn/started","params":{"turn":{"id":"turn-1"}}})", Read::whole},
      {"turn/completed", R"({"method":"turn/completed","params":{"turn":{"id":"turn-1"}}})", Read::whole},
      {"deprecationNotice", R"({"method":"deprecationNotice","params":{"summary":"s"}})", Read::whole},
      {"error", R"({"method":"error","params":{"error":{"message":"m"},"willRetry":true}})", Read::whole},
      {"serverRequest/resolved", R"({"method":"serverRequest/resolved","params":{"requestId":3}})", Read::whole},
      {"account/rateLimits/updated", R"({"method":"account/rateLimits/updated","params":{}})", Read::whole},
      {"thread/tokenUsage/updated", R"({"method":"thread/tokenUsage/updated","params":{}})", Read::whole},
      {"a handled method escaped", R"({"method":"turn\/completed","params":{}})", Read::whole},
      {"an id, even null", R"({"method":"item/started","id":null})", Read::whole},
      {"a server request", R"({"id":0,"method":"item/commandExecution/requestApproval","params":{}})", Read::whole},
      {"a reply", R"({"id":"vantory-1","result":{"thread":{"id":"x"}}})", Read::whole},
      {"no method", R"({"params":{}})", Read::whole},
      {"a method that is no string", R"({"method":5})", Read::whole},
      // The full read keeps a repeated key's first place and its last value.
      {"a repeated method", R"({"method":"item/started","method":"turn/started","params":{}})", Read::whole},
      {"a repeated scalar", R"({"method":"item/started","n":1,"n":{}})", Read::whole},
      // simdjson reads -0 as the integer 0, the full read as -0.0.
      {"minus zero", R"({"method":"item/started","n":-0})", Read::whole},
      {"zero", R"({"method":"item/started","n":0})", Read::whole},
      // Refused by simdjson, read by the strict rules.
      {"an integer beyond 64 bits", R"({"method":"item/started","params":{"n":18446744073709551616}})", Read::whole},
      {"127 levels", R"({"method":"item/started","params":)" + nested(126) + "}", Read::whole},
      // A subscriber looks inside a control request's "request".
      {"a control request",
       R"({"type":"control_request","method":"item/started","request":{"subtype":"can_use_tool"},"request_id":"r"})",
       Read::whole},
      {"over 1 MiB", R"({"method":"item/started","params":{"d":")" + std::string(std::size_t{1} << 20, 'x') + R"("}})",
       Read::whole},
      {"an array", "[1,2]", Read::not_an_object},
      {"a trailing comma", R"({"method":"item/started",})", Read::not_an_object},
      {"trailing text", R"({"method":"item/started"} x)", Read::not_an_object},
      {"128 levels", R"({"method":"item/started","params":)" + nested(127) + "}", Read::not_an_object},
      {"a lone surrogate", R"({"method":"item/started","s":"\ud800"})", Read::not_an_object},
  };
  wire::seam::LineParser parser(child::Codex{});
  for (const Case& c : cases) {
    const std::optional<json::Value> full = full_read(c.line);
    // As the line reader gives it (room for the parser's padding) and without that room.
    for (const bool padded : {true, false}) {
      SCOPED_TRACE(c.name + (padded ? " (padded)" : " (unpadded)"));
      std::string line;
      if (padded) line.reserve(c.line.size() + 64);
      line.append(c.line);
      if (!padded) line.shrink_to_fit();
      const wire::seam::LineValue got = parser.read(line, line);
      if (c.read == Read::not_an_object) {
        EXPECT_FALSE(full);
        EXPECT_FALSE(got.value);
        continue;
      }
      ASSERT_TRUE(full);
      ASSERT_TRUE(got.value);
      ASSERT_TRUE(got.raw);
      EXPECT_EQ(*got.raw, c.line);
      EXPECT_TRUE(line.empty()) << "the line's storage became the relayed text";
      EXPECT_EQ(got.forward_only, c.read == Read::top_level);
      if (c.read == Read::top_level) {
        EXPECT_TRUE(same_top_level(*got.value, top_scalars(*full)));
      } else {
        EXPECT_EQ(*got.value, *full);
        EXPECT_TRUE(same_top_level(top_scalars(*got.value), top_scalars(*full)));
      }
    }
  }

  // Part of a line (trimmed): the text is a copy, the line keeps its storage.
  std::string line = "  {\"method\":\"item/started\"}\t";
  const wire::seam::LineValue part = parser.read(line, std::string_view(line).substr(2, line.size() - 3));
  ASSERT_TRUE(part.forward_only);
  EXPECT_EQ(*part.raw, R"({"method":"item/started"})");
  EXPECT_EQ(line, "  {\"method\":\"item/started\"}\t");

  // Deltas with the same top level share one value.
  std::string first = R"({"method":"item/agentMessage/delta","params":{"delta":"a"}})";
  std::string second = R"({"method":"item/agentMessage/delta","params":{"delta":"b"}})";
  EXPECT_EQ(parser.read(first, first).value.get(), parser.read(second, second).value.get());

  // Any other driver reads every line whole.
  wire::seam::LineParser other(child::StreamJson{});
  std::string delta = cases[0].line;
  const wire::seam::LineValue whole = other.read(delta, delta);
  EXPECT_FALSE(whole.forward_only);
  EXPECT_EQ(*whole.value, *full_read(cases[0].line));
  EXPECT_FALSE(wire::seam::forwards_only(child::StreamJson{}, "item/started"));
  EXPECT_TRUE(wire::seam::forwards_only(child::Codex{}, "item/started"));
  EXPECT_FALSE(wire::seam::forwards_only(child::Codex{}, "turn/started"));
}

// What a subscriber is sent of each message: the envelope's bytes, and the
// top level of an event's value (the forwarders look at it).
std::string sent(const protocol::ServerMsg& msg) { return protocol::to_json(msg); }

TEST(CodexSeam, SubscribersGetWhatTheDispatchSendsForEveryLine) {
  child_test::IoRunner io;
  CodexChild pumped;
  pumped.thread->state.with([](child::CodexState& s) { s.phase = CodexPhase::Started; });
  child_test::EventLog events(*pumped.state.events);
  child_test::TestPipe pipe = child_test::make_pipe();
  child::StdoutPumpArgs args{std::move(pipe.read), {}, 4u << 20, nullptr, child::Codex{pumped.thread}};
  args.ctx.state = pumped.state;
  args.ctx.agent_id = "agent-s";
  child::TaskHandle task = child::start_stdout_pump(io.io, std::move(args));

  // The same lines, read whole and handed to the dispatch of a second child.
  CodexChild reference;
  reference.thread->state.with([](child::CodexState& s) { s.phase = CodexPhase::Started; });
  child_test::EventLog expected(*reference.state.events);

  const std::vector<std::string> lines = {
      R"({"method":"item/agentMessage/delta","params":{"threadId":"t","delta":"caf\u00e9"}})",
      R"({"method":"item/started","seq":3,"params":{"item":{"type":"agentMessage","id":"i"}}})",
      // simdjson refuses it; the strict read takes it, and it is relayed all the same.
      R"({"method":"item/completed","params":{"n":18446744073709551616}})",
      R"({"method":"item/started","params":)" + nested(126) + "}",
      // The dispatch acts on it.
      R"({"method":"turn/started","params":{"turn":{"id":"turn-7"}}})",
      R"({"method":"item/started","method":"turn/completed","params":{"turn":{"id":"turn-7"}}})",
      R"({"method":"thread/tokenUsage/updated","params":{"total":1}})",
  };
  std::string bytes;
  for (const std::string& line : lines) bytes += line + "\n";
  write_all(pipe.write, bytes);

  std::vector<protocol::ServerMsg> got;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::optional<protocol::ServerMsg> msg = events.next();
    ASSERT_TRUE(msg) << "line " << i;
    got.push_back(std::move(*msg));
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].substr(0, 80));
    auto value = std::make_shared<const json::Value>(*full_read(lines[i]));
    child::codex_dispatch(*reference.thread, reference.state.pending_requests, value,
                          std::make_shared<const std::string>(lines[i]));
    std::optional<protocol::ServerMsg> want = expected.next();
    ASSERT_TRUE(want);
    EXPECT_EQ(sent(got[i]), sent(*want));
    const auto* got_event = std::get_if<protocol::Event>(&got[i]);
    const auto* want_event = std::get_if<protocol::Event>(&*want);
    ASSERT_TRUE(got_event && want_event);
    ASSERT_TRUE(got_event->raw);
    EXPECT_EQ(*got_event->raw, lines[i]);
    EXPECT_TRUE(same_top_level(top_scalars(*got_event->payload), top_scalars(*want_event->payload)));
  }
  // The handled notifications changed the pumped child as they changed the other.
  const auto turn_of = [](const CodexChild& c) {
    return c.thread->state.with([](const child::CodexState& s) { return std::pair(s.turn_active, s.turn_id); });
  };
  EXPECT_EQ(turn_of(pumped), turn_of(reference));
  EXPECT_EQ(turn_of(pumped).first, false) << "turn/completed came last";
  ASSERT_TRUE(pumped.thread->status_frames.with([](const child::CodexStatusFrames& f) { return f.token_usage; }));
  EXPECT_EQ(*pumped.thread->status_frames.with([](const child::CodexStatusFrames& f) { return f.token_usage; }),
            *full_read(lines.back()));
  EXPECT_FALSE(events.next(20ms));

  // What was relayed outlives the pump and its parser.
  pipe.write = child::Fd();
  ASSERT_TRUE(child_test::wait_true(task.done));
  const auto& first = std::get<protocol::Event>(got[0]);
  EXPECT_EQ(*first.raw, lines[0]);
  EXPECT_EQ(boost::json::serialize(*first.payload), R"({"method":"item/agentMessage/delta"})");
}

TEST(CodexSeam, TheAgentMessageBeingWrittenIsKeptAsPublishedWhicheverWayItsLinesAreRead) {
  child_test::IoRunner io;
  CodexChild c;
  c.thread->state.with([](child::CodexState& s) { s.phase = CodexPhase::Started; });
  child_test::EventLog events(*c.state.events);
  child_test::TestPipe pipe = child_test::make_pipe();
  child::StdoutPumpArgs args{std::move(pipe.read), {}, 4u << 20, nullptr, child::Codex{c.thread}};
  args.ctx.state = c.state;
  args.ctx.agent_id = "agent-s";
  child::TaskHandle task = child::start_stdout_pump(io.io, std::move(args));

  // A zero at the top level has the line read whole and handed to the
  // dispatch; every other line here the pump relays itself.
  struct Step {
    std::string line;
    bool whole;
    std::vector<std::size_t> kept;  // the lines kept after it, by their place
  };
  const std::vector<Step> steps = {
      {R"({"method":"turn/started","params":{"turn":{"id":"turn-1"}}})", true, {}},
      {R"({"method":"item/started","params":{"item":{"type":"userMessage","id":"u1"}}})", false, {}},
      {R"({"method":"item/started","params":{"item":{"type":"agentMessage","id":"a1","text":""}}})", false, {2}},
      {R"({"method":"item/agentMessage/delta","params":{"itemId":"a1","delta":"one "}})", false, {2, 3}},
      {R"({"method":"item/agentMessage/delta","seq":0,"params":{"itemId":"a1","delta":"two"}})", true, {2, 3, 4}},
      // what the page does not show is no part of it
      {R"({"method":"item/started","params":{"item":{"type":"reasoning","id":"r1"}}})", false, {2, 3, 4}},
      {R"({"method":"item/reasoning/textDelta","params":{"itemId":"r1","delta":"hm"}})", false, {2, 3, 4}},
      {R"({"method":"item/completed","params":{"item":{"type":"agentMessage","id":"a1","text":"one two"}}})", false,
       {2, 3, 4, 7}},
      {R"({"method":"thread/tokenUsage/updated","params":{"total":1}})", true, {2, 3, 4, 7}},
      // the next agent message is the reply now
      {R"({"method":"item/started","seq":0,"params":{"item":{"type":"agentMessage","id":"a2"}}})", true, {9}},
      {R"({"method":"item/agentMessage/delta","params":{"itemId":"a2","delta":"three"}})", false, {9, 10}},
      // a steer's echo: the reply it interrupted is over
      {R"({"method":"item/completed","params":{"item":{"type":"userMessage","id":"s1"}}})", false, {}},
      {R"({"method":"item/started","params":{"item":{"type":"agentMessage","id":"a3"}}})", false, {12}},
      {R"({"method":"item/agentMessage/delta","params":{"itemId":"a3","delta":"four"}})", false, {12, 13}},
      {R"({"method":"turn/completed","params":{"turn":{"id":"turn-1","status":"interrupted"}}})", true, {}},
  };
  wire::seam::LineParser parser(child::Codex{});
  std::vector<protocol::ServerMsg> got;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.line);
    std::string copy = step.line;
    EXPECT_EQ(parser.read(copy, copy).forward_only, !step.whole);
    write_all(pipe.write, step.line + "\n");
    std::optional<protocol::ServerMsg> msg = events.next();
    ASSERT_TRUE(msg);
    got.push_back(std::move(*msg));
    // the very texts the subscribers were handed, none copied
    std::vector<const std::string*> want;
    for (const std::size_t k : step.kept) want.push_back(std::get<protocol::Event>(got[k]).raw.get());
    const std::vector<const std::string*> kept = c.state.in_flight->with([](const child::InFlight& f) {
      std::vector<const std::string*> out;
      for (const child::EventPtr& e : f.deltas) out.push_back(std::get<protocol::Event>(e->msg).raw.get());
      return out;
    });
    EXPECT_EQ(kept, want);
  }
  pipe.write = child::Fd();
  ASSERT_TRUE(child_test::wait_true(task.done));
}

TEST(CodexSeam, WhatTheParserMadeMayBeLetGoOfOnAnyThread) {
  // Two subscriber threads drop what one pump makes while it goes on making
  // more; the parser goes first. (The sanitizers see a block freed twice, one
  // used after its store went, or a store never freed.)
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::pair<wire::seam::LineValue, child::EventPtr>> queue;
  bool done = false;
  const auto drop = [&] {
    for (;;) {
      std::unique_lock lock(mutex);
      ready.wait(lock, [&] { return done || !queue.empty(); });
      if (queue.empty()) return;
      auto item = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      EXPECT_EQ(item.first.raw->front(), '{');
    }
  };
  std::thread a(drop);
  std::thread b(drop);
  {
    wire::seam::LineParser parser(child::Codex{});
    for (int i = 0; i < 20000; ++i) {
      // Every seventh line is read whole.
      std::string line = R"({"method":"item/agentMessage/delta","params":{"delta":")" + std::to_string(i) + "\"}}";
      if (i % 7 == 0) line = R"({"id":"vantory-1","result":{}})";
      wire::seam::LineValue value = parser.read(line, line);
      child::EventPtr published = parser.publication(protocol::Event{value.value, value.raw});
      {
        std::lock_guard lock(mutex);
        queue.emplace_back(std::move(value), std::move(published));
      }
      ready.notify_one();
    }
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ready.notify_all();
  a.join();
  b.join();
}

}  // namespace
