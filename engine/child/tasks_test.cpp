// The child's output tasks over real pipes: the stdout pump's per-line
// outcomes and the stderr capture's excerpts and caps.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "engine/child/child_test_support.hpp"
#include "engine/child/handle.hpp"
#include "engine/child/stderr_capture.hpp"
#include "engine/child/stdout_pump.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "names/names.hpp"

namespace {

using namespace std::chrono_literals;

// Each message as a short text: "event:<json>", "unparsed:<len>", "error:<code>:<message>",
// "stderr:<text>[:truncated]".
std::string describe(const protocol::ServerMsg& m) {
  if (auto* e = std::get_if<protocol::Event>(&m)) {
    if (e->raw) return "raw:" + *e->raw + " read:" + boost::json::serialize(*e->payload);
    return "event:" + boost::json::serialize(*e->payload);
  }
  if (auto* u = std::get_if<protocol::UnparsedLine>(&m)) return "unparsed:" + std::to_string(u->len);
  if (auto* e = std::get_if<protocol::Error>(&m)) return "error:" + e->code + ":" + e->message;
  if (auto* s = std::get_if<protocol::ChildStderr>(&m)) return "stderr:" + s->text + (s->truncated ? ":truncated" : "");
  return std::string(protocol::tag_of(m));
}

// Runs a stdout pump over `input` and gives what it published, in order; the
// record handling stand-in publishes each record it is handed as an event.
std::vector<std::string> pump(std::string_view input, std::size_t cap) {
  child_test::IoRunner run;
  child::ChildState state = child::ChildState::make(child::ChildConfig{});
  child_test::EventLog events(*state.events);
  auto pipe = child_test::make_pipe();
  wire::claude::RecordContext ctx;
  ctx.state = state;
  ctx.agent_id = "a1";
  child::RecordFn forward = [](const wire::claude::RecordContext& c, std::shared_ptr<const json::Value> record,
                               std::shared_ptr<const std::string> raw) {
    child::emit(*c.state.events, protocol::Event{std::move(record), std::move(raw)});
  };
  auto task = child::start_stdout_pump(run.io, {std::move(pipe.read), ctx, cap, forward});
  EXPECT_EQ(state.open_pumps->load(), 1u);
  child_test::write_all(pipe.write, input);
  pipe.write.reset();
  EXPECT_TRUE(child_test::wait_true(task.done));
  EXPECT_EQ(state.open_pumps->load(), 0u);
  std::vector<std::string> out;
  while (auto m = events.next(0ms)) out.push_back(describe(*m));
  return out;
}

TEST(StdoutPump, PerLineOutcomes) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"blank lines leave no trace", "   \t \n\n", {}},
      {"objects are records, in order", "{}\n{\"a\":1}\n", {"event:{}", "event:{\"a\":1}"}},
      {"an array or a number is unparsed", "[1,2]\n42\n", {"unparsed:5", "unparsed:2"}},
      {"text after the object is unparsed", "{\"a\":1} x\n", {"unparsed:9"}},
      {"a crlf line's len has no cr", "[1]\r\n", {"unparsed:3"}},
      {"white space around an object is trimmed", "  {\"b\":true}  \n", {"event:{\"b\":true}"}},
      {"a last line without newline", "{\"z\":0}", {"event:{\"z\":0}"}},
      {"the record cap exactly is accepted", "{\"k\":\"01234567\"}\n", {"event:{\"k\":\"01234567\"}"}},
      {"one byte over the cap is dropped, the next line is read",
       "{\"k\":\"012345678\"}\n{}\n",
       {"error:oversizeRecord:an output record of more than 16 bytes was dropped", "event:{}"}},
      {"invalid json is unparsed", "{\"a\":}\n", {"unparsed:6"}},
  };
  for (const Case& c : cases) EXPECT_EQ(pump(c.input, 16), c.want) << c.name;
}

TEST(StdoutPump, StreamingDeltasAreForwardedAsTheirOwnText) {
  const std::string delta =
      R"({"type":"stream_event","event":{"delta":{"text":"h\u00e9"}},"session_id":"s1","seq":3,"p":null})";
  const std::string other = R"({"type":"assistant","note":"stream_event","n":[1]})";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"the text as it came; its type and session id as read", delta + "\n",
       {"raw:" + delta + R"( read:{"type":"stream_event","session_id":"s1"})"}},
      {"trimmed like any record", "  " + delta + " \r\n",
       {"raw:" + delta + R"( read:{"type":"stream_event","session_id":"s1"})"}},
      {"one that does not parse is unparsed", R"({"type":"stream_event","event":{)" "\n", {"unparsed:32"}},
      {"invalid UTF-8 inside is replaced, never forwarded raw",
       "{\"type\":\"stream_event\",\"t\":\"\xff\"}\n",
       {"raw:{\"type\":\"stream_event\",\"t\":\"\xEF\xBF\xBD\"} read:{\"type\":\"stream_event\"}"}},
      {"a session id that is not a text is not read", R"({"type":"stream_event","session_id":7})" "\n",
       {R"(raw:{"type":"stream_event","session_id":7} read:{"type":"stream_event"})"}},
      {"the word elsewhere does not make a delta", other + "\n", {"event:" + other}},
      {"each delta reads its own session id",
       R"({"type":"stream_event","session_id":"s1"})" "\n" R"({"type":"stream_event","session_id":"s2"})" "\n"
       R"({"type":"stream_event"})" "\n" R"({"type":"stream_event","session_id":"s2"})" "\n",
       {R"(raw:{"type":"stream_event","session_id":"s1"} read:{"type":"stream_event","session_id":"s1"})",
        R"(raw:{"type":"stream_event","session_id":"s2"} read:{"type":"stream_event","session_id":"s2"})",
        R"(raw:{"type":"stream_event"} read:{"type":"stream_event"})",
        R"(raw:{"type":"stream_event","session_id":"s2"} read:{"type":"stream_event","session_id":"s2"})"}},
      {"a repeated member counts with its last value, as in the full read",
       R"({"type":"stream_event","session_id":"s1","session_id":"s2"})" "\n"
       R"({"type":"stream_event","type":"assistant"})" "\n",
       {R"(raw:{"type":"stream_event","session_id":"s1","session_id":"s2"} read:{"type":"stream_event","session_id":"s2"})",
        R"(event:{"type":"assistant"})"}},
      // The SIMD parser refuses integers past 64 bits; the full read takes them.
      {"a delta the fast parser refuses is read in full, not lost",
       R"({"type":"stream_event","n":18446744073709551616})" "\n",
       {R"(event:{"type":"stream_event","n":1.8446744073709552E19})"}},
  };
  for (const Case& c : cases) EXPECT_EQ(pump(c.input, 1024), c.want) << c.name;
}

TEST(StdoutPump, LogsOversizeAndTheUnparsedTotal) {
  testing_support::LogCapture logs;
  enginelog::set_debug_enabled(true);
  pump("x\ny\n{\"long\":\"................\"}\n", 16);
  enginelog::set_debug_enabled(false);
  const auto ev = logs.events();
  auto has = [&](std::string_view line) { return std::find(ev.begin(), ev.end(), line) != ev.end(); };
  EXPECT_TRUE(has("DEBUG corrald.child_unparsed_line agent=a1 len=1 total=2"));
  EXPECT_TRUE(has("WARN corrald.child_oversize_record agent=a1 stream=stdout len=27 cap=16"));
  EXPECT_TRUE(has("DEBUG corrald.child_stdout_eof agent=a1 unparsed_total=2"));

  logs.take();
  pump("x\n", 16);  // debug off: no unparsed or eof lines, the message still goes out
  EXPECT_TRUE(logs.events().empty());
}

// Sets a variable of the process environment for the object's lifetime.
class SetEnv {
 public:
  SetEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    std::lock_guard lock(vantory_names::env::environment_lock());
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    put(value);
  }
  ~SetEnv() {
    std::lock_guard lock(vantory_names::env::environment_lock());
    put(old_);
  }

 private:
  void put(const std::optional<std::string>& v) {
    if (v)
      ::setenv(name_.c_str(), v->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

std::vector<std::string> capture(std::string_view input, std::optional<std::string> label, std::size_t cap = 65536) {
  child_test::IoRunner run;
  auto events = std::make_shared<child::Events>(child::kEventCapacity);
  child_test::EventLog log(*events);
  auto pipe = child_test::make_pipe();
  auto open = std::make_shared<std::atomic<std::uint32_t>>(0);
  auto task = child::start_stderr_capture(
      run.io, {std::move(pipe.read), "a1", events, cap, std::move(label), open, nullptr});
  child_test::write_all(pipe.write, input);
  pipe.write.reset();
  EXPECT_TRUE(child_test::wait_true(task.done));
  EXPECT_EQ(open->load(), 0u);
  std::vector<std::string> out;
  while (auto m = log.next(0ms)) out.push_back(describe(*m));
  return out;
}

TEST(StderrCapture, ClaudeExcerpts) {
  const std::string ascii5000(5000, 'e');
  const std::string exact2000(2000, 'x');
  // A three-byte character over bytes 1999..2001 is left out whole.
  const std::string straddle = std::string(1999, 'y') + "\xE2\x82\xAC" + "tail";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"blank lines are skipped", "  \n\n\t\nwarn\n", {"stderr:warn"}},
      {"trailing spaces go before measuring", exact2000 + "   \n", {"stderr:" + exact2000}},
      {"5000 characters give the first 2000", ascii5000 + "\n", {"stderr:" + std::string(2000, 'e') + ":truncated"}},
      {"a straddling character is left out", straddle + "\n", {"stderr:" + std::string(1999, 'y') + ":truncated"}},
  };
  for (const Case& c : cases) EXPECT_EQ(capture(c.input, std::nullopt), c.want) << c.name;

  // Over the line cap: one truncated excerpt of the head, then the next line.
  EXPECT_EQ(capture(std::string(3000, 'z') + "\nnext\n", std::nullopt, 2500),
            (std::vector<std::string>{"stderr:" + std::string(2000, 'z') + ":truncated", "stderr:next"}));
}

TEST(StderrCapture, ClaudeForwardsTheFirst200LinesAndLogsTheCapOnce) {
  testing_support::LogCapture logs;
  std::string input;
  for (int i = 0; i < 250; ++i) input += "line " + std::to_string(i) + "\n";
  const auto got = capture(input, std::nullopt);
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.back(), "stderr:line 199");
  const auto ev = logs.events();
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "INFO corrald.child_stderr_capped agent=a1 lines=200"), 1);
}

TEST(StderrCapture, ProviderLabelsLogTextOnlyWithTheKnob) {
  struct Case {
    std::optional<std::string> knob;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "INFO corrald.muse_stderr agent=a1 len=4"},
      {"1", "INFO corrald.muse_stderr agent=a1 text=oops"},
      {"true", "INFO corrald.muse_stderr agent=a1 len=4"},
      {"2", "INFO corrald.muse_stderr agent=a1 len=4"},
  };
  for (const Case& c : cases) {
    SetEnv knob("VANTORY_CORRALD_LOG_CHILD_STDERR", c.knob);
    testing_support::LogCapture logs;
    EXPECT_TRUE(capture("oops\n", "muse_stderr").empty());  // never childStderr
    EXPECT_EQ(logs.events(), std::vector<std::string>{c.want}) << c.knob.value_or("unset");
  }
  // A provider's text cannot forge fields or lines of the log.
  SetEnv knob("VANTORY_CORRALD_LOG_CHILD_STDERR", "1");
  testing_support::LogCapture logs;
  capture("a b=c\n", "codex_stderr");
  EXPECT_EQ(logs.events(), std::vector<std::string>{"INFO corrald.codex_stderr agent=a1 text=a\\u{20}b=c"});
}

}  // namespace
