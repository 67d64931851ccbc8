// The engine backend's diff of the user's workspace against the engine
// store's document, on the file store benchmark's 1,000 agents: one agent
// renamed, and everything reordered (projects and agent lists reversed,
// orders renumbered). Each checks once, untimed, that its operations applied
// to the base by the engine's own routine give the workspace back. The
// baseline parses and serializes the same workspace text with Boost.JSON.
// All count the workspace text's bytes, against the process's CPU time (the
// conversion a diff starts may take another thread).
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <string>

#include "agents-plugin/workspace_store/app_store/diff.hpp"
#include "agents-plugin/workspace_store/app_store/engine_view.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "bench/workspace_gen.hpp"
#include "engine/migrate/migrate.hpp"
#include "engine/migrate/order_keys.hpp"
#include "engine/store_core/apply.hpp"
#include "engine/store_core/hlc.hpp"

namespace {

constexpr const char* kBenchEngine = "0123abcd-0000-4000-8000-00000000b001";

bool sdb_apply(store::StoreDoc& doc, const store::engine_backend::WireOps& ops) {
  store::hlc::Clock clock{std::nullopt, store::hlc::node_of(doc.engine_id)};
  return !store::apply_ops(doc, clock, ops, 1'800'000'000'000);
}

// The order the engine keeps: agents by thread key; tasks by id (not edited here).
std::string sdb_normal_text(workspace::Workspace ws) {
  for (auto& p : ws.projects) {
    p.available = true;
    std::stable_sort(p.agents.begin(), p.agents.end(), [](const workspace::Agent& a, const workspace::Agent& b) {
      return store::order::thread_key(a.important, a.order, a.created_at, a.id) <
             store::order::thread_key(b.important, b.order, b.created_at, b.id);
    });
    std::stable_sort(p.tasks.begin(), p.tasks.end(),
                     [](const workspace::Task& a, const workspace::Task& b) { return a.id < b.id; });
  }
  auto text = workspace_codec::encode(ws);
  return text ? *text : std::string();
}

struct SdbEnv {
  workspace::Workspace ws = bench_support::generated_workspace(10);
  std::string text;
  store::StoreDoc base;
  bool ok = false;

  SdbEnv() {
    auto encoded = workspace_codec::encode(ws);
    if (!encoded) return;
    text = *encoded;
    auto doc = store::migrate::migrate_v1(text, {}, kBenchEngine, 1'700'000'000'000, false);
    if (!doc) return;
    base = std::move(*doc);
    // The first save after the import, so that the base holds thread keys.
    auto first = store::engine_backend::diff_ops(base, ws);
    ok = first && sdb_apply(base, *first);
  }
};

const SdbEnv& sdb_env() {
  static const SdbEnv env;
  return env;
}

void sdb_run(benchmark::State& state, const workspace::Workspace& edited) {
  const SdbEnv& env = sdb_env();
  if (!env.ok) {
    state.SkipWithError("the base could not be built");
    return;
  }
  {
    auto ops = store::engine_backend::diff_ops(env.base, edited);
    store::StoreDoc copy = env.base;
    if (!ops || !sdb_apply(copy, *ops)) {
      state.SkipWithError("the operations do not apply to the base");
      return;
    }
    auto view = store::engine_backend::view_of(std::move(copy));
    if (!view || sdb_normal_text(view->workspace) != sdb_normal_text(edited)) {
      state.SkipWithError("the operations do not give the workspace back");
      return;
    }
    state.counters["ops"] = static_cast<double>(ops->size());
  }
  for (auto _ : state) {
    auto ops = store::engine_backend::diff_ops(env.base, edited);
    benchmark::DoNotOptimize(ops);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(env.text.size()));
}

void BM_diff_one_field(benchmark::State& state) {
  workspace::Workspace edited = sdb_env().ws;
  edited.projects[42].agents[3].label = "Renamed agent";
  sdb_run(state, edited);
}
BENCHMARK(BM_diff_one_field)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_diff_reversed(benchmark::State& state) {
  workspace::Workspace edited = sdb_env().ws;
  std::reverse(edited.projects.begin(), edited.projects.end());
  for (auto& p : edited.projects) {
    std::reverse(p.agents.begin(), p.agents.end());
    for (std::size_t i = 0; i < p.agents.size(); ++i) p.agents[i].order = static_cast<std::int64_t>(i);
  }
  sdb_run(state, edited);
}
BENCHMARK(BM_diff_reversed)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

void BM_parse_serialize(benchmark::State& state) {
  const std::string& text = sdb_env().text;
  for (auto _ : state) {
    auto value = boost::json::parse(text);
    auto out = boost::json::serialize(value);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_parse_serialize)->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
