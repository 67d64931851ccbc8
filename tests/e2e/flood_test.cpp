// The relay under a flood: a fast reader, a stalled reader and the engine's
// log while one agent's child writes as fast as it can.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/process.hpp"
#include "tests/e2e/agent_session.hpp"
#include "tests/e2e/harness.hpp"

namespace e2e_flood_test {

namespace {

namespace fs = std::filesystem;
using e2e::allow_msg;
using e2e::App;
using e2e::Engine;
using e2e::EngineConfig;
using e2e::is_prompt;
using e2e::Leftovers;
using e2e::Millis;
using e2e::msg_of;
using e2e::payload_of;
using e2e::pid_of;
using e2e::text_at;
using e2e::type_of;
using e2e::WsClient;
using testing_support::eventually;
using testing_support::slurp;

const std::string_view kFake{VANTORY_FAKE_CLAUDE};
constexpr int kRecords = 5000;
constexpr int kRecordBytes = 1536;
constexpr Millis kLong{120000};

// ---- messages ------------------------------------------------------------------

// The number of the flood record the message carries ("msg_flood_<i>"), read
// without parsing: the fast reader must not be slowed down by its checks.
std::optional<int> flood_index(std::string_view text) {
  constexpr std::string_view kId = R"("id":"msg_flood_)";
  const std::size_t at = text.find(kId);
  if (at == std::string_view::npos) return std::nullopt;
  int i = 0;
  const char* from = text.data() + at + kId.size();
  if (std::from_chars(from, text.data() + text.size(), i).ec != std::errc{}) return std::nullopt;
  return i;
}

bool is_lagged(std::string_view text) { return e2e::is_error_coded(text, "lagged"); }

// The result record or the idle turn: the turn is over.
bool is_turn_end(std::string_view text) {
  if (flood_index(text)) return false;
  const std::string type = type_of(text);
  return type == "turnIdle" || (type == "event" && text_at(payload_of(text), "type") == "result");
}

// The fake floods `kRecords` assistant records of `kRecordBytes`, then asks
// for a permission (its request id written to `asked`).
std::string spawn_msg(const Engine& e, const fs::path& asked) {
  return e2e::claude_spawn_msg(e, kFake,
                               {{"FAKE_CLAUDE_TURN_FLOOD", std::to_string(kRecords)},
                                {"FAKE_CLAUDE_FLOOD_KIND", "assistant"},
                                {"FAKE_CLAUDE_FLOOD_BYTES", std::to_string(kRecordBytes)},
                                {"FAKE_CLAUDE_PERMISSION", "1"},
                                {"FAKE_CLAUDE_PROMPT_MARK", asked.string()},
                                {"FAKE_CLAUDE_REPLY", "done"}});
}

// ---- what one client saw -------------------------------------------------------

struct Seen {
  int records = 0;           // flood records received
  int full_queue_runs = 0;   // "events dropped; rehydrate": a run of drops of the out-queue
  int broadcast_lags = 0;    // "<n> events dropped; rehydrate"
  std::uint64_t lag_lost = 0;  // the sum of those n
};

// Checks what one client read of the turn: the flood records in order, every
// gap in them covered by a lagged notice, and each notice followed by its
// re-sync (tasks and workflow records, if any, then the turn's state).
Seen check_stream(const std::vector<std::string>& got, std::string_view who) {
  SCOPED_TRACE(std::string(who));
  Seen seen;
  int last = -1;
  bool notice_since_last = false;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (const std::optional<int> index = flood_index(got[i])) {
      EXPECT_GT(*index, last) << "records out of order at message " << i;
      if (*index != last + 1) {
        EXPECT_TRUE(notice_since_last) << "records " << last + 1 << ".." << *index - 1 << " lost unannounced";
      }
      last = *index;
      notice_since_last = false;
      ++seen.records;
      continue;
    }
    if (!is_lagged(got[i])) continue;
    notice_since_last = true;
    const std::string message = text_at(msg_of(got[i]), "message");
    std::smatch lost;
    if (message == "events dropped; rehydrate") {
      ++seen.full_queue_runs;
    } else if (std::regex_match(message, lost, std::regex(R"((\d+) events dropped; rehydrate)"))) {
      ++seen.broadcast_lags;
      seen.lag_lost += std::stoull(lost[1]);
    } else {
      ADD_FAILURE() << "unexpected lagged text: " << got[i];
    }
    std::size_t next = i + 1;
    while (next < got.size()) {
      const std::string subtype = text_at(payload_of(got[next]), "subtype");
      if (!subtype.starts_with("task_")) break;
      ++next;
    }
    if (next == got.size()) {
      ADD_FAILURE() << "nothing after the lagged notice at message " << i;
      break;
    }
    const std::string state = type_of(got[next]);
    EXPECT_TRUE(state == "turnStarted" || state == "turnIdle") << "after the lagged notice: " << got[next];
  }
  EXPECT_LE(seen.records, kRecords);
  return seen;
}

std::size_t count_lines(const std::string& log, const std::regex& line) {
  std::size_t n = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) ++n;
  return n;
}

// ---- the flood -----------------------------------------------------------------

TEST(Flood, FastReaderIsRarelyResyncedAndAStalledOneStillGetsThePrompt) {
  // On a unix socket the engine's send buffer stays small, so a reader that
  // stops soon leaves its out-queue full.
  EngineConfig cfg;
  cfg.listen = EngineConfig::Listen::socket;
  START_ENGINE(e, cfg);
  Leftovers left;
  const fs::path asked = e.dir() / "asked";

  App fast(e, "fast reader");
  fast.send(spawn_msg(e, asked), "a1");
  const std::string spawned = fast.until(e2e::is("spawned"), "spawned", nullptr, kLong);
  ASSERT_FALSE(spawned.empty());
  left.add(pid_of(spawned));
  WsClient::Options small;
  small.receive_buffer = 4096;
  App stalled(e, "stalled reader", small);
  fast.send(R"({"type":"subscribe"})", "a1");
  stalled.send(R"({"type":"subscribe"})", "a1");
  fast.drain(kLong);
  stalled.drain(kLong);

  // The fast reader reads on a thread of its own until the prompt (it is
  // never dropped, so the thread always ends).
  fast.send(R"({"type":"userMessage","content":"go","messageId":"m1"})", "a1");
  std::vector<std::string> on_fast;
  std::thread fast_reader(
      [&] { on_fast.push_back(fast.until(is_prompt, "the prompt on the fast reader", &on_fast, kLong)); });

  // The stalled reader reads nothing for 3 s, then answers the prompt.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<std::string> on_stalled;
  on_stalled.push_back(stalled.until(is_prompt, "the prompt on the stalled reader", &on_stalled, kLong));
  fast_reader.join();
  const std::string prompt = on_stalled.back().empty() ? on_fast.back() : on_stalled.back();
  ASSERT_FALSE(prompt.empty());
  ASSERT_TRUE(eventually([&] { return fs::exists(asked); })) << "the fake never asked";
  EXPECT_EQ(text_at(payload_of(prompt), "request_id"), slurp(asked).substr(0, slurp(asked).find('\n')));
  stalled.send(allow_msg(prompt), "a1");
  on_stalled.push_back(
      stalled.until(is_turn_end, "the end of the turn on the stalled reader", &on_stalled, kLong));
  on_fast.push_back(fast.until(is_turn_end, "the end of the turn on the fast reader", &on_fast, kLong));
  const std::vector<std::string> fast_rest = fast.drain(kLong);
  const std::vector<std::string> stalled_rest = stalled.drain(kLong);

  const Seen f = check_stream(on_fast, "fast reader");
  const Seen s = check_stream(on_stalled, "stalled reader");
  std::fprintf(stderr,
               "flood: fast reader got %d of %d records, %d full-queue and %d broadcast lagged notices; "
               "stalled reader got %d records, %d full-queue and %d broadcast lagged notices\n",
               f.records, kRecords, f.full_queue_runs, f.broadcast_lags, s.records, s.full_queue_runs,
               s.broadcast_lags);
  EXPECT_LE(f.full_queue_runs + f.broadcast_lags, 5) << "the fast reader was told to rehydrate too often";
  EXPECT_GE(s.full_queue_runs + s.broadcast_lags, 1) << "the stalled reader was not told it lagged";
  EXPECT_LT(s.records, kRecords);
  for (const std::vector<std::string>* rest : {&fast_rest, &stalled_rest}) {
    EXPECT_EQ(std::count_if(rest->begin(), rest->end(), is_lagged), 0) << "a lagged notice after the turn";
  }

  // Every run of drops has one first-drop line and one count line, also the
  // runs still open when the connections end.
  fast.close();
  stalled.close();
  const std::regex first_drop(R"(WARN corrald\.out_queue_dropped agent=a1\n)");
  const std::regex count_line(R"(WARN corrald\.out_queue_dropped agent=a1 dropped=(\d+)\n)");
  const int runs = f.full_queue_runs + s.full_queue_runs;
  EXPECT_TRUE(e.wait_for_log("WARN corrald.out_queue_dropped agent=a1 dropped=", e2e::kWait, runs));
  const std::string log = e.stderr_text();
  EXPECT_EQ(count_lines(log, first_drop), static_cast<std::size_t>(runs));
  EXPECT_EQ(count_lines(log, count_line), static_cast<std::size_t>(runs));
  // What the count lines and the broadcast lags give as lost covers every
  // record that did not come (the rest are the turn's few other messages).
  std::uint64_t counted = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), count_line); it != std::sregex_iterator(); ++it) {
    const std::uint64_t n = std::stoull((*it)[1]);
    EXPECT_GE(n, 1u);
    counted += n;
  }
  const std::uint64_t missing = 2u * kRecords - static_cast<std::uint64_t>(f.records + s.records);
  EXPECT_GE(counted + f.lag_lost + s.lag_lost, missing);
  EXPECT_LE(counted + f.lag_lost + s.lag_lost, missing + 50);
}

}  // namespace

}  // namespace e2e_flood_test
