// The relay under a flood: a fast reader, a stalled reader and the engine's
// log while one agent's child writes as fast as it can.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/files.hpp"
#include "testing/process.hpp"
#include "tests/e2e/harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using e2e::Engine;
using e2e::EngineConfig;
using e2e::Millis;
using e2e::WsClient;
using testing_support::eventually;
using testing_support::slurp;
using Predicate = std::function<bool(std::string_view)>;

constexpr std::string_view kFake = VANTORY_FAKE_CLAUDE;
constexpr int kRecords = 5000;
constexpr int kRecordBytes = 1536;
constexpr Millis kLong{120000};

// ---- messages ------------------------------------------------------------------

bj::object msg_of(std::string_view text) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  const bj::object* env = ec ? nullptr : v.if_object();
  const bj::value* msg = env != nullptr ? env->if_contains("msg") : nullptr;
  if (msg == nullptr || !msg->is_object()) return {};
  return msg->as_object();
}

std::string text_at(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

std::string type_of(std::string_view text) { return text_at(msg_of(text), "type"); }

bj::object payload_of(std::string_view text) {
  bj::object m = msg_of(text);
  const bj::value* p = text_at(m, "type") == "event" ? m.if_contains("payload") : nullptr;
  return p != nullptr && p->is_object() ? p->as_object() : bj::object{};
}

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

bool is_prompt(std::string_view text) {
  if (text.find(R"("can_use_tool")") == std::string_view::npos) return false;
  const bj::object p = payload_of(text);
  const bj::value* req = p.if_contains("request");
  return text_at(p, "type") == "control_request" && req != nullptr && req->is_object() &&
         text_at(req->as_object(), "subtype") == "can_use_tool";
}

bool is_lagged(std::string_view text) {
  if (text.find(R"("lagged")") == std::string_view::npos) return false;
  const bj::object m = msg_of(text);
  return text_at(m, "type") == "error" && text_at(m, "code") == "lagged";
}

// The result record or the idle turn: the turn is over.
bool is_turn_end(std::string_view text) {
  if (flood_index(text)) return false;
  const std::string type = type_of(text);
  return type == "turnIdle" || (type == "event" && text_at(payload_of(text), "type") == "result");
}

std::string json_string(std::string_view s) { return bj::serialize(bj::value(bj::string_view(s.data(), s.size()))); }

// ---- the application side ------------------------------------------------------

// One connection that has said hello; reads report a test failure and give
// an empty text.
class App {
 public:
  App(const Engine& engine, std::string_view label, WsClient::Options opts = {}) {
    opts.authorization = "Bearer " + engine.token();
    auto ws = WsClient::connect(engine.endpoint(), opts);
    if (!ws) {
      ADD_FAILURE() << "connect: " << ws.error();
      return;
    }
    ws_.emplace(std::move(*ws));
    auto welcome = ws_->hello(fmt::format(R"(,"clientLabel":{})", json_string(label)));
    if (!welcome || type_of(*welcome) != "welcome")
      ADD_FAILURE() << "no welcome: " << welcome.value_or(welcome.error());
  }

  void send(std::string_view msg, std::optional<std::string_view> agent = std::nullopt) {
    if (!ws_) return;
    if (auto sent = ws_->send_envelope(msg, agent); !sent) ADD_FAILURE() << "send " << msg << ": " << sent.error();
  }

  // The first message for which `want` holds; every message read before it
  // is appended to `passed`.
  std::string until(const Predicate& want, std::string_view what, std::vector<std::string>& passed,
                    Millis timeout = kLong) {
    if (!ws_) return {};
    auto got = ws_->read_until(want, timeout, &passed);
    if (got) return *got;
    ADD_FAILURE() << "no " << what << ": " << got.error();
    return {};
  }

  // Everything queued for this connection before the pong of a ping sent now.
  std::vector<std::string> drain() {
    std::vector<std::string> passed;
    send(R"({"type":"ping"})");
    until([](std::string_view t) { return t.find(R"("agentId")") == std::string_view::npos && type_of(t) == "pong"; },
          "pong", passed);
    return passed;
  }

  void close() {
    if (ws_) ws_->close();
  }

 private:
  std::optional<WsClient> ws_;
};

std::string spawn_msg(const Engine& e, const fs::path& asked) {
  const fs::path cwd = e.dir() / "work";
  fs::create_directories(cwd);
  bj::object env{{"HOME", (e.dir() / "home").string()},
                 {"FAKE_CLAUDE_TURN_FLOOD", std::to_string(kRecords)},
                 {"FAKE_CLAUDE_FLOOD_KIND", "assistant"},
                 {"FAKE_CLAUDE_FLOOD_BYTES", std::to_string(kRecordBytes)},
                 {"FAKE_CLAUDE_PERMISSION", "1"},
                 {"FAKE_CLAUDE_PROMPT_MARK", asked.string()},
                 {"FAKE_CLAUDE_REPLY", "done"}};
  bj::object msg{{"type", "spawn"},
                 {"argv", bj::array{bj::string(kFake.data(), kFake.size()), "-p", "--verbose", "--input-format",
                                    "stream-json", "--output-format", "stream-json", "--replay-user-messages"}},
                 {"cwd", cwd.string()},
                 {"env", std::move(env)},
                 {"wire", bj::object{{"kind", "claudeStreamJson"}}}};
  return bj::serialize(msg);
}

std::string allow_msg(std::string_view prompt_event) {
  const bj::object p = payload_of(prompt_event);
  bj::object response{{"subtype", "success"},
                      {"request_id", text_at(p, "request_id")},
                      {"response", bj::object{{"behavior", "allow"}, {"updatedInput", p.at("request").at("input")}}}};
  bj::object payload{{"type", "control_response"}, {"response", std::move(response)}};
  return bj::serialize(bj::object{{"type", "controlResponse"}, {"payload", std::move(payload)}});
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

// Kills the agent's child should the test end half-way; a pid is only
// signalled while it still runs the fake.
class ChildGuard {
 public:
  ~ChildGuard() {
    if (pid_ != 0 && slurp(fmt::format("/proc/{}/cmdline", pid_)).starts_with(kFake)) ::kill(pid_, SIGKILL);
  }
  void set(pid_t pid) { pid_ = pid; }

 private:
  pid_t pid_ = 0;
};

// Shows the end of the engine's log when the test has failed by the time it ends.
class LogOnFailure {
 public:
  explicit LogOnFailure(const Engine& e) : e_(e) {}
  ~LogOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    const std::string log = e_.stderr_text();
    std::fprintf(stderr, "---- end of the engine log (%s) ----\n%s\n", e_.dir().c_str(),
                 log.substr(log.size() > 6000 ? log.size() - 6000 : 0).c_str());
  }

 private:
  const Engine& e_;
};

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
  auto started = Engine::start(cfg);
  ASSERT_TRUE(started) << started.error();
  Engine& e = **started;
  const LogOnFailure show_log(e);
  ChildGuard child;
  const fs::path asked = e.dir() / "asked";

  App fast(e, "fast reader");
  fast.send(spawn_msg(e, asked), "a1");
  std::vector<std::string> ignored;
  const std::string spawned =
      fast.until([](std::string_view t) { return type_of(t) == "spawned"; }, "spawned", ignored);
  ASSERT_FALSE(spawned.empty());
  child.set(static_cast<pid_t>(msg_of(spawned).at("pid").to_number<std::int64_t>()));
  WsClient::Options small;
  small.receive_buffer = 4096;
  App stalled(e, "stalled reader", small);
  fast.send(R"({"type":"subscribe"})", "a1");
  stalled.send(R"({"type":"subscribe"})", "a1");
  fast.drain();
  stalled.drain();

  // The fast reader reads on a thread of its own until the prompt (it is
  // never dropped, so the thread always ends).
  fast.send(R"({"type":"userMessage","content":"go","messageId":"m1"})", "a1");
  std::vector<std::string> on_fast;
  std::thread fast_reader([&] { on_fast.push_back(fast.until(is_prompt, "the prompt on the fast reader", on_fast)); });

  // The stalled reader reads nothing for 3 s, then answers the prompt.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  std::vector<std::string> on_stalled;
  on_stalled.push_back(stalled.until(is_prompt, "the prompt on the stalled reader", on_stalled));
  fast_reader.join();
  const std::string prompt = on_stalled.back().empty() ? on_fast.back() : on_stalled.back();
  ASSERT_FALSE(prompt.empty());
  ASSERT_TRUE(eventually([&] { return fs::exists(asked); })) << "the fake never asked";
  EXPECT_EQ(text_at(payload_of(prompt), "request_id"), slurp(asked).substr(0, slurp(asked).find('\n')));
  stalled.send(allow_msg(prompt), "a1");
  on_stalled.push_back(stalled.until(is_turn_end, "the end of the turn on the stalled reader", on_stalled));
  on_fast.push_back(fast.until(is_turn_end, "the end of the turn on the fast reader", on_fast));
  const std::vector<std::string> fast_rest = fast.drain();
  const std::vector<std::string> stalled_rest = stalled.drain();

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
