// The engine client against bare Boost.Beast, in one run:
//
// BM_client_send_latency: `send` of a userMessage through the client (the
// link's queue and its "corrald-io" thread) until the fake claude behind the
// real corrald has logged the line; BM_beast_send_latency: the same envelope
// written by a bare synchronous Beast WebSocket to the same engine and child.
// Both report p50_us and p99_us. A third connection spawns the child and
// reads what the engine sends for it, so both measured connections only send.
//
// BM_client_event_relay: bursts of 2,000 pre-encoded 1 KiB `event` frames that
// fake_engine writes at socket speed, through the client's link, frame loop
// and frame handler into counting frame effects (records/s);
// BM_beast_event_relay: a bare Beast client reading the same bursts and
// parsing each with boost::json::parse. Each errs on a lost, doubled or
// reordered record.
//
// The engine is the corrald of this build tree unless VANTORY_CORRALD_BIN
// names another; the fakes are the build tree's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/state/send.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/engine_services.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervisor.hpp"
#include "bench/relay_fixtures.hpp"
#include "engine/protocol/client_msg.hpp"
#include "engine/protocol/write_client_msg.hpp"
#include "json/value.hpp"
#include "tests/e2e/harness.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace cc = corrald_client;
namespace fs = std::filesystem;
using relay_bench::BareWs;
using relay_bench::BurstEngine;
using relay_bench::Clock;
using relay_bench::kBurst;
using relay_bench::kRecordBytes;
using relay_bench::kWait;
constexpr auto bench_skip = relay_bench::skip;
constexpr auto bench_envelope = relay_bench::envelope;

double bench_percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// Frame effects that count each record of agent a1 and check its order.
class CountingEffects : public relay_bench::NullEffects {
 public:
  void emit_frame(std::string_view, const protocol::ServerMsg& frame) override {
    const auto* event = std::get_if<protocol::Event>(&frame);
    if (!event || !event->payload || !event->payload->is_object()) return;
    const auto* seq = event->payload->as_object().if_contains("seq");
    if (!seq) return;
    const std::uint64_t n = seq->to_number<std::uint64_t>();
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (n != count_ % kBurst) bad_ = true;
      ++count_;
      // The waiter only cares about whole bursts (or a fault).
      wake = bad_ || count_ % kBurst == 0;
    }
    if (wake) cv_.notify_all();
  }

  // Waits until `total` records were counted; false at the deadline or on
  // a record out of order.
  bool wait_for(std::uint64_t total) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, Clock::now() + kWait, [&] { return count_ >= total || bad_; });
    return count_ == total && !bad_;
  }

 private:
  std::mutex mutex_;  // guards count_ and bad_
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
  bool bad_ = false;
};

// Hands every frame's calls to the one counter.
class ForwardingEffects : public relay_bench::NullEffects {
 public:
  explicit ForwardingEffects(std::shared_ptr<cc::FrameEffects> to) : to_(std::move(to)) {}
  void emit_frame(std::string_view a, const protocol::ServerMsg& f) override { to_->emit_frame(a, f); }

 private:
  std::shared_ptr<cc::FrameEffects> to_;
};

class BenchServices : public cc::EngineServices {
 public:
  explicit BenchServices(std::string token) : token_(std::move(token)) {}
  std::expected<std::string, std::string> load_token() override { return token_; }
  cc::LocalBuildFacts local_build() override {
    return cc::LocalBuildFacts{std::nullopt, installed, cc::app_build_number(), false};
  }
  std::unique_ptr<cc::FrameEffects> frame_effects(const cc::ClientPtr&, std::chrono::nanoseconds) override {
    return std::make_unique<ForwardingEffects>(effects);
  }
  std::optional<std::string> installed;
  std::shared_ptr<cc::FrameEffects> effects = std::make_shared<CountingEffects>();

 private:
  std::string token_;
};

// A supervised client of the engine on `port`.
struct BenchClient {
  std::shared_ptr<BenchServices> services;
  cc::ClientPtr client;
  std::unique_ptr<cc::Supervision> supervision;
  BenchClient(std::uint16_t port, std::string token, std::optional<std::string> installed_build = std::nullopt)
      : services(std::make_shared<BenchServices>(std::move(token))),
        client(cc::CorraldClient::create(cc::Endpoint::local(port))) {
    services->installed = std::move(installed_build);
    supervision = std::make_unique<cc::Supervision>(client, services);
  }
  ~BenchClient() { supervision->stop(); }
  bool ready() const {
    const auto deadline = Clock::now() + kWait;
    while (!client->is_ready()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

// Follows a growing file for lines holding a needle.
class RecordTail {
 public:
  explicit RecordTail(fs::path path) : path_(std::move(path)) {}
  bool wait_for(std::string_view needle) {
    const auto deadline = Clock::now() + kWait;
    for (;;) {
      std::ifstream in(path_, std::ios::binary);
      if (in) {
        in.seekg(static_cast<std::streamoff>(read_));
        std::string more((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        read_ += more.size();
        seen_ += more;
        if (const auto at = seen_.find(needle); at != std::string::npos) {
          seen_.erase(0, at + needle.size());
          return true;
        }
        if (seen_.size() > 4096) seen_.erase(0, seen_.size() - 4096);
      }
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  }

 private:
  fs::path path_;
  std::size_t read_ = 0;
  std::string seen_;
};

protocol::Spawn bench_spawn(const e2e::Engine& e, const fs::path& record) {
  protocol::Spawn s;
  s.argv = {
      VANTORY_FAKE_CLAUDE,     "-p", "--verbose", "--input-format", "stream-json", "--output-format", "stream-json",
      "--replay-user-messages"};
  fs::create_directories(e.dir() / "work");
  s.cwd = (e.dir() / "work").string();
  s.env["HOME"] = (e.dir() / "home").string();
  s.env["FAKE_CLAUDE_RECORD"] = record.string();
  s.env["FAKE_CLAUDE_REPLY"] = "ok";
  return s;
}

protocol::UserMessage bench_message(std::size_t i) {
  protocol::UserMessage m;
  m.content = json::Value(json::String("bench-line-" + std::to_string(i) + "."));
  m.message_id = "m" + std::to_string(i);
  return m;
}

std::string bench_needle(std::size_t i) { return "bench-line-" + std::to_string(i) + "."; }

void report_latency(benchmark::State& state, const std::vector<double>& us) {
  state.counters["p50_us"] = bench_percentile(us, 0.50);
  state.counters["p99_us"] = bench_percentile(us, 0.99);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// The connection that spawns the child and keeps reading what the engine
// sends for it, so that the measured connection only sends.
class Spawner {
 public:
  bool start(const e2e::Engine& engine, const fs::path& record) {
    auto ws = e2e::WsClient::connect(engine.endpoint(), engine.token());
    if (!ws) return false;
    ws_.emplace(std::move(*ws));
    if (!ws_->hello()) return false;
    auto spawn = protocol::encode_client_envelope(2, "a1", bench_spawn(engine, record));
    if (!spawn || !ws_->send_text(*spawn)) return false;
    if (!ws_->read_until([](std::string_view t) { return t.find("\"spawned\"") != std::string_view::npos; })) {
      return false;
    }
    reader_ = std::thread([this] {
      while (!done_.load() && ws_->is_open()) (void)ws_->read_text(std::chrono::milliseconds(200));
    });
    return true;
  }
  ~Spawner() {
    done_ = true;
    if (reader_.joinable()) reader_.join();
  }

 private:
  std::optional<e2e::WsClient> ws_;
  std::thread reader_;
  std::atomic<bool> done_{false};
};

void BM_client_send_latency(benchmark::State& state) {
  auto engine = e2e::Engine::start({});
  if (!engine) return bench_skip(state, "corrald did not start: " + engine.error());
  const fs::path record = (*engine)->dir() / "stdin.log";
  BenchClient c((*engine)->endpoint().port, (*engine)->token());
  if (!c.ready()) return bench_skip(state, "the client did not become ready");
  Spawner spawner;
  if (!spawner.start(**engine, record)) return bench_skip(state, "the spawn failed");
  RecordTail tail(record);
  std::size_t i = 0;
  // The first line waits for the child to start.
  if (auto s = cc::send(c.client, "a1", bench_message(i)); !s || !tail.wait_for(bench_needle(i))) {
    return bench_skip(state, "the child never logged the first line");
  }
  std::vector<double> us;
  for (auto _ : state) {
    ++i;
    const auto t0 = Clock::now();
    if (auto s = cc::send(c.client, "a1", bench_message(i)); !s) return bench_skip(state, "send: " + s.error());
    if (!tail.wait_for(bench_needle(i))) return bench_skip(state, "a line was lost");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report_latency(state, us);
}
BENCHMARK(BM_client_send_latency)->UseRealTime()->Iterations(2000);

void BM_beast_send_latency(benchmark::State& state) {
  auto engine = e2e::Engine::start({});
  if (!engine) return bench_skip(state, "corrald did not start: " + engine.error());
  const fs::path record = (*engine)->dir() / "stdin.log";
  BareWs ws;
  if (!ws.open((*engine)->endpoint().port, (*engine)->token())) return bench_skip(state, "connect failed");
  if (!ws.send(bench_envelope(std::nullopt, cc::main_hello())) || !ws.read()) return bench_skip(state, "hello");
  Spawner spawner;
  if (!spawner.start(**engine, record)) return bench_skip(state, "the spawn failed");
  RecordTail tail(record);
  std::size_t i = 0;
  if (!ws.send(bench_envelope("a1", bench_message(i))) || !tail.wait_for(bench_needle(i))) {
    return bench_skip(state, "the child never logged the first line");
  }
  std::vector<double> us;
  for (auto _ : state) {
    ++i;
    const auto t0 = Clock::now();
    // Encoded inside the measure, as the client encodes inside `send`.
    if (!ws.send(bench_envelope("a1", bench_message(i)))) return bench_skip(state, "send failed");
    if (!tail.wait_for(bench_needle(i))) return bench_skip(state, "a line was lost");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report_latency(state, us);
}
BENCHMARK(BM_beast_send_latency)->UseRealTime()->Iterations(2000);

void BM_client_event_relay(benchmark::State& state) {
  BurstEngine fake;
  if (fake.port == 0) return bench_skip(state, "fake_engine did not start");
  BenchClient c(fake.port, "bench", std::string("fake-build"));
  c.client->attach_view("a1");
  if (!c.ready()) return bench_skip(state, "the client did not become ready");
  auto* counter = static_cast<CountingEffects*>(c.services->effects.get());
  std::uint64_t total = 0;
  for (auto _ : state) {
    if (auto s = c.client->send_here(std::nullopt, protocol::Ping{}); !s)
      return bench_skip(state, "ping: " + s.error());
    total += kBurst;
    if (!counter->wait_for(total)) return bench_skip(state, "a record was lost, doubled or reordered");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.SetBytesProcessed(static_cast<std::int64_t>(total * kRecordBytes));
}
BENCHMARK(BM_client_event_relay)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_beast_event_relay(benchmark::State& state) { relay_bench::beast_event_relay(state); }
BENCHMARK(BM_beast_event_relay)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
