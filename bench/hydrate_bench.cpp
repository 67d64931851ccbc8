// The application's reading of a 4 MiB history page (`hydrated` frame) as the
// engine writes it, against simdjson's DOM parse of the same frame with a
// reused parser. Both report bytes per second of frame.
//
// The records are transcript lines of 0.2 to 8 KiB with escapes and non-ASCII
// text, one in ten with a \u escape in a value. The decode errs unless every
// record comes back as its own text, byte for byte.
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <simdjson.h>

#include "engine/protocol/read_server_msg.hpp"
#include "engine/protocol/server_msg.hpp"
#include "engine/server/conn/encode.hpp"

namespace {

constexpr std::size_t kPageBytes = 4 * 1024 * 1024;

struct Page {
  std::vector<std::string> records;
  std::string frame;
};

// A transcript line of about `size` bytes.
std::string page_record(std::mt19937_64& rng, std::size_t index, std::size_t size, bool unicode_escape) {
  static constexpr std::string_view kPieces[] = {
      "the build ",    "passes ",         "caf\xc3\xa9 ",     "\\n",           "\\\"quoted\\\" ", "\xe2\x80\x94 ",
      "path\\\\to ",   "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e ", "\xf0\x9f\x9a\x80 ", "\\t", "fn main() { } ",
      "let x = 42; ", "na\xc3\xafve ",    "r\xc3\xa9sum\xc3\xa9 ",
  };
  std::string text;
  while (text.size() < size) text += kPieces[rng() % std::size(kPieces)];
  if (unicode_escape) text += "\\u00e9\\u2014";
  return fmt::format(
      R"({{"parentUuid":"p-{0}","isSidechain":false,"userType":"external","cwd":"/srv/app","sessionId":"7f3c2a10-5b8e-4d21-9a6f-0c1d2e3f4a5b","version":"2.1.348","type":"assistant","message":{{"role":"assistant","content":[{{"type":"text","text":"{1}"}}],"usage":{{"input_tokens":{2},"output_tokens":{3}}}}},"uuid":"u-{0}","timestamp":"2026-04-12T10:00:00.000Z"}})",
      index, text, rng() % 100000, rng() % 5000);
}

const Page& page() {
  static const Page built = [] {
    Page p;
    std::mt19937_64 rng(42);
    protocol::Hydrated h{.session_id = "7f3c2a10-5b8e-4d21-9a6f-0c1d2e3f4a5b",
                         .records = {},
                         .skipped = 0,
                         .elided = 1200,
                         .window_start = 52'428'800,
                         .corr = "c-1"};
    std::size_t total = 0;
    for (std::size_t i = 0; total < kPageBytes; ++i) {
      const std::size_t size = 200 + static_cast<std::size_t>(rng() % (8 * 1024 - 200));
      std::string r = page_record(rng, i, size, i % 10 == 0);
      total += r.size();
      p.records.push_back(r);
      h.records.emplace_back(protocol::RawRecord{std::move(r)});
    }
    p.frame = server::encode_envelope("agent-1", protocol::ServerMsg(std::move(h))).value_or("");
    return p;
  }();
  return built;
}

// Empty when the decoded frame holds every record as its own text.
std::string records_mismatch(const std::expected<protocol::ServerEnvelope, json::Failure>& e, const Page& p) {
  if (!e) return "not decoded: " + e.error().description;
  const auto* h = std::get_if<protocol::Hydrated>(&e->msg);
  if (h == nullptr) return "not a hydrated message";
  if (h->records.size() != p.records.size()) return "record count differs";
  for (std::size_t i = 0; i < p.records.size(); ++i) {
    const auto* raw = std::get_if<protocol::RawRecord>(&h->records[i]);
    if (raw == nullptr) return fmt::format("record {} is not raw", i);
    if (raw->text != p.records[i]) return fmt::format("record {} differs", i);
  }
  return {};
}

void BM_decode_hydrated(benchmark::State& state) {
  const Page& p = page();
  if (p.frame.empty()) {
    state.SkipWithError("the frame could not be written");
    return;
  }
  std::string wrong;
  for (auto _ : state) {
    auto e = protocol::decode_server_envelope(p.frame);
    state.PauseTiming();
    wrong = records_mismatch(e, p);
    state.ResumeTiming();
    if (!wrong.empty()) break;
    benchmark::DoNotOptimize(e);
  }
  if (!wrong.empty()) {
    state.SkipWithError(wrong.c_str());
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(p.frame.size()));
  state.counters["records"] = static_cast<double>(p.records.size());
}
BENCHMARK(BM_decode_hydrated)->Unit(benchmark::kMillisecond);

void BM_simdjson_frame(benchmark::State& state) {
  const Page& p = page();
  const simdjson::padded_string text(p.frame);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    if (parser.parse(text).get(doc) != simdjson::SUCCESS) {
      state.SkipWithError("simdjson refused the frame");
      return;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(p.frame.size()));
}
BENCHMARK(BM_simdjson_frame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
