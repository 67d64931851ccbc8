// Decoding and encoding costs of the wire protocol, against Boost.JSON's own
// parser on the same bytes.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <memory>
#include <string>

#include "engine/protocol/envelope.hpp"
#include "engine/protocol/server_msg.hpp"
#include "engine/server/conn/encode.hpp"
#include "json/value.hpp"

namespace {

// A payload of mixed records (objects, arrays, strings with escapes, numbers)
// of at least `min_bytes` bytes of JSON text.
json::Value mixed_payload(std::size_t min_bytes) {
  json::Array items;
  // Sum of the records' serialized sizes, each with one byte for its separator. The finished
  // array's text is one byte longer than this sum (two brackets, one comma fewer than records), so
  // it reaches `min_bytes` and passes it by less than one record. A `min_bytes` of 0 gives an
  // empty array.
  std::size_t approx = 0;
  for (int i = 0; approx < min_bytes; ++i) {
    json::Object rec;
    rec["id"] = i;
    rec["name"] = "item-" + std::to_string(i);
    rec["score"] = i * 0.25 + 0.1;
    // Widened before the multiplication, so the product is computed in 64 bits; record 2 gets -14.
    rec["offset"] = -static_cast<std::int64_t>(i) * 7;
    rec["tags"] = json::Array{"alpha", "beta", i % 2 == 0};
    json::Object nested;
    nested["flag"] = (i % 3 == 0);
    // The quotes, newline and tab must be escaped in JSON, so a parser cannot take the string as
    // one plain run.
    nested["text"] = "Reading a file at /src/module_" + std::to_string(i) +
                     ".cpp: \"line one\"\n\tline two with a tab and more words to scan through";
    nested["none"] = nullptr;
    rec["nested"] = std::move(nested);
    approx += boost::json::serialize(rec).size() + 1;
    items.push_back(std::move(rec));
  }
  return items;
}

std::string user_message_envelope() {
  std::string text(900, 'x');
  // Spaces at 0, 60, ... 840 cut the filler into 15 words of 59 letters. With the fields around it
  // the envelope comes to about 1 KiB.
  for (std::size_t i = 0; i < text.size(); i += 60) text[i] = ' ';
  json::Object content;
  content["type"] = "text";
  content["text"] = "Please refactor the parser.\n" + text;
  json::Object msg;
  msg["type"] = "userMessage";
  msg["content"] = json::Array{content};
  msg["messageId"] = "m-000123";
  json::Object env;
  env["v"] = 2;
  env["agentId"] = "agent-7f3a";
  env["msg"] = std::move(msg);
  return boost::json::serialize(env);
}

std::string spawn_envelope() {
  json::Object wire;
  wire["kind"] = "codexAppServer";
  wire["approvalPolicy"] = "never";
  wire["sandbox"] = "workspace-write";
  wire["writableRoots"] = json::Array{"/work/clone"};
  wire["networkAccess"] = false;
  wire["houseRules"] = "Be careful.";
  wire["cwd"] = "/work/clone";
  // Nearly all of the envelope's size is here: 1 << 20 is 1,048,576 bytes, beside which the other
  // fields are negligible.
  wire["config"] = mixed_payload(1 << 20);
  json::Object msg;
  msg["type"] = "spawn";
  msg["argv"] = json::Array{"codex", "app-server"};
  msg["cwd"] = "/work/clone";
  msg["wire"] = std::move(wire);
  json::Object env;
  env["v"] = 2;
  env["agentId"] = "agent-7f3a";
  env["msg"] = std::move(msg);
  return boost::json::serialize(env);
}

// The caller has `input` ready before the loop starts, so only decoding is timed. The throughput
// is in bytes of JSON text read, as in boost_parse, which makes the two rates comparable.
void decode_envelope(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    auto env = protocol::decode_client_envelope(input);
    if (!env) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// The baseline builds a generic value and checks no message fields. The error_code overload
// reports bad input without throwing.
void boost_parse(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    boost::system::error_code ec;
    auto v = boost::json::parse(input, ec);
    if (ec) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void encode_event(benchmark::State& state) {
  auto payload = std::make_shared<const json::Value>(mixed_payload(64 << 10));
  // The event is built once and shares the payload, so the loop times the encoding and not the
  // making of the records.
  protocol::ServerMsg msg = protocol::Event{payload};
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto frame = server::encode_envelope("agent-7f3a", msg);
    if (!frame) state.SkipWithError("encode failed");
    // The rate is based on the encoded frame's size, envelope included, not on the payload's 64
    // KiB.
    bytes = frame->size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Made on first use and kept until exit, so the decoder and the baseline read the same bytes, and
// repeated calls of a benchmark do not build them again.
const std::string& user_message_input() {
  static const std::string s = user_message_envelope();
  return s;
}
const std::string& spawn_input() {
  static const std::string s = spawn_envelope();
  return s;
}

// The initializer runs before main, so the benchmarks are registered by the time BENCHMARK_MAIN
// looks for them; the bool exists only to trigger it. The lambdas fetch their input when run, so a
// filter that selects just the 1 KiB cases never builds the 1 MiB envelope.
[[maybe_unused]] const bool registered = [] {
  benchmark::RegisterBenchmark("BM_decode_envelope/userMessage_1KiB",
                               [](benchmark::State& s) { decode_envelope(s, user_message_input()); });
  benchmark::RegisterBenchmark("BM_boost_json_parse/userMessage_1KiB",
                               [](benchmark::State& s) { boost_parse(s, user_message_input()); });
  benchmark::RegisterBenchmark("BM_decode_envelope/spawn_1MiB",
                               [](benchmark::State& s) { decode_envelope(s, spawn_input()); });
  benchmark::RegisterBenchmark("BM_boost_json_parse/spawn_1MiB",
                               [](benchmark::State& s) { boost_parse(s, spawn_input()); });
  benchmark::RegisterBenchmark("BM_encode_event/64KiB", encode_event);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
