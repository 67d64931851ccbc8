// Fixtures the engine client's relay benchmarks share: fake_engine playing
// bursts of 1 KiB `event` frames, and a bare synchronous Beast client reading
// the same bursts for comparison. Include from one benchmark program only
// (each defines VANTORY_FAKE_ENGINE through vantory_test_program).
#pragma once

#include <benchmark/benchmark.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "engine/protocol/client_msg.hpp"
#include "engine/protocol/write_client_msg.hpp"
#include "tests/e2e/harness.hpp"

namespace relay_bench {

using Clock = std::chrono::steady_clock;

// The same constant goes into the engine's script and bounds the reader's loop, so both sides
// agree on where a burst ends. One burst is 2000 * 1024 = 2,048,000 nominal bytes.
inline constexpr std::size_t kBurst = 2000;
inline constexpr std::size_t kRecordBytes = 1024;
inline constexpr auto kWait = std::chrono::seconds(30);

// Frame effects that do nothing; a benchmark's own effects override what
// they measure.
class NullEffects : public corrald_client::FrameEffects {
 public:
  void emit_frame(std::string_view, const protocol::ServerMsg&) override {}
  void turn_started(std::string_view) override {}
  void turn_ended(std::string_view) override {}
  void send_accepted(std::string_view, std::string_view, std::optional<std::string_view>) override {}
  void send_refused(const corrald_client::ClientPtr&, std::string_view, std::string_view, std::string_view) override {}
  void note_status(corrald_client::CorraldClient&, std::string_view, std::string_view) override {}
  void warn(std::string_view) override {}
  void record_session(std::string_view, std::string_view) override {}
  void emit_session(std::string_view, std::string_view) override {}
  // The one effect here that must return something: every thread is routed as local.
  corrald_client::ThreadRoute thread_route(std::string_view) override {
    return corrald_client::ThreadRoute::local();
  }
  void watch_take(const corrald_client::ClientPtr&, std::string_view) override {}
  void mod_spawned(std::string_view, bool) override {}
  void peer_idle(std::string_view) override {}
  void browser_call(const corrald_client::ClientPtr&, std::string_view, std::string_view,
                    const json::Value&) override {}
  void browser_driver(std::string_view, std::string_view, bool) override {}
};

inline void skip(benchmark::State& state, std::string why) {
  // The text lives in per-thread static storage so the pointer handed to SkipWithError stays valid
  // after this function returns; the next skip on the same thread replaces it.
  static thread_local std::string text;
  text = std::move(why);
  state.SkipWithError(text.c_str());
}

// fake_engine playing one burst of kBurst 1 KiB events after every ping.
struct BurstEngine {
  // Declared before process, so it is destroyed after it: the destructor body reaps the child
  // first, and only then do the members go, in reverse order.
  e2e::ScratchDir dir;
  std::optional<e2e::Process> process;
  // Stays 0 when the spawn fails or no port is read within kWait; callers test for 0 before
  // connecting.
  std::uint16_t port = 0;
  BurstEngine() {
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before the child that reads it is spawned.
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
      // A line counts only once its newline is there. A half-written "431" sets eof and is polled
      // again, while "43127" followed by a newline is taken. A file that does not exist yet just
      // fails getline.
      if (std::getline(in, text) && !in.eof()) {
        port = static_cast<std::uint16_t>(std::stoul(text));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~BurstEngine() {
    // Also runs when the wait for the port timed out, since process is set before polling begins.
    if (process) process->kill_and_reap();
  }
};

// A bare synchronous Beast client with the engine's bearer header.
struct BareWs {
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};
  bool open(std::uint16_t port, const std::string& token) {
    namespace websocket = boost::beast::websocket;
    boost::beast::error_code ec;
    ws.next_layer().connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    if (ec) return false;
    ws.next_layer().set_option(boost::asio::ip::tcp::no_delay(true), ec);
    // Must be set before the handshake, because the decorator edits the upgrade request. The token
    // is captured by value, as the stream keeps the decorator after open returns.
    ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(boost::beast::http::field::authorization, "Bearer " + token);
    }));
    // 64 << 20 is 67,108,864 bytes; a longer incoming message makes read fail.
    ws.read_message_max(std::size_t{64} << 20);
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
    return !ec;
  }
  bool send(const std::string& text) {
    boost::beast::error_code ec;
    ws.text(true);
    ws.write(boost::asio::buffer(text), ec);
    return !ec;
  }
  // Blocks for one whole message, however many frames it spans. A close from the peer and a
  // transport error both come back as nullopt.
  std::optional<std::string> read() {
    boost::beast::flat_buffer buf;
    boost::beast::error_code ec;
    ws.read(buf, ec);
    if (ec) return std::nullopt;
    return boost::beast::buffers_to_string(buf.data());
  }
};

// An encoding failure yields an empty string.
inline std::string envelope(std::optional<std::string_view> agent, const protocol::ClientMsg& msg) {
  auto text = protocol::encode_client_envelope(2, agent, msg);
  return text ? *text : std::string();
}

// The bare Beast side of the event relay: reads each burst and parses every
// record with boost::json::parse; errs on a lost, doubled or reordered one.
inline void beast_event_relay(benchmark::State& state) {
  BurstEngine fake;
  if (fake.port == 0) return skip(state, "fake_engine did not start");
  BareWs ws;
  if (!ws.open(fake.port, "bench")) return skip(state, "connect failed");
  if (!ws.send(envelope(std::nullopt, corrald_client::main_hello())) || !ws.read()) return skip(state, "hello");
  // Encoded once outside the loop, so the timing covers sending, reading and parsing but not
  // building the ping.
  const std::string ping = envelope(std::nullopt, protocol::Ping{});
  std::uint64_t total = 0;
  for (auto _ : state) {
    if (!ws.send(ping)) return skip(state, "ping failed");
    // The count restarts at 0 for each ping, so seq must run 0 to 1999 within every burst. If
    // record 5 is lost, 6 arrives while 5 is expected; if it is doubled, 5 arrives while 6 is
    // expected. Reading the full burst also leaves nothing behind for the next iteration.
    for (std::size_t expect = 0; expect < kBurst; ++expect) {
      auto text = ws.read();
      if (!text) return skip(state, "read failed");
      boost::system::error_code ec;
      const boost::json::value v = boost::json::parse(*text, ec);
      // Text that does not parse, a value that is not an object and a missing seq all end as a
      // null pointer, which the check below reports like a wrong number.
      const auto* seq = ec || !v.is_object()
                            ? nullptr
                            : v.as_object().at("msg").as_object().at("payload").as_object().if_contains("seq");
      if (!seq || seq->to_number<std::uint64_t>() != expect) {
        return skip(state, "a record was lost, doubled or reordered");
      }
    }
    // Added only after a complete, ordered burst.
    total += kBurst;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(total));
  // Uses the nominal record size, not the received lengths: three iterations give 6000 items and
  // 6,144,000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(total * kRecordBytes));
}

}  // namespace relay_bench
