// Relay throughput of a Codex child's stdout: a recorded app-server session
// (the fake codex in replay mode: 100,000 lines, mostly 200-byte
// item/agentMessage/delta notifications, every 50th a 2 KiB item/completed,
// every 1,000th a command approval request) from a real child process through
// child::spawn's stdout pump and the Codex record dispatch to the event
// broadcast, drained by one subscriber; against the same bytes read from a
// pipe and parsed with boost::json::parse line by line, the floor a relay
// that parses every line can reach.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "engine/child/ops/commands.hpp"
#include "engine/child/ops/spawn.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "runtime/async.hpp"

extern char** environ;

namespace {

constexpr std::uint64_t kReplayLines = 100'000;
constexpr int kIoThreads = 2;
constexpr const char* kThreadId = "bench-thread";

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::abort();
}

[[noreturn]] void fail_with(const std::string& what) {
  std::fprintf(stderr, "codex_bench: %s\n", what.c_str());
  std::abort();
}

// Drops the engine's log lines (spawn, hand-shake and forwarded requests).
struct NullSink : enginelog::LineSink {
  bool write_line(std::string_view) override { return true; }
};

// The fake's settings: the replay in its first turn, then its exit.
std::vector<std::pair<std::string, std::string>> replay_env() {
  return {{"FAKE_CODEX_REPLAY", std::to_string(kReplayLines)},
          {"FAKE_CODEX_EXIT_AFTER", "1"},
          {"FAKE_CODEX_THREAD_ID", kThreadId}};
}

// Starts `argv` with its stdin and stdout on new pipes (environment: ours plus
// `extra`); gives the pid and our ends of the pipes.
struct Piped {
  pid_t pid = -1;
  int in = -1;   // the child's stdin, for writing
  int out = -1;  // the child's stdout, for reading
};
Piped start_piped(const std::vector<std::string>& argv, const std::vector<std::string>& extra) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe2");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const std::string& e : extra) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Piped p;
  if (::posix_spawnp(&p.pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) fail("posix_spawnp");
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  p.in = in[1];
  p.out = out[0];
  return p;
}

void wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The fake's output for the engine's side of a session, recorded once: the
// hand-shake the driver makes (initialize, initialized, thread/start, the
// rate-limit read) and one turn, which carries the replay; the fake ends after
// it. Each request is written once the answer it waits for has been read.
struct Recording {
  std::string bytes;
  std::uint64_t lines = 0;
};
const Recording& recording() {
  static const Recording rec = [] {
    std::vector<std::string> extra;
    for (const auto& [k, v] : replay_env()) extra.push_back(k + "=" + v);
    Piped p = start_piped({VANTORY_FAKE_CODEX, "app-server"}, extra);
    Recording r;
    std::size_t scanned = 0;
    char buf[1 << 16];
    // Reads until a line holding `needle` has arrived (or the output ends).
    const auto read_until = [&](std::string_view needle) {
      for (;;) {
        const std::size_t at = r.bytes.find(needle, scanned);
        if (at != std::string::npos) {
          scanned = at + needle.size();
          return true;
        }
        const ssize_t n = ::read(p.out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("read");
        if (n == 0) return false;
        r.bytes.append(buf, static_cast<std::size_t>(n));
      }
    };
    write_all(p.in, R"({"id":"vantory-0","method":"initialize","params":{"clientInfo":{"name":"vantory","title":"Vantory","version":"0.1.0"}}})"
                    "\n");
    if (!read_until(R"("id":"vantory-0")")) fail_with("the fake did not answer initialize");
    write_all(p.in, std::string(R"({"method":"initialized"})") + "\n" +
                        R"({"id":"vantory-1","method":"thread/start","params":{"cwd":"/","approvalPolicy":"never","sandbox":"read-only"}})" +
                        "\n");
    if (!read_until(R"("id":"vantory-1")")) fail_with("the fake did not answer thread/start");
    write_all(p.in, std::string(R"({"id":"vantory-2","method":"account/rateLimits/read","params":{}})") + "\n" +
                        R"({"id":"vantory-3","method":"turn/start","params":{"threadId":")" + kThreadId +
                        R"(","input":[{"type":"text","text":"go"}]}})" + "\n");
    while (read_until("\n")) {
    }
    ::close(p.in);
    ::close(p.out);
    wait_child(p.pid);
    for (char c : r.bytes) r.lines += c == '\n' ? 1 : 0;
    if (r.lines < kReplayLines) fail_with("the recording holds fewer lines than the replay");
    return r;
  }();
  return rec;
}

// What the subscriber saw of one child.
struct Drained {
  std::uint64_t events = 0;   // `event` messages
  std::uint64_t lagged = 0;   // missed because the subscriber fell behind
  std::uint64_t dropped = 0;  // lines the engine could not relay (unparsedLine, oversizeRecord)
  std::uint64_t errors = 0;   // `error` messages (a failed hand-shake among them)
};

// The one subscriber: drains the broadcast on the engine's runtime until the
// child's exit is announced.
boost::asio::awaitable<void> drain(child::EventReceiver rx, Drained* out, std::promise<void>* done) {
  for (;;) {
    runtime::Recv<child::EventPtr> got = co_await runtime::recv(rx);
    if (auto* e = std::get_if<0>(&got)) {
      const protocol::ServerMsg& msg = (*e)->msg;
      if (std::holds_alternative<protocol::Event>(msg)) {
        ++out->events;
      } else if (std::holds_alternative<protocol::UnparsedLine>(msg)) {
        ++out->dropped;
      } else if (const auto* err = std::get_if<protocol::Error>(&msg)) {
        if (err->code == "oversizeRecord") ++out->dropped;
        ++out->errors;
      } else if (std::holds_alternative<protocol::ProcExit>(msg)) {
        break;
      }
    } else if (auto* lagged = std::get_if<runtime::Lagged>(&got)) {
      out->lagged += lagged->missed;
    } else {
      break;
    }
  }
  done->set_value();
}

void BM_codex_relay(benchmark::State& state) {
  const auto previous = enginelog::install(std::make_shared<NullSink>());
  const Recording& rec = recording();
  // One runtime for every round: a Codex child's thread-start deadline task
  // keeps its timer for 30 s, so a runtime per round would never run dry.
  boost::asio::io_context io(kIoThreads);
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < kIoThreads; ++i) threads.emplace_back([&io] { io.run(); });

  std::uint64_t lagged = 0;
  std::uint64_t dropped = 0;
  std::uint64_t events = 0;
  for (auto _ : state) {
    child::SpawnRequest request;
    request.agent_id = "bench";
    request.argv = {VANTORY_FAKE_CODEX, "app-server"};
    request.cwd = "/";
    for (const auto& [k, v] : replay_env()) request.env[k] = v;
    protocol::CodexWireSpawn wire;
    wire.approval_policy = "never";
    wire.sandbox = "read-only";
    wire.cwd = "/";
    request.wire = std::move(wire);
    auto spawned = child::spawn(io, std::move(request), child::ChildConfig{});
    if (!spawned) {
      state.SkipWithError(spawned.error().chain().c_str());
      break;
    }
    // Nothing is published before the fake has answered two requests; the
    // subscriber is there long before.
    child::EventReceiver rx = (*spawned)->events->subscribe();
    // Queued while the thread starts, sent when it runs: the turn that replays.
    const auto sent = child::user_message(**spawned, json::Value("go"), "bench", std::nullopt);
    if (!sent) {
      state.SkipWithError("the user message was refused");
      break;
    }
    spawned->reset();  // the tasks hold what they need

    Drained drained;
    std::promise<void> done;
    auto finished = done.get_future();
    boost::asio::co_spawn(io, drain(std::move(rx), &drained, &done), boost::asio::detached);
    if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) fail_with("the child never ended");
    lagged += drained.lagged;
    dropped += drained.dropped;
    events += drained.events;
    // A lag may also swallow the few other messages (the session announcement).
    if (drained.errors != 0 || drained.dropped != 0 || drained.events + drained.lagged < kReplayLines) {
      std::fprintf(stderr, "codex_bench: %llu events, %llu lagged, %llu dropped, %llu errors\n",
                   static_cast<unsigned long long>(drained.events), static_cast<unsigned long long>(drained.lagged),
                   static_cast<unsigned long long>(drained.dropped), static_cast<unsigned long long>(drained.errors));
      state.SkipWithError("the relay did not deliver every line");
      break;
    }
  }
  // The deadline tasks still waiting go with the runtime.
  guard.reset();
  io.stop();
  for (auto& t : threads) t.join();
  enginelog::install(previous);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rec.lines));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rec.bytes.size()));
  state.counters["lines"] = static_cast<double>(rec.lines);
  state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kAvgIterations);
  // Events a subscriber that keeps up loses: 0 unless the drain falls behind.
  state.counters["lagged"] = benchmark::Counter(static_cast<double>(lagged), benchmark::Counter::kAvgIterations);
  state.counters["dropped"] = benchmark::Counter(static_cast<double>(dropped), benchmark::Counter::kAvgIterations);
}

void BM_pipe_json_parse(benchmark::State& state) {
  const Recording& rec = recording();
  for (auto _ : state) {
    Piped p = start_piped({"cat"}, {});
    std::thread writer([&rec, fd = p.in] {
      write_all(fd, rec.bytes);
      ::close(fd);
    });
    std::uint64_t parsed = 0;
    std::string pending;  // the start of a line whose end has not been read yet
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(p.out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("read");
      if (n == 0) break;
      std::string_view chunk(buf, static_cast<std::size_t>(n));
      for (;;) {
        const std::size_t nl = chunk.find('\n');
        if (nl == std::string_view::npos) {
          pending.append(chunk);
          break;
        }
        std::string_view line = chunk.substr(0, nl);
        if (!pending.empty()) {
          pending.append(line);
          line = pending;
        }
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(line, ec);
        if (ec) fail_with("a recorded line did not parse");
        benchmark::DoNotOptimize(v);
        ++parsed;
        pending.clear();
        chunk.remove_prefix(nl + 1);
      }
    }
    writer.join();
    ::close(p.out);
    wait_child(p.pid);
    if (parsed != rec.lines) {
      state.SkipWithError("cat lost lines");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rec.lines));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rec.bytes.size()));
  state.counters["lines"] = static_cast<double>(rec.lines);
}

BENCHMARK(BM_codex_relay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_pipe_json_parse)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
