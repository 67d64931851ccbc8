/*
 * Checks the decoder, the replay and the timeline fields directly, and the pump against real shell
 * children in a pseudo-terminal. A pump runs on its own thread, so results come back through a
 * mutex-guarded list or atomics, and a test waits for the pump to end or polls with a time limit
 * before it judges them. Sleeps in the scripts separate the writes so that they can arrive as
 * separate reads. Objects that a sink or watch callback refers to are declared before the child
 * that uses them, or shared with it, so that they outlive the pump.
 */
#include "agents-plugin/hosts_and_terminals/pty/output_pump.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/enginelog/log_capture.hpp"
#include "agents-plugin/hosts_and_terminals/pty/test_terminal.hpp"
#include "kit/utf8.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace output_pump_test {

namespace {

using namespace std::chrono_literals;

// A child in a real terminal whose output a pump reads on a thread of its own.
struct PumpedChild {
  std::optional<kit::pty::Pair> pair;
  std::optional<kit::pty::Child> child;
  std::thread pump;

  // Starts the child first, then hands the reader and setup to the pump thread, which owns both
  // from then on.
  PumpedChild(const std::string& script, pty::PumpSetup setup) {
    auto started = pty_test::start_sh(script);
    // A constructor can't use gtest's ASSERT macros, which return from the function, and without a
    // child there is nothing to go on with.
    if (!started) std::abort();
    pair.emplace(std::move(started->pair));
    child.emplace(std::move(started->child));
    auto reader = pair->reader();
    EXPECT_TRUE(reader.has_value());
    pump = std::thread([reader = std::move(*reader), setup = std::move(setup)]() mutable {
      pty::pump_output(std::move(reader), std::move(setup));
    });
  }
  PumpedChild(const PumpedChild&) = delete;
  PumpedChild& operator=(const PumpedChild&) = delete;
  // The kill comes first, so that a script still sleeping doesn't hold up the wait and the pump
  // sees the output end. The join is needed because destroying a joinable std::thread terminates
  // the program.
  ~PumpedChild() {
    child->killer().kill();
    (void)child->wait();
    pump.join();
  }
  // Waits for the pump to end (the child closed the terminal).
  void finish() {
    (void)child->wait();
    pump.join();
    // An empty thread takes the joined one's place, because the destructor joins again and joining
    // a thread that isn't joinable throws.
    pump = std::thread([] {});
  }
};

// The chunks a pump emitted.
struct Chunks {
  // Guards list, which the pump thread fills while the test may be reading it.
  std::mutex mutex;
  std::vector<std::string> list;
  // The sink captures this, so the Chunks object must stay in place until the pump has ended.
  // Declaring it before the PumpedChild ensures that, as locals are destroyed in reverse order.
  pty::ChunkSink sink() {
    return [this](std::string_view chunk) {
      std::lock_guard lock(mutex);
      list.emplace_back(chunk);
      return true;
    };
  }
  std::string joined() {
    std::lock_guard lock(mutex);
    std::string out;
    for (const std::string& c : list) out += c;
    return out;
  }
};

std::shared_ptr<std::atomic<bool>> live_flag(bool value) { return std::make_shared<std::atomic<bool>>(value); }

TEST(DecodeUtf8Carry, WholeCharactersAcrossReadsAndReplacementsForInvalidBytes) {
  // Each read is decoded with the carry left by the one before, and texts gives what that read
  // alone must return. In the four-byte case F0 9F waits, 98 adds nothing that can be shown, and
  // 80 completes the character.
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> texts;  // one per read
    std::string carry_left;
  };
  const std::vector<Case> cases = {
      {"e-acute split in two reads", {"\xC3", "\xA9"}, {"", "\xC3\xA9"}, ""},
      {"lone FF", {"a\xFF" "b"}, {"a\xEF\xBF\xBD" "b"}, ""},
      {"four-byte character over three reads", {"x\xF0\x9F", "\x98", "\x80y"}, {"x", "", "\xF0\x9F\x98\x80y"}, ""},
      {"incomplete at the end is kept", {"ok\xE2\x82"}, {"ok"}, "\xE2\x82"},
      {"invalid lead then continuation", {"\xE0\x80"}, {"\xEF\xBF\xBD\xEF\xBF\xBD"}, ""},
      {"a carried lead followed by ASCII", {"\xC3", "A"}, {"", "\xEF\xBF\xBD" "A"}, ""},
      {"lone continuation byte at the end", {"a\x80"}, {"a\xEF\xBF\xBD"}, ""},
  };
  for (const Case& c : cases) {
    // Starts empty for each case, so no bytes leak from one case into the next.
    std::string carry;
    for (std::size_t i = 0; i < c.reads.size(); ++i) {
      EXPECT_EQ(pty::decode_utf8_carry(c.reads[i], carry), c.texts[i]) << c.name << " read " << i;
    }
    EXPECT_EQ(carry, c.carry_left) << c.name;
  }
}

TEST(PumpOutput, SplitCharacterArrivesWholeAndInvalidByteIsReplaced) {
  Chunks chunks;
  // The octal bytes are C3, then A9 and FF. The pause splits é between two reads, so the first has
  // nothing to emit, and the second gives é and a replacement for FF.
  PumpedChild run("printf '\\303'; sleep 0.3; printf '\\251\\377'",
                  {.emit = chunks.sink(), .live = live_flag(true)});
  run.finish();
  EXPECT_EQ(chunks.joined(), "\xC3\xA9\xEF\xBF\xBD");
  std::lock_guard lock(chunks.mutex);
  // Joined text alone wouldn't show a character cut between chunks, so each chunk is checked by
  // itself.
  for (const std::string& c : chunks.list) {
    EXPECT_FALSE(c.empty());
    EXPECT_TRUE(kit::valid_utf8(c));
  }
}

// The live flag is false from the start, so the sink stays unused while the watch callback still
// sees the 13 bytes of the text. Reading on matters, because a child whose terminal nobody drains
// can block on its writes.
TEST(PumpOutput, RetiredSessionReadsToTheEndAndEmitsNothing) {
  Chunks chunks;
  std::atomic<std::size_t> seen{0};
  PumpedChild run("printf 'one two three'",
                  {.emit = chunks.sink(),
                   .live = live_flag(false),
                   .watch = [&](std::string_view text) { seen += text.size(); }});
  run.finish();
  EXPECT_EQ(seen.load(), 13u);
  EXPECT_TRUE(chunks.joined().empty());
}

TEST(PumpOutput, FailedEmitEndsThePumpWhileTheChildRuns) {
  std::atomic<int> emits{0};
  std::atomic<bool> pump_done{false};
  // The long final sleep keeps the terminal open, so the pump's end can only come from the failed
  // emit and not from the end of output.
  auto run = pty_test::start_sh("printf first; sleep 0.3; printf second; sleep 30");
  ASSERT_TRUE(run.has_value());
  auto* child = &run->child;
  auto reader = run->pair.reader();
  ASSERT_TRUE(reader.has_value());
  std::thread pump([&, reader = std::move(*reader)]() mutable {
    pty::pump_output(std::move(reader), {.emit =
                                             [&](std::string_view) {
                                               ++emits;
                                               return false;
                                             },
                                         .live = live_flag(true)});
    pump_done = true;
  });
  EXPECT_TRUE(testing_support::eventually([&] { return pump_done.load(); }, 10s));
  // One emit means the pump stopped at the first chunk and never passed on the second.
  EXPECT_EQ(emits.load(), 1);
  EXPECT_FALSE(child->try_wait().value().has_value());  // the child keeps running
  // The child would sleep on for most of its 30 seconds, so it is killed before the wait.
  child->killer().kill();
  (void)child->wait();
  pump.join();
}

TEST(PumpOutput, ReplayKeepsTheLastBytesFromACharacterBoundaryThenGoesLive) {
  testing_support::TempDir dir;
  // 'x', 102399 two-byte characters, 'y': 204800 bytes, so that the cut to
  // 128 KiB falls inside a character
  std::string big = "x";
  for (int i = 0; i < 102399; ++i) big += "\xC3\xA9";
  big += "y";
  // The text has no newline, which a terminal would by default turn into two bytes on output,
  // upsetting the counts below.
  ASSERT_EQ(big.size(), 204800u);
  testing_support::spill(dir.path() / "big", big);

  auto replay = std::make_shared<pty::RawReplay>();
  Chunks chunks;
  std::atomic<std::size_t> seen{0};
  // Echo is turned off so that the newline sent later doesn't come back as output. The read
  // command holds the child until then, which puts LIVE after the subscription.
  PumpedChild run("stty -echo; cat '" + (dir.path() / "big").string() + "'; read line; printf LIVE",
                  {.emit = chunks.sink(),
                   .live = live_flag(true),
                   .replay = replay,
                   .watch = [&](std::string_view text) { seen += text.size(); }});
  ASSERT_TRUE(testing_support::eventually([&] { return seen.load() == big.size(); }, 20s));
  EXPECT_TRUE(chunks.joined().empty());  // nothing before the subscription
  // The cut to 131072 bytes falls at offset 73728. After the single x, lead bytes sit at odd
  // offsets and continuation bytes at even ones, so one more byte is dropped and 131071 remain.
  const std::string kept = big.substr(big.size() - 131071);
  EXPECT_EQ(replay->total(), kept.size());
  EXPECT_EQ(replay->contents(), kept);

  // The held text and the later live text go to the same list, so a gap or a repeat at the switch
  // would show in the final comparison.
  ASSERT_TRUE(replay->subscribe(chunks.sink()));
  EXPECT_EQ(chunks.joined(), kept);
  auto writer = run.pair->writer();
  ASSERT_TRUE(writer.has_value());
  // The newline completes the child's read, and it goes on to print LIVE and exit.
  ASSERT_TRUE(writer->write_all("\n").has_value());
  run.finish();
  EXPECT_EQ(chunks.joined(), kept + "LIVE");
}

TEST(RawReplay, MergesSmallReadsAndStaysWithinItsCap) {
  // The cap is odd on purpose for four-byte appends: from 9996 held bytes, one more append makes
  // 10000, the excess of 3 removes a, b and C3, and the boundary step removes A9, giving 9996
  // again.
  auto replay = std::make_shared<pty::RawReplay>(9997);
  const pty::ChunkSink none = [](std::string_view) { return true; };
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(replay->append("ab\xC3\xA9", none));
  // 20000 bytes cut to 9997 start inside an "é": the rest of it goes too
  EXPECT_EQ(replay->total(), 9996u);
  const std::string held = replay->contents();
  EXPECT_EQ(held.size(), 9996u);
  EXPECT_EQ(held.substr(0, 4), "ab\xC3\xA9");
  std::size_t sends = 0;
  ASSERT_TRUE(replay->subscribe([&](std::string_view) { return ++sends, true; }));
  // Appends of four bytes fill each chunk to exactly 4096. The last 9996 of 20000 bytes begin at
  // offset 10004, inside the third chunk, so three chunks are left to send.
  EXPECT_LE(sends, 4u);  // merged into chunks of 4 KiB, not 5000 pieces
}

TEST(SpawnTimeline, FieldsWithUnsetMarksAsDashes) {
  const auto t0 = pty::SpawnMarks::Clock::now();
  // Without spawn_start, both durations that touch it are dashes. The others follow from now at 50
  // ms: 30 since the session came up at 20, and 45 since the attach began at 5.
  pty::SpawnMarks some{.agent_id = "a1",
                       .created = t0,
                       .attach_begin = t0 + 5ms,
                       .session_up = t0 + 20ms,
                       .transport = "ssh",
                       .remote = true};
  EXPECT_EQ(pty::spawn_timeline_fields(some, t0 + 50ms),
            "agent=a1 remote=true first_launch=false create_to_attach_ms=5 clone_wait_ms=- spawn_ms=- "
            "pty_first_output_ms=30 total_ms=45 remote_io_ms=- transport=ssh plan=- plan_ms=-");

  pty::SpawnMarks all = some;
  // The clone wait is now 8 minus 5, so 3 ms, and via appears as a field of its own, which is left
  // out entirely when unset.
  all.spawn_start = t0 + 8ms;
  all.session_up = t0 + 3ms;  // before the attach began: spawn_ms 0, total from session_up
  all.remote_io_ms = 7;
  all.via = "jump";
  all.plan = "fresh";
  all.plan_ms = 2;
  all.first_launch = true;
  EXPECT_EQ(pty::spawn_timeline_fields(all, t0 + 50ms),
            "agent=a1 remote=true first_launch=true create_to_attach_ms=5 clone_wait_ms=3 spawn_ms=0 "
            "pty_first_output_ms=47 total_ms=47 remote_io_ms=7 transport=ssh via=jump plan=fresh plan_ms=2");

  // With no mark to count from, total_ms is 0 and not a dash, unlike the other durations.
  EXPECT_EQ(pty::spawn_timeline_fields({.agent_id = "b"}, t0),
            "agent=b remote=false first_launch=false create_to_attach_ms=- clone_wait_ms=- spawn_ms=- "
            "pty_first_output_ms=- total_ms=0 remote_io_ms=- transport=- plan=- plan_ms=-");
}

TEST(PumpOutput, LogsOneSpawnTimelineLineAtTheFirstOutput) {
  testing_support::LogCapture logs;
  Chunks chunks;
  // Only session_up is set, so the first-output time is the one real duration besides the total.
  // It varies from run to run, which is why the check below stops at its equals sign.
  pty::SpawnMarks marks{.agent_id = "agent-7", .session_up = pty::SpawnMarks::Clock::now()};
  // The pauses spread the output over several reads, so a line logged per chunk would show up as
  // more than one match.
  PumpedChild run("printf one; sleep 0.2; printf two; sleep 0.2; printf three",
                  {.emit = chunks.sink(), .live = live_flag(true), .timeline = marks});
  run.finish();
  EXPECT_EQ(chunks.joined(), "onetwothree");
  const auto lines = logs.matching("spawn_timeline");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[vantory] INFO spawn_timeline agent=agent-7 remote=false"), std::string::npos);
  EXPECT_NE(lines[0].find(" create_to_attach_ms=- clone_wait_ms=- spawn_ms=- pty_first_output_ms="), std::string::npos);
}

TEST(PumpOutput, RawByteLogIsPrivateAndHoldsTheBytesAsRead) {
  testing_support::TempDir dir;
  const auto log_path = dir.path() / "pty.log";
  // Has to be set before the child is built, because the pump looks up the variable once, as it
  // starts.
  testing_support::EnvGuard env("LOG_PTY", log_path.string());
  const mode_t old_mask = ::umask(0);  // the file's own mode shows, not the umask's
  Chunks chunks;
  {
    // The inner scope ends the pump before the umask is restored, so the log file is created while
    // the mask is still 0.
    PumpedChild run("printf 'a\\377b'", {.emit = chunks.sink(), .live = live_flag(true)});
    run.finish();
  }
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(log_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The log keeps the FF byte as it was read, while the emitted text below carries U+FFFD in its
  // place.
  EXPECT_EQ(testing_support::slurp(log_path), "a\xFF" "b");
  EXPECT_EQ(chunks.joined(), "a\xEF\xBF\xBD" "b");
}

TEST(PumpOutput, UnopenableRawByteLogWarnsAndTheTerminalWorks) {
  testing_support::TempDir dir;
  // The path names a directory, which can't be opened for writing even by root, so the failure
  // doesn't depend on who runs the test.
  testing_support::EnvGuard env("LOG_PTY", dir.path().string());
  testing_support::LogCapture logs;
  Chunks chunks;
  {
    PumpedChild run("printf hello", {.emit = chunks.sink(), .live = live_flag(true)});
    run.finish();
  }
  EXPECT_EQ(chunks.joined(), "hello");
  const auto warns = logs.matching("[vantory] WARN VANTORY_LOG_PTY=" + dir.path().string() + " could not be opened: ");
  // The variable is read once per pump, so one run gives one warning however many reads follow.
  EXPECT_EQ(warns.size(), 1u);
}

TEST(PumpOutput, ReaderThreadIsNamedWithinLinuxsFifteenBytes) {
  auto run = pty_test::start_sh("printf up; sleep 30");
  ASSERT_TRUE(run.has_value());
  auto* pair = &run->pair;
  auto* child = &run->child;
  // Shared and captured by value, because the detached thread can still hold its sink after the
  // test has returned.
  auto emitted = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(pty::spawn_output_pump(std::move(*pair->reader()),
                                     {.emit =
                                          [emitted](std::string_view) {
                                            *emitted = true;
                                            return true;
                                          },
                                      .live = live_flag(true)},
                                     pty::kLoginPtyReaderThread)
                  .has_value());
  // The thread takes its name before it starts to read, so once something is emitted the name is
  // in place.
  EXPECT_TRUE(testing_support::eventually([&] { return emitted->load(); }, 10s));
  // The first 15 bytes of vantory-login-pty-reader.
  EXPECT_TRUE(pty_test::has_thread("vantory-login-p")) << testing::PrintToString(pty_test::thread_names());
  child->killer().kill();
  (void)child->wait();
  // A detached thread can't be joined, so its name leaving the list is the sign that the pump
  // ended with the child.
  EXPECT_TRUE(testing_support::eventually([] { return !pty_test::has_thread("vantory-login-p"); }, 10s));
}

}  // namespace

}  // namespace output_pump_test
