// Round trip of a large agents.json: decode to records and encode back to the
// file text, against Boost.JSON's parse and serialize of the same bytes.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include <string>

#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "bench/workspace_gen.hpp"

namespace {

// 100 projects of 10 agents (50 baseline entries, 3 session ids and one kept
// key each) and 5 tasks, 50 hosts: about 4 MB of canonical text.
const std::string& canonical_file() {
  static const std::string text = [] {
    auto out = workspace_codec::encode(bench_support::generated_workspace(50));
    return out ? *out : std::string();
  }();
  return text;
}

void BM_workspace_round_trip(benchmark::State& state) {
  const std::string& text = canonical_file();
  for (auto _ : state) {
    auto ws = workspace_codec::decode(text);
    if (!ws) {
      state.SkipWithError(ws.error().to_string().c_str());
      return;
    }
    auto out = workspace_codec::encode(*ws);
    if (!out || *out != text) {
      state.SkipWithError("the round trip changed the file");
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["file_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_workspace_round_trip)->Unit(benchmark::kMillisecond);

void BM_boost_json_round_trip(benchmark::State& state) {
  const std::string& text = canonical_file();
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(text);
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_boost_json_round_trip)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
