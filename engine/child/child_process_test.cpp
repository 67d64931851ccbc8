// A real provider child through the engine's own spawn path: the fake claude
// program, started by child::spawn on a real io_context with real pipes, seen
// only through the child's event broadcast, its shared slots, the engine log
// and the lines the fake records from its stdin.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "engine/child/child_test_support.hpp"
#include "engine/child/ops/commands.hpp"
#include "engine/child/ops/spawn.hpp"
#include "engine/child/queries.hpp"
#include "engine/child/release.hpp"
#include "engine/enginelog/log_capture.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace {

using testing_support::running;
using testing_support::eventually;

using namespace std::chrono_literals;
using child_test::EventLog;

constexpr const char* kFake = VANTORY_FAKE_CLAUDE;

// The command line the application sends for a Claude Code agent; the engine
// adds "--replay-user-messages", without which the fake echoes no user line.
std::vector<std::string> claude_argv() {
  return {kFake, "-p", "--verbose", "--input-format", "stream-json", "--output-format", "stream-json"};
}

std::optional<std::string> field(const json::Value& v, std::string_view key) {
  const json::Object* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  const json::Value* f = o->if_contains(key);
  if (f == nullptr || !f->is_string()) return std::nullopt;
  return std::string(f->get_string());
}

// One published message in a short readable form: "event:system/init",
// "unparsed:7", "error:oversizeRecord", "stderr:<text>", "exit:code=3", ...
std::string brief(const protocol::ServerMsg& m) {
  if (const auto* e = std::get_if<protocol::Event>(&m)) {
    std::string out = "event:" + field(*e->payload, "type").value_or("?");
    if (auto sub = field(*e->payload, "subtype")) out += "/" + *sub;
    return out;
  }
  if (const auto* u = std::get_if<protocol::UnparsedLine>(&m)) return "unparsed:" + std::to_string(u->len);
  if (const auto* e = std::get_if<protocol::Error>(&m)) return "error:" + e->code;
  if (const auto* s = std::get_if<protocol::ChildStderr>(&m)) return "stderr:" + s->text;
  if (const auto* m2 = std::get_if<protocol::Models>(&m)) return "models:" + std::to_string(m2->models.size());
  if (const auto* x = std::get_if<protocol::ProcExit>(&m)) {
    std::string out = "exit:";
    if (x->code) out += "code=" + std::to_string(*x->code);
    if (x->signal) out += "signal=" + std::to_string(*x->signal);
    if (x->expected) out += ",expected";
    return out;
  }
  return std::string(protocol::tag_of(m));
}

std::vector<std::string> briefs(const std::vector<protocol::ServerMsg>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(brief(m));
  return out;
}

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool stops_running(pid_t pid, std::chrono::milliseconds within = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class ChildProcessTest : public ::testing::Test {
 protected:
  ~ChildProcessTest() override {
    // Nothing a test started may outlive it, whatever the test's outcome: a
    // released child has its gone watch set and may still run. Its group
    // goes while the exit watcher can still reap it; the reaper ends the
    // rest once the io threads have stopped.
    if (child_) {
      child_->reaped->with([&](const bool& reaped) {
        if (!reaped) ::kill(-static_cast<pid_t>(child_->pid), SIGKILL);
      });
      if (!threads_.empty()) {
        EXPECT_TRUE(eventually([&] { return child_->reaped->copy(); }, 10s));
      }
    }
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Spawns the fake with `env` (on top of FAKE_CLAUDE_RECORD) and subscribes
  // to its events before the runtime starts, so that nothing is missed.
  void start(std::map<std::string, std::string> env, child::ChildConfig config = {},
             std::vector<std::string> argv = claude_argv()) {
    env.emplace("FAKE_CLAUDE_RECORD", record_path().string());
    child::SpawnRequest request;
    request.agent_id = "agent-1";
    request.argv = std::move(argv);
    request.cwd = dir_.path().string();
    request.env = std::move(env);
    auto spawned = child::spawn(io_, std::move(request), std::move(config));
    ASSERT_TRUE(spawned.has_value()) << spawned.error().chain();
    child_ = *spawned;
    events_.emplace(*child_->events);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  // The hand-shake: the initialize answer comes back as the models message.
  void expect_handshake() { EXPECT_EQ(briefs(events_->until<protocol::Models>()), std::vector<std::string>{"models:3"}); }

  void send_user(std::string text) {
    const auto sent = child::user_message(*child_, json::Value(text.c_str()), "conn:1", std::nullopt);
    ASSERT_TRUE(sent.has_value()) << child::display_text(sent.error());
  }

  // Every message up to and including the first event of `type`.
  std::vector<protocol::ServerMsg> until_event(std::string_view type, std::chrono::milliseconds timeout = 10s) {
    std::vector<protocol::ServerMsg> out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = events_->next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                   std::chrono::steady_clock::now()));
      if (!m) break;
      out.push_back(*m);
      if (const auto* e = std::get_if<protocol::Event>(&*m); e != nullptr && field(*e->payload, "type") == type) {
        return out;
      }
    }
    ADD_FAILURE() << "no " << type << " event";
    return out;
  }

  std::filesystem::path record_path() const { return dir_.path() / "stdin.jsonl"; }
  std::string pid_text() const { return std::to_string(child_->pid); }

  testing_support::LogCapture log_;  // first in, last out: the tasks log until they end
  testing_support::ChildReaper reaper_;
  testing_support::OwnHome home_;
  testing_support::TempDir dir_{"child-process"};
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::vector<std::thread> threads_;
  child::ChildPtr child_;
  std::optional<EventLog> events_;
  pid_t grandchild_ = -1;
};

TEST_F(ChildProcessTest, HandshakeThenOneTurnUpdatesTheChildAndPublishesTheRecords) {
  start({{"FAKE_CLAUDE_SESSION_ID", "sess-1"}, {"FAKE_CLAUDE_REPLY", "hello there"}});
  expect_handshake();
  // The engine's very first line is its initialize request, with its fixed id.
  const std::vector<std::string> first = read_lines(record_path());
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], R"({"type":"control_request","request_id":"vantory-init-)" + pid_text() +
                          R"(","request":{"subtype":"initialize"}})");
  EXPECT_EQ(child_->models->copy().size(), 3u);

  send_user("hi");
  const auto turn = until_event("result");
  EXPECT_EQ(briefs(turn), (std::vector<std::string>{"session", "event:system/init", "event:user", "event:assistant",
                                                    "event:result/success"}));
  EXPECT_EQ(std::get<protocol::Session>(turn[0]).session_id, "sess-1");
  EXPECT_EQ(child::session_id(*child_), "sess-1");
  ASSERT_NE(child_->init_record->copy(), nullptr);

  // The echo carries the uuid of the line the engine wrote, and is attributed
  // to the sender of the message.
  const std::vector<std::string> lines = read_lines(record_path());
  ASSERT_EQ(lines.size(), 2u);
  const auto senders = child_->senders->copy();
  ASSERT_EQ(senders.size(), 1u);
  const std::string uuid = senders.begin()->first;
  EXPECT_NE(lines[1].find(uuid), std::string::npos) << lines[1];
  const auto& replay = *std::get<protocol::Event>(turn[2]).payload;
  EXPECT_EQ(field(replay, "uuid"), uuid);
  EXPECT_TRUE(replay.as_object().at("isReplay").as_bool());
  // The turn opened by the user line is closed by the result.
  EXPECT_FALSE(child_->turn->copy().has_value());
  EXPECT_FALSE(child_->last_user->copy().has_value());
}

TEST_F(ChildProcessTest, OutputLinesArriveInOrderWithBadLinesReported) {
  // CRLF line ends, blank lines before every record, four lines that are not
  // JSON objects and one record over the cap, around an ordinary turn.
  child::ChildConfig config;
  config.stdout_record_cap = 4096;
  start({{"FAKE_CLAUDE_CRLF", "1"},
         {"FAKE_CLAUDE_BLANK", "1"},
         {"FAKE_CLAUDE_UNPARSABLE", "1"},
         {"FAKE_CLAUDE_OVERSIZE", "4097"},
         {"FAKE_CLAUDE_STDERR", "3"}},
        config);
  expect_handshake();
  send_user("hi");
  const auto got = briefs(until_event("result"));

  std::vector<std::string> out;
  std::vector<std::string> err;
  for (const std::string& b : got) (b.starts_with("stderr:") ? err : out).push_back(b);
  // Stderr is another pipe: its lines may still be on their way after the result.
  while (err.size() < 3) {
    const auto m = events_->next(10s);
    if (!m) break;
    const std::string b = brief(*m);
    if (b.starts_with("stderr:")) err.push_back(b);
  }
  // The lengths of "not json at all", "[1,2,3]", "42" and the object with text
  // after it, without the CR.
  EXPECT_EQ(out, (std::vector<std::string>{"session", "event:system/init", "event:user", "unparsed:15", "unparsed:7",
                                           "unparsed:2", "unparsed:29", "error:oversizeRecord", "event:assistant",
                                           "event:result/success"}));
  EXPECT_EQ(err, (std::vector<std::string>{"stderr:fake_claude stderr 1", "stderr:fake_claude stderr 2",
                                           "stderr:fake_claude stderr 3"}));
  bool warned = false;
  for (const std::string& e : log_.events()) {
    warned |= e == "WARN corrald.child_oversize_record agent=agent-1 stream=stdout len=4097 cap=4096";
  }
  EXPECT_TRUE(warned);
}

TEST_F(ChildProcessTest, ARecordOfExactlyTheCapIsDelivered) {
  child::ChildConfig config;
  config.stdout_record_cap = 4096;
  start({{"FAKE_CLAUDE_OVERSIZE", "4096"}}, config);
  expect_handshake();
  send_user("hi");
  EXPECT_EQ(briefs(until_event("result")), (std::vector<std::string>{"session", "event:system/init", "event:user",
                                                                     "event:fake_padding", "event:assistant",
                                                                     "event:result/success"}));
}

// A child that ends right after its last record: everything it wrote reaches
// the subscribers before the exit report, and the report comes once.
struct ExitCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<std::string> expected;
};

class ChildExitTest : public ChildProcessTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ChildExitTest, TheExitIsReportedOnceAfterEverythingTheChildWrote) {
  start(GetParam().env);
  send_user("hi");
  EXPECT_EQ(briefs(events_->until<protocol::ProcExit>()), GetParam().expected);
  ASSERT_TRUE(child_test::wait_true(child_->gone));
  EXPECT_FALSE(child_->alive->load());
  EXPECT_FALSE(events_->next(200ms).has_value()) << "a message after the exit";
  int exit_lines = 0;
  for (const std::string& e : log_.events()) exit_lines += e.find("corrald.child_exit ") != std::string::npos;
  EXPECT_EQ(exit_lines, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Exits, ChildExitTest,
    ::testing::Values(
        ExitCase{"code_after_a_turn",
                 {{"FAKE_CLAUDE_EXIT_AFTER", "1"}, {"FAKE_CLAUDE_EXIT_CODE", "7"}},
                 {"models:3", "session", "event:system/init", "event:user", "event:assistant", "event:result/success",
                  "exit:code=7"}},
        ExitCase{"signal_after_a_turn",
                 {{"FAKE_CLAUDE_EXIT_AFTER", "1"}, {"FAKE_CLAUDE_KILL_SIGNAL", "15"}},
                 {"models:3", "session", "event:system/init", "event:user", "event:assistant", "event:result/success",
                  "exit:signal=15"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChildProcessTest, OnlyTheThreeStandardStreamsReachTheChild) {
  // A descriptor of the engine that is not close-on-exec (as Asio's sockets are not).
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  // The shell lists its own descriptors (no redirection of its own open meanwhile).
  start({}, {}, {"/bin/sh", "-c", "exec 1>&2; ls /proc/$$/fd; true"});
  std::vector<std::string> fds;
  for (const auto& m : events_->until<protocol::ProcExit>(10s)) {
    if (const auto* s = std::get_if<protocol::ChildStderr>(&m)) fds.push_back(s->text);
  }
  ::close(leaky);
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(ChildProcessTest, AFloodOfRecordsIsDeliveredWholeAndInOrderBeforeTheExit) {
  // Far more than a pipe holds, written as fast as the pipe takes it, then exit.
  constexpr std::int64_t kRecords = 2000;
  start({{"FAKE_CLAUDE_FLOOD", std::to_string(kRecords)}, {"FAKE_CLAUDE_FLOOD_BYTES", "1024"}});
  const auto got = events_->until<protocol::ProcExit>(30s);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(brief(got.back()), "exit:code=0");
  std::int64_t next = 0;
  for (const auto& m : got) {
    const auto* e = std::get_if<protocol::Event>(&m);
    if (e == nullptr) continue;
    // Streaming deltas travel as their own text; the payload keeps only what the engine reads.
    ASSERT_TRUE(e->raw);
    ASSERT_EQ(boost::json::parse(*e->raw).at("seq").to_number<std::int64_t>(), next) << "a record lost or out of order";
    ++next;
  }
  EXPECT_EQ(next, kRecords);
}

TEST_F(ChildProcessTest, AChildThatNeverReadsGetsRefusedPushesInsteadOfGrowingMemory) {
  child::ChildConfig config;
  config.stdin_line_budget = 8;
  start({{"FAKE_CLAUDE_NO_READ", "1"}}, config);
  const std::string big(16 * 1024, 'x');
  auto push = [&] { return child::user_message(*child_, json::Value(big.c_str()), "conn:1", std::nullopt); };

  // Push until pushes have been refused for 300 ms on end: by then the writer
  // has filled the pipe and is stuck in the middle of a line.
  int accepted = 0;
  std::optional<child::CommandError> refusal;
  auto last_accepted = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - last_accepted < 300ms && accepted < 1000) {
    auto r = push();
    if (r) {
      ++accepted;
      last_accepted = std::chrono::steady_clock::now();
    } else {
      refusal = r.error();
      std::this_thread::sleep_for(10ms);
    }
  }
  ASSERT_TRUE(refusal.has_value()) << "every push accepted";
  EXPECT_TRUE(child::is_child_busy(*refusal)) << child::display_text(*refusal);
  EXPECT_EQ(child::display_text(*refusal), "claude child is not reading its input; message not delivered");
  // The pipe holds a few lines, the queue at most its budget.
  EXPECT_LT(accepted, 8 + 16);
  std::uint64_t queued_lines = 0;
  {
    std::lock_guard lock(child_->stdin_queue.counters->mutex);
    queued_lines = child_->stdin_queue.counters->lines;
  }
  EXPECT_LE(queued_lines, 8u + 1u);  // the budget, plus the unbudgeted initialize request
  EXPECT_LE(child_->stdin_queue.stats->current.load(), 9u * (big.size() + 128));
}

struct CommandCase {
  const char* name;
  std::function<child::CommandResult<std::string>(const child::ChildHandle&)> run;
  std::string request;  // the "request" object expected on the child's stdin
};

class ChildCommandTest : public ChildProcessTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ChildCommandTest, WritesTheExactControlLineAndForwardsTheAnswer) {
  start({});
  expect_handshake();
  // Two commands in a row: the ids count up from 0 per child.
  for (int n = 0; n < 2; ++n) {
    const auto id = GetParam().run(*child_);
    ASSERT_TRUE(id.has_value()) << child::display_text(id.error());
    const std::string expected_id = "vantory-" + pid_text() + "-" + std::to_string(n);
    EXPECT_EQ(*id, expected_id);
    const auto answer = until_event("control_response");
    ASSERT_FALSE(answer.empty());
    const auto& payload = *std::get<protocol::Event>(answer.back()).payload;
    EXPECT_EQ(field(payload.as_object().at("response"), "request_id"), expected_id);
    const std::vector<std::string> lines = read_lines(record_path());
    ASSERT_EQ(lines.size(), 2u + n);
    EXPECT_EQ(lines.back(),
              R"({"type":"control_request","request_id":")" + expected_id + R"(","request":)" + GetParam().request + "}");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ChildCommandTest,
    ::testing::Values(CommandCase{"interrupt", [](const child::ChildHandle& c) { return child::interrupt(c, false); },
                                  R"({"subtype":"interrupt"})"},
                      CommandCase{"interrupt_cancelling_queued",
                                  [](const child::ChildHandle& c) { return child::interrupt(c, true); },
                                  R"({"subtype":"interrupt","cancel_queued":true})"},
                      CommandCase{"set_model", [](const child::ChildHandle& c) { return child::set_model(c, "opus"); },
                                  R"({"subtype":"set_model","model":"opus"})"}),
    [](const auto& info) { return std::string(info.param.name); });

class ChildPermissionTest : public ChildProcessTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ChildPermissionTest, APromptIsPendingUntilItIsSettled) {
  const bool answer = GetParam();  // else the user interrupts the turn
  start({{"FAKE_CLAUDE_PERMISSION", "1"}, {"FAKE_CLAUDE_REPLY", "done"}});
  expect_handshake();
  send_user("list the files");
  const auto asked = until_event("control_request");
  ASSERT_FALSE(asked.empty());
  const auto& prompt = *std::get<protocol::Event>(asked.back()).payload;
  const std::string id = field(prompt, "request_id").value_or("");
  ASSERT_FALSE(id.empty());

  // The fake waits for the answer; meanwhile the prompt is held.
  auto pending = child::pending_requests(*child_);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(field(*pending[0], "request_id"), id);

  if (answer) {
    const std::string line = R"({"type":"control_response","response":{"subtype":"success","request_id":")" + id +
                             R"(","response":{"behavior":"allow","updatedInput":{"command":"ls"}}}})";
    ASSERT_TRUE(child::push_stdin_line(child_->stdin_queue, line).has_value());
    EXPECT_EQ(briefs(until_event("result")), (std::vector<std::string>{"event:user", "event:assistant", "event:result/success"}));
  } else {
    ASSERT_TRUE(child::interrupt(*child_, false).has_value());
    EXPECT_EQ(briefs(until_event("result")),
              (std::vector<std::string>{"event:control_response", "event:control_cancel_request",
                                        "event:result/error_during_execution"}));
  }
  EXPECT_TRUE(child::pending_requests(*child_).empty());
}

INSTANTIATE_TEST_SUITE_P(Settle, ChildPermissionTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "answered" : "interrupted"; });

struct ReleaseCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<std::string> steps;
  std::string exit;
};

class ChildReleaseTest : public ChildProcessTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(ChildReleaseTest, LeavesNoProcessOfTheTreeBehind) {
  child::ChildConfig config;
  // Graces long enough for a loaded machine: a child that exits at end of
  // input must do so within the first one.
  config.release = {1500ms, 1500ms, 2000ms, 500ms};
  auto env = GetParam().env;
  const auto pid_file = dir_.path() / "grandchild.pid";
  env.emplace("FAKE_CLAUDE_GRANDCHILD", pid_file.string());
  start(env, config);
  expect_handshake();
  // The fake writes the pid file before it reads its first line.
  grandchild_ = std::stoi(read_lines(pid_file).at(0));
  const auto fake = static_cast<pid_t>(child_->pid);
  ASSERT_TRUE(running(grandchild_));

  child::SweepOptions sweep;
  sweep.grace = 200ms;
  auto outcome = boost::asio::co_spawn(io_, child::release_task(child_, sweep), boost::asio::use_future);
  ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(outcome.get(), child::ReleaseOutcome::confirmed);

  EXPECT_EQ(brief(events_->until<protocol::ProcExit>().back()), GetParam().exit);
  EXPECT_TRUE(stops_running(fake));
  EXPECT_TRUE(stops_running(grandchild_)) << "the grandchild holding stdout survived the release";

  std::vector<std::string> steps;
  for (const std::string& e : log_.events()) {
    if (e.find("corrald.child_release ") == std::string::npos) continue;
    const std::size_t at = e.find("step=");
    if (at != std::string::npos) steps.push_back(e.substr(at + 5));
  }
  EXPECT_EQ(steps, GetParam().steps);
}

INSTANTIATE_TEST_SUITE_P(
    Release, ChildReleaseTest,
    ::testing::Values(ReleaseCase{"ends_at_end_of_input", {}, {"stdin"}, "exit:code=0,expected"},
                      ReleaseCase{"ends_at_sigint", {{"FAKE_CLAUDE_IGNORE_EOF", "1"}}, {"stdin", "sigint"},
                                  "exit:signal=2,expected"},
                      ReleaseCase{"needs_sigkill",
                                  {{"FAKE_CLAUDE_IGNORE_EOF", "1"}, {"FAKE_CLAUDE_IGNORE_SIGINT", "1"}},
                                  {"stdin", "sigint", "sigkill"},
                                  "exit:signal=9,expected"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
