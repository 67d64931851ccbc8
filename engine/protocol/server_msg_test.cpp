/*
 * Pins the written form of engine messages byte for byte. A table pairs built messages with their
 * expected JSON; one test runs the table through to_json and checks that no kind lacks a row. The
 * other two call write_envelope directly: one compares whole envelopes with and without an agent
 * id, the other makes the sink refuse and expects an error. Member order, number forms and escapes
 * are part of what is compared, so a change in the writer that still gives equivalent JSON fails
 * here too.
 */
#include "engine/protocol/server_msg.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "engine/protocol/server_msg_writer.hpp"

namespace {

using namespace protocol;

// One row: a message and the exact text it must give. The name appears only in the failure output,
// to tell rows of the same kind apart.
struct Golden {
  const char* name;
  ServerMsg msg;
  std::string bytes;
};

// Puts a value behind the pointer-to-const that Event::payload takes, so that rows can build it in
// place.
std::shared_ptr<const json::Value> shared(json::Value v) { return std::make_shared<const json::Value>(std::move(v)); }

// Builds the table afresh for the caller. Kinds with members that can be missing mostly have a
// bare row and a fuller one, so both the left-out and the written form are pinned.
std::vector<Golden> goldens() {
  std::vector<Golden> g;
  g.push_back({"welcome bare", Welcome{.protocol_version = 2, .daemon_version = "0.9.1"},
               R"({"type":"welcome","protocolVersion":2,"daemonVersion":"0.9.1"})"});
  // The build number is the largest 64-bit unsigned value. A detour through double would round it
  // to 18446744073709551616, so this row shows that it is written as an integer.
  g.push_back({"welcome full",
               Welcome{.protocol_version = 2,
                       .daemon_version = "0.9.1",
                       .build_id = "b-77",
                       .commit = "abc123",
                       .features = {"engineStore", "x"},
                       .build_number = 18446744073709551615ull,
                       .engine_id = "e1",
                       .generation = "g3"},
               R"({"type":"welcome","protocolVersion":2,"daemonVersion":"0.9.1","buildId":"b-77","commit":"abc123",)"
               R"("features":["engineStore","x"],"buildNumber":18446744073709551615,"engineId":"e1","generation":"g3"})"});
  g.push_back({"spawned bare", Spawned{.pid = 4242, .reused = false, .resumed = true},
               R"({"type":"spawned","pid":4242,"reused":false,"resumed":true})"});
  // The names are given as b, B, _, A and come out as A, B, _, b, which is their byte order (0x41,
  // 0x42, 0x5f, 0x62). The launch flag is set to false, and a set optional is written even when
  // its value is false; only an unset one is left out.
  g.push_back({"spawned env in byte order, launch flag false",
               Spawned{.pid = 4294967295u,
                       .reused = true,
                       .resumed = false,
                       .env = {{"b", "4"}, {"B", "1"}, {"_", "3"}, {"A", "0"}},
                       .bypass_launch = false},
               R"({"type":"spawned","pid":4294967295,"reused":true,"resumed":false,)"
               R"("env":{"A":"0","B":"1","_":"3","b":"4"},"bypassLaunch":false})"});
  // Member b stays ahead of a, so objects are not sorted. The double 1.0 keeps its fraction and so
  // stays distinct from the integer 10, infinity becomes null because JSON has no form for it, and
  // é goes out as its two UTF-8 bytes.
  g.push_back({"event keeps member order and number forms",
               Event{shared(json::Object{
                   {"b", 1},
                   {"a", json::Array{2.5, 10, 1.0, std::numeric_limits<double>::infinity(), -7, "\xc3\xa9"}},
                   {"n", json::Object{}}})},
               R"({"type":"event","payload":{"b":1,"a":[2.5,10,1.0,null,-7,"é"],"n":{}}})"});
  g.push_back({"event without payload", Event{}, R"({"type":"event","payload":null})"});
  g.push_back({"event forwarded as its own text",
               Event{std::make_shared<const json::Value>(json::Object{{"type", "stream_event"}}),
                     std::make_shared<const std::string>(R"({"type":"stream_event","e":{"t":"\u00e9"}})")},
               R"({"type":"event","payload":{"type":"stream_event","e":{"t":"\u00e9"}}})"});
  g.push_back({"unparsedLine", UnparsedLine{.len = 18446744073709551615ull},
               R"({"type":"unparsedLine","len":18446744073709551615})"});
  g.push_back({"childStderr whole", ChildStderr{.text = "warn: x\n"}, R"({"type":"childStderr","text":"warn: x\n"})"});
  // An empty text is still written; only the flag depends on its value.
  g.push_back({"childStderr cut", ChildStderr{.text = "", .truncated = true},
               R"({"type":"childStderr","text":"","truncated":true})"});
  g.push_back({"session", Session{.session_id = "s-1"}, R"({"type":"session","sessionId":"s-1"})"});
  g.push_back({"procExit by signal", ProcExit{.signal = 9}, R"({"type":"procExit","signal":9})"});
  // The smallest 32-bit code. It is spelled as a subtraction because 2147483648 does not fit a
  // 32-bit int, so the plain negative literal would have a wider type.
  g.push_back({"procExit code and expected", ProcExit{.code = -2147483647 - 1, .expected = true},
               R"({"type":"procExit","code":-2147483648,"expected":true})"});
  g.push_back({"procExit bare", ProcExit{}, R"({"type":"procExit"})"});
  g.push_back({"models empty", Models{}, R"({"type":"models","models":[]})"});
  g.push_back({"models", Models{.models = {{"opus", "claude-opus-4"}, {"haiku", "h"}}},
               R"({"type":"models","models":[{"family":"opus","resolved":"claude-opus-4"},{"family":"haiku","resolved":"h"}]})"});
  g.push_back({"hydrated raw and value records",
               Hydrated{.records = {RawRecord{R"({ "a" : [1, 2] ,"z":"\u00e9"})"},
                                    json::Value(json::Object{{"k", "v"}, {"f", 0.5}}), RawRecord{"7"}},
                        .skipped = 0,
                        .elided = 2,
                        .window_start = 1048576},
               R"({"type":"hydrated","records":[{ "a" : [1, 2] ,"z":"\u00e9"},{"k":"v","f":0.5},7],)"
               R"("skipped":0,"elided":2,"windowStart":1048576})"});
  // With no records the list is still there as [], and zero counts are written as well; only
  // sessionId and corr can be missing.
  g.push_back({"hydrated with session and corr",
               Hydrated{.session_id = "s9", .skipped = 3, .elided = 0, .window_start = 0, .corr = "c-1"},
               R"({"type":"hydrated","sessionId":"s9","records":[],"skipped":3,"elided":0,"windowStart":0,"corr":"c-1"})"});
  g.push_back({"turnStarted", TurnStarted{.at_ms = 1700000000123}, R"({"type":"turnStarted","atMs":1700000000123})"});
  g.push_back({"turnIdle bare", TurnIdle{}, R"({"type":"turnIdle"})"});
  g.push_back({"turnIdle no child", TurnIdle{.no_child = true}, R"({"type":"turnIdle","noChild":true})"});
  g.push_back({"uploaded", Uploaded{.path = "/tmp/u/a.png"}, R"({"type":"uploaded","path":"/tmp/u/a.png"})"});
  g.push_back({"uploaded with id", Uploaded{.path = "p", .upload_id = "u1"},
               R"({"type":"uploaded","path":"p","uploadId":"u1"})"});
  // hadChild is written when false, unlike noChild of turnIdle, which disappears.
  g.push_back({"released without child", Released{}, R"({"type":"released","hadChild":false})"});
  g.push_back({"released with pid", Released{.had_child = true, .pid = 77},
               R"({"type":"released","hadChild":true,"pid":77})"});
  g.push_back({"busy with escapes", Busy{.reason = "q\"b\\t\t\x01\xc3\xa9/\x7f"},
               "{\"type\":\"busy\",\"reason\":\"q\\\"b\\\\t\\t\\u0001\xc3\xa9/\x7f\"}"});
  // The second child has no pid, so its key is missing altogether instead of being null.
  g.push_back({"childrenInPath",
               ChildrenInPath{.path = "/w", .children = {{"a1", 12, "live"}, {"a2", std::nullopt, "pending"}}},
               R"({"type":"childrenInPath","path":"/w","children":[{"agentId":"a1","pid":12,"state":"live"},)"
               R"({"agentId":"a2","state":"pending"}]})"});
  g.push_back({"childrenInPath empty", ChildrenInPath{.path = ""}, R"({"type":"childrenInPath","path":"","children":[]})"});
  // The first session sets no optional text and must show six nulls in their places; the second
  // sets them all. The time of -5 checks that times are written as signed numbers.
  g.push_back({"historyResults",
               HistoryResults{.request_id = "r1",
                              .sessions = {{.session_id = "s1", .cwd = "/w", .first_at = -5, .last_at = 9},
                                           {.session_id = "s2",
                                            .cwd = "/x",
                                            .title = "T",
                                            .ai_title = "AI",
                                            .first_prompt = "hi",
                                            .branch = "main",
                                            .first_at = 1,
                                            .last_at = 2,
                                            .snippet = "sn",
                                            .matched_in = "title"}},
                              .progress = {.indexed_files = 3, .total_files = 4, .building = true}},
               R"({"type":"historyResults","requestId":"r1","sessions":[)"
               R"({"sessionId":"s1","cwd":"/w","title":null,"aiTitle":null,"firstPrompt":null,"branch":null,)"
               R"("firstAt":-5,"lastAt":9,"snippet":null,"matchedIn":null},)"
               R"({"sessionId":"s2","cwd":"/x","title":"T","aiTitle":"AI","firstPrompt":"hi","branch":"main",)"
               R"("firstAt":1,"lastAt":2,"snippet":"sn","matchedIn":"title"}],)"
               R"("progress":{"indexedFiles":3,"totalFiles":4,"building":true},"error":null})"});
  g.push_back({"historyResults failed", HistoryResults{.request_id = "r2", .error = "indexUnavailable"},
               R"({"type":"historyResults","requestId":"r2","sessions":[],)"
               R"("progress":{"indexedFiles":0,"totalFiles":0,"building":false},"error":"indexUnavailable"})"});
  g.push_back({"historyAck ok", HistoryAck{.request_id = "r3"}, R"({"type":"historyAck","requestId":"r3","error":null})"});
  g.push_back({"historyAck failed", HistoryAck{.request_id = "r3", .error = "busy"},
               R"({"type":"historyAck","requestId":"r3","error":"busy"})"});
  g.push_back({"historyReopenReady", HistoryReopenReady{.request_id = "r4", .session_id = "s4", .error = "gone"},
               R"({"type":"historyReopenReady","requestId":"r4","sessionId":"s4","branch":null,"error":"gone"})"});
  g.push_back({"historyReopenReady with branch", HistoryReopenReady{.request_id = "r", .session_id = "s", .branch = "b"},
               R"({"type":"historyReopenReady","requestId":"r","sessionId":"s","branch":"b","error":null})"});
  g.push_back({"shuttingDown", ShuttingDown{}, R"({"type":"shuttingDown"})"});
  g.push_back({"pong", Pong{}, R"({"type":"pong"})"});
  g.push_back({"error bare", Error{.code = "noChild", .message = "no child"},
               R"({"type":"error","code":"noChild","message":"no child"})"});
  g.push_back({"error with ids", Error{.code = "c", .message = "m", .upload_id = "u", .message_id = "mid"},
               R"({"type":"error","code":"c","message":"m","uploadId":"u","messageId":"mid"})"});
  // The store document is nested as a value, not as quoted text, and -1.5e-7 keeps its exponent
  // form.
  g.push_back({"storeState",
               StoreState{.request_id = "q", .revision = 5,
                          .store = json::Object{{"schemaVersion", 1}, {"threads", json::Object{}}, {"x", -1.5e-7}}},
               R"({"type":"storeState","requestId":"q","revision":5,"store":{"schemaVersion":1,"threads":{},"x":-1.5e-7}})"});
  g.push_back({"storeApplied", StoreApplied{.request_id = "q", .revision = 6},
               R"({"type":"storeApplied","requestId":"q","revision":6})"});
  g.push_back({"storeChanged", StoreChanged{.revision = 7}, R"({"type":"storeChanged","revision":7})"});
  g.push_back({"browserCall", BrowserCall{.call_id = "k", .agent_id = "a1", .request = json::Array{true, nullptr}},
               R"({"type":"browserCall","callId":"k","agentId":"a1","request":[true,null]})"});
  // A request that was never set is a null value and is still written, so the key is present in
  // both browserCall rows.
  g.push_back({"browserCall null request", BrowserCall{.call_id = "k", .agent_id = "a1"},
               R"({"type":"browserCall","callId":"k","agentId":"a1","request":null})"});
  g.push_back({"browserDriver", BrowserDriver{.agent_id = "a1", .label = "Tab \"1\""},
               R"({"type":"browserDriver","agentId":"a1","label":"Tab \"1\""})"});
  return g;
}

// Compares all rows, going on after a mismatch so that one run shows every row that differs.
TEST(ServerMsgWriter, GoldenBytesOfEveryKind) {
  // Variant indexes seen so far. Being a set, it counts a kind with several rows once.
  std::set<std::size_t> kinds;
  for (const auto& c : goldens()) {
    kinds.insert(c.msg.index());
    EXPECT_EQ(to_json(c.msg), c.bytes) << c.name;
  }
  // Fails when a kind is added to the variant without a row here, since the set then stays smaller
  // than the variant.
  EXPECT_EQ(kinds.size(), std::variant_size_v<ServerMsg>) << "a kind has no golden row";
}

// An agent id that is empty but given is written as "", while no id at all drops the key. The last
// case shows that the id is escaped like any other string.
TEST(ServerMsgWriter, EnvelopeAroundMessage) {
  const struct {
    std::optional<std::string_view> agent;
    ServerMsg msg;
    const char* bytes;
  } cases[] = {
      {std::nullopt, Pong{}, R"({"v":2,"msg":{"type":"pong"}})"},
      {"a1", Pong{}, R"({"v":2,"agentId":"a1","msg":{"type":"pong"}})"},
      {"", TurnIdle{}, R"({"v":2,"agentId":"","msg":{"type":"turnIdle"}})"},
      {"a\"\n", Session{"s"}, R"({"v":2,"agentId":"a\"\n","msg":{"type":"session","sessionId":"s"}})"},
  };
  // Output, sink and writer are new for each case, because an envelope has to start at the
  // beginning of the output.
  for (const auto& c : cases) {
    std::string out;
    json::StringSink sink(out);
    json::Writer w(sink);
    // Stops the test at a failed write, as the partial output would not be worth comparing.
    ASSERT_TRUE(write_envelope(w, c.agent, c.msg).has_value());
    EXPECT_EQ(out, c.bytes);
  }
}

// A sink that refuses after a few bytes stops the envelope with an error,
// also in the middle of a long record list.
TEST(ServerMsgWriter, EnvelopeReportsARefusingSink) {
  // A sink with a byte budget. A chunk that does not fit is refused whole and leaves the budget as
  // it was, so a smaller chunk could still be accepted later.
  struct Refuse {
    std::size_t left;
    bool write(std::string_view b) {
      if (b.size() > left) return false;
      left -= b.size();
      return true;
    }
  };
  Hydrated h;
  for (int i = 0; i < 1000; ++i) h.records.push_back(RawRecord{"{}"});
  // The envelope up to the opening bracket of the records takes 58 bytes. Two records with the
  // comma between them bring it to 63, so 64 bytes run out near the start of the 1000 records.
  Refuse sink{64};
  json::Writer w(sink);
  EXPECT_FALSE(write_envelope(w, "a1", h).has_value());
}

}  // namespace
