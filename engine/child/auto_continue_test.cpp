/*
 * Tests auto-continue in three layers: the pure decision and settings functions, the status
 * payloads, and the sender task running on a real io_context. The decision tests feed JSON records
 * to `observe` with a made-up clock, so their times are exact. The sender tests build a child by
 * hand, arm it through the same records, start the sender, and then compare stdin lines, broadcast
 * statuses and captured log lines. In these tests the order matters: messages are deferred and
 * slots changed after arming but before the sender starts.
 */
#include "engine/child/auto_continue.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/child/handle.hpp"
#include "engine/child/ops/commands.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::LogCapture;
using testing_support::TempDir;

// Throws on malformed text, so the JSON literals given to it must be valid. Deliberately broken
// settings go through `write_file` as raw text instead.
json::Value parse(std::string_view text) { return boost::json::parse(text); }

// Uses the system clock because reset and fire times are milliseconds since the epoch; a steady
// clock could not be compared with them.
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Neither this record nor the result below arms anything alone. This one marks the turn as rate
// limited, the result ends the turn, and an arming also needs a reset time.
const json::Value kRateLimited = parse(R"({"type":"assistant","error":"rate_limit"})");
const json::Value kResult = parse(R"({"type":"result","subtype":"success"})");
// `resets_at` is pasted in as raw JSON, in seconds, so callers can pass forms such as "1.5" or
// "1e30". The state keeps milliseconds: "2000" becomes 2'000'000.
json::Value rejected(std::string_view resets_at) {
  return parse(std::string(R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":)") +
               std::string(resets_at) + "}}");
}

// ---- The decision ------------------------------------------------------------

TEST(Observe, RateLimitedTurnArmsForTheResetPlusTheDelay) {
  // The reset at 2'000'000 ms is well after `now`, so the reset decides the fire time: 2'000'000 +
  // 60'000 = 2'060'000, against 1'000'000 + 60'000 = 1'060'000 for the minimum delay.
  const std::uint64_t now = 1'000'000;
  // The reset time known before the turn ends, and learned after it.
  for (const bool event_first : {true, false}) {
    auto s = auto_continue::initial_state({});
    EXPECT_EQ(auto_continue::observe(s, kRateLimited, now), auto_continue::Decision{auto_continue::Nothing{}});
    auto_continue::Decision d;
    if (event_first) {
      EXPECT_EQ(auto_continue::observe(s, rejected("2000"), now), auto_continue::Decision{auto_continue::Nothing{}});
      d = auto_continue::observe(s, kResult, now);
    } else {
      // The turn has ended but no reset time is known, so there is nothing to arm for yet. The
      // state remembers this in `awaiting_reset`, and the late event then arms by itself.
      EXPECT_EQ(auto_continue::observe(s, kResult, now), auto_continue::Decision{auto_continue::Nothing{}});
      EXPECT_TRUE(s.awaiting_reset);
      d = auto_continue::observe(s, rejected("2000"), now);
      EXPECT_FALSE(s.awaiting_reset);
    }
    const auto* armed = std::get_if<auto_continue::Armed>(&d);
    ASSERT_NE(armed, nullptr) << event_first;
    EXPECT_EQ(armed->resets_at_ms, 2'000'000u);
    EXPECT_EQ(armed->fire_at_ms, 2'060'000u);  // max(reset + 60 s, now + 60 s)
    // The decision carries the state's current generation. A sender is started with that number
    // and stops once the state has moved past it.
    EXPECT_EQ(armed->generation, s.generation);
    EXPECT_EQ(s.armed, *armed);
  }
}

// Covers a reset that has already passed. Reset 1 s plus the delay gives 1'000 + 1'500 = 2'500 ms,
// long before `now`, so the other term wins: 5'000'000 + 1'500 = 5'001'500. The blanks around the
// number also show that the variable is trimmed.
TEST(Observe, FireTimeIsAtLeastTheMinimumDelayFromNow) {
  auto s = auto_continue::initial_state({{"VANTORY_CORRALD_AUTO_CONTINUE_DELAY_MS", " 1500 "}});
  const std::uint64_t now = 5'000'000;
  auto_continue::observe(s, rejected("1"), now);  // reset long past
  auto_continue::observe(s, kRateLimited, now);
  const auto d = auto_continue::observe(s, kResult, now);
  ASSERT_TRUE(std::holds_alternative<auto_continue::Armed>(d));
  EXPECT_EQ(std::get<auto_continue::Armed>(d).fire_at_ms, now + 1'500);
}

// A readable status other than "rejected" clears the stored limit. A rejection with a zero,
// negative or non-numeric reset, a status that is no string, or an event without its info object
// leaves the earlier 100'000 ms in place.
TEST(Observe, LimitIsClearedByOtherStatusesAndKeptOverUnusableResets) {
  struct Case {
    const char* event;
    bool limit_kept;
  };
  for (const Case c : {
           Case{R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed"}})", false},
           Case{R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":0}})", true},
           Case{R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":-3}})", true},
           Case{R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":"9"}})", true},
           Case{R"({"type":"rate_limit_event","rate_limit_info":{"status":7}})", true},
           Case{R"({"type":"rate_limit_event"})", true},
       }) {
    auto s = auto_continue::initial_state({});
    auto_continue::observe(s, rejected("100"), 0);
    ASSERT_EQ(s.limit, 100'000u);
    auto_continue::observe(s, parse(c.event), 0);
    EXPECT_EQ(s.limit.has_value(), c.limit_kept) << c.event;
  }
  // Fractions of a second survive the conversion, 1.5 s giving 1'500 ms. A value beyond 64 bits,
  // such as 1e30 s, is held at the maximum instead of wrapping to a small, early time.
  auto s = auto_continue::initial_state({});
  auto_continue::observe(s, rejected("1.5"), 0);
  EXPECT_EQ(s.limit, 1'500u);
  auto_continue::observe(s, rejected("1e30"), 0);
  EXPECT_EQ(s.limit, std::numeric_limits<std::uint64_t>::max());
}

// Starts at the kMaxConsecutive value of 5, so the next arming is refused. Waiting user messages
// lift that limit, because giving up would leave them unsent.
TEST(Observe, GivesUpAfterFiveInARowUnlessMessagesWait) {
  auto s = auto_continue::initial_state({});
  s.consecutive = 5;
  auto_continue::observe(s, rejected("100"), 0);
  auto_continue::observe(s, kRateLimited, 0);
  EXPECT_EQ(auto_continue::observe(s, kResult, 0), auto_continue::Decision{auto_continue::GaveUp{}});
  EXPECT_FALSE(s.is_armed());

  // No new rejection event is fed here: the limit of 100'000 ms outlives the give-up, so a
  // rate-limited turn end is enough to arm this time.
  s.deferred.push_back(auto_continue::DeferredMessage{.uuid = "u1"});
  auto_continue::observe(s, kRateLimited, 0);
  EXPECT_TRUE(std::holds_alternative<auto_continue::Armed>(auto_continue::observe(s, kResult, 0)));

  // A normal end of a turn starts the count again.
  auto_continue::observe(s, kResult, 0);
  EXPECT_EQ(s.consecutive, 0u);
}

// Text that is not a plain unsigned number falls back to 60'000 ms instead of failing. The bounds
// are exact: 18446744073709551615 is the largest 64-bit value and is accepted, one more is not.
// "0" is a valid delay and does not mean the default.
TEST(Settings, DelayAndAutoResumeVariables) {
  struct Delay {
    const char* text;
    std::uint64_t ms;
  };
  for (const Delay c : {Delay{" 1500 ", 1'500}, Delay{"+7", 7}, Delay{"0", 0}, Delay{"1.5", 60'000},
                        Delay{"-5", 60'000}, Delay{"+", 60'000}, Delay{"", 60'000}, Delay{"12a", 60'000},
                        Delay{"18446744073709551615", 18'446'744'073'709'551'615u},
                        Delay{"18446744073709551616", 60'000}}) {
    const auto s = auto_continue::initial_state({{"VANTORY_CORRALD_AUTO_CONTINUE_DELAY_MS", c.text}});
    EXPECT_EQ(s.delay_after_reset_ms, c.ms) << c.text;
    EXPECT_EQ(s.min_delay_ms, c.ms) << c.text;
  }
  struct Resume {
    const char* text;
    std::optional<bool> value;
  };
  // Matching is case-sensitive after trimming, so "TRUE" gives no override and leaves the choice
  // to the settings files.
  for (const Resume c : {Resume{"true", true}, Resume{" 1\n", true}, Resume{"false", false}, Resume{"0", false},
                         Resume{"TRUE", std::nullopt}, Resume{"yes", std::nullopt}}) {
    const auto s = auto_continue::initial_state({{"VANTORY_CORRALD_AUTO_RESUME", c.text}});
    EXPECT_EQ(s.resume_override, c.value) << c.text;
    // `resumes` starts true even when the override is false, since `initial_state` does not
    // resolve the setting. That happens when an arming is acted on.
    EXPECT_TRUE(s.resumes);
  }
  EXPECT_EQ(auto_continue::initial_state({}).resume_override, std::nullopt);
}

// ---- The status payload --------------------------------------------------------

TEST(Status, ExactPayloads) {
  // Comparing whole strings also fixes the key order. The generation and the complete stdin line
  // stay out of the payload, and a missing message id is written as null, not left out.
  auto_continue::State s;
  EXPECT_EQ(boost::json::serialize(auto_continue::status(s)), R"({"type":"vantory_auto_continue","state":"idle"})");
  s.armed = auto_continue::Armed{2'060'000, 2'000'000, 4};
  s.resumes = false;
  s.deferred.push_back({"u1", "line1", "a\nb", "m1", 11});
  s.deferred.push_back({"u2", "line2", "", std::nullopt, 12});
  EXPECT_EQ(boost::json::serialize(auto_continue::status(s)),
            R"({"type":"vantory_auto_continue","state":"armed","fireAtMs":2060000,"resetsAtMs":2000000,"deferred":[)"
            R"({"uuid":"u1","messageId":"m1","text":"a\nb","atMs":11},{"uuid":"u2","messageId":null,"text":"","atMs":12}],)"
            R"("autoResume":false})");
  EXPECT_EQ(boost::json::serialize(auto_continue::idle_status({"a", "b"}, {"c"})),
            R"({"type":"vantory_auto_continue","state":"idle","sent":["a","b"],"dropped":["c"]})");
  // An empty list is omitted rather than sent as [], so a reader must treat a missing "sent" or
  // "dropped" as none.
  EXPECT_EQ(boost::json::serialize(auto_continue::idle_status({}, {"c"})),
            R"({"type":"vantory_auto_continue","state":"idle","dropped":["c"]})");
}

// ---- The auto-resume setting -------------------------------------------------------

void write_file(const std::filesystem::path& p, std::string_view text) {
  // The stream is a temporary that closes at the end of its statement, so the content is on disk
  // when the function returns.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// An empty optional means that the file is not created. The search passes over files that are
// missing, malformed, not an object, or whose value is not a boolean; for example, the string
// "false" in the project file lets the user file's real false decide.
TEST(AutoResume, FirstFileThatDecidesWins) {
  struct Case {
    const char* name;
    std::optional<std::string> managed, local, project, user;
    bool expected;
  };
  const std::string on = R"({"autoContinueAtUsageLimit":true})";
  const std::string off = R"({"autoContinueAtUsageLimit":false})";
  for (const Case& c : {
           Case{"no file", {}, {}, {}, {}, true},
           Case{"managed true beats local false", on, off, {}, {}, true},
           Case{"local decides", {}, off, on, {}, false},
           Case{"a string is ignored", {}, R"({"autoContinueAtUsageLimit":"false"})", {}, {}, true},
           Case{"string skipped, next file decides", {}, {}, R"({"autoContinueAtUsageLimit":"false"})", off, false},
           Case{"malformed skipped", "{not json", {}, {}, off, false},
           Case{"other keys do not decide", R"({"model":"x"})", R"([false])", {}, off, false},
       }) {
    // A new directory for each case keeps one case's files from deciding the next.
    TempDir dir;
    const auto managed = dir.path() / "managed-settings.json";
    const auto cwd = dir.path() / "project";
    const auto config = dir.path() / "config";
    if (c.managed) write_file(managed, *c.managed);
    if (c.local) write_file(cwd / ".claude" / "settings.local.json", *c.local);
    if (c.project) write_file(cwd / ".claude" / "settings.json", *c.project);
    if (c.user) write_file(config / "settings.json", *c.user);
    // The managed path is passed in, so the case uses its own file and not the one installed on
    // the machine running the test.
    EXPECT_EQ(auto_continue::enabled_in(auto_continue::settings_files(managed.string(), cwd.string(), config.string())),
              c.expected)
        << c.name;
  }
  // Without a configuration directory its file is not consulted.
  EXPECT_EQ(auto_continue::settings_files("/m", "/p", std::nullopt).size(), 3u);
}

// The agent owns the clone's .claude folder: a folder or a FIFO where a
// settings file belongs is no file that decides, and the check neither throws
// nor waits on it.
TEST(AutoResume, AFolderOrAFifoInTheCloneDecidesNothingAndNeverStalls) {
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a folder");
    TempDir dir;
    const auto cwd = dir.path() / "project";
    const auto planted = cwd / ".claude" / "settings.local.json";
    // For the folder case the settings path itself becomes a directory. For the FIFO only its
    // parent is made, because mkfifo fails on a path that exists.
    std::filesystem::create_directories(fifo ? planted.parent_path() : planted);
    if (fifo) {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    }
    write_file(cwd / ".claude" / "settings.json", R"({"autoContinueAtUsageLimit":false})");
    const auto files = auto_continue::settings_files((dir.path() / "managed.json").string(), cwd.string(), std::nullopt);
    // The check runs on its own thread so that a blocked open shows up as a timeout after five
    // seconds instead of hanging the test.
    auto checked = std::async(std::launch::async, [&] { return auto_continue::enabled_in(files); });
    const bool answered = checked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    // A future from std::async waits for its task when destroyed, so a stalled reader must be
    // released before the assertion below can leave the test. O_NONBLOCK makes this open fail at
    // once if no reader is there, instead of blocking as well.
    if (!answered) {
      // a reader stalled in open(2): give it a writer so the test can end
      const int fd = ::open(planted.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    ASSERT_TRUE(answered) << "the check waited on the FIFO";
    // Starts as true so that only a real answer from the check can make it false. `get` rethrows
    // what the worker threw, which lets the next line catch an exception from the other thread.
    bool enabled = true;
    ASSERT_NO_THROW(enabled = checked.get());
    EXPECT_FALSE(enabled) << "the project's file decides past what the agent planted";
  }
}

// The file says false and the override says true, so each answer can come from one source only.
// Clearing the override changes the result at once because the files are read at each call.
TEST(AutoResume, OverrideWinsOverTheFilesAndNoneGivesThemBack) {
  TempDir dir;
  write_file(dir.path() / ".claude" / "settings.json", R"({"autoContinueAtUsageLimit":false})");
  runtime::Guarded<auto_continue::State> state(auto_continue::initial_state({{"VANTORY_CORRALD_AUTO_RESUME", "true"}}));
  const auto_continue::Ctx ctx{dir.path().string(), std::nullopt};
  EXPECT_TRUE(auto_continue::resumes(ctx, state));
  state.with([](auto_continue::State& s) { s.resume_override.reset(); });
  EXPECT_FALSE(auto_continue::resumes(ctx, state));
}

// Sets or unsets one raw environment variable for the object's life.
class RawEnv {
 public:
  RawEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string first, because setenv or unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // Puts back the earlier value, or removes the variable if there was none. Guards on the same
  // name must end in reverse order, as scoped objects do, or an inner value would be left behind.
  ~RawEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AutoResume, ConfigDirLookup) {
  RawEnv home("HOME", "/engine-home");
  {
    RawEnv dir("CLAUDE_CONFIG_DIR", "/engine-config");
    EXPECT_EQ(auto_continue::config_dir({}), "/engine-config");
    // An empty override counts as not given, so the lookup goes on to the engine's own
    // environment.
    EXPECT_EQ(auto_continue::config_dir({{"CLAUDE_CONFIG_DIR", ""}}), "/engine-config");
    EXPECT_EQ(auto_continue::config_dir({{"CLAUDE_CONFIG_DIR", "/child-config"}}), "/child-config");
  }
  // With CLAUDE_CONFIG_DIR gone the lookup falls back to HOME, where ".claude" is appended; a
  // value from CLAUDE_CONFIG_DIR is used as it stands.
  RawEnv dir("CLAUDE_CONFIG_DIR", nullptr);
  EXPECT_EQ(auto_continue::config_dir({}), "/engine-home/.claude");
  EXPECT_EQ(auto_continue::config_dir({{"HOME", "/child-home"}}), "/child-home/.claude");
  // A second guard on HOME. It is destroyed before `home`, so HOME first returns to "/engine-home"
  // and then to its real value.
  RawEnv no_home("HOME", nullptr);
  EXPECT_EQ(auto_continue::config_dir({}), std::nullopt);
}

// ---- The sender --------------------------------------------------------------------

struct Armed {
  // No process is started for this child: the tests read what would reach its stdin straight from
  // the queue's channel.
  child::ChildHandle child;
  TempDir dir;
  boost::asio::io_context io;
  child::EventReceiver rx;
  auto_continue::Decision decision;

  // A child armed through the record sequence with a fire time `delay_ms` from now.
  explicit Armed(std::uint64_t delay_ms, std::optional<bool> resume = true) {
    // Assigns just the ChildState part of the handle; the handle's other fields are filled in
    // below.
    static_cast<child::ChildState&>(child) = child::ChildState::make(child::ChildConfig{});
    child.pid = 77;
    child.agent_id = "ag";
    // The working directory is an empty temporary one and there is no configuration directory, so
    // neither can supply a setting unless a test writes a file there.
    child.auto_continue_ctx = {dir.path().string(), std::nullopt};
    auto_continue::Overrides env{{"VANTORY_CORRALD_AUTO_CONTINUE_DELAY_MS", std::to_string(delay_ms)}};
    // Without a value the variable is left out, which makes the settings files decide. Tests of
    // the files need that, since an override would keep them from being read.
    if (resume) env["VANTORY_CORRALD_AUTO_RESUME"] = *resume ? "true" : "false";
    child.auto_continue->set(auto_continue::initial_state(env));
    rx = child::subscribe(child);
    const std::uint64_t now = wall_ms();
    // The three records are fed under one lock, as `observe` requires. The sender is not started
    // here; the decision is kept for `start`, so a test can still defer messages or change the
    // child first.
    decision = child.auto_continue->with([&](auto_continue::State& s) {
      // The division drops the part of a second, so the reset is never later than `now` and the
      // fire time is always `now + delay_ms`. With now = 5'750 and a delay of 50, the reset is
      // 5'000 and the fire time is max(5'050, 5'800) = 5'800.
      auto_continue::observe(s, rejected(std::to_string(now / 1000)), now);
      auto_continue::observe(s, kRateLimited, now);
      return auto_continue::observe(s, kResult, now);
    });
  }
  // The child is already armed, so the message goes to the state's deferred list and not to stdin.
  void defer(const char* text) {
    ASSERT_TRUE(child::user_message(child, json::Value(text), "run-1", std::nullopt).has_value());
  }
  void start() { child::arm_auto_continue(child, child.agent_id, child.auto_continue_ctx, &io, decision); }
  // Runs until the sender ended (its task is the only work of `io`).
  void run() {
    // `run_for` returns early once no work is left, and the context then counts as stopped. If ten
    // seconds pass first it is not stopped, which is how a stuck sender is noticed.
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(io.stopped()) << "sender still running";
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    while (auto l = child.stdin_queue.channel->try_recv()) out.push_back(*l);
    return out;
  }
  // Empties the receiver without waiting, so each call returns what arrived since the last one.
  // Messages that are not protocol events are skipped.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (;;) {
      auto got = rx.try_recv();
      auto* ev = std::get_if<0>(&got);
      if (!ev) return out;
      if (const auto* e = std::get_if<protocol::Event>(&(*ev)->msg)) out.push_back(boost::json::serialize(*e->payload));
    }
  }
};

// The text may stand anywhere in the entry, since log lines begin with the level and "corrald.". A
// short needle therefore matches longer names too: "auto_continue_sent" also finds
// "auto_continue_sent_deferred".
std::vector<std::string> with_prefix(const std::vector<std::string>& events, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.find(prefix) != std::string::npos) out.push_back(e);
  return out;
}

TEST(Sender, DeferredMessagesAreSentInOrderAtFireTime) {
  Armed a(50);
  a.defer("one");
  a.defer("two");
  // Copied before the run because the sender empties the list, and the uuids and lines are needed
  // for the comparison afterwards.
  const auto deferred = a.child.auto_continue->copy().deferred;
  ASSERT_EQ(deferred.size(), 2u);
  a.child.turn->set(wall_ms());  // a running turn does not hold deferred messages back
  LogCapture log;
  // Discards what was broadcast so far, so that `st` holds just the armed status and the closing
  // idle one.
  a.statuses();
  a.start();
  a.run();
  EXPECT_THAT(a.lines(), ElementsAre(deferred[0].line, deferred[1].line));
  const auto st = a.statuses();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_THAT(st[0], HasSubstr(R"("state":"armed")"));
  EXPECT_EQ(st[1], R"({"type":"vantory_auto_continue","state":"idle","sent":[")" + deferred[0].uuid + R"(",")" +
                       deferred[1].uuid + R"("]})");
  const auto events = log.events();
  ASSERT_EQ(with_prefix(events, "auto_continue_armed").size(), 1u);
  EXPECT_THAT(with_prefix(events, "auto_continue_armed")[0], HasSubstr("agent=ag resets_at_ms="));
  // The wait is logged in whole seconds, so 50 ms shows as 0.
  EXPECT_THAT(with_prefix(events, "auto_continue_armed")[0], HasSubstr(" in_s=0 resumes=true"));
  EXPECT_THAT(with_prefix(events, "auto_continue_sent"),
              ElementsAre("INFO corrald.auto_continue_sent_deferred agent=ag count=2"));
  const auto s = a.child.auto_continue->copy();
  EXPECT_FALSE(s.is_armed());
  EXPECT_TRUE(s.deferred.empty());
  // One firing counts once, however many messages it sends: two messages here, yet the count goes
  // from 0 to 1.
  EXPECT_EQ(s.consecutive, 1u);
}

TEST(Sender, AFailedWriteIsReportedDroppedNeverSent) {
  Armed a(50);
  a.defer("one");
  a.defer("two");
  const auto deferred = a.child.auto_continue->copy().deferred;
  // Closed after the messages were deferred, so both are waiting and both writes fail when the
  // arming fires.
  child::close_queue(a.child.stdin_queue);
  LogCapture log;
  a.statuses();
  a.start();
  a.run();
  const auto st = a.statuses();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[1], R"({"type":"vantory_auto_continue","state":"idle","dropped":[")" + deferred[0].uuid + R"(",")" +
                       deferred[1].uuid + R"("]})");
  EXPECT_THAT(with_prefix(log.events(), "auto_continue_unsent"),
              ElementsAre("WARN corrald.auto_continue_unsent agent=ag reason=stdin_closed deferred=2 unsent=2"));
}

TEST(Sender, OnlyTheMessagesThatFitAreReportedSent) {
  // Budget for one more line: the first deferred message goes out, the second is refused.
  Armed a(50);
  a.defer("one");
  a.defer("two");
  const auto deferred = a.child.auto_continue->copy().deferred;
  a.child.stdin_queue.counters->line_budget = 1;
  a.statuses();
  LogCapture log;
  a.start();
  a.run();
  EXPECT_THAT(a.lines(), ElementsAre(deferred[0].line));
  const auto st = a.statuses();
  ASSERT_EQ(st.size(), 2u);
  // Each uuid lands in one list only, according to whether its own write was accepted. In the log,
  // `deferred` is the number that waited and `unsent` the number refused, here 2 and 1.
  EXPECT_EQ(st[1], R"({"type":"vantory_auto_continue","state":"idle","sent":[")" + deferred[0].uuid +
                       R"("],"dropped":[")" + deferred[1].uuid + R"("]})");
  EXPECT_THAT(with_prefix(log.events(), "auto_continue_unsent"),
              ElementsAre("WARN corrald.auto_continue_unsent agent=ag reason=stdin_closed deferred=2 unsent=1"));
}

// With no messages waiting, the open turn and the setting matter: either one cancels the
// "continue". All three outcomes end in the idle status without lists, as there is no user message
// to report on.
TEST(Sender, NothingWaitingSendsContinueOrCancels) {
  struct Case {
    const char* name;
    bool turn_open;
    std::optional<bool> resume;
    const char* log;
  };
  for (const Case& c : {
           Case{"continue", false, true, "INFO corrald.auto_continue_sent agent=ag"},
           Case{"turn open", true, true, "INFO corrald.auto_continue_cancelled agent=ag reason=turn_in_flight"},
           Case{"setting off", false, false, "INFO corrald.auto_continue_cancelled agent=ag reason=setting_off"},
       }) {
    Armed a(30, c.resume);
    if (c.turn_open) a.child.turn->set(wall_ms());
    LogCapture log;
    a.start();
    a.run();
    // The armed line is logged in every case, so it is filtered out to leave the one line that
    // tells how the arming ended.
    std::vector<std::string> outcome;
    for (const auto& e : with_prefix(log.events(), "auto_continue_"))
      if (e.find("auto_continue_armed") == std::string::npos) outcome.push_back(e);
    EXPECT_THAT(outcome, ElementsAre(c.log)) << c.name;
    const auto st = a.statuses();
    ASSERT_EQ(st.size(), 2u) << c.name;
    EXPECT_EQ(st[1], R"({"type":"vantory_auto_continue","state":"idle"})") << c.name;
    const auto lines = a.lines();
    if (std::string_view(c.name) == "continue") {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], testing::MatchesRegex(R"(\{"type":"user","uuid":"[0-9a-f-]{36}","message":\{"role":"user","content":"continue"\}\})"));
      // Sending "continue" marks a turn as open, just as a user message would, and counts as one
      // auto-continue.
      EXPECT_TRUE(a.child.turn->copy().has_value());
      EXPECT_EQ(a.child.auto_continue->copy().consecutive, 1u);
    } else {
      EXPECT_TRUE(lines.empty()) << c.name;
      EXPECT_FALSE(a.child.auto_continue->copy().is_armed());
    }
  }
}

// The fire time is 60 s away and the default nap is 20 s, both longer than the ten seconds `run`
// allows. The test can therefore pass only if the sender checks `alive` before its first sleep.
TEST(Sender, ChildGoneDropsWhatWaits) {
  Armed a(60'000);
  a.defer("one");
  const std::string uuid = a.child.auto_continue->copy().deferred.at(0).uuid;
  a.child.alive->store(false);
  LogCapture log;
  a.statuses();
  a.start();
  a.run();
  EXPECT_THAT(with_prefix(log.events(), "auto_continue_cancelled"),
              ElementsAre("INFO corrald.auto_continue_cancelled agent=ag reason=child_gone deferred_dropped=1"));
  const auto st = a.statuses();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[1], R"({"type":"vantory_auto_continue","state":"idle","dropped":[")" + uuid + R"("]})");
  EXPECT_TRUE(a.lines().empty());
}

TEST(Sender, AReplacedArmingEndsSilentlyAtItsNextCheck) {
  Armed a(60'000);
  const auto g = std::get<auto_continue::Armed>(a.decision).generation;
  auto parts = auto_continue::sender_parts(a.child, a.child.agent_id, a.child.auto_continue_ctx, g);
  // A short nap lets the sender notice the change quickly; the default of 20 s would outlast
  // `run`. The parts are built by hand because `arm_auto_continue` has no parameter for the nap.
  parts.max_nap = std::chrono::milliseconds(10);
  auto_continue::start_sender(a.io, std::move(parts));
  a.io.run_for(std::chrono::milliseconds(30));
  ASSERT_FALSE(a.io.stopped());  // still waiting for its fire time
  LogCapture log;
  // Arming again bumps the generation, which makes the waiting sender out of date. No sender is
  // started for the new arming, so nothing else can act on it.
  a.child.auto_continue->with([](auto_continue::State& s) { auto_continue::arm(s, 1, wall_ms()); });
  a.child.alive->store(false);  // a sender still acting would report child_gone
  a.run();
  EXPECT_TRUE(log.events().empty());
  EXPECT_TRUE(a.child.auto_continue->copy().is_armed());  // the newer arming is left alone
}

// A settings file of a terabyte (sparse, so it costs no disk) in the clone:
// the check says it is too large and goes on to the next file, and the armed
// continuation still fires.
TEST(AutoResume, ASettingsFileTooLargeIsSkippedAndTheContinuationStillFires) {
  TempDir dir;
  const auto huge = dir.path() / "project" / ".claude" / "settings.local.json";
  write_file(huge, "");
  // `off_t{1}` makes the shift happen in the file offset type; 1 << 40 would overflow an int.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 40), 0);
  write_file(dir.path() / "project" / ".claude" / "settings.json", R"({"autoContinueAtUsageLimit":false})");
  {
    LogCapture log;
    bool enabled = true;
    ASSERT_NO_THROW(enabled = auto_continue::enabled_in(auto_continue::settings_files(
                        (dir.path() / "managed.json").string(), (dir.path() / "project").string(), std::nullopt)));
    EXPECT_FALSE(enabled) << "the next file decides";
    EXPECT_THAT(with_prefix(log.events(), "auto_continue_settings"),
                ElementsAre("WARN corrald.auto_continue_settings_too_large path=" + huge.string() +
                            " max_bytes=1048576"));
  }

  // No override is given, so the files are read both when the arming is handled and when it fires.
  // The oversized file is the only one in this directory, so the setting falls back to true and
  // "continue" is sent.
  Armed a(30, std::nullopt);
  const auto planted = std::filesystem::path(a.child.auto_continue_ctx.cwd) / ".claude" / "settings.local.json";
  write_file(planted, "");
  ASSERT_EQ(::truncate(planted.c_str(), off_t{1} << 40), 0);
  LogCapture log;
  a.start();
  a.run();
  const auto events = log.events();
  EXPECT_TRUE(with_prefix(events, "auto_continue_task_failed").empty());
  EXPECT_EQ(with_prefix(events, "auto_continue_settings_too_large").size(), 2u) << "at the arming and at the fire";
  EXPECT_THAT(with_prefix(events, "auto_continue_sent"), ElementsAre("INFO corrald.auto_continue_sent agent=ag"));
  EXPECT_EQ(a.lines().size(), 1u);
  EXPECT_FALSE(a.child.auto_continue->copy().is_armed());
}

TEST(SetAutoResume, BroadcastsOnlyWhileArmed) {
  Armed a(60'000, std::nullopt);
  LogCapture log;
  // `start` is not called, so the setting's task is the only work on `io` and `run_for` returns as
  // soon as it is done. The constructor has already armed the state, hence the one broadcast.
  child::set_auto_resume(a.io, a.child, false);
  a.io.run_for(std::chrono::seconds(5));
  EXPECT_THAT(log.events(), ElementsAre("INFO corrald.auto_continue_setting agent=ag setting=Some(false) resumes=false"));
  auto st = a.statuses();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_THAT(st[0], HasSubstr(R"("state":"armed")"));
  EXPECT_THAT(st[0], HasSubstr(R"("autoResume":false})"));

  // Not armed: the line, nothing broadcast; None gives the files back (none here: true).
  a.child.auto_continue->with([](auto_continue::State& s) { s.armed.reset(); });
  // Drops the first command's line so that the next comparison sees the second one alone.
  log.take();
  // The context stopped when its work ran out; without a restart the next `run_for` would return
  // at once and the new task would not run.
  a.io.restart();
  child::set_auto_resume(a.io, a.child, std::nullopt);
  a.io.run_for(std::chrono::seconds(5));
  EXPECT_THAT(log.events(), ElementsAre("INFO corrald.auto_continue_setting agent=ag setting=None resumes=true"));
  EXPECT_TRUE(a.statuses().empty());
  EXPECT_TRUE(a.child.auto_continue->copy().resumes);
}

}  // namespace
