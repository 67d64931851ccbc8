// BM_html_serve: a 1 MiB file of an agent's folder through the HTML server
// (grant, request checks, the folder's resolver) over loopback, one
// connection per request. BM_beast_serve: a bare Boost.Beast server sending
// the same bytes the same way. Each fails on a short body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "agents-plugin/agent_browser/html_serve/html_serve.hpp"
#include "engine/enginelog/enginelog.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kFileBytes = 1 << 20;

// Drops the servers' log lines while the benchmark runs.
struct Quiet final : enginelog::LineSink {
  bool write_line(std::string_view) override { return true; }
};

std::string file_bytes() {
  std::string bytes(kFileBytes, 'x');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  return bytes;
}

// One GET on a fresh connection; the body's length (0 when the answer was cut).
std::size_t fetch(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return 0;
  }
  // a server that never answers fails the run instead of holding it
  const timeval wait{10, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string raw;
  raw.reserve(kFileBytes + 512);
  static thread_local char buffer[1 << 16];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || !raw.starts_with("HTTP/1.1 200")) return 0;
  return raw.size() - end - 4;
}

class Folder final : public html_serve::AgentPlaces {
 public:
  explicit Folder(fs::path root) : root_(std::move(root)) {}
  std::expected<html_serve::AgentFolder, std::string> folder(std::string_view, std::string_view) override {
    return html_serve::AgentFolder{root_, std::nullopt};
  }
  std::expected<transport::Transport, std::string> host(std::string_view) override {
    return std::unexpected(std::string("hostUnknown"));
  }

 private:
  fs::path root_;
};

void BM_html_serve(benchmark::State& state) {
  const auto previous = enginelog::install(std::make_shared<Quiet>());
  const fs::path root = fs::temp_directory_path() / fmt::format("vantory-html-bench-{}", ::getpid());
  fs::create_directories(root);
  std::ofstream(root / "page.html", std::ios::binary) << file_bytes();
  {
    html_serve::HtmlServer server(std::make_shared<Folder>(root));
    const auto url = server.serve_html("p", "a1", "page.html");
    if (!url || !server.port()) {
      state.SkipWithError("no grant");
    } else {
      const std::uint16_t port = *server.port();
      const std::string path = url->substr(fmt::format("http://127.0.0.1:{}", port).size());
      const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", path, port);
      for (auto _ : state) {
        if (fetch(port, request) != kFileBytes) {
          state.SkipWithError("short body");
          break;
        }
      }
      state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  enginelog::install(previous);
}
BENCHMARK(BM_html_serve)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_beast_serve(benchmark::State& state) {
  const std::string bytes = file_bytes();
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = acceptor.local_endpoint().port();
  std::atomic<bool> stop{false};
  std::thread serving([&] {
    while (!stop) {
      boost::system::error_code ec;
      tcp::socket socket(io);
      acceptor.accept(socket, ec);
      if (stop) break;
      if (ec) continue;  // an aborted connection ends only that one
      boost::beast::flat_buffer buffer;
      http::request<http::string_body> request;
      http::read(socket, buffer, request, ec);
      if (ec) continue;
      http::response<http::string_body> response(http::status::ok, 11);
      response.set(http::field::content_type, "text/html; charset=utf-8");
      response.set(http::field::cache_control, "no-store");
      response.set(http::field::connection, "close");
      response.body() = bytes;
      response.prepare_payload();
      http::write(socket, response, ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  });
  const std::string request = fmt::format("GET /page.html HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port);
  for (auto _ : state) {
    if (fetch(port, request) != kFileBytes) {
      state.SkipWithError("short body");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  stop = true;
  (void)fetch(port, request);  // wakes the accept
  serving.join();
}
BENCHMARK(BM_beast_serve)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
