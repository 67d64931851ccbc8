#include "engine/relays/stdio_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "engine/relays/connect_wait.hpp"
#include "kit/io_error.hpp"

namespace stdio_relay {

namespace {

constexpr std::size_t kInputChunk = 8192;
constexpr std::size_t kOutputChunk = 16384;

void say(std::string_view line) {
  const std::string text = "stdio-relay: " + std::string(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A dotted IPv4 octet: one to three digits, no leading zero, at most 255.
std::optional<std::uint32_t> octet(std::string_view s) {
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 255) return std::nullopt;
  return v;
}

struct V4Addr {
  std::uint32_t ip = 0;  // host order
  std::uint16_t port = 0;
};

std::optional<V4Addr> parse_v4_socket_addr(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view ip = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  std::uint32_t addr = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = ip.find('.');
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    auto o = octet(ip.substr(0, dot));
    if (!o) return std::nullopt;
    addr = (addr << 8) | *o;
    ip = dot == std::string_view::npos ? std::string_view() : ip.substr(dot + 1);
  }
  if (port.empty() || port.size() > 5) return std::nullopt;
  std::uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  return V4Addr{addr, static_cast<std::uint16_t>(p)};
}

// 0 on success, else the errno of the failure (ETIMEDOUT when the time-out passed).
int connect_loopback(int fd, std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  if (const int err = relays::connect_within(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr); err != 0) {
    return err;
  }
  if (::fcntl(fd, F_SETFL, flags) != 0) return errno;
  return 0;
}

bool write_all(int fd, const char* data, std::size_t size, bool socket) {
  while (size > 0) {
    const ssize_t n = socket ? ::send(fd, data, size, MSG_NOSIGNAL) : ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EPIPE;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Standard input to the connection; at its end, or on any failure, the
// sending side is shut so the service sees end of input and can still answer.
void pump_input(int conn) {
  char buf[kInputChunk];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!write_all(conn, buf, static_cast<std::size_t>(n), true)) break;
  }
  ::shutdown(conn, SHUT_WR);
  ::close(conn);
}

}  // namespace

std::string_view error_kind_name(int err) {
  switch (err) {
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETUNREACH: return "NetworkUnreachable";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETDOWN: return "NetworkDown";
    case ETIMEDOUT: return "TimedOut";
    case EPIPE: return "BrokenPipe";
    default: return kit::kind_name(kit::kind_of_errno(err));
  }
}

std::expected<std::uint16_t, std::string> parse_args(std::span<const std::string> args) {
  std::size_t at = 0;
  while (at < args.size() && args[at] != "--connect") ++at;
  if (at == args.size()) return std::unexpected(std::string("missing --connect"));
  if (at + 1 == args.size()) return std::unexpected(std::string("missing --connect value"));
  const std::string& value = args[at + 1];
  auto addr = parse_v4_socket_addr(value);
  if (!addr) return std::unexpected("bad --connect value " + value);
  if (addr->ip != INADDR_LOOPBACK || addr->port == 0) {
    return std::unexpected(fmt::format("--connect must be 127.0.0.1:<port>"));
  }
  return addr->port;
}

int run(std::span<const std::string> args) {
  auto port = parse_args(args);
  if (!port) {
    say(port.error());
    return 2;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    say(fmt::format("connect failed kind={}", error_kind_name(errno)));
    return 1;
  }
  if (const int err = connect_loopback(fd, *port); err != 0) {
    ::close(fd);
    say(fmt::format("connect failed kind={}", error_kind_name(err)));
    return 1;
  }
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    const int err = errno;
    ::close(fd);
    say(fmt::format("copy failed kind={}", error_kind_name(err)));
    return 1;
  }
  try {
    std::thread(pump_input, dup).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }

  char buf[kOutputChunk];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0 || !write_all(STDOUT_FILENO, buf, static_cast<std::size_t>(n), false)) {
      const int err = errno;
      ::close(fd);
      say(fmt::format("copy failed kind={}", error_kind_name(err)));
      return 1;
    }
  }
  ::close(fd);
  return 0;
}

}  // namespace stdio_relay
