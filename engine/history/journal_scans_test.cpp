/*
 * Builds small journals as text, writes them to temporary directories and checks what the readers
 * make of them. Helpers assemble records from JSON fragments, so a test can leave out or spoil a
 * single field and see whether the record still counts. Replay items and frames are compared as
 * serialised text, which makes key order part of the expectation. The last tests also cover the
 * context usage frame, the seeding that offers it to a callback, and a journal cut off in the
 * middle of a record.
 */
#include "engine/history/journal_scans.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "engine/enginelog/log_capture.hpp"
#include "engine/history/journal_test_support.hpp"
#include "testing/files.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using muse_journal::DialogWait;
using muse_journal::FailedTurn;
using muse_journal::ModelUsage;

// write_journal is given no session id, so the readers are asked for the one its support header
// defines.
constexpr std::string_view kSession = journal_test::kSessionId;

using journal_test::write_journal;

// A runtime.session record of a run.
std::string run_line(std::string_view event, std::string_view top = R"("id":"u1","recorded_at":1700000000123456,)",
                     std::string_view run = R"("run_id":"r1","kind":"run",)") {
  // The fragments are pasted in unchecked: `top` and `run` must be empty or end with a comma, and
  // `event` must not end with one. An empty `top` gives a record with neither id nor time. The
  // line feed closes the journal line, so records can be joined directly.
  return "{" + std::string(top) + R"("payload_type":"runtime.session","payload":{)" + std::string(run) +
         R"("event":{)" + std::string(event) + "}}}\n";
}

// Adds no separator, as each line brings its own line feed.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line;
  return out;
}

// Of nine records, r2, r3 and r4 count. The others fail on one point each: completed, a status
// that is not a string, a task_id, a run_id that is not a string, another event kind, and invalid
// UTF-8. The records for r2 to r4 have no id or time, so a failed turn needs neither.
TEST(MuseJournalScans, FailedTurns) {
  testing_support::TempDir dir;
  write_journal(dir.path(), joined({
                                run_line(R"("kind":"terminal","terminal":"completed","reason":"fine")"),
                                run_line(R"("kind":"terminal","terminal":"failed","reason":"  ")", "", R"("run_id":"r2",)"),
                                run_line(R"("kind":"terminal","terminal":"interrupted","reason":" why ")", "",
                                         R"("run_id":"r3",)"),
                                run_line(R"("kind":"terminal","terminal":7,"reason":"x")"),
                                run_line(R"("kind":"terminal","terminal":"failed","task_id":"t")"),
                                run_line(R"("kind":"terminal","terminal":"failed")", "", R"("run_id":5,)"),
                                run_line(R"("kind":"started","terminal":"failed")"),
                                "{\"payload_type\":\"runtime.session\",\"terminal\":\"\xff\"}\n",
                                run_line(R"("kind":"terminal","terminal":"cancelled")", "", R"("run_id":"r4",)"),
                            }));
  // The blank reason of r2 becomes none, while " why " keeps its spaces.
  EXPECT_EQ(muse_journal::failed_turns(dir.path(), kSession),
            (std::vector<FailedTurn>{{"r2", "failed", std::nullopt},
                                     {"r3", "interrupted", " why "},
                                     {"r4", "cancelled", std::nullopt}}));
  // A data root that does not exist gives an empty list, not an error.
  EXPECT_TRUE(muse_journal::failed_turns(dir.path() / "none", kSession).empty());
}

// Only m1 and m6 qualify. The times of m2 and m3 are negative and fractional, so they are no
// counts; m4 holds just an ideographic space, which is blank; m5 has no commentary phase. The
// payload of m6 has no kind, which replay items would require but commentary does not.
TEST(MuseJournalScans, CommentaryNeedsItsTime) {
  testing_support::TempDir dir;
  // Ends with a comma because each record appends its own message_id and text.
  const std::string commentary = R"("kind":"assistant_message_committed","phase":"commentary",)";
  write_journal(dir.path(), joined({
                                run_line(commentary + R"("message_id":"m1","text":" a ")"),
                                run_line(commentary + R"("message_id":"m2","text":"b")", R"("recorded_at":-5,)"),
                                run_line(commentary + R"("message_id":"m3","text":"c")", R"("recorded_at":2.5,)"),
                                run_line(commentary + R"("message_id":"m4","text":"\u3000")"),
                                run_line(R"("kind":"assistant_message_committed","message_id":"m5","text":"final")"),
                                run_line(commentary + R"("message_id":"m6","text":"d")", R"("recorded_at":7,)",
                                         R"("run_id":"r9",)"),
                            }));
  const std::vector<muse_journal::Commentary> found = muse_journal::commentary(dir.path(), kSession);
  // Stops the test on a wrong count, since the checks below index into the list.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].message_id, "m1");
  EXPECT_EQ(found[0].text, " a ");
  EXPECT_EQ(found[0].run_id, "r1");
  EXPECT_EQ(found[0].recorded_at_us, 1'700'000'000'123'456u);
  EXPECT_EQ(found[1].message_id, "m6");
  EXPECT_EQ(found[1].run_id, "r9");
  // The time 7 is in microseconds, hence .000007 seconds after the epoch. The phase follows the
  // text as the last key.
  EXPECT_EQ(boost::json::serialize(muse_journal::commentary_item(found[1])),
            R"({"itemId":"m6","kind":"agentMessage","turnId":"r9","revision":1,"status":"completed",)"
            R"("recordedAt":"1970-01-01T00:00:00.000007Z","text":"d","phase":"commentary"})");
}

// Each case runs one line through the filter alone; afterwards four of the lines are read back as
// a journal.
TEST(MuseJournalScans, TranscriptRecords) {
  struct Case {
    std::string name;
    std::string line;
    std::string prefix;
    std::string item;  // serialised; empty for none
  };
  // The default time of run_line, 1700000000123456 microseconds, written out as text. These keys
  // sit between the kind and the text of each expected item.
  const std::string base = R"("turnId":"r1","revision":1,"status":"completed","recordedAt":"2023-11-14T22:13:20.123456Z")";
  // `text` and `display` are JSON literals with their own quotes, so escapes such as \n compare as
  // they are serialised. `more` starts with a comma when it is used.
  const auto user = [&](std::string_view text, std::string_view display, std::string_view more = "") {
    return R"({"itemId":"u1","kind":"userMessage",)" + base + R"(,"text":)" + std::string(text) +
           R"(,"displayText":)" + std::string(display) + std::string(more) + "}";
  };
  // Cases 0, 5, 9 and 12 are picked by index further down, so a case added before them shifts
  // those numbers.
  const std::vector<Case> cases = {
      {"prompt", run_line(R"("kind":"started","prompt":" Fix it ")"), "", user(R"(" Fix it ")", R"(" Fix it ")")},
      {"prefixed prompt", run_line(R"("kind":"started","prompt":"RULES\n\nWhy?")"), "RULES",
       user(R"("RULES\n\nWhy?")", R"("Why?")")},
      {"prefix and nothing after", run_line(R"("kind":"started","prompt":"RULES\n\n")"), "RULES",
       user(R"("RULES\n\n")", R"("")")},
      {"prefix and one line feed", run_line(R"("kind":"started","prompt":"RULES\nWhy?")"), "RULES",
       user(R"("RULES\nWhy?")", R"("RULES\nWhy?")")},
      {"empty prefix never strips", run_line(R"("kind":"started","prompt":"\n\nWhy?")"), "",
       user(R"("\n\nWhy?")", R"("\n\nWhy?")")},
      {"blank prompt", run_line(R"("kind":"started","prompt":"  ")"), "", ""},
      {"prompt without id", run_line(R"("kind":"started","prompt":"x")", R"("recorded_at":1,)"), "", ""},
      {"prompt without time", run_line(R"("kind":"started","prompt":"x")", R"("id":"u1",)"), "", ""},
      {"not a run", run_line(R"("kind":"started","prompt":"x")", R"("id":"u1","recorded_at":1,)", R"("run_id":"r1","kind":"task",)"),
       "", ""},
      {"steer", run_line(R"("kind":"inbox_item_queued","source":{"source":"user_steer"},"payload":{"prompt":"p","display_prompt":"d"})"),
       "", user(R"("p")", R"("d")", R"(,"steered":true)")},
      {"steer without display", run_line(R"("kind":"inbox_item_queued","source":{"source":"user_steer"},"payload":{"prompt":"p"})"),
       "", user(R"("p")", R"("p")", R"(,"steered":true)")},
      {"queued, not a steer", run_line(R"("kind":"inbox_item_queued","source":{"source":"user_steer_x"},"payload":{"prompt":"p"})"),
       "", ""},
      {"final message",
       run_line(R"("kind":"assistant_message_committed","message_id":"m1","text":"done","phase":"final")"), "",
       R"({"itemId":"m1","kind":"agentMessage",)" + base + R"(,"text":"done"})"},
      {"message without phase", run_line(R"("kind":"assistant_message_committed","message_id":"m1","text":"done")"),
       "", R"({"itemId":"m1","kind":"agentMessage",)" + base + R"(,"text":"done"})"},
      {"commentary", run_line(R"("kind":"assistant_message_committed","message_id":"m1","text":"x","phase":"commentary")"),
       "", ""},
  };
  for (const Case& c : cases) {
    std::string_view line(c.line);
    // Takes off the line feed that run_line appends, as the filter gets a line without its end.
    line.remove_suffix(1);
    const auto item = muse_journal::transcript_record_of_line(line, c.prefix);
    // No item turns into an empty string, which matches the empty `item` of the cases that expect
    // none.
    EXPECT_EQ(item ? boost::json::serialize(*item) : std::string(), c.item) << c.name;
  }

  // The whole-journal reader keeps journal order.
  testing_support::TempDir dir;
  // Case 5 is the blank prompt, so four lines give three records. The other three cases use an
  // empty prefix, as the reader call does, and so their expected items can be reused.
  write_journal(dir.path(), cases[0].line + cases[5].line + cases[9].line + cases[12].line);
  const std::vector<json::Value> records = muse_journal::transcript_records(dir.path(), kSession, "");
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(boost::json::serialize(records[0]), cases[0].item);
  EXPECT_EQ(boost::json::serialize(records[1]), cases[9].item);
  EXPECT_EQ(boost::json::serialize(records[2]), cases[12].item);
}

// Covers ends without a start, starts without a tool call, ends that lie before their start and
// waits that stay open, for both families in one journal.
TEST(MuseJournalScans, DialogWaits) {
  // `at_us` is in microseconds, while the expected waits are in milliseconds.
  const auto approval = [](std::string_view phase, std::uint64_t at_us, std::string_view record) {
    return "{\"recorded_at\":" + std::to_string(at_us) + ",\"payload_type\":\"approval_wait.effect." +
           std::string(phase) + "\",\"payload\":{\"record\":{" + std::string(record) + "}}}\n";
  };
  // The payload has no run_id and no kind, which the wait reader does not ask for.
  const auto prompt = [](std::string_view kind, std::uint64_t at_us, std::string_view members) {
    return "{\"recorded_at\":" + std::to_string(at_us) +
           ",\"payload_type\":\"runtime.session\",\"payload\":{\"event\":{\"kind\":\"user_input_prompt_" +
           std::string(kind) + "\"," + std::string(members) + "}}}\n";
  };
  testing_support::TempDir dir;
  write_journal(dir.path(),
                joined({
                    approval("terminal", 500'000, R"("pending_action_id":"early")"),  // before its start: nothing
                    approval("started", 900'000, R"("pending_action_id":"early","tool_call_id":"t0")"),
                    approval("started", 1'000'999, R"("pending_action_id":"a1","tool_call_id":"t1")"),
                    approval("started", 1'500'000, R"("pending_action_id":"a2")"),  // no tool call: no wait
                    prompt("requested", 2'000'000, R"("prompt_id":"q1","tool_call_id":"t2")"),
                    // invalid UTF-8 is repaired, not dropped
                    prompt("settled", 3'000'000, "\"prompt_id\":\"q1\",\"note\":\"\xff\""),
                    approval("terminal", 4'000'000, R"("pending_action_id":"a2")"),
                    approval("terminal", 5'000'000, R"("pending_action_id":"a1")"),
                    prompt("requested", 6'000'000, R"("prompt_id":"q2","tool_call_id":"t3")"),
                    prompt("settled", 5'500'000, R"("prompt_id":"q2")"),  // earlier than its start
                    prompt("settled", 7'000'000, R"("prompt_id":"q2")"),  // already closed
                    prompt("requested", 8'000'000, R"("prompt_id":"q3","tool_call_id":"t4")"),  // never closed
                }));
  // The action a1 opened first, at 1000999 microseconds or 1000 ms, but closed at 5000, after q1
  // had closed at 3000, so t2 comes before t1. The start of "early" follows its only end and
  // therefore stays open, and q2 is used up by the end at 5500000.
  EXPECT_EQ(muse_journal::dialog_waits(dir.path(), kSession),
            (std::vector<DialogWait>{{"t2", 2000, 3000}, {"t1", 1000, 5000}}));
}

TEST(MuseJournalScans, LastModelUsageAndTheSeed) {
  // `usage` brings its own leading comma, so an empty string gives a valid event without that
  // member.
  const auto model = [](std::string_view usage) {
    return run_line(R"("kind":"model_completed")" + std::string(usage));
  };
  struct Case {
    std::string name;
    std::string journal;
    std::optional<ModelUsage> usage;
  };
  // In the case "none" the marker word is only a prompt's text: it passes the substring test, and
  // the event kind then rejects the record.
  const std::vector<Case> cases = {
      {"last wins", model(R"(,"usage":{"input_tokens":1,"output_tokens":2})") +
                        model(R"(,"usage":{"input_tokens":1000,"output_tokens":200})"),
       ModelUsage{1000, 200}},
      {"a later one without usage", model(R"(,"usage":{"input_tokens":1000,"output_tokens":200})") + model(""),
       ModelUsage{1000, 200}},
      {"output missing", model(R"(,"usage":{"input_tokens":9,"output_tokens":-1})"), ModelUsage{9, 0}},
      {"input not a count", model(R"(,"usage":{"input_tokens":"9","output_tokens":1})"), std::nullopt},
      {"none", run_line(R"("kind":"started","prompt":"model_completed")"), std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh directory per case keeps one case's journal from reaching the next.
    testing_support::TempDir dir;
    write_journal(dir.path(), c.journal);
    EXPECT_EQ(muse_journal::last_model_usage(dir.path(), kSession), c.usage) << c.name;
  }

  // The used tokens are input plus output, held at the largest 64-bit value; plain unsigned
  // addition would wrap round to 1.
  EXPECT_EQ(boost::json::serialize(muse_journal::context_usage_frame("S", UINT64_MAX, 2)),
            R"({"jsonrpc":"2.0","method":"session/contextUsage","params":{"sessionId":"S","usedTokens":18446744073709551615}})");

  // The seed: found and stored, found and declined, not found.
  testing_support::TempDir dir;
  write_journal(dir.path(), cases[0].journal);
  // Has to exist before the first seeding call for its events to be captured.
  testing_support::LogCapture log;
  std::vector<std::string> offered;
  bool accept = true;
  // `accept` is captured by reference, so changing it between the calls changes the answer. The
  // frame is recorded before the answer is given, and a declined one is therefore in `offered` as
  // well.
  const auto offer = [&](json::Value frame) {
    offered.push_back(boost::json::serialize(frame));
    return accept;
  };
  muse_journal::seed_context_usage("a1", dir.path(), kSession, offer);
  accept = false;
  muse_journal::seed_context_usage("a1", dir.path(), kSession, offer);
  muse_journal::seed_context_usage("a1", dir.path() / "none", kSession, offer);
  // The 1200 tokens are 1000 + 200 from the journal's last usage; the first record's 1 + 2 plays
  // no part.
  const std::string frame = R"({"jsonrpc":"2.0","method":"session/contextUsage","params":{"sessionId":")" +
                            std::string(kSession) + R"(","usedTokens":1200}})";
  // Three calls leave two equal frames: the missing journal offers nothing.
  EXPECT_EQ(offered, (std::vector<std::string>{frame, frame}));
  EXPECT_EQ(log.events(), (std::vector<std::string>{"INFO corrald.muse_context_seed agent=a1 found=true tokens=1200",
                                                    "INFO corrald.muse_context_seed agent=a1 found=false"}));
}

TEST(MuseJournalScans, AHalfWrittenLastLineIsDropped) {
  testing_support::TempDir dir;
  const std::string whole = run_line(R"("kind":"terminal","terminal":"failed")");
  // The second copy is cut at half its length, so it has neither its closing braces nor a line
  // feed. The complete record before it must still be found.
  write_journal(dir.path(), whole + whole.substr(0, whole.size() / 2));
  EXPECT_EQ(muse_journal::failed_turns(dir.path(), kSession).size(), 1u);
}

}  // namespace
