/*
 * Joins loopback TCP connections to a unix socket once they have passed the handshake. run checks
 * the arguments, takes the secret, binds, announces the port, starts the watch on standard input
 * and stays in accept_loop. Each admitted connection gets a thread in serve_connection, which does
 * the handshake, connects to the target and copies both ways with the help of a companion thread.
 * The secret must be read before the watch starts, because both read standard input. Connection
 * threads share the pending counter and refer to the target and secret strings.
 */
#include "engine/relays/wsl_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "engine/enginelog/enginelog.hpp"
#include "engine/relays/wsl_handshake.hpp"
#include "kit/utf8.hpp"

namespace wsl_relay {

namespace {

namespace hs = wsl_handshake;
constexpr std::size_t kCopyChunk = 8192;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Five digits at most keep the sum at or below 99999, so it cannot overflow before the range
// check: "65535" passes, "65536" does not. "0" is accepted and lets the system choose the port.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t p = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    p = p * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (p > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(p);
}

// "a.b.c.d:port" or "[v6]:port" into `out`; false when it is neither.
bool parse_listen(const std::string& value, RelayArgs& out, bool& loopback) {
  // Zeroes the fields that are not set below, and whatever an earlier --listen left behind.
  out.listen = {};
  if (value.starts_with('[')) {
    // For "[::1]:8080" the bracket is at 4, so the address is the 3 characters from 1 and the port
    // starts at 6. The size test comes first so that value[close + 1] exists.
    const std::size_t close = value.find(']');
    if (close == std::string::npos || close + 1 >= value.size() || value[close + 1] != ':') return false;
    const std::string ip = value.substr(1, close - 1);
    auto port = parse_port(std::string_view(value).substr(close + 2));
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out.listen);
    if (!port || ::inet_pton(AF_INET6, ip.c_str(), &a6->sin6_addr) != 1) return false;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(*port);
    out.listen_len = sizeof(sockaddr_in6);
    loopback = IN6_IS_ADDR_LOOPBACK(&a6->sin6_addr);
    return true;
  }
  // Splits at the first colon, so an IPv6 address without brackets fails: "::1:80" leaves an empty
  // address, which inet_pton rejects.
  const std::size_t colon = value.find(':');
  if (colon == std::string::npos) return false;
  const std::string ip = value.substr(0, colon);
  auto port = parse_port(std::string_view(value).substr(colon + 1));
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out.listen);
  if (!port || ::inet_pton(AF_INET, ip.c_str(), &a4->sin_addr) != 1) return false;
  a4->sin_family = AF_INET;
  a4->sin_port = htons(*port);
  out.listen_len = sizeof(sockaddr_in);
  loopback = (ntohl(a4->sin_addr.s_addr) >> 24) == 127;
  return true;
}

void refused(hs::Refusal reason) {
  enginelog::info("wsl_relay.refused", fmt::format("reason={}", hs::reason_text(reason)));
}

void drop(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a vanished peer into an
// error here; a SIGPIPE would by default end the whole relay.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Copies `from` to `to` until end of stream or an error, then shuts `to`'s
// sending side. Copy errors are not reported.
void copy(int from, int to) {
  char buf[kCopyChunk];
  for (;;) {
    const ssize_t n = ::recv(from, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A failed write also ends the reading, since what is read could no longer be delivered.
    if (!write_all(to, buf, static_cast<std::size_t>(n))) break;
  }
  ::shutdown(to, SHUT_WR);
}

int connect_target(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, which leaves room for the final zero that the
  // cleared addr supplies.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives the pending-handshake slot back exactly once.
class Slot {
 public:
  // Takes over a count the caller has already added; the constructor adds nothing.
  explicit Slot(std::atomic<int>& counter) : counter_(&counter) {}
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  ~Slot() { release(); }
  // Clearing the pointer lets a connection release early without the destructor subtracting a
  // second time.
  void release() {
    if (counter_ != nullptr) counter_->fetch_sub(1);
    counter_ = nullptr;
  }

 private:
  std::atomic<int>* counter_;  // null once given back
};

// Owns `client` and closes it on every path. The two string references must stay valid for as long
// as the detached thread runs.
void serve_connection(int client, const std::string& target, const std::string& secret, hs::Clock::time_point deadline,
                      std::uint16_t port, std::unique_ptr<Slot> slot) {
  ::pthread_setname_np(::pthread_self(), "wsl-relay-conn");
  hs::SocketStream stream(client);
  auto done = hs::relay_side(stream, secret, port, deadline, hs::random_nonce);
  // A time-out left over from the handshake would make a later recv fail on a merely quiet
  // connection, and copy would take that for the end.
  if (done && !stream.clear_timeouts()) done = std::unexpected(hs::Refusal::closed);
  // Released before the relaying starts, so long-lived connections do not use up the limit on
  // pending handshakes.
  slot->release();
  if (!done) {
    refused(done.error());
    drop(client);
    return;
  }
  const int one = 1;
  (void)::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int upstream = connect_target(target);
  if (upstream < 0) {
    ::close(client);
    return;
  }
  // The companion gets descriptors of its own, so each thread closes only its own numbers and
  // neither can use one the other has closed.
  const int client_dup = ::fcntl(client, F_DUPFD_CLOEXEC, 0);
  const int upstream_dup = client_dup < 0 ? -1 : ::fcntl(upstream, F_DUPFD_CLOEXEC, 0);
  if (client_dup < 0 || upstream_dup < 0) {
    if (client_dup >= 0) ::close(client_dup);
    ::close(upstream);
    ::close(client);
    return;
  }
  std::thread companion;
  try {
    // The companion carries client to target; this thread carries target to client.
    companion = std::thread([client_dup, upstream_dup] {
      copy(client_dup, upstream_dup);
      ::close(client_dup);
      ::close(upstream_dup);
    });
  } catch (const std::system_error&) {
    ::close(client_dup);
    ::close(upstream_dup);
    ::close(upstream);
    ::close(client);
    return;
  }
  copy(upstream, client);
  // One direction may end well before the other. Waiting here lets the client finish sending after
  // the target has stopped, and a joinable thread must not be destroyed.
  companion.join();
  ::close(client);
  ::close(upstream);
}

// Reads standard input to its end, then ends the process, whatever is open.
void watch_stdin() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  // _Exit runs no destructors or exit handlers, so running threads keep their statics, but
  // buffered output has to be flushed by hand.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace

std::expected<RelayArgs, std::string> parse_args(std::span<const std::string> args) {
  RelayArgs out;
  bool have_listen = false;
  bool have_target = false;
  // Flags and values alternate. A repeated flag replaces the earlier value, and a last flag
  // without a value is reported as such even when it is unknown.
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& flag = args[i];
    if (i + 1 >= args.size()) return std::unexpected(flag + " needs a value");
    const std::string& value = args[i + 1];
    if (flag == "--listen") {
      bool loopback = false;
      if (!parse_listen(value, out, loopback)) return std::unexpected(std::string("--listen needs <ip>:<port>"));
      if (!loopback) return std::unexpected(std::string("--listen must be a loopback address"));
      have_listen = true;
    } else if (flag == "--target") {
      out.target = value;
      have_target = true;
    } else {
      return std::unexpected("unknown flag " + flag);
    }
  }
  if (!have_listen) return std::unexpected(std::string("--listen is required"));
  if (!have_target) return std::unexpected(std::string("--target is required"));
  return out;
}

std::expected<std::string, SecretLineError> read_secret_line(int fd) {
  std::string line;
  for (;;) {
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SecretLineError::readFailed);
    // The end of input counts as the end of the line, so the result may be empty; run rejects that
    // after trimming.
    if (n == 0) break;
    if (c == '\n') {
      line.push_back(c);
      break;
    }
    // Tested after the line feed, so 4096 bytes and then a line feed pass, giving a string of
    // 4097.
    if (line.size() == kMaxSecretLine) return std::unexpected(SecretLineError::tooLong);
    line.push_back(c);
  }
  return line;
}

void accept_loop(int listener, const std::string& target, const std::string& secret, std::uint16_t port,
                 const Settings& settings) {
  // Shared with every connection thread; they are detached and may outlive
  // any frame, so it lives as long as the process.
  static std::atomic<int> pending{0};
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      // Without the pause, an error that persists, such as running out of descriptors, would make
      // this loop spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // Counted from acceptance, so a slow thread start uses up part of the limit.
    const auto deadline = hs::Clock::now() + settings.handshake;
    // fetch_add returns the count before adding: with a limit of 16, a previous 15 is admitted as
    // the sixteenth, while 16 is refused and undone.
    if (pending.fetch_add(1) >= settings.max_pending) {
      pending.fetch_sub(1);
      refused(hs::Refusal::busy);
      drop(client);
      continue;
    }
    auto slot = std::make_unique<Slot>(pending);
    try {
      // std::thread copies its arguments, so std::cref is what passes the strings by reference.
      std::thread(serve_connection, client, std::cref(target), std::cref(secret), deadline, port, std::move(slot))
          .detach();
    } catch (const std::system_error&) {
      // The slot went back with the thread's arguments.
      ::close(client);
    }
  }
}

int run(std::span<const std::string> args) {
  auto parsed = parse_args(args);
  if (!parsed) {
    enginelog::error("wsl_relay.bad_args", "err=" + parsed.error());
    return 2;
  }

  // The first line only: the rest of standard input belongs to the watch.
  const std::expected<std::string, SecretLineError> read = read_secret_line(STDIN_FILENO);
  if (!read && read.error() == SecretLineError::tooLong) {
    enginelog::error("wsl_relay.secret_too_long", fmt::format("limit={}", kMaxSecretLine));
    return 2;
  }
  if (!read) return 2;
  const std::string& line = *read;
  if (!kit::valid_utf8(line)) return 2;
  // A view into `line`, trimmed at both ends without copying: " key\r\n" becomes "key".
  std::string_view secret = line;
  while (!secret.empty() && is_space(secret.front())) secret.remove_prefix(1);
  while (!secret.empty() && is_space(secret.back())) secret.remove_suffix(1);
  if (secret.empty()) {
    enginelog::error("wsl_relay.no_secret", "");
    return 2;
  }

  const int listener = ::socket(parsed->listen.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Evaluation stops at the first failure, so nothing is called on an invalid descriptor.
  if (listener < 0 || ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&parsed->listen), parsed->listen_len) != 0 ||
      ::listen(listener, 128) != 0) {
    if (listener >= 0) ::close(listener);
    std::fputs("bind_failed\n", stdout);
    std::fflush(stdout);
    return 3;
  }
  std::uint16_t port = 0;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  // Asks for the port really bound, which differs from the requested one when that was 0. The same
  // number goes into the proofs, so the client must use the announced port.
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
    port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  }
  std::fputs(fmt::format("ready port={}\n", port).c_str(), stdout);
  // Standard output is usually buffered when it is a pipe, so the starting process might otherwise
  // wait for this line.
  std::fflush(stdout);

  try {
    std::thread(watch_stdin).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
  // Both live until the process ends.
  static const std::string target = parsed->target;
  static const std::string key(secret);
  accept_loop(listener, target, key, port, Settings{});
}

}  // namespace wsl_relay
