// The Muse receipt dispatch against plain forwarding: 100,000 recorded lines
// of a `muse serve` turn (the fake muse in flood mode: 85 in 100 are 200-byte
// item/delta notifications, 1 in 100 an approval/request, the rest 1 KiB
// item/completed), each parsed by the stdout pump's line parser and handed to
// child::muse_dispatch of a running session (its commentary tail on a real
// journal, its real stdin queue drained as the stdin writer drains it, one
// subscriber draining the broadcast); against the same lines parsed the same
// way and broadcast as `event` as they are, the floor of any relay that parses
// every line. A round ends when the subscriber has seen the last line.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/child/config.hpp"
#include "engine/child/events.hpp"
#include "engine/child/handle.hpp"
#include "engine/child/muse/dispatch.hpp"
#include "engine/child/muse/driver.hpp"
#include "engine/child/muse/session.hpp"
#include "engine/child/ops/seam.hpp"
#include "engine/child/stdin_queue.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "engine/protocol/client_msg.hpp"
#include "engine/protocol/server_msg.hpp"
#include "runtime/async.hpp"
#include "runtime/wake.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFloodLines = 100'000;
constexpr int kIoThreads = 2;
// A canonical session id: the fake keeps its journal where the driver looks.
constexpr std::string_view kSession = "018f4df7-3e00-7000-8000-00000000be01";

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::abort();
}

[[noreturn]] void fail_with(const std::string& what) {
  std::fprintf(stderr, "muse_bench: %s\n", what.c_str());
  std::abort();
}

// Drops the engine's log lines (hand-shake, acknowledged requests).
struct NullSink : enginelog::LineSink {
  bool write_line(std::string_view) override { return true; }
};

// Lets no signal through: the session's pid is made up.
struct NoSignals : child::SignalFilter {
  bool may_signal(std::uint32_t, int) override { return false; }
};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// What the fake wrote for one session: the replies the hand-shake needs, the
// turn's start and the flood; its journal lies under `data_root`.
struct Recording {
  Recording() = default;
  Recording(Recording&&) = default;
  ~Recording() {
    std::error_code ec;
    if (!data_root.empty()) fs::remove_all(data_root, ec);
  }
  fs::path data_root;
  std::string initialize_reply;
  std::string start_reply;
  std::string turn_started;
  std::vector<std::string> flood;
  std::uint64_t bytes = 0;
  std::uint64_t deltas = 0;
  std::uint64_t approvals = 0;
};

const Recording& recording() {
  static const Recording rec = [] {
    Recording r;
    r.data_root = fs::temp_directory_path() / fmt::format("muse_bench-{}", ::getpid());
    fs::remove_all(r.data_root);
    fs::create_directories(r.data_root);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> extra = {fmt::format("FAKE_MUSE_FLOOD={}", kFloodLines), "FAKE_MUSE_EXIT_AFTER=1",
                                      "FAKE_MUSE_JOURNAL=1", "XDG_DATA_HOME=" + r.data_root.string()};
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    for (std::string& e : extra) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = VANTORY_FAKE_MUSE;
    std::string serve = "serve";
    char* args[] = {program.data(), serve.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], &actions, nullptr, args, envp.data()) != 0) fail("posix_spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The fake answers each line in order: everything can be written at once.
    write_all(in[1], fmt::format(
                         R"({{"jsonrpc":"2.0","id":"vantory-0","method":"initialize","params":{{}}}})"
                         "\n"
                         R"({{"jsonrpc":"2.0","method":"initialized"}})"
                         "\n"
                         R"({{"jsonrpc":"2.0","id":"vantory-1","method":"session/start","params":{{"sessionId":"{}",)"
                         R"("commandId":"c1","workspaceRoot":"/","modelId":"muse-large","approvalMode":"ask"}}}})"
                         "\n"
                         R"({{"jsonrpc":"2.0","id":"vantory-2","method":"turn/start","params":{{"sessionId":"{}",)"
                         R"("commandId":"c2","ifBusy":"steer","reasoningEffort":"","displayText":"go","input":[]}}}})"
                         "\n",
                         kSession, kSession));
    std::string bytes;
    char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail("read");
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(in[1]);
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) fail("waitpid");
    }
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < bytes.size();) {
      const std::size_t nl = bytes.find('\n', at);
      if (nl == std::string::npos) break;
      lines.push_back(bytes.substr(at, nl - at));
      at = nl + 1;
    }
    // initialize, session/start, turn/start replies; turn/started; the user's
    // item; then the flood.
    if (lines.size() < 5 + kFloodLines) fail_with("the fake wrote fewer lines than the flood");
    r.initialize_reply = lines[0];
    r.start_reply = lines[1];
    r.turn_started = lines[3];
    r.flood.assign(lines.begin() + 5, lines.begin() + 5 + kFloodLines);
    for (const std::string& l : r.flood) {
      r.bytes += l.size() + 1;
      if (l.find(R"("method":"item/delta")") != std::string::npos) ++r.deltas;
      if (l.find(R"("method":"approval/request")") != std::string::npos) ++r.approvals;
    }
    if (r.turn_started.find("turn/started") == std::string::npos || r.deltas != kFloodLines * 85 / 100 ||
        r.approvals != kFloodLines / 100) {
      fail_with("the recording is not the flood it should be");
    }
    return r;
  }();
  return rec;
}

// One runtime for every round: the drains run there.
struct Runtime {
  boost::asio::io_context io{kIoThreads};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::vector<std::thread> threads;
  std::shared_ptr<enginelog::LineSink> previous;

  Runtime() : previous(enginelog::install(std::make_shared<NullSink>())) {
    for (int i = 0; i < kIoThreads; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Runtime() {
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    enginelog::install(previous);
  }
};

// The subscriber: counts events until `want` have come (a lag counts what it
// skipped), then says so.
struct Drain {
  std::uint64_t want = 0;
  std::uint64_t events = 0;
  std::uint64_t lagged = 0;
  std::promise<void> done;
};
boost::asio::awaitable<void> drain_events(child::EventReceiver rx, Drain* d) {
  while (d->events + d->lagged < d->want) {
    runtime::Recv<child::EventPtr> got = co_await runtime::recv(rx);
    if (auto* e = std::get_if<0>(&got)) {
      if (std::holds_alternative<protocol::Event>((*e)->msg)) ++d->events;
    } else if (auto* lagged = std::get_if<runtime::Lagged>(&got)) {
      d->lagged += lagged->missed;
    } else {
      break;
    }
  }
  d->done.set_value();
}

// The stdin writer's side of the queue, writing nowhere, until the queue closes.
boost::asio::awaitable<void> drain_stdin(child::StdinQueue queue, std::shared_ptr<std::atomic<std::uint64_t>> lines) {
  for (;;) {
    if (std::optional<std::string> line = queue.channel->try_recv()) {
      child::note_written(queue, line->size());
      lines->fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    if (queue.channel->closed()) co_return;
    const runtime::detail::AwaitableWake wake(co_await boost::asio::this_coro::executor);
    const runtime::detail::WakeRegistration on_line(*queue.channel, queue.channel->notify_when_ready(wake.callback()));
    co_await wake.wait();
  }
}

child::ChildConfig bench_config() {
  child::ChildConfig config;
  config.signal_filter = std::make_shared<NoSignals>();
  return config;
}

protocol::MuseMsp bench_spawn() {
  protocol::MuseMsp spawn;
  spawn.model_id = "muse-large";
  spawn.reasoning_effort = "medium";
  spawn.approval_mode = "ask";
  spawn.workspace_root = "/";
  return spawn;
}

// Hands `each` every line, in bursts of what one 64 KiB read of the pipe
// holds: the stdout pump publishes the values of one read under one
// WakeBatch, so the subscriber is woken once per read.
template <class Each>
void in_reads(std::vector<std::string>& lines, Each each) {
  constexpr std::size_t kRead = 65'536;
  for (std::size_t i = 0; i < lines.size();) {
    const runtime::WakeBatch burst;
    for (std::size_t bytes = 0; i < lines.size() && bytes < kRead; ++i) {
      bytes += lines[i].size() + 1;
      each(lines[i]);
    }
  }
}

// A line parsed as the stdout pump parses it.
wire::seam::LineValue parse_line(wire::seam::LineParser& parser, std::string& line) {
  const std::string_view text = line;
  wire::seam::LineValue read = parser.read(line, text);
  if (!read.value) fail_with("a recorded line did not parse");
  return read;
}

void report(benchmark::State& state, std::uint64_t lagged, std::uint64_t stdin_lines) {
  const Recording& rec = recording();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rec.flood.size()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rec.bytes));
  state.counters["lines"] = static_cast<double>(rec.flood.size());
  // Events a subscriber that keeps up loses: 0 unless the drain falls behind.
  state.counters["lagged"] = benchmark::Counter(static_cast<double>(lagged), benchmark::Counter::kAvgIterations);
  state.counters["stdin"] = benchmark::Counter(static_cast<double>(stdin_lines), benchmark::Counter::kAvgIterations);
}

void BM_muse_dispatch(benchmark::State& state) {
  const Recording& rec = recording();
  Runtime rt;
  const child::ChildConfig config = bench_config();
  std::uint64_t lagged = 0;
  std::uint64_t stdin_lines = 0;
  for (auto _ : state) {
    // A running session of its own each round: the hand-shake through the
    // driver, with the journal's commentary tail at the journal's end.
    child::ChildState child = child::ChildState::make(config);
    auto written = std::make_shared<std::atomic<std::uint64_t>>(0);
    boost::asio::co_spawn(rt.io, drain_stdin(child.stdin_queue, written), boost::asio::detached);
    child::MuseSessionPtr session = child::make_muse_session("bench", bench_spawn(), std::nullopt, child, config, 1,
                                                             false, rec.data_root / "muse");
    wire::seam::LineParser parser(child::Driver{child::Muse{session}});
    if (!child::muse_send_initialize(*session)) fail_with("initialize was not queued");
    for (std::string line : {rec.initialize_reply, rec.start_reply, rec.turn_started}) {
      wire::seam::LineValue read = parse_line(parser, line);
      child::muse_dispatch(*session, std::move(read.value), false, std::move(read.raw));
    }
    if (!child::is_running(session->state.with([](const child::MuseState& s) { return s.phase; })))
      fail_with("the session did not start");
    if (!session->commentary.with([](const std::optional<child::JournalTail>& t) { return t.has_value(); }))
      fail_with("the session has no commentary tail");
    std::vector<std::string> lines = rec.flood;
    Drain drain;
    drain.want = lines.size();
    auto finished = drain.done.get_future();
    boost::asio::co_spawn(rt.io, drain_events(child.events->subscribe(), &drain), boost::asio::detached);

    const auto begun = std::chrono::steady_clock::now();
    in_reads(lines, [&](std::string& line) {
      wire::seam::LineValue read = parse_line(parser, line);
      child::muse_dispatch(*session, std::move(read.value), false, std::move(read.raw));
    });
    if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) fail_with("the drain never ended");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());

    lagged += drain.lagged;
    child::close_queue(child.stdin_queue);
    stdin_lines += written->load();
    const std::size_t pending = child.pending_requests->with([](const auto& p) { return p.size(); });
    if (pending != rec.approvals) {
      state.SkipWithError("the approvals were not all filed");
      break;
    }
  }
  report(state, lagged, stdin_lines);
}

void BM_parse_forward(benchmark::State& state) {
  const Recording& rec = recording();
  Runtime rt;
  const child::ChildConfig config = bench_config();
  std::uint64_t lagged = 0;
  for (auto _ : state) {
    child::ChildState child = child::ChildState::make(config);
    wire::seam::LineParser parser(child::Driver{child::Muse{}});
    std::vector<std::string> lines = rec.flood;
    Drain drain;
    drain.want = lines.size();
    auto finished = drain.done.get_future();
    boost::asio::co_spawn(rt.io, drain_events(child.events->subscribe(), &drain), boost::asio::detached);

    const auto begun = std::chrono::steady_clock::now();
    in_reads(lines, [&](std::string& line) {
      wire::seam::LineValue read = parse_line(parser, line);
      child::emit(*child.events, protocol::Event{std::move(read.value), std::move(read.raw)});
    });
    if (finished.wait_for(std::chrono::seconds(60)) != std::future_status::ready) fail_with("the drain never ended");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
    lagged += drain.lagged;
  }
  report(state, lagged, 0);
}

BENCHMARK(BM_muse_dispatch)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_parse_forward)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
