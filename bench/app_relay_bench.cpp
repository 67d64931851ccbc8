// The engine client's event relay through the application's real frame
// effects, against bare Boost.Beast, in one run:
//
// BM_app_event_relay: bursts of 2,000 pre-encoded 1 KiB `event` frames that
// fake_engine writes at socket speed, through the client's link, frame loop,
// frame handler and the real AppFrameEffects (the event name rule, the
// ServerMsg writer) into an event sink that counts each record and checks its
// order; a view is attached to the agent. BM_beast_event_relay: a bare Beast
// client reading the same bursts and parsing each with boost::json::parse.
// Each errs on a lost, doubled or reordered record.
//
// The fakes are the build tree's.
#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <charconv>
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

#include "agents-plugin/corrald_client/app_effects.hpp"
#include "agents-plugin/corrald_client/client.hpp"
#include "agents-plugin/corrald_client/engine_services.hpp"
#include "agents-plugin/corrald_client/supervisor.hpp"
#include "engine/protocol/client_msg.hpp"
#include "engine/protocol/write_client_msg.hpp"
#include "tests/e2e/harness.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace cc = corrald_client;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBurst = 2000;
constexpr std::size_t kRecordBytes = 1024;
constexpr auto kWait = std::chrono::seconds(30);

void relay_skip(benchmark::State& state, std::string why) {
  static thread_local std::string text;
  text = std::move(why);
  state.SkipWithError(text.c_str());
}

// The application's event sink: counts the gui:event:a1 records and checks
// their order by the "seq" each carries.
class CountingApp : public cc::EffectsApp {
 public:
  std::expected<void, std::string> emit(std::string_view event, std::string_view payload) override {
    if (event != "gui:event:a1") return {};
    const auto at = payload.find("\"seq\":");
    std::uint64_t n = 0;
    const bool read = at != std::string_view::npos &&
                      std::from_chars(payload.data() + at + 6, payload.data() + payload.size(), n).ec == std::errc{};
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      if (!read || n != count_ % kBurst) bad_ = true;
      ++count_;
      wake = bad_ || count_ % kBurst == 0;
    }
    if (wake) cv_.notify_all();
    return {};
  }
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

class RelayServices : public cc::EngineServices {
 public:
  explicit RelayServices(std::shared_ptr<cc::EffectsApp> app) : app_(std::move(app)) {}
  std::expected<std::string, std::string> load_token() override { return std::string("bench"); }
  cc::LocalBuildFacts local_build() override {
    return cc::LocalBuildFacts{std::nullopt, std::string("fake-build"), cc::app_build_number(), false};
  }
  std::unique_ptr<cc::FrameEffects> frame_effects(const cc::ClientPtr&, std::chrono::nanoseconds decode) override {
    return std::make_unique<cc::AppFrameEffects>(app_, decode);
  }

 private:
  std::shared_ptr<cc::EffectsApp> app_;
};

// fake_engine playing one burst of kBurst 1 KiB events after every ping.
struct RelayBurstEngine {
  e2e::ScratchDir dir;
  std::optional<e2e::Process> process;
  std::uint16_t port = 0;
  RelayBurstEngine() {
    std::ofstream(dir.path() / "script") << "session\nwelcome\nmark\nwait \"type\":\"ping\"\nburst " << kBurst << " "
                                         << kRecordBytes << "\nloop\n";
    auto p = e2e::Process::spawn(VANTORY_FAKE_ENGINE, {VANTORY_FAKE_ENGINE},
                                 {"FAKE_ENGINE_SCRIPT=" + (dir.path() / "script").string(),
                                  "FAKE_ENGINE_PORT_FILE=" + (dir.path() / "port").string()},
                                 dir.path(), dir.path() / "out", dir.path() / "err");
    if (!p) return;
    process.emplace(std::move(*p));
    const auto deadline = Clock::now() + kWait;
    while (Clock::now() < deadline) {
      std::ifstream in(dir.path() / "port");
      std::string text;
      if (std::getline(in, text) && !in.eof()) {
        port = static_cast<std::uint16_t>(std::stoul(text));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~RelayBurstEngine() {
    if (process) process->kill_and_reap();
  }
};

// A bare synchronous Beast client with the engine's bearer header.
struct RelayBareWs {
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws{io};
  bool open(std::uint16_t port, const std::string& token) {
    beast::error_code ec;
    ws.next_layer().connect({asio::ip::address_v4::loopback(), port}, ec);
    if (ec) return false;
    ws.next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
    ws.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
    ws.read_message_max(std::size_t{64} << 20);
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
    return !ec;
  }
  bool send(const std::string& text) {
    beast::error_code ec;
    ws.text(true);
    ws.write(asio::buffer(text), ec);
    return !ec;
  }
  std::optional<std::string> read() {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }
};

std::string relay_envelope(std::optional<std::string_view> agent, const protocol::ClientMsg& msg) {
  auto text = protocol::encode_client_envelope(2, agent, msg);
  return text ? *text : std::string();
}

void BM_app_event_relay(benchmark::State& state) {
  RelayBurstEngine fake;
  if (fake.port == 0) return relay_skip(state, "fake_engine did not start");
  auto app = std::make_shared<CountingApp>();
  auto services = std::make_shared<RelayServices>(app);
  auto client = cc::CorraldClient::create(cc::Endpoint::local(fake.port), cc::ClientRole::Primary, app);
  client->attach_view("a1");
  cc::Supervision supervision(client, services);
  const auto deadline = Clock::now() + kWait;
  while (!client->is_ready()) {
    if (Clock::now() >= deadline) return relay_skip(state, "the client did not become ready");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::uint64_t total = 0;
  for (auto _ : state) {
    if (auto s = client->send_here(std::nullopt, protocol::Ping{}); !s) return relay_skip(state, "ping: " + s.error());
    total += kBurst;
    if (!app->wait_for(total)) return relay_skip(state, "a record was lost, doubled or reordered");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.SetBytesProcessed(static_cast<std::int64_t>(total * kRecordBytes));
}
BENCHMARK(BM_app_event_relay)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_beast_event_relay(benchmark::State& state) {
  RelayBurstEngine fake;
  if (fake.port == 0) return relay_skip(state, "fake_engine did not start");
  RelayBareWs ws;
  if (!ws.open(fake.port, "bench")) return relay_skip(state, "connect failed");
  if (!ws.send(relay_envelope(std::nullopt, cc::main_hello())) || !ws.read()) return relay_skip(state, "hello");
  const std::string ping = relay_envelope(std::nullopt, protocol::Ping{});
  std::uint64_t total = 0;
  for (auto _ : state) {
    if (!ws.send(ping)) return relay_skip(state, "ping failed");
    for (std::size_t expect = 0; expect < kBurst; ++expect) {
      auto text = ws.read();
      if (!text) return relay_skip(state, "read failed");
      boost::system::error_code ec;
      const boost::json::value v = boost::json::parse(*text, ec);
      const auto* seq = ec || !v.is_object()
                            ? nullptr
                            : v.as_object().at("msg").as_object().at("payload").as_object().if_contains("seq");
      if (!seq || seq->to_number<std::uint64_t>() != expect) {
        return relay_skip(state, "a record was lost, doubled or reordered");
      }
    }
    total += kBurst;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  state.SetBytesProcessed(static_cast<std::int64_t>(total * kRecordBytes));
}
BENCHMARK(BM_beast_event_relay)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
