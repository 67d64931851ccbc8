// Relay throughput of a child's stdout: stream-json lines from a real child
// process (the fake claude in flood mode) through child::spawn's stdout pump and
// record handling to the event broadcast, drained by one subscriber; against
// the same bytes moved through `cat` from a pipe, the floor a relay can reach.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "engine/child/ops/spawn.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "runtime/async.hpp"

extern char** environ;

namespace {

constexpr std::uint64_t kRecords = 100'000;
constexpr std::uint64_t kRecordBytes = 1024;
constexpr int kIoThreads = 2;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::abort();
}

// Drops the engine's log lines (one child_spawn line per iteration).
struct NullSink : enginelog::LineSink {
  bool write_line(std::string_view) override { return true; }
};

std::vector<std::string> flood_env() {
  return {"FAKE_CLAUDE_FLOOD=" + std::to_string(kRecords), "FAKE_CLAUDE_FLOOD_BYTES=" + std::to_string(kRecordBytes)};
}

std::vector<std::string> flood_argv() {
  return {VANTORY_FAKE_CLAUDE, "-p", "--verbose", "--input-format", "stream-json", "--output-format", "stream-json"};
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

// The flood output of the fake, byte for byte, for the baseline.
const std::string& flood_bytes() {
  static const std::string bytes = [] {
    Piped p = start_piped(flood_argv(), flood_env());
    ::close(p.in);
    std::string out;
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(p.out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("read");
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(p.out);
    wait_child(p.pid);
    return out;
  }();
  return bytes;
}

// What the subscriber saw.
struct Drained {
  std::uint64_t events = 0;
  std::uint64_t lagged = 0;
};

// The one subscriber: drains the broadcast on the engine's runtime until the
// child's exit is announced.
boost::asio::awaitable<void> drain(child::EventReceiver rx, Drained* out) {
  for (;;) {
    runtime::Recv<child::EventPtr> got = co_await runtime::recv(rx);
    if (auto* e = std::get_if<0>(&got)) {
      if (std::holds_alternative<protocol::Event>((*e)->msg)) ++out->events;
      if (std::holds_alternative<protocol::ProcExit>((*e)->msg)) co_return;
    } else if (auto* lagged = std::get_if<runtime::Lagged>(&got)) {
      out->lagged += lagged->missed;
    } else {
      co_return;
    }
  }
}

void BM_child_relay(benchmark::State& state) {
  const auto previous = enginelog::install(std::make_shared<NullSink>());
  const std::uint64_t bytes = flood_bytes().size();
  std::uint64_t lost = 0;
  for (auto _ : state) {
    boost::asio::io_context io(kIoThreads);
    child::SpawnRequest request;
    request.agent_id = "bench";
    request.argv = flood_argv();
    request.cwd = "/";
    request.env = {{"FAKE_CLAUDE_FLOOD", std::to_string(kRecords)},
                   {"FAKE_CLAUDE_FLOOD_BYTES", std::to_string(kRecordBytes)}};
    // The io_context does not run yet, so nothing is published before the
    // subscriber is there.
    auto spawned = child::spawn(io, std::move(request), child::ChildConfig{});
    if (!spawned) {
      state.SkipWithError(spawned.error().chain().c_str());
      break;
    }
    child::EventReceiver rx = (*spawned)->events->subscribe();
    spawned->reset();  // the tasks hold what they need

    Drained drained;
    boost::asio::co_spawn(io, drain(std::move(rx), &drained), boost::asio::detached);
    std::vector<std::thread> threads;
    for (int i = 0; i < kIoThreads; ++i) threads.emplace_back([&io] { io.run(); });
    for (auto& t : threads) t.join();  // the child's tasks and the drain have all ended
    lost += drained.lagged;
    // A lag may also swallow the few other messages (the session announcement).
    if (drained.events > kRecords || drained.events + drained.lagged < kRecords) {
      std::fprintf(stderr, "child_bench: %llu events, %llu lagged, %llu records\n",
                   static_cast<unsigned long long>(drained.events), static_cast<unsigned long long>(drained.lagged),
                   static_cast<unsigned long long>(kRecords));
      state.SkipWithError("the relay did not deliver every record");
      break;
    }
  }
  enginelog::install(previous);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["records"] = static_cast<double>(kRecords);
  // Events a subscriber that keeps up loses: 0 unless the drain falls behind.
  state.counters["lagged"] = benchmark::Counter(static_cast<double>(lost), benchmark::Counter::kAvgIterations);
}

void BM_pipe_cat(benchmark::State& state) {
  const std::string& bytes = flood_bytes();
  for (auto _ : state) {
    Piped p = start_piped({"cat"}, {});
    std::thread writer([&bytes, fd = p.in] {
      std::string_view rest = bytes;
      while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("write");
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(fd);
    });
    std::uint64_t got = 0;
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(p.out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("read");
      if (n == 0) break;
      got += static_cast<std::uint64_t>(n);
    }
    writer.join();
    ::close(p.out);
    wait_child(p.pid);
    if (got != bytes.size()) {
      state.SkipWithError("cat lost bytes");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_child_relay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_pipe_cat)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
