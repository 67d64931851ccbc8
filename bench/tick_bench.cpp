// One housekeeping tick of an engine link over 500 agents, 20 of them busy
// for longer than the settle period (80 more in a turn), with the other slot's /health (and its
// /ready) answered by the corrald of the same build tree, against the same
// /health GET with the plain probe. Each errs when a stale agent is left busy
// or the probe fails. Real time; the process runs in a network namespace of
// its own (the slot ports are fixed).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/engine_link/corrald_client/link/probes.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"
#include "agents-plugin/engine_link/corrald_client/tick/link_tick.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "testing/netns.hpp"
#include "tests/e2e/harness.hpp"

namespace {

namespace cc = corrald_client;
using namespace std::chrono_literals;

constexpr int kAgents = 500;
constexpr int kStale = 20;
constexpr int kInTurn = 80;

// The engine log's lines go nowhere while the benchmark runs.
struct QuietSink final : enginelog::LineSink {
  bool write_line(std::string_view) override { return true; }
};

// The real corrald on the other slot (3045), started once.
e2e::Engine* other_slot() {
  static std::unique_ptr<e2e::Engine> engine = [] {
    e2e::EngineConfig cfg;
    cfg.listen = e2e::EngineConfig::Listen::none;
    cfg.args = {"--port", std::to_string(cc::kSlotPortB)};
    auto started = e2e::Engine::launch(cfg);
    if (!started) return std::unique_ptr<e2e::Engine>();
    for (int i = 0; i < 600 && !cc::probe_health_json(cc::kSlotPortB); ++i) std::this_thread::sleep_for(50ms);
    return std::move(*started);
  }();
  return engine.get();
}

std::string agent_id(int i) { return fmt::format("agent-{:04}", i); }

void BM_link_tick(benchmark::State& state) {
  if (other_slot() == nullptr || !cc::probe_health_json(cc::kSlotPortB)) {
    state.SkipWithError("no corrald on the other slot");
    return;
  }
  const auto previous = enginelog::install(std::make_shared<QuietSink>());
  const cc::ClientPtr client = cc::CorraldClient::create(cc::Endpoint::local(0), cc::ClientRole::Primary);
  client->port.set(cc::kSlotPortA);
  const cc::Instant now = cc::Clock::now();
  // 20 stale busy agents, 80 busy in a turn, the rest idle; all spoke
  // lately but the stale ones.
  for (int i = 0; i < kAgents; ++i) {
    const std::string id = agent_id(i);
    client->live_children.with([&](auto& s) { s.insert(id); });
    client->last_output.with([&](auto& m) { m[id] = i < kStale ? now - 400s : now - 10s; });
    if (i >= kStale && i < kStale + kInTurn) client->turns.with([&](auto& s) { s.insert(id); });
  }
  cc::TickEnv env;
  env.timings.other_slot_every = 0s;
  cc::TickCells cells(now);
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kAgents; ++i) {
      (void)cc::note_agent_status(*client, agent_id(i), i < kStale + kInTurn ? "busy" : "idle");
    }
    cells.other_seen_idle = false;  // the idle engine is seen idle every round, never retired
    state.ResumeTiming();
    cc::link_tick(client, cells, env, now);
    state.PauseTiming();
    for (int i = 0; i < kStale; ++i) {
      if (client->agent_status_word(agent_id(i)) != "done") {
        state.SkipWithError("a stale agent was left busy");
        break;
      }
    }
    if (!cells.other_seen_idle) state.SkipWithError("the other slot's idle engine was not seen");
    state.ResumeTiming();
  }
  enginelog::install(previous);
}

void BM_health_probe(benchmark::State& state) {
  if (other_slot() == nullptr) {
    state.SkipWithError("no corrald on the other slot");
    return;
  }
  for (auto _ : state) {
    auto health = cc::probe_health_json(cc::kSlotPortB, 1500ms);
    if (!health) {
      state.SkipWithError("the probe failed");
      break;
    }
    benchmark::DoNotOptimize(health);
  }
}

BENCHMARK(BM_link_tick)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_health_probe)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // A namespace of its own for the process (before any thread starts): 3045 is fixed.
  if (::unshare(CLONE_NEWNET) != 0 || !testing_support::loopback_up()) {
    std::fprintf(stderr, "tick_bench: no network namespace can be made here\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
