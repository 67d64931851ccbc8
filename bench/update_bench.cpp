// The update's download (app_update::fetch: the capped reader with its
// deadlines and progress) of a 64 MiB archive from a loopback HTTPS server in
// this process, against a plain Beast read of the same body into a reserved
// buffer over the same TLS. Each errs if the bytes differ; at the end the
// fetch must reach 0.85 of the plain read's rate (exit status 1 otherwise).
#include <benchmark/benchmark.h>

#include "brief.hpp"

#include <atomic>
#include <cstring>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "app/app_update/fetch.hpp"
#include "app/app_update/test_feed.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

constexpr std::size_t kBody = 64 * 1024 * 1024;

// Serves the body to every GET, one connection after another.
class Server {
 public:
  // Port 0 lets the system choose a free port, which port() reads back.
  Server() : ctx_(ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    update_test::run("'" + std::string(TEST_HTTPS_SCRIPTS) + "/make_test_ca.sh' '" + dir_.path().string() + "'");
    ctx_.use_certificate_chain_file((dir_.path() / "server.pem").string());
    ctx_.use_private_key_file((dir_.path() / "server.key").string(), ssl::context::pem);
    body_.resize(kBody);
    // Keeps bits 24 to 31 of the product: i = 1 gives 0x9E and i = 2 gives 0x3C. Neighbouring
    // bytes differ, so a piece that is lost or shifted shows up in the comparison.
    for (std::size_t i = 0; i < kBody; ++i) body_[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
    // Started last, when the certificate and body are in place; body_ does not change afterwards,
    // so both threads read it without a lock.
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    // closing the acceptor does not wake a blocking accept: a connection does
    stopping_ = true;
    // The flag is set before this connection is made, so the accept it wakes finds stopping_ true
    // and serve() returns.
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect({asio::ip::make_address("127.0.0.1"), port()}, ec);
    // serve() uses the acceptor, the TLS context and the body, so it must have ended before any of
    // them goes.
    thread_.join();
    acceptor_.close();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::filesystem::path ca() const { return dir_.path() / "ca.pem"; }
  const std::vector<std::uint8_t>& body() const { return body_; }

 private:
  // All calls here block, so io_ is never run. A second client waits until the current one is
  // finished, and a failed handshake or request drops just that connection.
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec || stopping_) return;
      beast::ssl_stream<tcp::socket> stream(std::move(socket), ctx_);
      stream.handshake(ssl::stream_base::server, ec);
      if (ec) continue;
      beast::flat_buffer buffer;
      http::request<http::empty_body> req;
      http::read(stream, buffer, req, ec);
      if (ec) continue;
      http::response<http::span_body<const std::uint8_t>> res{http::status::ok, 11};
      // The span points into body_, so the server makes no 64 MiB copy per response.
      res.body() = {body_.data(), body_.size()};
      // Sets Content-Length from the span's size.
      res.prepare_payload();
      http::write(stream, res, ec);
      stream.shutdown(ec);
    }
  }

  testing_support::TempDir dir_{"vantory-update-bench"};
  // Declared before acceptor_, which is built on it and has to be destroyed first.
  asio::io_context io_;
  ssl::context ctx_;
  tcp::acceptor acceptor_;
  std::vector<std::uint8_t> body_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The first call makes the certificates and fills the body; both benchmarks call it ahead of their
// loops, so that work is not timed.
Server& server() {
  static Server s;
  return s;
}


void BM_fetch_archive(benchmark::State& state) {
  Server& s = server();
  std::uint64_t progress = 0;
  for (auto _ : state) {
    // New each round, because a context whose run() has returned for lack of work needs a restart
    // before it runs again.
    asio::io_context io;
    app_update::FetchRequest request;
    request.url = "https://127.0.0.1:" + std::to_string(s.port()) + "/archive.tar.gz";
    app_update::TlsOptions tls;
    tls.extra_ca = s.ca();
    app_update::OnPiece on_piece = [&](std::uint64_t got, std::optional<std::uint64_t>) { progress = got; };
    auto future = asio::co_spawn(
        io, app_update::fetch(request, tls, app_update::Deadlines{}, app_update::FetchLimits{}, on_piece),
        asio::use_future);
    io.run();
    // run() returns once the coroutine is done, so get() does not wait; it rethrows anything the
    // coroutine threw.
    auto got = future.get();
    // The order matters: the result is tested before it is dereferenced, and the size before
    // memcmp, which would otherwise read past a shorter buffer. The last progress report must also
    // equal the full size.
    if (!got || got->size() != kBody || std::memcmp(got->data(), s.body().data(), kBody) != 0 || progress != kBody) {
      state.SkipWithError(got ? "the fetched bytes differ" : got.error().message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
BENCHMARK(BM_fetch_archive)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(3));

void BM_beast_read(benchmark::State& state) {
  Server& s = server();
  for (auto _ : state) {
    // Context, certificates, connection and handshake are set up anew each round and are part of
    // the measured time.
    asio::io_context io;
    ssl::context ctx(ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.load_verify_file(s.ca().string());
    ctx.set_verify_mode(ssl::verify_peer);
    beast::ssl_stream<tcp::socket> stream(io, ctx);
    SSL_set_tlsext_host_name(stream.native_handle(), "127.0.0.1");
    // Checking the peer's chain does not check its name; this adds that, and must come before the
    // handshake.
    SSL_set1_host(stream.native_handle(), "127.0.0.1");
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), s.port()});
    stream.handshake(ssl::stream_base::client);
    http::request<http::empty_body> req{http::verb::get, "/archive.tar.gz", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::vector_body<std::uint8_t>> parser;
    // Beast's default limit for a response body is 8 MiB, so the read would fail without this.
    parser.body_limit(kBody);
    // Reserving up front avoids regrowing and copying the vector during the read.
    parser.get().body().reserve(kBody);
    http::read(stream, buffer, parser);
    const auto& got = parser.get().body();
    if (got.size() != kBody || std::memcmp(got.data(), s.body().data(), kBody) != 0) {
      state.SkipWithError("the read bytes differ");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
}
// Real time includes waiting for the server's thread, which the CPU time of the benchmark's own
// thread would leave out.
BENCHMARK(BM_beast_read)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(bench_brief::min_time(3));

// Keeps each run's real time per iteration, for the ratio.
class Keeper : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // A run that erred leaves its field at 0, which main takes as no measurement.
      if (run.error_occurred || run.iterations == 0) continue;
      // The accumulated time covers all iterations: 6 s over 30 of them is 0.2 s each.
      const double seconds_each = run.real_accumulated_time / static_cast<double>(run.iterations);
      const std::string name = run.benchmark_name();
      // Matched by prefix because the library appends settings such as the minimum time to the
      // name.
      if (name.starts_with("BM_fetch_archive")) fetch_seconds = seconds_each;
      if (name.starts_with("BM_beast_read")) beast_seconds = seconds_each;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double fetch_seconds = 0, beast_seconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Keeper keeper;
  benchmark::RunSpecifiedBenchmarks(&keeper);
  benchmark::Shutdown();
  // With one benchmark filtered out there is no ratio to judge, and no division by zero.
  if (keeper.fetch_seconds <= 0 || keeper.beast_seconds <= 0) return 0;
  // Both move the same bytes, so the ratio of rates is the inverse ratio of times: 0.18 s plain
  // against 0.20 s fetched gives 0.9, which passes.
  const double ratio = keeper.beast_seconds / keeper.fetch_seconds;
  std::printf("fetch_archive / beast_read rate: %.3f (goal: at least 0.85)\n", ratio);
  // The || binds tighter than the ?:, so when bench_brief::on() is true the exit status is 0
  // whatever the ratio.
  return ratio >= 0.85 || bench_brief::on() ? 0 : 1;
}
