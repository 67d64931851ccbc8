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
#include "engine/child/ops/stdout_pump.hpp"
#include "engine/child/stderr_capture.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "names/names.hpp"

namespace {

using namespace std::chrono_literals;

// Each message as a short text: "event:<json>", "unparsed:<len>", "error:<code>:<message>",
// "stderr:<text>[:truncated]".
std::string describe(const protocol::ServerMsg& m) {
  // The order of these checks does not matter, since a message holds one alternative at a time.
  // The prefix of each text names the kind, so a wrong kind shows up in a failed comparison as
  // clearly as a wrong content.
  if (auto* e = std::get_if<protocol::Event>(&m)) {
    // Raw is set only for a record forwarded as its own text. Printing that text together with the
    // value read of it lets a case tell the forwarding path ("raw:... read:...") from the full
    // parse ("event:...").
    if (e->raw) return "raw:" + *e->raw + " read:" + boost::json::serialize(*e->payload);
    return "event:" + boost::json::serialize(*e->payload);
  }
  if (auto* u = std::get_if<protocol::UnparsedLine>(&m)) return "unparsed:" + std::to_string(u->len);
  if (auto* e = std::get_if<protocol::Error>(&m)) return "error:" + e->code + ":" + e->message;
  if (auto* s = std::get_if<protocol::ChildStderr>(&m)) return "stderr:" + s->text + (s->truncated ? ":truncated" : "");
  if (auto* s = std::get_if<protocol::Session>(&m)) return "session:" + s->session_id;
  // Other messages are shown by their tag alone, so one that a case did not expect still takes a
  // place in the list and fails the comparison.
  return std::string(protocol::tag_of(m));
}

// A stdout pump started over a pipe the test writes to; its record handling
// is `on_record` (null: Claude Code's own).
struct PumpOverPipe {
  // The members below are initialized before this body runs, in the order they are declared. The
  // event log is therefore made on the state's events before the pump starts, and the pump's first
  // message cannot come too early for it.
  PumpOverPipe(std::size_t cap, child::RecordFn on_record) {
    wire::claude::RecordContext ctx;
    // The copy shares the counters and events behind the state's pointers, so what the pump does
    // to them can be checked through the member `state`.
    ctx.state = state;
    ctx.agent_id = "a1";
    ctx.io = &run.io;
    // The pump takes over the read end and the test keeps the write end. Resetting the write end
    // is thus what gives the pump its end of file.
    task = child::start_stdout_pump(run.io, {std::move(pipe.read), ctx, cap, std::move(on_record)});
  }
  child_test::IoRunner run;
  child::ChildState state = child::ChildState::make(child::ChildConfig{});
  child_test::EventLog events{*state.events};
  child_test::TestPipe pipe = child_test::make_pipe();
  child::TaskHandle task;
};

// Runs a stdout pump over `input` and gives what it published, in order; the
// record handling is `on_record`, by default a stand-in that publishes each
// record it is handed as an event.
std::vector<std::string> pump(std::string_view input, std::size_t cap, child::RecordFn on_record) {
  PumpOverPipe p(cap, std::move(on_record));
  // The count is raised inside start_stdout_pump, before it returns, and the pump cannot reach end
  // of file while the write end is open. The value is therefore 1 here without any waiting.
  EXPECT_EQ(p.state.open_pumps->load(), 1u);
  child_test::write_all(p.pipe.write, input);
  // Without this close the pump would wait for more output and never be done. It also ends a last
  // line that has no newline.
  p.pipe.write.reset();
  EXPECT_TRUE(child_test::wait_true(p.task.done));
  // The end action lowers the count before the done mark is set, so once done is seen the count
  // must already be 0.
  EXPECT_EQ(p.state.open_pumps->load(), 0u);
  // The pump has ended and publishes nothing more, so the log is emptied with a zero wait and
  // stops at the first empty answer.
  std::vector<std::string> out;
  while (auto m = p.events.next(0ms)) out.push_back(describe(*m));
  return out;
}
std::vector<std::string> pump(std::string_view input, std::size_t cap) {
  child::RecordFn forward = [](const wire::claude::RecordContext& c, std::shared_ptr<const json::Value> record,
                               std::shared_ptr<const std::string> raw) {
    // The raw text is null for a record that took the full parse, and is passed on as it is. This
    // handler publishes no session messages, so its cases see only what the pump itself decides.
    child::emit(*c.state.events, protocol::Event{std::move(record), std::move(raw)});
  };
  return pump(input, cap, std::move(forward));
}

TEST(StdoutPump, PerLineOutcomes) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  // The cap is 16 bytes, not counting the newline. {"k":"01234567"} is 1+3+1+10+1 = 16 bytes and
  // passes; one more digit makes 17 and the line is dropped. An unparsed length is that of the
  // line before trimming, without its line end: {"a":1} x gives 7+2 = 9.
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
  // The marker stands within the first 64 bytes, so this record passes the cheap text test and is
  // parsed by the fast path. It is turned down there because its type is "assistant", and then
  // takes the full read.
  const std::string other = R"({"type":"assistant","note":"stream_event","n":[1]})";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  // The run of session ids s1, s2, none, s2 exercises the values kept by key ("ss1", "ss2" and
  // "-"): the last delta must find the value of s2 and not the one used just before it. The
  // refused integer is 2 to the power 64, one more than an unsigned 64-bit integer can hold.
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

// Claude Code's record handling publishes a run of deltas in one step; what
// comes between two deltas in the output still comes between them.
TEST(StdoutPump, DeltasKeepTheirPlaceAmongTheOtherOutput) {
  // A null session leaves the member out altogether, which is a different case from an empty
  // session id.
  auto delta = [](int seq, const char* session = nullptr) {
    std::string text = R"({"type":"stream_event","seq":)" + std::to_string(seq);
    if (session != nullptr) text += std::string(R"(,"session_id":")") + session + "\"";
    return text + "}";
  };
  // Gives what describe prints for a forwarded delta. The value read holds the type and, if there
  // is one, the session id; seq appears in the raw text only.
  auto relayed = [](const std::string& text, const char* session = nullptr) {
    std::string read = R"({"type":"stream_event")";
    if (session != nullptr) read += std::string(R"(,"session_id":")") + session + "\"";
    return "raw:" + text + " read:" + read + "}";
  };
  std::string many;
  std::vector<std::string> many_relayed;
  for (int i = 0; i < 300; ++i) {
    many += delta(i) + "\n";
    many_relayed.push_back(relayed(delta(i)));
  }
  // This answers the lone "x" line that the last case puts after the 300 deltas. It must come
  // after all of them, so a run still being gathered has to go out first.
  many_relayed.push_back("unparsed:1");
  const std::string assistant = R"({"type":"assistant","n":1})";
  // The fixed parts take 32 bytes, so this line is 232 bytes long, over the cap of 128 used below.
  // The other lines stay well under it.
  const std::string big = R"({"type":"stream_event","pad":")" + std::string(200, 'x') + "\"}";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  };
  // With the real record handling a session message comes before the first delta of a new session
  // id, and is not repeated for the next delta with the same id.
  const std::vector<Case> cases = {
      {"another record",
       delta(0) + "\n" + delta(1) + "\n" + assistant + "\n" + delta(2) + "\n",
       {relayed(delta(0)), relayed(delta(1)), "event:" + assistant, relayed(delta(2))}},
      {"a line that is no record", delta(0) + "\nx\n" + delta(1) + "\n",
       {relayed(delta(0)), "unparsed:1", relayed(delta(1))}},
      {"a record over the cap", delta(0) + "\n" + big + "\n" + delta(1) + "\n",
       {relayed(delta(0)), "error:oversizeRecord:an output record of more than 128 bytes was dropped",
        relayed(delta(1))}},
      {"a new session",
       delta(0, "s1") + "\n" + delta(1, "s1") + "\n" + delta(2, "s2") + "\n",
       {"session:s1", relayed(delta(0, "s1"), "s1"), relayed(delta(1, "s1"), "s1"), "session:s2",
        relayed(delta(2, "s2"), "s2")}},
      {"more deltas than one step publishes", many + "x\n", many_relayed},
  };
  // The null handler selects the overload with three parameters and makes start_stdout_pump fall
  // back to wire::claude::apply_record, the handling under test here.
  for (const Case& c : cases) EXPECT_EQ(pump(c.input, 128, nullptr), c.want) << c.name;
}

// A run of deltas goes out once the pump has read all there was, not when the
// child writes again or ends.
TEST(StdoutPump, DeltasGoOutBeforeThePumpWaitsForMoreOutput) {
  PumpOverPipe p(1024, nullptr);
  // The write end stays open through all rounds, so no end of file can push the deltas out. Later
  // rounds check that the pump still does this after it has waited. The seq numbers run from 0 to
  // 14 without repeats, so a late delta of an earlier round would not match.
  for (int round = 0; round < 3; ++round) {
    std::string text;
    for (int i = 0; i < 5; ++i) text += R"({"type":"stream_event","seq":)" + std::to_string(round * 5 + i) + "}\n";
    child_test::write_all(p.pipe.write, text);
    for (int i = 0; i < 5; ++i) {
      const auto m = p.events.next();
      ASSERT_TRUE(m) << "round " << round << ", delta " << i;
      const auto* e = std::get_if<protocol::Event>(&*m);
      // This has to be an ASSERT, since the next line dereferences both pointers.
      ASSERT_TRUE(e != nullptr && e->raw);
      EXPECT_EQ(*e->raw, R"({"type":"stream_event","seq":)" + std::to_string(round * 5 + i) + "}");
    }
  }
  p.pipe.write.reset();
  EXPECT_TRUE(child_test::wait_true(p.task.done));
}

TEST(StdoutPump, LogsOversizeAndTheUnparsedTotal) {
  testing_support::LogCapture logs;
  enginelog::set_debug_enabled(true);
  // The lines x and y bring the unparsed total to 1 and then 2. The third line is 27 bytes, over
  // the cap of 16; it is reported as oversize and does not count as unparsed, so the total at end
  // of file stays 2.
  pump("x\ny\n{\"long\":\"................\"}\n", 16);
  enginelog::set_debug_enabled(false);
  const auto ev = logs.events();
  auto has = [&](std::string_view line) { return std::find(ev.begin(), ev.end(), line) != ev.end(); };
  EXPECT_TRUE(has("DEBUG corrald.child_unparsed_line agent=a1 len=1 total=2"));
  EXPECT_TRUE(has("WARN corrald.child_oversize_record agent=a1 stream=stdout len=27 cap=16"));
  EXPECT_TRUE(has("DEBUG corrald.child_stdout_eof agent=a1 unparsed_total=2"));

  // The lines of the first run are taken out, so the check below sees only those of the second.
  logs.take();
  pump("x\n", 16);  // debug off: no unparsed or eof lines, the message still goes out
  EXPECT_TRUE(logs.events().empty());
}

// Sets a variable of the process environment for the object's lifetime.
class SetEnv {
 public:
  SetEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The lock covers both the read of the old value and the write of the new one. It is released
    // after that, not held for the object's lifetime.
    std::lock_guard lock(vantory_names::env::environment_lock());
    // The text is copied at once, because the pointer getenv returns may not outlive the setenv
    // that follows.
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    put(value);
  }
  ~SetEnv() {
    std::lock_guard lock(vantory_names::env::environment_lock());
    put(old_);
  }

 private:
  // Call it with the environment lock held; it takes none itself. No value removes the variable,
  // so one that was unset before the test is unset again afterwards, not left empty.
  void put(const std::optional<std::string>& v) {
    if (v)
      ::setenv(name_.c_str(), v->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }
  std::string name_;
  std::optional<std::string> old_;
};

// Without a label the excerpts come back as published messages. With one the lines go to the log
// and the result is expected to be empty.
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
  // The count began at 0, so whatever the task added to it must have been taken back by the time
  // done is set.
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
  // The 2000 characters with three spaces make 2003 bytes. Trimmed first they fit the limit
  // exactly, and the excerpt is not marked as truncated. In the straddling case a cut at 2000
  // bytes would keep only the first byte of the three-byte character, so 1999 remain.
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
  // An ASSERT, because back() on an empty list is undefined.
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.back(), "stderr:line 199");
  const auto ev = logs.events();
  // Fifty lines come after the limit, yet the notice must appear once and not for each of them.
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "INFO corrald.child_stderr_capped agent=a1 lines=200"), 1);
}

TEST(StderrCapture, ProviderLabelsLogTextOnlyWithTheKnob) {
  struct Case {
    std::optional<std::string> knob;
    std::string want;
  };
  // Only the exact value "1" puts the text in the log. Unset, "true" and "2" give just the length,
  // 4 for "oops".
  const std::vector<Case> cases = {
      {std::nullopt, "INFO corrald.muse_stderr agent=a1 len=4"},
      {"1", "INFO corrald.muse_stderr agent=a1 text=oops"},
      {"true", "INFO corrald.muse_stderr agent=a1 len=4"},
      {"2", "INFO corrald.muse_stderr agent=a1 len=4"},
  };
  for (const Case& c : cases) {
    // The setting and the log capture are made anew on each turn, so the variable is put back
    // between cases and the whole log can be compared with one line.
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
