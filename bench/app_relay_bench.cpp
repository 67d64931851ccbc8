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

#include "agents-plugin/engine_link/corrald_client/effects/app_effects.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/engine_services.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/supervisor.hpp"
#include "bench/relay_fixtures.hpp"
#include "engine/protocol/client_msg.hpp"

namespace {

namespace cc = corrald_client;
using relay_bench::Clock;
using relay_bench::kBurst;
using relay_bench::kRecordBytes;
using relay_bench::kWait;
constexpr auto relay_skip = relay_bench::skip;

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

void BM_app_event_relay(benchmark::State& state) {
  relay_bench::BurstEngine fake;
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

void BM_beast_event_relay(benchmark::State& state) { relay_bench::beast_event_relay(state); }
BENCHMARK(BM_beast_event_relay)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
