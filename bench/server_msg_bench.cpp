// Relaying one engine event to the interface on the application's side:
// decoding the engine's frame and writing the message's interface form,
// against a plain Boost.JSON parse and serialize of the same frame.
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <malloc.h>

#include <memory>
#include <string>
#include <string_view>

#include "engine/protocol/read_server_msg.hpp"
#include "engine/protocol/server_msg.hpp"
#include "engine/protocol/server_msg_writer.hpp"
#include "json/writer.hpp"
#include "json/value.hpp"

namespace {

// A Claude Code stream-json "assistant" record of at least `min_bytes` bytes:
// text and tool blocks whose strings carry quotes, backslashes, line breaks,
// tabs, control characters and non-ASCII text.
json::Value claude_record(std::size_t min_bytes) {
  json::Array content;
  std::size_t approx = 0;
  for (int i = 0; approx < min_bytes; ++i) {
    json::Object text;
    text["type"] = "text";
    text["text"] = "Step " + std::to_string(i) +
                   ": I read `src/parser.cpp` and found \"unterminated\" escapes in C:\\work\\tmp.\n"
                   "\tThe fix keeps the r\xc3\xa9sum\xc3\xa9 text \xe2\x80\x94 and the bell \x07 \xe2\x9c\x93 intact.\n";
    json::Object input;
    input["command"] = "grep -n \"\\\\n\" src/module_" + std::to_string(i) + ".cpp | head -20";
    input["timeout"] = 120000;
    input["description"] = "Search for escaped newlines";
    json::Object tool;
    tool["type"] = "tool_use";
    tool["id"] = "toolu_01" + std::to_string(100000 + i);
    tool["name"] = "Bash";
    tool["input"] = std::move(input);
    approx += boost::json::serialize(text).size() + boost::json::serialize(tool).size() + 2;
    content.push_back(std::move(text));
    content.push_back(std::move(tool));
  }
  json::Object usage;
  usage["input_tokens"] = 3;
  usage["cache_read_input_tokens"] = 41231;
  usage["output_tokens"] = 912;
  json::Object message;
  message["id"] = "msg_01ABCDEF";
  message["type"] = "message";
  message["role"] = "assistant";
  message["model"] = "claude-opus-4";
  message["content"] = std::move(content);
  message["stop_reason"] = nullptr;
  message["usage"] = std::move(usage);
  json::Object record;
  record["type"] = "assistant";
  record["message"] = std::move(message);
  record["parent_tool_use_id"] = nullptr;
  record["session_id"] = "4b1f0c3e-8f53-4c1e-9a53-2f4a1c9d0e11";
  return record;
}

struct Frame {
  std::string text;  // the envelope as the engine writes it
  std::string msg;   // its "msg" object: what the interface must receive
};

const Frame& event_frame() {
  static const Frame frame = [] {
    Frame f;
    const protocol::Event event{.payload = std::make_shared<const json::Value>(claude_record(64 * 1024))};
    json::StringSink sink(f.text);
    json::Writer w(sink);
    (void)protocol::write_envelope(w, "agent-7f3a", event);
    const std::string_view key = R"(,"msg":)";
    const auto at = f.text.find(key);
    f.msg = f.text.substr(at + key.size(), f.text.size() - at - key.size() - 1);
    return f;
  }();
  return frame;
}

void BM_relay_event(benchmark::State& state) {
  const Frame& frame = event_frame();
  std::string out;
  out.reserve(frame.msg.size());
  auto relay = [&] {
    out.clear();
    auto envelope = protocol::decode_server_envelope(frame.text);
    if (!envelope) return false;
    protocol::write_interface_msg(envelope->msg, out);
    return true;
  };
  if (!relay() || out != frame.msg) {
    state.SkipWithError("the interface form differs from the frame's message");
    return;
  }
  for (auto _ : state) {
    relay();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (out != frame.msg) state.SkipWithError("the interface form differs from the frame's message");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.text.size()));
}
BENCHMARK(BM_relay_event);

void BM_boost_json_relay(benchmark::State& state) {
  const Frame& frame = event_frame();
  for (auto _ : state) {
    const boost::json::value v = boost::json::parse(frame.text);
    std::string out = boost::json::serialize(v);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.text.size()));
}
BENCHMARK(BM_boost_json_relay);

}  // namespace

// Both measure parsing and writing, not this machine's page faults: without
// these settings glibc gives the heap's top back to the kernel after every
// iteration and takes it again in the next, and that cost swamps the rest.
int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
