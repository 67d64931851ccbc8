/*
 * Asks an engine for its state with one blocking HTTP GET per connection and turns the answer into
 * JSON or single fields. The request path is connect, send, read until the peer closes, split off
 * status and body, then parse; the /health and /ready helpers are thin layers over it. A failure
 * at any step becomes an empty optional, so callers cannot tell a refused connection from a
 * malformed answer. No state is kept between probes.
 */
#include "agents-plugin/engine_link/corrald_client/link/probes.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include <boost/json/parse.hpp>
#include <boost/json/parser.hpp>
#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/utf8.hpp"

namespace corrald_client {
namespace {

using Clock = std::chrono::steady_clock;

// Closes the descriptor on every path.
struct ProbeFd {
  // probe_connect fills this in and may still fail afterwards; the destructor then closes the
  // half-made socket, so the early returns need no cleanup.
  int fd = -1;
  ~ProbeFd() {
    if (fd >= 0) ::close(fd);
  }
};

bool probe_set_timeout(int fd, int option, std::chrono::microseconds t) {
  // A zero timeval means "no time-out" to the kernel, so a remainder below one microsecond is
  // raised to 1. As an example of the split, 1,500,000 µs becomes 1 s and 500,000 µs.
  if (t.count() < 1) t = std::chrono::microseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(t.count() % 1'000'000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

// TCP to 127.0.0.1 within `timeout`, or the unix socket (plain blocking).
bool probe_connect(ProbeFd& s, const Endpoint& endpoint, std::chrono::milliseconds timeout) {
  if (const auto* local = std::get_if<Endpoint::Local>(&endpoint.where)) {
    // Non-blocking, so that connect returns EINPROGRESS and the wait can be bounded by poll
    // instead of the kernel's own connect time-out.
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(local->port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINPROGRESS) return false;
      pollfd p{s.fd, POLLOUT, 0};
      const auto ms = static_cast<int>(std::min<std::int64_t>(timeout.count(), INT_MAX));
      int n = 0;
      do {
        n = ::poll(&p, 1, ms);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return false;
      // poll also reports a refused connection as ready, so only SO_ERROR tells whether the
      // connect succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
    }
    // Back to blocking mode: otherwise recv would return EAGAIN at once, which http_get_local
    // takes for a passed deadline.
    const int flags = ::fcntl(s.fd, F_GETFL);
    return flags >= 0 && ::fcntl(s.fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
  }
  const auto& remote = std::get<Endpoint::Remote>(endpoint.where);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Using >= keeps at least one zero byte of the cleared array behind the path as its terminator.
  // With Linux's 108-byte sun_path, 107 bytes is the longest path accepted.
  if (remote.socket_path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, remote.socket_path.data(), remote.socket_path.size());
  s.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return false;
  return ::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

bool probe_send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t chunk = std::min<std::size_t>(bytes.size(), 2'147'483'647);
    // MSG_NOSIGNAL turns a peer that has gone away into an error return; without it SIGPIPE would
    // end the process by default. send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), chunk, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void probe_log_cut(std::string_view path, std::string_view reason, std::chrono::milliseconds timeout) {
  applog::stamped(applog::Level::warn, "corrald.probe_read_cut",
                  fmt::format("path={} reason={} budget_ms={}", enginelog::value(path), reason, timeout.count()));
}

// Gives null both for a non-object and for an absent key, and probe_non_negative accepts null, so
// the two can be chained. The pointer refers into `doc`, which must outlive it.
const json::Value* probe_member(const json::Value& doc, std::string_view key) {
  const auto* obj = doc.if_object();
  if (!obj) return nullptr;
  return obj->if_contains(key);
}

std::optional<std::uint64_t> probe_non_negative(const json::Value* v) {
  if (!v) return std::nullopt;
  // The parser stores 3 as a signed integer and uses the unsigned kind only above the int64 range,
  // so both are checked. -1, 3.0 and "3" all give nothing.
  if (const auto* u = v->if_uint64()) return *u;
  if (const auto* i = v->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

}  // namespace

std::optional<HttpResponse> parse_http_response(std::string_view raw) {
  const std::string text = kit::lossy_utf8(raw);
  std::string_view view(text);
  std::string_view status_line = view.substr(0, view.find('\n'));
  if (!status_line.empty() && status_line.back() == '\r') status_line.remove_suffix(1);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The <= lets a trailing space yield an empty last part. "HTTP/1.1 200 OK" splits into three
  // parts with code "200", while a double space before the code makes parts[1] empty, and the
  // response is refused.
  while (start <= status_line.size()) {
    const auto space = status_line.find(' ', start);
    const auto end = space == std::string_view::npos ? status_line.size() : space;
    parts.push_back(status_line.substr(start, end - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  if (parts.size() < 2 || parts[0].size() <= 4 || !parts[0].starts_with("HTTP/")) return std::nullopt;
  std::string_view code = parts[1];
  // from_chars does not accept a leading plus, so it is removed here: "+200" gives 200.
  if (code.starts_with('+')) code.remove_prefix(1);
  if (code.empty() || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned long value = 0;
  const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value);
  // Checked before the cast to 16 bits, where 70000 would otherwise turn into 4464.
  if (ec != std::errc{} || end != code.data() + code.size() || value > 65535) return std::nullopt;
  HttpResponse response;
  response.status = static_cast<std::uint16_t>(value);
  // Without a blank line the status is still returned, with an empty body.
  if (const auto blank = view.find("\r\n\r\n"); blank != std::string_view::npos) {
    response.body = std::string(view.substr(blank + 4));
  }
  return response;
}

std::optional<HttpResponse> http_get_local(const Endpoint& endpoint, std::string_view path,
                                           std::chrono::milliseconds timeout) {
  // Taken before connecting, so time spent on the connect is missing from what is left for the
  // answer.
  const auto deadline = Clock::now() + timeout;
  ProbeFd s;
  if (!probe_connect(s, endpoint, timeout)) return std::nullopt;
  if (timeout.count() <= 0) return std::nullopt;
  if (!probe_set_timeout(s.fd, SO_RCVTIMEO, timeout) || !probe_set_timeout(s.fd, SO_SNDTIMEO, timeout)) {
    return std::nullopt;
  }
  const std::string_view host = endpoint.is_local() ? "127.0.0.1" : "localhost";
  // "Connection: close" matters because the loop below finds the end of the response only by the
  // peer closing. A connection kept open would run into the deadline and give nothing.
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", path, host);
  if (!probe_send_all(s.fd, request)) return std::nullopt;

  // One byte above the cap, so that a response of exactly 4,194,304 bytes passes and one of
  // 4,194,305 is recognised as too long.
  constexpr std::size_t kLimit = kProbeResponseCap + 1;
  std::string raw;
  char chunk[8192];
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      probe_log_cut(path, "deadline", timeout);
      return std::nullopt;
    }
    // SO_RCVTIMEO applies to each recv separately. Setting it anew to the time left stops a peer
    // that trickles bytes from stretching the total past the deadline.
    if (!probe_set_timeout(s.fd, SO_RCVTIMEO, std::chrono::duration_cast<std::chrono::microseconds>(deadline - now))) {
      return std::nullopt;
    }
    // Never zero, since raw is below kLimit here; a recv of zero bytes would return 0 and look
    // like the end of the stream.
    const std::size_t room = std::min(sizeof chunk, kLimit - raw.size());
    const ssize_t n = ::recv(s.fd, chunk, room, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A blocking recv whose time-out expires fails with EAGAIN. Other errors, such as a reset
      // connection, end the probe without a log line.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT) {
        probe_log_cut(path, "deadline", timeout);
      }
      return std::nullopt;
    }
    if (n == 0) break;
    raw.append(chunk, static_cast<std::size_t>(n));
    if (raw.size() >= kLimit) {
      probe_log_cut(path, "overCap", timeout);
      return std::nullopt;
    }
  }
  return parse_http_response(raw);
}

std::optional<json::Value> parse_json_body(std::string_view body) {
  boost::system::error_code ec;
  boost::json::parser parser;
  // write_some stops after the first complete value and reports how much it used, so the rest can
  // be checked here: {"a":1} plus a newline passes, {"a":1}x does not. A truncated value sets ec.
  const std::size_t used = parser.write_some(body.data(), body.size(), ec);
  if (ec) return std::nullopt;
  const auto rest = body.substr(used);
  if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; })) {
    return std::nullopt;
  }
  return parser.release();
}

std::optional<json::Value> probe_health_json(std::uint16_t port) { return probe_health_json(port, kProbeTimeout); }

std::optional<json::Value> probe_health_json(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto response = http_get_local(Endpoint::local(port), "/health", timeout);
  if (!response || response->status != 200) return std::nullopt;
  return parse_json_body(response->body);
}

std::optional<std::string> health_build_id(std::uint16_t port, std::chrono::milliseconds timeout) {
  const std::optional<json::Value> health = probe_health_json(port, timeout);
  if (!health || !health->is_object()) return std::nullopt;
  const json::Value* id = health->as_object().if_contains("buildId");
  if (!id || !id->is_string()) return std::nullopt;
  // Copied out, because `id` points into `health`, which ends with this function.
  return std::string(id->as_string());
}

std::optional<std::string> first_build_id(const std::vector<std::uint16_t>& ports, std::chrono::milliseconds timeout) {
  // Ports are asked one after another, so silent ones add up: four of them at 1500 ms take about 6
  // s.
  for (const std::uint16_t port : ports) {
    if (auto id = health_build_id(port, timeout)) return id;
  }
  return std::nullopt;
}

std::optional<json::Value> ready_json(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto response = http_get_local(Endpoint::local(port), "/ready", timeout);
  if (!response) return std::nullopt;
  return parse_json_body(response->body);
}

HealthAndReady fetch_health(std::uint16_t port) { return fetch_health(port, kProbeTimeout, kReadyHalfTimeout); }

HealthAndReady fetch_health(std::uint16_t port, std::chrono::milliseconds health_timeout,
                            std::chrono::milliseconds ready_timeout) {
  HealthAndReady out;
  out.health = probe_health_json(port, health_timeout);
  // Skipping /ready when /health failed means a dead port costs one time-out, not two. With health
  // set, an empty `ready` means that the second request failed or was not JSON.
  if (out.health) out.ready = ready_json(port, ready_timeout);
  return out;
}

std::optional<std::uint64_t> probe_ready(std::uint16_t port) { return probe_ready(port, kProbeTimeout); }

std::optional<std::uint64_t> probe_ready(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto doc = ready_json(port, timeout);
  if (!doc) return std::nullopt;
  return probe_non_negative(probe_member(*doc, "busyAgents"));
}

std::optional<std::vector<std::string>> sorted_string_list(const json::Value& ready) {
  const auto* children = probe_member(ready, "children");
  if (!children || !children->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& entry : children->get_array()) {
    const auto* obj = entry.if_object();
    if (!obj) continue;
    // Only a literal false excludes a child; a missing `alive` or one of another type counts as
    // alive. Of b without `alive`, a with false and c with "no", the result is b and c. An empty
    // array gives an empty list, which differs from nothing.
    if (const auto* alive = obj->if_contains("alive"); alive && alive->is_bool() && !alive->get_bool()) continue;
    const auto* id = obj->if_contains("agentId");
    if (!id || !id->is_string()) continue;
    ids.emplace_back(id->get_string());
  }
  std::stable_sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace corrald_client
