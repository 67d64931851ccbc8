// Hydration and history requests end to end: the real corrald, the fake
// `muse serve` and `codex app-server` of the same build tree, and a Claude
// Code transcript written into the engine's own HOME. The tests read the
// frames the application receives, the lines the fakes read on their stdin
// and the engine's log.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/hydrate_live/live_child.hpp"
#include "tests/e2e/agent_session.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/e2e/jsonrpc_session.hpp"

namespace e2e_history_test {

namespace {

namespace bj = boost::json;
using e2e::App;
using e2e::EngineConfig;
using e2e::Leftovers;
using e2e::Millis;
using e2e::msg_of;
using e2e::text_at;
using e2e::type_of;
using Clock = std::chrono::steady_clock;

// Both paths come from macros that the build defines, so the tests compile only where the build
// names a fake for each child.
const std::string_view kFakeMuse{VANTORY_FAKE_MUSE};
const std::string_view kFakeCodex{VANTORY_FAKE_CODEX};

// Relies on the engine's HOME being <dir>/home. Journals and transcripts written below this path
// are the ones the engine finds, and they go away with its scratch directory.
std::filesystem::path home_of(const e2e::Engine& e) { return e.dir() / "home"; }

// Optional members are left out of the message, not sent as null. The test is for presence, not
// value, so a `before` of 0 would still be sent. hydrate_msg(4096) gives
// {"type":"hydrate","cwd":"/w","beforeByte":4096}.
std::string hydrate_msg(std::optional<std::uint64_t> before = std::nullopt,
                        std::optional<std::string_view> session = std::nullopt, std::string_view cwd = "/w") {
  bj::object m{{"type", "hydrate"}, {"cwd", cwd}};
  if (session) m["sessionId"] = *session;
  if (before) m["beforeByte"] = *before;
  return bj::serialize(m);
}

// The `hydrated` or `error` answer for `agent`.
std::string hydrate_answer(App& a, const std::string& agent, Millis timeout = e2e::kWait) {
  // An `error` ends the wait too, so a refusal reaches the caller at once instead of running into
  // the timeout. Callers therefore check the type themselves before they read records.
  return a.until(
      [agent](std::string_view text) {
        const std::string type = type_of(text);
        // Several agents share one connection in these tests; without the agent check, another
        // agent's answer could be taken for this one.
        return e2e::agent_of(text) == agent && (type == "hydrated" || type == "error");
      },
      "the hydrate answer", nullptr, timeout);
}

// Returns deep copies, because `msg` is a local that dies with the call. A missing `records`
// member, or one that is not an array, gives an empty vector.
std::vector<bj::value> records_of(std::string_view answer) {
  std::vector<bj::value> out;
  const bj::object msg = msg_of(answer);
  if (const bj::value* r = msg.if_contains("records"); r != nullptr && r->is_array()) {
    for (const bj::value& v : r->get_array()) out.push_back(v);
  }
  return out;
}

std::string item_id(const bj::value& v) {
  // A record without an itemId gives "-", so a comparison fails with a readable value where at()
  // would throw. An itemId that is present must be a string, or as_string throws.
  return v.is_object() && v.get_object().contains("itemId") ? std::string(v.at("itemId").as_string()) : "-";
}

// ---- Muse ------------------------------------------------------------------------

std::array<std::int64_t, 3> civil(std::int64_t days) {
  // Turns days since 1970-01-01 into year, month and day of the Gregorian calendar. The shift
  // moves day zero to 0000-03-01, so a leap day falls at the end of a shifted year. Example: 19844
  // becomes 739312, which is era 5, day 8827 of the era, year 24, day 61 of the year, month index
  // 2, and so {2024, 5, 1}.
  days += 719468;
  // Integer division truncates toward zero; the subtraction for negative days makes it round down,
  // which keeps `doe` within 0 to 146096.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  // Takes the leap days out before dividing by 365, so the last day of a leap year does not spill
  // into the next year. The result lies within 0 to 399.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. March to July have 153 days together, and the pattern of 31 and
  // 30 repeats from August, so one linear formula finds the month and its inverse on the next line
  // finds the day.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the shifted year that began the March before, so their calendar
  // year is one higher.
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Where Muse keeps the journal of `session` (its first 48 bits: the day).
std::filesystem::path journal_path(const e2e::Engine& e, std::string_view session) {
  // Thirteen characters of a UUID hold 12 hexadecimal digits and one dash, and those digits are
  // milliseconds since 1970. An id starting 018f3173-7000 gives 1714521600000 ms, day 19844, and
  // the directory sessions/2024/05/01. The id must not be empty: stoull throws when it finds no
  // digit, and start_agent returns an empty id when it saw no session message.
  std::string hex;
  for (char c : session.substr(0, 13)) {
    if (c != '-') hex += c;
  }
  const std::uint64_t ms = std::stoull(hex.substr(0, 12), nullptr, 16);
  const auto [y, m, d] = civil(static_cast<std::int64_t>(ms / 86'400'000));
  return home_of(e) / ".local/share/muse" /
         fmt::format("sessions/{:04}/{:02}/{:02}/{}/session.jsonl", y, m, d, session);
}

constexpr std::uint64_t kDay = 1'714'521'600ull * 1'000'000;  // 2024-05-01T00:00:00Z in µs

// `event` is pasted in as it stands and must already be JSON; the doubled braces are fmt's escape
// for single ones. The fixed run_id is the turnId of the served items, which places the journal's
// events and those items in one turn.
std::string run_line(std::string_view id, std::uint64_t us, std::string_view event) {
  return fmt::format(
      R"({{"id":"{}","recorded_at":{},"payload_type":"runtime.session","payload":{{"run_id":"turn-1","kind":"run","event":{}}}}})",
      id, us, event);
}

// A journal with a prompt, an approval wait on call-1, a commentary message,
// the final answer and the turn's failure.
void write_journal(const e2e::Engine& e, std::string_view session) {
  // The path depends on the session id, so a test starts the agent first, writes the journal next
  // and hydrates last. The stream closes on return, so the whole journal is in the file before the
  // request goes out.
  const std::filesystem::path path = journal_path(e, session);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  // The two approval_wait lines share the pending action p1, but only the first names call-1, so
  // the end of the wait can be tied to the tool call only through p1. The wait runs from 2 s to
  // 3.5 s after kDay; the commentary follows at 4 s and the final answer at 5 s.
  out << run_line("u-1", kDay + 1'000'000, R"({"kind":"started","prompt":"Hello"})") << '\n'
      << R"({"id":"w1","recorded_at":)" << kDay + 2'000'000
      << R"(,"payload_type":"approval_wait.effect.started","payload":{"record":{"pending_action_id":"p1","tool_call_id":"call-1"}}})"
      << '\n'
      << R"({"id":"w2","recorded_at":)" << kDay + 3'500'000
      << R"(,"payload_type":"approval_wait.effect.terminal","payload":{"record":{"pending_action_id":"p1"}}})" << '\n'
      << run_line("c-1", kDay + 4'000'000,
                  R"({"kind":"assistant_message_committed","phase":"commentary","message_id":"cm-1","text":"Looking."})")
      << '\n'
      << run_line("a-1", kDay + 5'000'000,
                  R"({"kind":"assistant_message_committed","phase":"final","message_id":"turn-1-agent","text":"Done."})")
      << '\n'
      << run_line("t-1", kDay + 6'000'000, R"({"kind":"terminal","terminal":"failed","reason":"overloaded"})") << '\n';
}

// The items a scripted session/read serves: the tool call and the answer.
constexpr std::string_view kServedItems =
    R"([{"itemId":"tc-1","kind":"toolCall","callId":"call-1","turnId":"turn-1","recordedAt":"2024-05-01T00:00:02Z"},)"
    R"({"itemId":"turn-1-agent","kind":"agentMessage","turnId":"turn-1","recordedAt":"2024-05-01T00:00:05Z"}])";

// `env` is taken by value and filled with emplace, which keeps an entry that is already there: a
// caller's own value for either name wins over the default.
std::string muse_spawn(const e2e::Engine& e, std::string_view agent, std::map<std::string, std::string> env = {}) {
  env.emplace("FAKE_MUSE_RECORD", e2e::record_of(e, agent).string());
  // Must name the same directory that journal_path builds on, or the journal a test writes lies
  // outside the child's data directory.
  env.emplace("XDG_DATA_HOME", (home_of(e) / ".local/share").string());
  bj::object wire{{"kind", "museMsp"},
                  {"modelId", "muse-large"},
                  {"reasoningEffort", "medium"},
                  {"approvalMode", "ask"},
                  {"workspaceRoot", e2e::work_dir(e).string()},
                  {"houseRules", ""}};
  return e2e::spawn_msg(e, {std::string(kFakeMuse), "serve"}, wire, env);
}

// As in muse_spawn, the caller's entries win over these defaults. The thread id is derived from
// the agent name, so a test can expect "thr-c1" for agent c1 without reading it from a message.
std::string codex_spawn(const e2e::Engine& e, std::string_view agent, std::map<std::string, std::string> env = {}) {
  env.emplace("FAKE_CODEX_RECORD", e2e::record_of(e, agent).string());
  env.emplace("FAKE_CODEX_THREAD_ID", fmt::format("thr-{}", agent));
  bj::object wire{{"kind", "codexAppServer"}, {"approvalPolicy", "on-request"}, {"sandbox", "workspace-write"},
                  {"writableRoots", bj::array{}}, {"networkAccess", false}, {"houseRules", ""},
                  {"cwd", e2e::work_dir(e).string()}, {"config", bj::object{}}};
  return e2e::spawn_msg(e, {std::string(kFakeCodex), "app-server"}, wire, env);
}

// Subscribes, spawns and waits for the child's session; its id.
std::string start_agent(App& a, Leftovers& left, const e2e::Engine& e, const std::string& agent,
                        const std::string& spawn) {
  // Subscribing comes before the spawn, so the child's first messages already have a subscriber.
  // The session id is then looked up among the messages gathered while waiting for `spawned`, not
  // waited for separately.
  e2e::subscribe_idle(a, agent);
  a.send(spawn, agent);
  std::vector<std::string> seen;
  a.until(e2e::for_agent(agent, "spawned"), "spawned", &seen);
  left.add(e2e::child_pid(e, agent));
  for (const std::string& m : seen) {
    if (e2e::agent_of(m) == agent && type_of(m) == "session") return text_at(msg_of(m), "sessionId");
  }
  // No session message among those gathered: the empty id makes a later comparison, or
  // journal_path, fail in the test that uses it.
  return {};
}

// `items` must be the text of a JSON array, since it is pasted in unquoted. The scripted reply has
// history mode "inline", which is what sends the m1 case down the path that uses served items.
std::string scripted_read(std::string_view items) {
  return fmt::format(
      R"({{"session/read":[{{"reply":{{"result":{{"session":{{"status":"idle","activeTurnId":null}},"history":{{"mode":"inline","items":{}}}}}}}}}]}})",
      items);
}

TEST(MuseHydrate, InlineAndFallbackAnswersAreCompletedFromTheJournal) {
  // Agent m1 is served two items inline, m2 is served none; both have the same journal. The
  // journal can be written only after start_agent returns, because its path contains the session
  // id.
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window");

  // Inline: the served items with the wait, the commentary and the turn end.
  const std::string inl = start_agent(a, left, e, "m1", muse_spawn(e, "m1", {{"FAKE_MUSE_REPLIES", scripted_read(kServedItems)}}));
  write_journal(e, inl);
  a.send(hydrate_msg(), "m1");
  std::string answer = hydrate_answer(a, "m1");
  ASSERT_EQ(type_of(answer), "hydrated") << answer;
  EXPECT_EQ(text_at(msg_of(answer), "sessionId"), inl);
  // A Muse answer carries no `corr`, unlike the transcript pages in the Claude tests, which are
  // told apart by theirs.
  EXPECT_FALSE(msg_of(answer).contains("corr"));
  std::vector<bj::value> got = records_of(answer);
  // Two served items and one commentary message from the journal. Order follows time: tc-1 at 2 s,
  // cm-1 at 4 s, turn-1-agent at 5 s.
  ASSERT_EQ(got.size(), 3u) << answer;
  EXPECT_EQ(item_id(got[0]), "tc-1");
  // The journal's microseconds come back as milliseconds: kDay + 2'000'000 µs is 1714521602000 and
  // kDay + 3'500'000 µs is 1714521603500.
  EXPECT_EQ(bj::serialize(got[0].at("vantory_dialog_waits_ms")), "[[1714521602000,1714521603500]]");
  EXPECT_EQ(item_id(got[1]), "cm-1");
  EXPECT_EQ(item_id(got[2]), "turn-1-agent");
  // The `reason` of the journal's terminal event arrives as `message`, attached to the turn's
  // final answer.
  EXPECT_EQ(bj::serialize(got[2].at("vantory_turn_end")), R"({"terminal":"failed","message":"overloaded"})");
  EXPECT_TRUE(e.wait_for_log("INFO corrald.muse_hydrate agent=m1 items=3 dialog_waits=1/1 commentary=1/1 "
                             "turn_ends=1/1 workflow_child_names=0"));
  // Checked after the wait for the hydrate line, so the log already reaches past this answer's
  // completion when the count is taken.
  EXPECT_EQ(e2e::log_count(e, "muse_hydrate_fallback agent=m1"), 0u);

  // Not inline and empty: the journal's replay items, completed the same way.
  const std::string none = start_agent(a, left, e, "m2", muse_spawn(e, "m2", {{"FAKE_MUSE_READ", "none"}}));
  write_journal(e, none);
  a.send(hydrate_msg(), "m2");
  answer = hydrate_answer(a, "m2");
  ASSERT_EQ(type_of(answer), "hydrated") << answer;
  got = records_of(answer);
  // The log below counts two journal items, the prompt and the final answer; the commentary is the
  // third record and is added by the completion step. No tool call is among the items, so the wait
  // on call-1 has nothing to attach to.
  ASSERT_EQ(got.size(), 3u) << answer;
  EXPECT_EQ(item_id(got[0]), "u-1");
  EXPECT_EQ(item_id(got[1]), "cm-1");
  EXPECT_EQ(item_id(got[2]), "turn-1-agent");
  EXPECT_TRUE(got[2].as_object().contains("vantory_turn_end"));
  EXPECT_TRUE(e.wait_for_log("WARN corrald.muse_hydrate_fallback agent=m2 mode=none reason=projectionUnavailable "
                             "served=0 journal_items=2"));
}

TEST(MuseHydrate, AnEarlierWindowIsAnsweredAtOnceWithoutWritingToTheChild) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window");
  const std::string session = start_agent(a, left, e, "b1", muse_spawn(e, "b1"));
  // The baseline is taken after the child's start-up lines have been recorded. Taken sooner, a
  // late start-up line would look like a write caused by the hydrate and fail the last comparison.
  const std::size_t before = e2e::recorded_at_least(e, "b1", 5).size();
  a.send(hydrate_msg(4096), "b1");
  const std::string answer = hydrate_answer(a, "b1");
  // Compares the whole text, which also fixes the member order and the absence of further members.
  // A windowStart of 0 is the value on which the paging loop in the transcript test stops.
  EXPECT_EQ(answer, fmt::format(R"({{"v":2,"agentId":"b1","msg":{{"type":"hydrated","sessionId":"{}","records":[],)"
                                R"("skipped":0,"elided":0,"windowStart":0}}}})",
                                session));
  a.drain();
  // This check names the offending line if the session was read; the count after it catches a line
  // with some other method.
  for (const std::string& line : e2e::recorded(e, "b1")) EXPECT_NE(e2e::method_of(line), "session/read") << line;
  EXPECT_EQ(e2e::recorded(e, "b1").size(), before);
}

// One agent per failure. `read_mode` is handed to the fake through FAKE_MUSE_READ or
// FAKE_CODEX_THREAD_READ, and `message` is the full text expected in the answer.
struct FailureCase {
  std::string agent;
  std::string read_mode;
  std::string message;  // with "{corr}" for the frame-cap refusal
};

// Every agent is started, then hydrated; each answer and its log line.
void check_failures(e2e::Engine& e, App& a, Leftovers& left, const std::vector<FailureCase>& cases, bool muse) {
  // Starting the whole group first means one child's failure comes while the others are already
  // up, and each must still get its own answer. ASSERT_* leaves only this function, which is why
  // it returns void; the calling test then goes on with its own checks.
  for (const FailureCase& c : cases) {
    const std::string spawn = muse ? muse_spawn(e, c.agent, {{"FAKE_MUSE_READ", c.read_mode}})
                                   : codex_spawn(e, c.agent, {{"FAKE_CODEX_THREAD_READ", c.read_mode}});
    start_agent(a, left, e, c.agent, spawn);
  }
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.agent);
    a.send(hydrate_msg(), c.agent);
    const std::string answer = hydrate_answer(a, c.agent, Millis{60'000});
    // An unexpected `hydrated` answer could run to megabytes, so only its first 300 characters are
    // printed.
    ASSERT_EQ(type_of(answer), "error") << answer.substr(0, 300);
    const bj::object msg = msg_of(answer);
    EXPECT_EQ(text_at(msg, "code"), "hydrateFailed");
    const std::string text = text_at(msg, "message");
    // "{corr}" is a marker that is searched for, not a format field. The id differs from run to
    // run, so it is cut out of the answer and the expected text is built around it.
    if (c.message.find("{corr}") != std::string::npos) {
      const std::size_t at = text.find("(corr=");
      ASSERT_NE(at, std::string::npos) << text;
      // Skips the six characters of "(corr=" and drops the closing parenthesis: for "(corr=12-3)"
      // the tail is 11 long and 11 - 7 leaves the four characters "12-3".
      const std::string corr = text.substr(at + 6, text.size() - at - 7);
      EXPECT_EQ(text, fmt::format("history too large to send in one frame (corr={})", corr));
      // The part before the first dash is the pid of the engine process. The same id must then
      // appear in the log line, so a message shown to a user leads to its entry in the log.
      EXPECT_EQ(corr.substr(0, corr.find('-')), std::to_string(e.process().pid()));
      EXPECT_TRUE(e.wait_for_log(fmt::format("WARN corrald.hydrate_refused agent={} corr={} reason=frameCap bytes_over=",
                                             c.agent, corr)));
    } else {
      EXPECT_EQ(text, c.message);
      // The text after "detail=" is left open; only the agent and the kind of child are fixed.
      EXPECT_TRUE(e.wait_for_log(fmt::format("WARN corrald.hydrate_failed agent={} reason={} detail=", c.agent,
                                             muse ? "muse" : "codex")));
    }
  }
}

TEST(MuseHydrate, RefusedGoneAndTooLargeReadsAreReported) {
  // f3 and f4 hit different limits. f3 is stopped while the child's reply is read, at the logged
  // cap of 33554432. The 17000000 of f4 stays under that cap, so its history is read and then
  // refused because the answer does not fit in one frame.
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window");
  check_failures(e, a, left,
                 {
                     {"f1", "error", "muse serve could not read the session: session/read refused by fake_muse"},
                     {"f2", "exit", "muse child went away"},
                     {"f3", "oversize", "muse history is too large to read"},
                     {"f4", "pad:17000000", "{corr}"},
                 },
                 true);
  EXPECT_TRUE(e.wait_for_log("WARN corrald.muse_hydrate_oversize agent=f3 cap=33554432 len="));
}

// The live hydrate's bound of 20 s by default covers the session's start and
// the reply together; run scaled down (20 s as 5 s), the start and the read
// taking 0.7 of it between them are read, and a start due at 2.5 times the
// bound is refused at the bound, before the session starts.
EngineConfig with_hydrate_deadline(Millis deadline) {
  // The variable takes plain milliseconds, so Millis{5000} becomes "5000"; a parameter of another
  // duration type would change what count() yields.
  return e2e::with_env({{"VANTORY_CORRALD_LIVE_HYDRATE_DEADLINE_MS", std::to_string(deadline.count())}});
}

TEST(MuseHydrate, ASessionStartingWithinTheBoundIsRead) {
  // Pins the built-in default, because the shortened times below are proportions of it.
  EXPECT_EQ(hydrate::kLiveHydrateDeadline, Millis{20'000});
  START_ENGINE(e, with_hydrate_deadline(Millis{5000}));
  Leftovers left;
  App a(e, "window");
  // start_agent is not used here: it waits for the session, and the start delay would then be over
  // before the hydrate is sent.
  e2e::subscribe_idle(a, "s1");
  // A start of 1000 ms and a read of 2500 ms make 3500 ms, which is 0.7 of the 5000 ms bound.
  a.send(muse_spawn(e, "s1", {{"FAKE_MUSE_START", "delay:1000"}, {"FAKE_MUSE_READ", "delay:2500"}}), "s1");
  const std::uint64_t pid = e2e::child_pid(e, "s1");
  ASSERT_NE(pid, 0u);
  left.add(pid);
  const Clock::time_point sent = Clock::now();
  a.send(hydrate_msg(), "s1");
  const std::string answer = hydrate_answer(a, "s1", Millis{40'000});
  EXPECT_EQ(type_of(answer), "hydrated") << answer;
  // Shows that the answer waited for both delays. The limit is 3000 ms, not 3500, because the
  // start delay is already running when `sent` is taken.
  EXPECT_GT(Clock::now() - sent, std::chrono::milliseconds(3000));
}

TEST(MuseHydrate, ASessionNotStartedWithinTheBoundIsRefusedAtIt) {
  constexpr Millis kBound{2000};
  START_ENGINE(e, with_hydrate_deadline(kBound));
  Leftovers left;
  App a(e, "window");
  e2e::subscribe_idle(a, "s2");
  a.send(muse_spawn(e, "s2", {{"FAKE_MUSE_START", "delay:5000"}}), "s2");
  const std::uint64_t pid = e2e::child_pid(e, "s2");
  ASSERT_NE(pid, 0u);
  left.add(pid);
  const Clock::time_point sent = Clock::now();
  a.send(hydrate_msg(), "s2");
  const std::string answer = hydrate_answer(a, "s2", Millis{40'000});
  // Read before the checks, so that their time is not counted. `sent` was taken before the request
  // went out, so a refusal at the bound cannot measure shorter than the bound.
  const auto took = Clock::now() - sent;
  EXPECT_EQ(text_at(msg_of(answer), "message"), "muse session did not start in time") << answer;
  EXPECT_GE(took, kBound);
  // The upper limit of 4500 ms is below the start delay of 5000 ms, which separates a refusal at
  // the bound from one that waited for the session to start.
  EXPECT_LT(took, kBound + Millis{2500});
  for (const std::string& line : e2e::recorded(e, "s2")) EXPECT_NE(e2e::method_of(line), "session/read") << line;
}

// ---- Codex -----------------------------------------------------------------------

TEST(CodexHydrate, TheThreadsTurnsAreTheRecords) {
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window");
  start_agent(a, left, e, "c1", codex_spawn(e, "c1"));
  // A thread's records are its turns, so one turn is run first. Waiting for turn/completed before
  // the hydrate makes the expected count exactly one.
  a.send(e2e::user_msg("hello", "m-1"), "c1");
  a.until(
      [](std::string_view text) {
        return e2e::agent_of(text) == "c1" && text_at(e2e::payload_of(text), "method") == "turn/completed";
      },
      "the turn");
  a.send(hydrate_msg(), "c1");
  const std::string answer = hydrate_answer(a, "c1");
  ASSERT_EQ(type_of(answer), "hydrated") << answer;
  EXPECT_EQ(text_at(msg_of(answer), "sessionId"), "thr-c1");
  const std::vector<bj::value> got = records_of(answer);
  ASSERT_EQ(got.size(), 1u) << answer;
  EXPECT_TRUE(got[0].is_object() && got[0].as_object().contains("id")) << answer;
  EXPECT_TRUE(e.wait_for_log("INFO corrald.codex_hydrate agent=c1 turns=1"));
  // The read itself, as the fake got it.
  std::string read;
  // If no thread/read was recorded, `read` stays empty and the check below fails.
  for (const std::string& line : e2e::recorded(e, "c1"))
    if (e2e::method_of(line) == "thread/read") read = line;
  // The match includes the closing brace of `params`, so a further parameter after includeTurns
  // would fail it.
  EXPECT_NE(read.find(R"("params":{"threadId":"thr-c1","includeTurns":true})"), std::string::npos) << read;
}

TEST(CodexHydrate, RefusedGoneAndTooLargeReadsAreReported) {
  // The same four modes as in the Muse test. The messages name Codex, except for the frame-cap
  // refusal, whose text is the same for both kinds of child.
  START_ENGINE(e, EngineConfig{});
  Leftovers left;
  App a(e, "window");
  check_failures(e, a, left,
                 {
                     {"x1", "error", "codex app-server could not read the thread: thread/read refused by fake_codex"},
                     {"x2", "exit", "codex child went away"},
                     {"x3", "oversize", "codex history is too large to read"},
                     {"x4", "pad:17000000", "{corr}"},
                 },
                 false);
}

// ---- Claude Code transcripts -----------------------------------------------------

constexpr std::string_view kSession = "7f3c2a10-5b8e-4d21-9a6f-0c1d2e3f4a5b";
// The transcript directory is this path with each slash turned into a dash,
// "-srv-vantory-e2e-app". That name is spelled out where transcripts are written, so the two must
// change together.
constexpr std::string_view kCwd = "/srv/vantory-e2e/app";

// A transcript of `lines` lines of about 2 KiB, as Claude Code writes it:
// a first queue-operation line without cwd, then user lines with cwd.
std::vector<std::string> write_transcript(const e2e::Engine& e, std::size_t lines) {
  // Returns the lines as written, without their newlines. The paging test compares them with
  // records that Boost.JSON has parsed and serialized again, so the lines must stay compact, with
  // no spaces between members.
  const std::filesystem::path dir = home_of(e) / ".claude/projects/-srv-vantory-e2e-app";
  std::filesystem::create_directories(dir);
  std::vector<std::string> out;
  out.push_back(fmt::format(R"({{"type":"queue-operation","operation":"enqueue","sessionId":"{}"}})", kSession));
  // Starts at 1 because the queue-operation line counts toward `lines`. The running uuid makes
  // every line distinct, so a lost, repeated or misplaced line shows in the comparison.
  for (std::size_t i = 1; i < lines; ++i) {
    out.push_back(fmt::format(
        R"({{"type":"user","cwd":"{}","sessionId":"{}","entrypoint":"sdk-cli","uuid":"u-{}","message":{{"role":"user","content":"{}"}}}})",
        kCwd, kSession, i, std::string(2000, 'a' + static_cast<char>(i % 26))));
  }
  std::ofstream f(dir / fmt::format("{}.jsonl", kSession), std::ios::binary);
  for (const std::string& line : out) f << line << '\n';
  return out;
}

TEST(ClaudeHydrate, PagesOfATranscriptGiveEveryLineOnce) {
  START_ENGINE(e, EngineConfig{});
  App a(e, "window");
  const std::vector<std::string> lines = write_transcript(e, 3000);  // about 6 MiB: two pages
  std::vector<std::string> seen;  // newest page first
  std::optional<std::uint64_t> before;
  std::set<std::string> corrs;
  // Four rounds are a bound that keeps a wrong windowStart from looping for ever. The check on
  // `corrs` demands exactly two answers, so a third page fails the test even though the loop
  // allows it.
  for (int page = 0; page < 4; ++page) {
    a.send(hydrate_msg(before, kSession, kCwd), "cl");
    const std::string answer = hydrate_answer(a, "cl");
    ASSERT_EQ(type_of(answer), "hydrated") << answer.substr(0, 300);
    const bj::object msg = msg_of(answer);
    EXPECT_EQ(text_at(msg, "sessionId"), kSession);
    corrs.insert(text_at(msg, "corr"));
    std::vector<std::string> texts;
    for (const bj::value& r : records_of(answer)) texts.push_back(bj::serialize(r));
    // Paging runs from the end of the file to its start, so each older page goes in front and
    // `seen` ends up in file order.
    seen.insert(seen.begin(), texts.begin(), texts.end());
    const std::uint64_t start = e2e::number_at(msg, "windowStart").value_or(0);
    if (start == 0) break;
    // While the window starts after the beginning of the file, the answer must report that
    // something earlier was left out.
    EXPECT_EQ(e2e::number_at(msg, "elided").value_or(0) > 0, true);
    // The start of this window is the end of the next one. Neighbouring pages thus meet at one
    // byte offset, with no line between them and none in both.
    before = start;
  }
  EXPECT_EQ(seen, lines);
  EXPECT_EQ(corrs.size(), 2u);
  EXPECT_TRUE(e.wait_for_log("INFO corrald.hydrate agent=cl records="));
  // The first request has no beforeByte, which the log shows as a dash.
  EXPECT_TRUE(e.wait_for_log(" before=-"));
  // An unknown session gives nothing, never the newest transcript.
  a.send(hydrate_msg(std::nullopt, "0e0e0e0e-0000-4000-8000-000000000000", kCwd), "cl");
  const std::string unknown = hydrate_answer(a, "cl");
  EXPECT_TRUE(records_of(unknown).empty()) << unknown.substr(0, 300);
}

// `depth` levels of objects and arrays around `inner`, the outermost an object.
std::string deep_record(int depth, std::string_view inner = "1") {
  // Even levels are objects and odd levels arrays, closed in reverse order: deep_record(3) is
  // {"a":[{"a":1}]}. An `inner` that is itself an object or array adds one level, so
  // deep_record(123, "[]") is 124 deep.
  std::string s;
  for (int i = 0; i < depth; ++i) s += i % 2 == 0 ? "{\"a\":" : "[";
  s += inner;
  for (int i = depth - 1; i >= 0; --i) s += i % 2 == 0 ? "}" : "]";
  return s;
}

// The application reads a page's envelope, message and records array as 3 of
// its 127 levels: a record deeper than 124 (or one it cannot read at all)
// would make it refuse the whole page on every retry, so the engine counts
// such a line in `skipped` instead.
TEST(ClaudeHydrate, LinesTheApplicationCannotReadAreSkippedNotSent) {
  START_ENGINE(e, EngineConfig{});
  App a(e, "window");
  const std::filesystem::path dir = home_of(e) / ".claude/projects/-srv-vantory-e2e-app";
  std::filesystem::create_directories(dir);
  const std::string first = fmt::format(R"({{"type":"queue-operation","sessionId":"{}"}})", kSession);
  // Both deep records are 124 levels, which with the 3 around them makes 127. One ends in a number
  // and the other in an empty array, as an empty container counts as a level too.
  const std::vector<std::string> sent = {first, deep_record(124), deep_record(123, "[]")};
  // Three records of 125 levels, then two lines that fail for other reasons: half of a surrogate
  // pair, and a number beyond the range of a double.
  const std::vector<std::string> refused = {deep_record(125), deep_record(124, "{}"), deep_record(124, "[]"),
                                            R"({"a":"\ud83d cut inside a pair"})", R"({"n":1e400})"};
  {
    // Readable and refused lines alternate, so skipping must leave the order of the others intact.
    // The enclosing block closes the file before the hydrate is sent.
    std::ofstream f(dir / fmt::format("{}.jsonl", kSession), std::ios::binary);
    f << sent[0] << '\n' << refused[0] << '\n' << sent[1] << '\n' << refused[1] << '\n' << refused[2] << '\n'
      << sent[2] << '\n' << refused[3] << '\n' << refused[4] << '\n';
  }
  a.send(hydrate_msg(std::nullopt, kSession, kCwd), "deep");
  // The helpers' parse stops at 32 levels: the answer is found by its text.
  const std::string answer = a.until(
      [](std::string_view text) {
        return text.find(R"("agentId":"deep")") != std::string_view::npos &&
               (text.find(R"("type":"hydrated")") != std::string_view::npos ||
                text.find(R"("type":"error")") != std::string_view::npos);
      },
      "the hydrate answer");
  bj::parse_options app_limit;
  // Boost.JSON stops at 32 levels unless told otherwise; 127 puts this parse at the application's
  // limit.
  app_limit.max_depth = 127;
  boost::system::error_code ec;
  const bj::value frame = bj::parse(answer, ec, {}, app_limit);
  ASSERT_FALSE(ec) << ec.message() << "\n" << answer.substr(0, 300);
  const bj::object& msg = frame.at("msg").as_object();
  ASSERT_EQ(msg.at("type").as_string(), "hydrated");
  std::vector<std::string> texts;
  for (const bj::value& r : msg.at("records").as_array()) texts.push_back(bj::serialize(r));
  EXPECT_EQ(texts, sent);
  // Five lines were refused. An answer without `skipped` fails here too, since an empty optional
  // equals no number.
  EXPECT_EQ(e2e::number_at(msg, "skipped"), refused.size());
  // The deepest record sent stands exactly at the limit.
  bj::parse_options one_less;
  // With one level less the same frame must fail to parse. This proves that a record of full depth
  // was really sent and that the engine does not skip lines too early.
  one_less.max_depth = 126;
  bj::parse(answer, ec, {}, one_less);
  EXPECT_TRUE(ec);
}

// ---- History requests --------------------------------------------------------------

TEST(HistoryRequests, WithoutACacheDirectoryEveryRequestIsUnavailable) {
  // The default configuration names no cache directory. Each request is still answered with its
  // own reply type and request id, with empty or null results beside the error, so a caller
  // waiting on that id is not left hanging.
  START_ENGINE(e, EngineConfig{});
  App a(e, "window");
  a.send(R"({"type":"historyQuery","requestId":"q1","query":"x","cwdPrefixes":["/"],"limit":10})");
  EXPECT_EQ(a.until(e2e::is("historyResults"), "results"),
            R"({"v":2,"msg":{"type":"historyResults","requestId":"q1","sessions":[],)"
            R"("progress":{"indexedFiles":0,"totalFiles":0,"building":false},"error":"historyUnavailable"}})");
  a.send(R"({"type":"historyRefresh","requestId":"r1"})");
  EXPECT_EQ(a.until(e2e::is("historyAck"), "ack"),
            R"({"v":2,"msg":{"type":"historyAck","requestId":"r1","error":"historyUnavailable"}})");
  a.send(R"({"type":"historyPrepareReopen","requestId":"p1","sessionId":"s","targetCwd":"/t"})");
  EXPECT_EQ(a.until(e2e::is("historyReopenReady"), "reopen"),
            R"({"v":2,"msg":{"type":"historyReopenReady","requestId":"p1","sessionId":"s","branch":null,)"
            R"("error":"historyUnavailable"}})");
}

TEST(HistoryRequests, QueryRefreshAndReopenRoundTrips) {
  // Declared before the engine, so it is destroyed after it: the directory outlives the process
  // that uses it.
  e2e::ScratchDir cache;
  START_ENGINE(e, e2e::with_env({{"VANTORY_CORRALD_CACHE_DIR", cache.path().string()}}));
  App a(e, "window");
  // Written before the refresh, so the transcript is already there when the engine is asked to
  // index.
  write_transcript(e, 3);
  a.send(R"({"type":"historyRefresh","requestId":"r1"})");
  const std::string ack = a.until(e2e::is("historyAck"), "ack");
  if (ack.find("historyUnavailable") != std::string::npos) GTEST_SKIP() << "this build opens no history index";
  EXPECT_EQ(ack, R"({"v":2,"msg":{"type":"historyAck","requestId":"r1","error":null}})");
  // A request id of the engine's own is refused.
  a.send(R"({"type":"historyQuery","requestId":"vantory-1","query":"","cwdPrefixes":["/"],"limit":10})");
  EXPECT_NE(a.until(e2e::is("historyResults"), "refusal").find(R"("error":"badRequest")"), std::string::npos);
  // The indexed session is found under its cwd's prefix.
  std::string results;
  const Clock::time_point deadline = Clock::now() + e2e::kWait;
  // An acknowledged refresh does not mean that the index is filled, so the query is repeated until
  // the session turns up or kWait has passed. Each attempt has a request id of its own, and the
  // last results are kept for the failure message.
  for (int n = 0; Clock::now() < deadline; ++n) {
    a.send(fmt::format(R"({{"type":"historyQuery","requestId":"q{}","query":"","cwdPrefixes":["/srv/"],"limit":10}})", n));
    results = a.until(e2e::is("historyResults"), "results");
    if (results.find(kSession) != std::string::npos) break;
  }
  EXPECT_NE(results.find(kSession), std::string::npos) << results;
  EXPECT_TRUE(e.wait_for_log("INFO corrald.history_query results=1 duration_ms="));
  // Reopen: an unknown session is not found; the known one is prepared.
  a.send(R"({"type":"historyPrepareReopen","requestId":"p1","sessionId":"0e0e0e0e-0000-4000-8000-000000000000","targetCwd":"/srv/other"})");
  EXPECT_EQ(a.until(e2e::is("historyReopenReady"), "reopen"),
            R"({"v":2,"msg":{"type":"historyReopenReady","requestId":"p1","sessionId":"0e0e0e0e-0000-4000-8000-000000000000",)"
            R"("branch":null,"error":"historyNotFound"}})");
  EXPECT_TRUE(e.wait_for_log("INFO corrald.history_prepare_reopen outcome=historyNotFound duration_ms="));
  // The target lies in the engine's scratch directory and is not created beforehand; whatever is
  // put there is removed with the engine. Success is an `error` of null.
  a.send(fmt::format(R"({{"type":"historyPrepareReopen","requestId":"p2","sessionId":"{}","targetCwd":"{}"}})", kSession,
                     (e.dir() / "target").string()));
  EXPECT_EQ(a.until(e2e::is("historyReopenReady"), "reopen"),
            fmt::format(R"({{"v":2,"msg":{{"type":"historyReopenReady","requestId":"p2","sessionId":"{}",)"
                        R"("branch":null,"error":null}}}})",
                        kSession));
}

}  // namespace

}  // namespace e2e_history_test
